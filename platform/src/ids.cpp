#include "platform/src/ids.hpp"

#include <unistd.h>

namespace zodazador::platform {

uid_t effective_uid() { return ::geteuid(); }

}  // namespace zodazador::platform
