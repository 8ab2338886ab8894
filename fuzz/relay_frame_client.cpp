// Feeds arbitrary bytes, in two pieces, to the frame reader as the endpoint's relay client reads
// a relay's stream, and decodes every frame it gives out as the client does.
#include "fuzz/relay_frames.hpp"

using namespace zodazador::p2p::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::each_frame(data, size, Side::Client, [](const Frame& frame) {
    switch (frame.type) {
      case FrameType::Recv:
        if (routed_of(frame).packet.empty()) __builtin_trap();
        break;
      case FrameType::Candidates:
        (void)read_candidates(routed_of(frame).packet);
        break;
      case FrameType::Welcome:
        (void)read_address(frame.payload);
        break;
      case FrameType::Gone:
        (void)id_of(frame);
        break;
      case FrameType::Close:
        (void)reason_of(frame);
        break;
      case FrameType::Proof:
      case FrameType::Send:
        __builtin_trap();  // nothing a client sends comes to it
      default:
        break;
    }
  });
  return 0;
}
