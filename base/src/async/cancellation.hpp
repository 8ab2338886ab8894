#pragma once
// The two ways an awaitable ends when it is cancelled, one per kind of operation:
// - an awaitable that returns a Result reports its cancellation as an error value carrying
//   Cancelled, never by throwing, so its caller handles it where it handles every other failure;
// - any other awaitable (a sleep, a signal's wait, asio's own operations) ends with
//   std::system_error(operation_aborted), as asio's operations do.
// with_deadline understands both.

#include <exception>

#include "base/src/error.hpp"

namespace zodazador::async {

// The payload of a cancelled operation's error.
struct Cancelled {};
// "operation cancelled", carrying Cancelled.
Error cancelled_error();
// True for an error that carries Cancelled.
bool is_cancellation(const Error& e);

// True for std::system_error(operation_aborted), also when the awaitable operators wrapped it
// (asio::multiple_exceptions holding it first).
bool is_cancellation(std::exception_ptr e);

}  // namespace zodazador::async
