#pragma once
// What an enrolment tells the portal about this computer.

#include <string>

namespace zodazador::enroll {

struct MachineFacts {
  std::string hostname;
  std::string os;
  std::string version;
};

// This computer's facts: its host name ("unknown" when it has none), the operating system word
// and the program version.
MachineFacts machine_facts();

}  // namespace zodazador::enroll
