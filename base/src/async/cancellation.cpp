/*
 * Builds the Cancelled error and recognises both forms cancellation takes: an Error carrying
 * Cancelled, or an operation_aborted exception, also when it is first inside multiple_exceptions.
 */
#include "base/src/async/cancellation.hpp"

#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <system_error>

namespace zodazador::async {

Error cancelled_error() { return Error::typed(Cancelled{}, "operation cancelled"); }

bool is_cancellation(const Error& e) { return e.find<Cancelled>() != nullptr; }

bool is_cancellation(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& many) {
    return is_cancellation(many.first_exception());
  } catch (...) {
    // Any other exception is not a cancellation.
    return false;
  }
}

}  // namespace zodazador::async
