/*
 * Builds the error for a removal the portal forbade, as an enrolment `Refused` converted to
 * `Error`.
 */
#include "agent/src/unlink/errors.hpp"

#include "agent/src/enroll/errors.hpp"

namespace zodazador::unlink {

Error forbidden_error(std::string message) {
  return enroll::to_error(enroll::EnrollError{
      enroll::EnrollError::Refused{"remove_forbidden", std::move(message), "removal"}});
}

}  // namespace zodazador::unlink
