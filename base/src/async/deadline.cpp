/*
 * Builds the error with_deadline returns on time-out, carrying TimedOut.
 */
#include "base/src/async/deadline.hpp"

namespace zodazador::async {

Error timed_out_error() { return Error::typed(TimedOut{}, "timed out"); }

}  // namespace zodazador::async
