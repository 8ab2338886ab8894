#pragma once
// How an enrolment reads a portal answer: no answer at all is `Unreachable`, a refusing reply is
// `Refused` with what the portal said.

#include <string_view>

#include "agent/src/enroll/errors.hpp"
#include "agent/src/portal/client.hpp"
#include "base/src/error.hpp"

namespace zodazador::enroll {

// The reply, or `Unreachable` with the transport's text.
Result<portal::Reply> unreachable_error(const portal::PortalAnswer& answer);

// `Refused` from a reply, `during` "enrolment", "sign-in" or "link".
Error refused_error(const portal::Reply& reply, std::string_view during);

}  // namespace zodazador::enroll
