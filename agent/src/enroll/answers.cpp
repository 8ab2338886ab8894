/*
 * Turns portal answers into enrolment errors by passing them to the builders in the errors module.
 */
#include "agent/src/enroll/answers.hpp"

namespace zodazador::enroll {

Result<portal::Reply> unreachable_error(const portal::PortalAnswer& answer) {
  // A transport failure takes precedence; otherwise the answer is taken to hold a reply.
  if (const portal::Failure* f = answer.failure()) return fail(unreachable_error(f->text));
  return *answer.reply();
}

Error refused_error(const portal::Reply& reply, std::string_view during) {
  return refused_error(reply.status, reply.body, during);
}

}  // namespace zodazador::enroll
