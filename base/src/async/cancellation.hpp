#pragma once
// Recognising the exception that asio's coroutine operations end with when they are cancelled.

#include <exception>

namespace zodazador::async {

// True for std::system_error(operation_aborted), also when the awaitable operators wrapped it
// (asio::multiple_exceptions holding it first).
bool is_cancellation(std::exception_ptr e);

}  // namespace zodazador::async
