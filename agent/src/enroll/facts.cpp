/*
 * Gathers this computer's host name, operating system word and program version for enrolment.
 */
#include "agent/src/enroll/facts.hpp"

#include "platform/src/host.hpp"

namespace zodazador::enroll {

MachineFacts machine_facts() {
  return MachineFacts{platform::host_name(), std::string(platform::os_word()), ZZ_VERSION};
}

}  // namespace zodazador::enroll
