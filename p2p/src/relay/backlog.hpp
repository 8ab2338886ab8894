#pragma once
// The bytes waiting to go out on one relay connection. The endpoint's strand puts packets in and
// asks whether there is room; the connection's own strand writes them to the relay and takes
// them out. Without it a bulk sender would fill the connection until packets fall off its end,
// and QUIC's loss recovery would have to stand in for flow control.
//
// Packets stay datagrams: nothing here ever waits. Past `max` a packet is dropped. Past `high`
// the connection has no room for the senders, which then write nothing more until the queue
// drained below `low`; `on_room` tells them, once per time they found it full. The connection's
// own frames (answers to the relay's pings, its own pings, candidates) may go `control` bytes past
// `max`, and no further: a relay that keeps them coming without reading ours would otherwise grow
// the queue for as long as it likes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace zodazador::p2p::relay {

class Backlog {
 public:
  struct Marks {
    size_t low = 64 << 10;
    size_t high = 256 << 10;
    size_t max = 1 << 20;
    size_t control = 64 << 10;
    // Senders wait from a quarter of the limit until the queue drained to a sixteenth; the
    // connection's own frames have a sixteenth beyond it.
    static Marks of_limit(size_t max) { return {max / 16, max / 4, max, max / 16}; }
  };

  // `on_room` runs on whichever side finds the queue drained: it must only hand the news on.
  Backlog(Marks marks, std::function<void()> on_room)
      : marks_(marks), on_room_(std::move(on_room)) {}

  // Puts in `n` bytes of packets; false (and counted as dropped) when they would pass `max`.
  bool take(size_t n);
  // Puts in `n` bytes of the connection's own small frames, which go past `max` but not past
  // `max + control`; false (and nothing put in) when they would: the relay is not reading.
  bool add(size_t n);
  // `n` bytes went out, or were dropped with their connection.
  void release(size_t n);
  // Whether the senders must wait; when they must, `on_room` follows once it drained.
  bool full();

  size_t queued() const { return queued_.load(); }
  uint64_t dropped() const { return dropped_.load(); }

 private:
  const Marks marks_;
  std::function<void()> on_room_;
  std::atomic<size_t> queued_{0};
  // Someone found the queue full and waits for `on_room`. The sender sets it and then looks at
  // the queue again; the writer lowers the queue and then looks at it: one of the two sees the
  // other, so no waiter is forgotten.
  std::atomic<bool> full_{false};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace zodazador::p2p::relay
