// Feeds arbitrary bytes, in two pieces, to the frame reader as the relay reads a client's stream,
// and decodes every frame it gives out as the relay does; the request head parser gets the bytes
// as text.
#include <string_view>

#include "fuzz/relay_frames.hpp"

using namespace zodazador::p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)parse_upgrade_request({reinterpret_cast<const char*>(data), size});
  fuzzing::each_frame(data, size, Side::Relay, [](const Frame& frame) {
    switch (frame.type) {
      case FrameType::Send: {
        auto routed = routed_of(frame);
        if (routed.packet.empty() || routed.packet.size() > kMaxPacket) __builtin_trap();
        break;
      }
      case FrameType::Candidates:
        (void)routed_of(frame);
        break;
      case FrameType::Proof:
        (void)proof_of(frame);
        break;
      case FrameType::Ping:
      case FrameType::Pong:
        break;
      default:
        __builtin_trap();  // nothing else may come from a client
    }
  });
  return 0;
}
