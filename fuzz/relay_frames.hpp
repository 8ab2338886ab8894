#pragma once
// The frame loop both relay frame targets share: the input, cut in two where its first byte says,
// fed to a reader of one side; every frame it gives out goes to `check`.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/src/relay/protocol.hpp"

namespace zodazador::p2p::relay::fuzzing {

template <class Check>
void each_frame(const uint8_t* data, size_t size, Side reader, Check check) {
  std::span<const uint8_t> bytes(data, size);
  FrameReader r(reader);
  size_t cut = size ? data[0] % (size + 1) : 0;
  for (auto part : {bytes.first(cut), bytes.subspan(cut)}) {
    r.feed(part);
    while (true) {
      auto f = r.next();
      if (!f || !*f) break;
      if ((*f)->payload.size() > kMaxFramePayload) __builtin_trap();
      check(**f);
    }
  }
}

}  // namespace zodazador::p2p::relay::fuzzing
