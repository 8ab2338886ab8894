#include "platform/src/elevation.hpp"

#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>

namespace zodazador::platform {
namespace {
// -1: ask the system; 0 or 1: the answer a test set.
std::atomic<int> forced{-1};
}  // namespace

bool is_elevated() {
  int f = forced.load();
  if (f >= 0) return f == 1;
  return geteuid() == 0 || getauxval(AT_SECURE) != 0;
}

void set_elevated_for_testing(std::optional<bool> elevated) {
  forced.store(elevated ? (*elevated ? 1 : 0) : -1);
}

}  // namespace zodazador::platform
