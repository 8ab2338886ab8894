#pragma once
// Refusals of a link's removal.

#include <string>

#include "base/src/error.hpp"

namespace zodazador::unlink {

// The portal forbade the removal: an enrolment `Refused` with code "remove_forbidden", during
// "removal" and the portal's `message`.
Error forbidden_error(std::string message);

}  // namespace zodazador::unlink
