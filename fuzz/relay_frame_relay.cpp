// Feeds arbitrary bytes, in two pieces, to the frame reader as the relay reads a client's stream,
// and decodes every frame it gives out as the relay does; the request head parser gets the bytes
// as text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "p2p/src/relay/protocol.hpp"

using namespace zodazador::p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  (void)parse_upgrade_request({reinterpret_cast<const char*>(data), size});
  FrameReader r(Side::Relay);
  size_t cut = size ? data[0] % (size + 1) : 0;
  for (auto part : {bytes.first(cut), bytes.subspan(cut)}) {
    r.feed(part);
    while (true) {
      auto f = r.next();
      if (!f || !*f) break;
      const Frame& frame = **f;
      switch (frame.type) {
        case FrameType::Send: {
          auto routed = routed_of(frame);
          if (routed.packet.empty() || routed.packet.size() > kMaxPacket) __builtin_trap();
          break;
        }
        case FrameType::Proof:
          (void)proof_of(frame);
          break;
        case FrameType::Ping:
        case FrameType::Pong:
          break;
        default:
          __builtin_trap();  // nothing else may come from a client
      }
    }
  }
  return 0;
}
