#pragma once
// The numbers the operating system names processes and accounts by, as the platform's interfaces
// take and give them (a pipe peer's pid and uid, the service's pid): code above the platform
// holds them without seeing the system's headers.

#include <sys/types.h>

#include <optional>

namespace zodazador::platform {

// The account this process acts as: its effective user id.
uid_t effective_uid();
// Its effective group id.
gid_t effective_gid();

// This process's id.
pid_t own_pid();

// When process `pid` started, in clock ticks since boot (field 22 of /proc/<pid>/stat); none when
// the process does not exist or has ended (a process that ended but was not yet reaped by its
// parent runs no more). An id with its start time names one process: an id the kernel gives
// again later comes with another start time. Makes only async-signal-safe calls, so a forked
// child may ask it too.
std::optional<unsigned long long> process_start_time(pid_t pid);

}  // namespace zodazador::platform
