#pragma once
// The numbers the operating system names processes and accounts by, as the platform's interfaces
// take and give them (a pipe peer's pid and uid, the service's pid): code above the platform
// holds them without seeing the system's headers.

#include <sys/types.h>

namespace zodazador::platform {

// The account this process acts as: its effective user id.
uid_t effective_uid();

}  // namespace zodazador::platform
