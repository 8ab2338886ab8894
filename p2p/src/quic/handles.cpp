// The application's handles on a QUIC connection and its streams. They never call into the QUIC
// stack: they change state under the connection's mutex and ask the endpoint's strand to flush.

#include <algorithm>

#include "p2p/src/quic/core.hpp"

namespace zodazador::p2p::quic {

namespace {

using Lock = MutexLock;

// Credit goes back to the peer once this share of a window was read, so that a reader does not
// post to the strand for every small read.
constexpr uint64_t kCreditShare = 8;

// Gives the application its handles on a connection and its streams: a connection handle and, per
// bidirectional stream, a send half and a receive half, each holding the shared connection and
// stream cores. Every operation changes state under the connection's mutex (the stream's is
// asserted held with it), then, with the lock dropped, asks the strand to flush so the request is
// applied there. Waiting calls read a notifier's generation under the lock and await a change past
// it outside, so a change in between is not missed; a cancelled wait ends as an error. Each handle
// counts in app_handles, and when the last goes the connection is closed with application code 0
// and an empty reason, unless it already was.
void release_handle_locked(ConnCore& c) ZZ_REQUIRES(c.mu) {
  if (--c.app_handles > 0 || c.closed) return;
  c.close_request = true;
  c.close_code = 0;
  c.close_reason.clear();
  c.set_closed_locked({ConnectionClosed::Kind::Application, false, 0, ""});
}

// Called once per dropped half; only the second of a stream's two halves gets past the count. A
// stream the peer opened then stops counting in peer_streams_in_use, and one already closed is
// noted for the next flush.
void release_half_locked(ConnCore& c, StreamCore& s) ZZ_REQUIRES(c.mu) {
  s.mu.assert_held();
  if (--s.halves > 0) return;
  if (!s.local) c.peer_streams_in_use.fetch_sub(1);
  if (s.closed) c.note_op_locked(s);
}

class SendHalf final : public SendStream {
 public:
  SendHalf(std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  // A half dropped without finish() or reset() ends the stream with a FIN, unless the connection
  // is already closed. It then gives up its half and handle counts, and flushes only after the
  // lock is released.
  ~SendHalf() override {
    {
      Lock lock(c_->mu);
      s_->mu.assert_held();
      if (!s_->fin_requested && !s_->reset_request && !s_->reset_done && !c_->closed) {
        s_->fin_requested = true;
        enqueue_locked();
      }
      release_half_locked(*c_, *s_);
      release_handle_locked(*c_);
    }
    request_flush(c_);
  }

  uint64_t id() const override { return static_cast<uint64_t>(s_->id); }

  // Copies as much as the stream's send buffer has room for and waits on tx_ready for the rest.
  // With a limit of 64 KiB and 60 KiB unsent, a 10 KiB write queues 4 KiB, waits, and queues more
  // as sending frees room.
  asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override {
    const size_t limit = c_->limits.stream_send_buffer;
    while (true) {
      uint64_t gen;
      bool flush = false;
      {
        Lock lock(c_->mu);
        s_->mu.assert_held();
        if (auto e = check_locked()) co_return fail(std::move(*e));
        // Comes after the checks, so an empty write on a closed or finished stream still fails.
        if (data.empty()) co_return Result<void>{};
        // Only bytes not yet sent count: what is in flight is bounded by the peer's credit and
        // the congestion window, and counting it too would cap the stream at limit / RTT.
        size_t room = limit - std::min(limit, s_->unsent());
        size_t n = std::min(room, data.size());
        if (n > 0) {
          s_->tx.append(data.first(n));
          data = data.subspan(n);
          enqueue_locked();
          flush = true;
        }
        // Read under the lock so that a wakeup between unlocking and awaiting is still seen.
        gen = s_->tx_ready.generation();
      }
      if (flush) request_flush(c_);
      if (data.empty()) co_return Result<void>{};
      if (co_await s_->tx_ready.changed(gen)) co_return fail(cancelled_error());
    }
  }

  // Only marks the FIN and queues the stream; a second finish() or a later write() fails in
  // check_locked().
  Result<void> finish() override {
    {
      Lock lock(c_->mu);
      s_->mu.assert_held();
      if (auto e = check_locked()) return fail(std::move(*e));
      s_->fin_requested = true;
      enqueue_locked();
    }
    request_flush(c_);
    return {};
  }

  // Does nothing when the stream is already reset, closed, or its connection closed. The reset is
  // noted as an operation for the flush rather than queued with the stream's data.
  void reset(uint64_t code) override {
    {
      Lock lock(c_->mu);
      s_->mu.assert_held();
      if (c_->closed || s_->reset_request || s_->reset_done || s_->closed) return;
      s_->reset_request = code;
      note_op_locked();
    }
    request_flush(c_);
  }

 private:
  // Connection closure takes precedence over the peer's STOP_SENDING, which takes precedence over
  // our own reset or finish.
  std::optional<Error> check_locked() ZZ_REQUIRES(c_->mu) {
    s_->mu.assert_held();
    if (c_->closed) return closed_error(*c_->closed);
    if (s_->peer_stopped)
      return Error::typed(StreamStopped{s_->close_code.value_or(0)}, "stream stopped by peer");
    if (s_->reset_request || s_->reset_done) return Error("stream was reset");
    if (s_->fin_requested) return Error("stream already finished");
    return std::nullopt;
  }
  // Keeps a stream in sendq at most once; a blocked stream is not queued here.
  void enqueue_locked() ZZ_REQUIRES(c_->mu) {
    s_->mu.assert_held();
    if (!s_->queued && !s_->blocked) {
      s_->queued = true;
      c_->sendq.push_back(s_);
    }
  }
  void note_op_locked() ZZ_REQUIRES(c_->mu) { c_->note_op_locked(*s_); }

  std::shared_ptr<ConnCore> c_;
  std::shared_ptr<StreamCore> s_;
};

class RecvHalf final : public RecvStream {
 public:
  RecvHalf(std::shared_ptr<ConnCore> c, std::shared_ptr<StreamCore> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  // Dropping the receive half stops reading with code 0, unless the stream was read to its end,
  // reset, stopped, or closed.
  ~RecvHalf() override {
    {
      Lock lock(c_->mu);
      s_->mu.assert_held();
      stop_locked(0);
      release_half_locked(*c_, *s_);
      release_handle_locked(*c_);
    }
    request_flush(c_);
  }

  uint64_t id() const override { return static_cast<uint64_t>(s_->id); }

  // Buffered bytes are returned before a reset or FIN is reported, and an empty buffer is refused
  // because a 0 return means the end of the stream.
  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    if (buf.empty()) co_return fail("empty read buffer");
    while (true) {
      uint64_t gen;
      {
        Lock lock(c_->mu);
        s_->mu.assert_held();
        if (c_->closed) co_return fail(closed_error(*c_->closed));
        if (s_->rx_reset)
          co_return fail(Error::typed(StreamReset{*s_->rx_reset}, "stream reset by peer"));
        if (s_->rx_stopped) co_return fail("stream was stopped");
        if (!s_->rx.empty()) {
          size_t n = s_->rx.read(buf);
          s_->rx_unconfirmed += n;
          c_->rx_unconfirmed += n;
          // Credit goes back once an eighth of a window is read: with a 1 MiB stream window, reads
          // adding up to 128 KiB since the last grant note an operation and flush.
          bool due = s_->rx_unconfirmed >= c_->limits.stream_window / kCreditShare ||
                     c_->rx_unconfirmed >= c_->rx_window / kCreditShare;
          if (due) note_op_locked();
          lock.unlock();
          if (due) request_flush(c_);
          co_return n;
        }
        // Reached only when nothing is left buffered; rx_end_read makes a later stop, or the
        // destructor, a no-op.
        if (s_->rx_fin) {
          s_->rx_end_read = true;
          co_return size_t{0};
        }
        gen = s_->rx_ready.generation();
      }
      if (co_await s_->rx_ready.changed(gen)) co_return fail(cancelled_error());
    }
  }

  void stop(uint64_t code) override {
    {
      Lock lock(c_->mu);
      s_->mu.assert_held();
      stop_locked(code);
    }
    request_flush(c_);
  }

 private:
  // After the stream is stopped, any later read fails with "stream was stopped".
  void stop_locked(uint64_t code) ZZ_REQUIRES(c_->mu) {
    s_->mu.assert_held();
    if (c_->closed || s_->rx_end_read || s_->rx_reset || s_->rx_stopped || s_->closed) return;
    s_->rx_stopped = true;
    // Bytes never read still count against the connection's window: give them back.
    c_->rx_unconfirmed += s_->rx.size();
    s_->rx.clear();
    s_->stop_request = code;
    note_op_locked();
  }
  void note_op_locked() ZZ_REQUIRES(c_->mu) { c_->note_op_locked(*s_); }

  std::shared_ptr<ConnCore> c_;
  std::shared_ptr<StreamCore> s_;
};

class ConnHandle final : public Connection {
 public:
  // Counts this handle, so that the connection is closed only when the last handle of any kind is
  // released.
  explicit ConnHandle(std::shared_ptr<ConnCore> c) : c_(std::move(c)) {
    Lock lock(c_->mu);
    ++c_->app_handles;
  }
  ~ConnHandle() override {
    {
      Lock lock(c_->mu);
      release_handle_locked(*c_);
    }
    request_flush(c_);
  }

  EndpointId remote_id() const override {
    Lock lock(c_->mu);
    return c_->remote_id;
  }
  std::string alpn() const override {
    Lock lock(c_->mu);
    return c_->alpn;
  }

  // Takes the peer's streams in arrival order. The lock is dropped before make_stream_halves,
  // which takes c->mu itself.
  asio::awaitable<Result<BiStream>> accept_bi() override {
    while (true) {
      uint64_t gen;
      {
        Lock lock(c_->mu);
        if (c_->closed) co_return fail(closed_error(*c_->closed));
        if (!c_->incoming.empty()) {
          auto s = std::move(c_->incoming.front());
          c_->incoming.pop_front();
          s->mu.assert_held();
          s->accepted = true;
          lock.unlock();
          co_return make_stream_halves(c_, s);
        }
        gen = c_->events.generation();
      }
      if (co_await c_->events.changed(gen)) co_return fail(cancelled_error());
    }
  }

  asio::awaitable<Result<BiStream>> open_bi() override {
    auto s = co_await open_stream(c_);
    if (!s) co_return fail(std::move(s.error()));
    co_return make_stream_halves(c_, *s);
  }

  // Records the closure at once, so calls on every handle of this connection fail from here on;
  // the close itself goes out at the next flush.
  void close(uint64_t code, std::string_view reason) override {
    {
      Lock lock(c_->mu);
      if (c_->closed) return;
      c_->close_request = true;
      c_->close_code = code;
      c_->close_reason = std::string(reason);
      c_->set_closed_locked({ConnectionClosed::Kind::Application, false, code, c_->close_reason});
    }
    request_flush(c_);
  }

  asio::awaitable<Result<ConnectionClosed>> closed() override {
    while (true) {
      uint64_t gen;
      {
        Lock lock(c_->mu);
        if (c_->closed) co_return *c_->closed;
        gen = c_->events.generation();
      }
      if (co_await c_->events.changed(gen)) co_return fail(cancelled_error());
    }
  }

  std::optional<ConnectionClosed> close_reason() const override {
    Lock lock(c_->mu);
    return c_->closed;
  }

  // Size is checked against the limit known now. The queue keeps the newest: with
  // datagram_send_queue 4, a fifth datagram pushes out the oldest.
  Result<void> send_datagram(std::vector<uint8_t> datagram) override {
    {
      Lock lock(c_->mu);
      if (c_->closed) return fail(closed_error(*c_->closed));
      if (!c_->max_datagram)
        return fail(Error::typed(DatagramRefused{DatagramRefused::Why::Unsupported},
                                 "the peer takes no datagrams"));
      if (datagram.size() > *c_->max_datagram)
        return fail(
            Error::typed(DatagramRefused{DatagramRefused::Why::TooLarge}, "datagram too large"));
      c_->dgram_tx.push_back(std::move(datagram));
      while (c_->dgram_tx.size() > c_->limits.datagram_send_queue) c_->dgram_tx.pop_front();
    }
    request_flush(c_);
    return {};
  }

  asio::awaitable<Result<std::vector<uint8_t>>> read_datagram() override {
    while (true) {
      uint64_t gen;
      {
        Lock lock(c_->mu);
        if (c_->closed) co_return fail(closed_error(*c_->closed));
        c_->dgram_reader = true;
        if (!c_->dgram_rx.empty()) {
          auto d = std::move(c_->dgram_rx.front());
          c_->dgram_rx.pop_front();
          co_return d;
        }
        gen = c_->dgram_ready.generation();
      }
      if (co_await c_->dgram_ready.changed(gen)) co_return fail(cancelled_error());
    }
  }

  std::optional<size_t> max_datagram_size() const override {
    Lock lock(c_->mu);
    return c_->max_datagram;
  }

  // Reports no paths once the connection is closed, whatever c_->paths still holds.
  std::vector<PathInfo> paths() const override {
    Lock lock(c_->mu);
    if (c_->closed) return {};
    return c_->paths;
  }

  void mark_paid() override { request_mark_paid(c_); }

 private:
  std::shared_ptr<ConnCore> c_;
};

}  // namespace

std::shared_ptr<Connection> make_connection_handle(std::shared_ptr<ConnCore> c) {
  return std::make_shared<ConnHandle>(std::move(c));
}

// Counts two halves and two handles before the halves exist; each half's destructor gives back one
// of each.
BiStream make_stream_halves(const std::shared_ptr<ConnCore>& c,
                            const std::shared_ptr<StreamCore>& s) {
  {
    Lock lock(c->mu);
    s->mu.assert_held();
    s->halves += 2;
    c->app_handles += 2;
  }
  return {std::make_unique<SendHalf>(c, s), std::make_unique<RecvHalf>(c, s)};
}

}  // namespace zodazador::p2p::quic
