#pragma once
// Packets written back to back into one buffer and handed on as UDP GSO batches: runs of
// segments of one size, the last of which may be shorter.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace zodazador::p2p::quic {

class GsoBatch {
 public:
  // Room in `buffer` (grown when needed) for `max_packets` packets of up to `max_packet` bytes.
  GsoBatch(std::vector<uint8_t>& buffer, size_t max_packets, size_t max_packet)
      : max_packets_(max_packets) {
    if (buffer.size() < max_packets * max_packet) buffer.resize(max_packets * max_packet);
    buf_ = buffer.data();
  }

  // Where the next packet is written; it stays the same until add() takes a packet.
  uint8_t* tail() const { return buf_ + off_; }

  // Takes the `len` bytes just written at tail(). Each complete batch goes to
  // `send(packets, segment)`, which returns false when the path could not take it at once.
  // Returns whether to stop writing: the batch filled (the pacer says when the next burst may go)
  // or the path is backed up.
  template <class Send>
  bool add(size_t len, Send&& send) {
    bool blocked = false;
    if (count_ > 0 && len > segment_) {
      // Larger than the batch's segments (a path MTU probe): the batch goes first.
      blocked = !send(std::span<const uint8_t>(buf_, off_), segment_);
      std::memmove(buf_, buf_ + off_, len);
      off_ = 0;
      count_ = 0;
    }
    if (count_ == 0) segment_ = len;
    off_ += len;
    ++count_;
    // A shorter packet can only end a batch; a full one goes as it is.
    if (len < segment_ || count_ == max_packets_) {
      if (!send(std::span<const uint8_t>(buf_, off_), segment_)) blocked = true;
      bool full = count_ == max_packets_;
      off_ = 0;
      count_ = 0;
      return blocked || full;
    }
    return blocked;
  }

  // Hands on what is left.
  template <class Send>
  void finish(Send&& send) {
    if (count_ > 0) send(std::span<const uint8_t>(buf_, off_), segment_);
    off_ = 0;
    count_ = 0;
  }

 private:
  uint8_t* buf_ = nullptr;
  const size_t max_packets_;
  size_t off_ = 0;      // bytes written so far
  size_t segment_ = 0;  // the batch's segment size: its first packet's length
  size_t count_ = 0;    // packets in the batch
};

}  // namespace zodazador::p2p::quic
