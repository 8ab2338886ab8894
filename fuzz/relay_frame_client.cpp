// Feeds arbitrary bytes, in two pieces, to the frame reader as the endpoint's relay client reads
// a relay's stream, and decodes every frame it gives out as the client does.
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/src/relay/protocol.hpp"

using namespace zodazador::p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  FrameReader r(Side::Client);
  size_t cut = size ? data[0] % (size + 1) : 0;
  for (auto part : {bytes.first(cut), bytes.subspan(cut)}) {
    r.feed(part);
    while (true) {
      auto f = r.next();
      if (!f || !*f) break;
      const Frame& frame = **f;
      if (frame.payload.size() > kMaxFramePayload) __builtin_trap();
      switch (frame.type) {
        case FrameType::Recv:
          if (routed_of(frame).packet.empty()) __builtin_trap();
          break;
        case FrameType::Welcome: (void)read_address(frame.payload); break;
        case FrameType::Gone:
          (void)id_of(frame);
          break;
        case FrameType::Close:
          (void)reason_of(frame);
          break;
        default:
          break;
      }
    }
  }
  return 0;
}
