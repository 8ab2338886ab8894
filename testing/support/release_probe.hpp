#pragma once
// What the allocator got back from the secret holders while a test watched: each release's size
// and whether every byte of it was zero.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/src/secret.hpp"

namespace zodazador::test {

struct Release {
  size_t size;
  bool zeroed;
};

// Every release recorded since the list was last cleared.
inline std::vector<Release>& released() {
  static std::vector<Release> list;
  return list;
}

// The probe to hand to detail::set_release_probe_for_testing.
inline void record_release(const unsigned char* bytes, size_t size) {
  released().push_back(
      {size, std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; })});
}

}  // namespace zodazador::test
