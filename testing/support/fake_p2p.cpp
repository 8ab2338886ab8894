/*
 * Implements the in-memory QUIC-like connection pair and the endpoints that hand pairs out. Both
 * FakeConnection objects of a pair, and every stream half they create, share one Link whose mutex
 * guards all stream and side state. Each change is made under that mutex and then announced
 * through the Link's notifier. Every wait reads the notifier's generation under the lock, awaits a
 * change, and then rechecks its conditions from the top. A FakeNetwork maps addresses to endpoints
 * weakly; connect() finds the dialled endpoint, checks its id and ALPN, builds a pair and puts the
 * server half in that endpoint's accept() queue.
 */
#include "testing/support/fake_p2p.hpp"

#include <algorithm>
#include <deque>
#include <list>

#include "base/src/async/notifier.hpp"

namespace zodazador::p2p::fake {

namespace {

// Transport codes for TLS alerts are this base plus the alert number, so a bad certificate gives
// 0x100 + 42 = 0x12a and a missing application protocol gives 0x100 + 120 = 0x178.
constexpr uint64_t kTlsAlertBase = 0x100;
constexpr uint64_t kAlertBadCertificate = 42;
constexpr uint64_t kAlertNoApplicationProtocol = 120;

// Data flowing one way on a stream.
struct Direction {
  // Bytes written and not yet read; a reset or a stop clears them.
  std::deque<uint8_t> buf;
  bool fin = false;               // the sender finished
  bool end_read = false;          // the receiver read the end
  std::optional<uint64_t> reset;  // the sender reset
  std::optional<uint64_t> stop;   // the receiver stopped
  bool send_released = false;
  bool recv_released = false;
};

struct StreamState {
  uint64_t id = 0;
  // Side (0 client, 1 server) that opened the stream; the peer is 1 - opener.
  int opener = 0;
  Direction dir[2];  // dir[k] carries what side k sends
  // Set once the stream is queued in the non-opener's incoming list, so it is queued at most once.
  bool announced = false;
  bool accepted = false;
  bool slot_returned = false;
  // Starts at 2 for the opener's halves, and accept_bi adds 2 for the acceptor's; the opener's
  // slot can come back only when this reaches 0 after an accept.
  int halves = 2;  // live half objects
};

}  // namespace

// One end of a connection: `incoming` holds announced streams that accept_bi has not taken yet,
// and `datagrams` holds what the peer sent that this side has not read.
struct Side {
  std::deque<std::shared_ptr<StreamState>> incoming;
  std::deque<std::vector<uint8_t>> datagrams;
  uint64_t next_stream = 0;
  // Streams this side opened whose slot has not returned; open_bi waits while this is at
  // options.max_streams.
  size_t open_streams = 0;
  std::vector<PathInfo> paths;
  std::optional<size_t> max_datagram;  // what this side may send
  // Set on both sides together by end_locked and never cleared.
  std::optional<ConnectionClosed> closed;
  int handles = 0;  // connection objects and stream halves of this side
};

struct Link {
  Options options;
  mutable std::mutex mu;
  async::Notifier notifier;
  Side side[2];  // 0: client, 1: server

  // Callers hold `mu`.
  void end_locked(int s, ConnectionClosed how) {
    // Only the first end counts, and both sides are set together, so later closes from either side
    // are ignored.
    if (side[s].closed) return;
    side[s].closed = how;
    // The peer sees the same code and reason from the other point of view: closing with code 7
    // gives this side by_peer false and the peer by_peer true, both with code 7.
    how.by_peer = !how.by_peer;
    // An endpoint shutting down shows on the peer as an application close with code 0, keeping the
    // reason.
    if (how.kind == ConnectionClosed::Kind::EndpointClosed) {
      how.kind = ConnectionClosed::Kind::Application;
      how.code = 0;
    }
    side[1 - s].closed = std::move(how);
  }
  void announce_locked(const std::shared_ptr<StreamState>& st) {
    // A stream reaches the peer's accept_bi once, on whichever comes first of its first write,
    // finish, reset or stop.
    if (st->announced) return;
    st->announced = true;
    side[1 - st->opener].incoming.push_back(st);
  }
  // A side's handle went away; the last one closes the connection like close(0, "").
  void release_handle_locked(int s) {
    // `handles` counts the side's FakeConnection objects and every live stream half, so the side
    // closes only when all of them are gone.
    if (--side[s].handles == 0) end_locked(s, {ConnectionClosed::Kind::Application, false, 0, ""});
  }
  void release_half_locked(const std::shared_ptr<StreamState>& st, int s) {
    --st->halves;
    // Example: the opener drops both halves (4 to 2), then the acceptor drops both (2 to 0), and
    // open_streams falls by one. If the opener drops both before any accept, halves is 0 but the
    // slot stays taken until accept_bi raises it to 2 and those halves go.
    if (st->halves == 0 && st->accepted && !st->slot_returned) {
      st->slot_returned = true;
      --side[st->opener].open_streams;
    }
    release_handle_locked(s);
  }
};

namespace {

using Lock = std::unique_lock<std::mutex>;

Error closed_of(const Side& s) { return closed_error(*s.closed); }

class FakeSend final : public SendStream {
 public:
  FakeSend(std::shared_ptr<Link> link, std::shared_ptr<StreamState> st, int side)
      : link_(std::move(link)), st_(std::move(st)), side_(side) {}
  // Dropping an unfinished send half finishes it as finish() would, so the reader still sees the
  // end. The notify runs after the Link lock is released.
  ~FakeSend() override {
    {
      Lock lock(link_->mu);
      auto& d = st_->dir[side_];
      if (!d.fin && !d.reset && !link_->side[side_].closed) {
        d.fin = true;
        link_->announce_locked(st_);
      }
      d.send_released = true;
      link_->release_half_locked(st_, side_);
    }
    link_->notifier.notify_all();
  }
  uint64_t id() const override { return st_->id; }

  // Writes all of `data`, waiting whenever this direction's buffer is full. The checks run again
  // after each wake, so a close, stop or reset that arrives mid-write fails the write.
  asio::awaitable<Result<void>> write(std::span<const uint8_t> data) override {
    while (true) {
      uint64_t gen;
      bool moved = false;
      {
        Lock lock(link_->mu);
        auto& s = link_->side[side_];
        auto& d = st_->dir[side_];
        if (s.closed) co_return fail(closed_of(s));
        if (d.stop) co_return fail(Error::typed(StreamStopped{*d.stop}, "stream stopped by peer"));
        if (d.reset) co_return fail("stream was reset");
        if (d.fin) co_return fail("stream already finished");
        // An empty write succeeds without announcing the stream, but only after the checks above.
        if (data.empty()) co_return Result<void>{};
        // The min keeps room at zero instead of wrapping. With stream_buffer 65536 and 65000 bytes
        // queued, a 1000-byte write moves 536 bytes now, then waits for the reader before moving
        // the other 464.
        size_t room =
            link_->options.stream_buffer - std::min(link_->options.stream_buffer, d.buf.size());
        size_t n = std::min(room, data.size());
        if (n > 0) {
          d.buf.insert(d.buf.end(), data.begin(), data.begin() + n);
          data = data.subspan(n);
          link_->announce_locked(st_);
          moved = true;
        }
        gen = link_->notifier.generation();
      }
      if (moved) link_->notifier.notify_all();
      if (data.empty()) co_return Result<void>{};
      // Bytes already moved stay queued even if this wait is cancelled.
      auto ec = co_await link_->notifier.changed(gen);
      if (ec) co_return fail(cancelled_error());
    }
  }

  // A second finish fails rather than being a no-op.
  Result<void> finish() override {
    {
      Lock lock(link_->mu);
      auto& s = link_->side[side_];
      auto& d = st_->dir[side_];
      if (s.closed) return fail(closed_of(s));
      if (d.stop) return fail(Error::typed(StreamStopped{*d.stop}, "stream stopped by peer"));
      if (d.reset) return fail("stream was reset");
      if (d.fin) return fail("stream already finished");
      d.fin = true;
      link_->announce_locked(st_);
    }
    link_->notifier.notify_all();
    return {};
  }

  void reset(uint64_t code) override {
    {
      Lock lock(link_->mu);
      auto& d = st_->dir[side_];
      // A reset after the reader has consumed the end does nothing. A reset after finish but
      // before that point replaces the end, because read_some checks reset first.
      if (link_->side[side_].closed || d.reset || (d.fin && d.end_read)) return;
      d.reset = code;
      d.buf.clear();
      link_->announce_locked(st_);
    }
    link_->notifier.notify_all();
  }

 private:
  std::shared_ptr<Link> link_;
  std::shared_ptr<StreamState> st_;
  int side_;
};

class FakeRecv final : public RecvStream {
 public:
  FakeRecv(std::shared_ptr<Link> link, std::shared_ptr<StreamState> st, int side)
      : link_(std::move(link)), st_(std::move(st)), side_(side) {}
  // Dropping a receive half that has not read to the end acts as stop(0): the buffer is discarded
  // and the writer's next write fails with StreamStopped code 0.
  ~FakeRecv() override {
    {
      Lock lock(link_->mu);
      // The receiver reads the peer's direction, hence 1 - side_.
      auto& d = st_->dir[1 - side_];
      if (!d.end_read && !d.reset && !d.stop && !link_->side[side_].closed) {
        d.stop = 0;
        d.buf.clear();
        link_->announce_locked(st_);
      }
      d.recv_released = true;
      link_->release_half_locked(st_, side_);
    }
    link_->notifier.notify_all();
  }
  uint64_t id() const override { return st_->id; }

  asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    // An empty buffer is refused, because returning 0 would read as the end of the stream.
    if (buf.empty()) co_return fail("empty read buffer");
    while (true) {
      uint64_t gen;
      {
        Lock lock(link_->mu);
        auto& s = link_->side[side_];
        auto& d = st_->dir[1 - side_];
        if (s.closed) co_return fail(closed_of(s));
        if (d.reset) co_return fail(Error::typed(StreamReset{*d.reset}, "stream reset by peer"));
        if (d.stop) co_return fail("stream was stopped");
        if (!d.buf.empty()) {
          size_t n = std::min(buf.size(), d.buf.size());
          std::copy_n(d.buf.begin(), n, buf.begin());
          d.buf.erase(d.buf.begin(), d.buf.begin() + static_cast<ptrdiff_t>(n));
          // The lock is dropped before notifying, so woken writers can take it; draining makes
          // room for a waiting write().
          lock.unlock();
          link_->notifier.notify_all();
          co_return n;
        }
        // The end is reported only once the buffer is empty. Setting end_read makes a later reset
        // or stop a no-op, and further reads keep returning 0 because fin stays set.
        if (d.fin) {
          d.end_read = true;
          co_return size_t{0};
        }
        gen = link_->notifier.generation();
      }
      auto ec = co_await link_->notifier.changed(gen);
      if (ec) co_return fail(cancelled_error());
    }
  }

  void stop(uint64_t code) override {
    {
      Lock lock(link_->mu);
      auto& d = st_->dir[1 - side_];
      // A stop does nothing after the end was read, after a reset, or after an earlier stop.
      if (link_->side[side_].closed || d.end_read || d.reset || d.stop) return;
      d.stop = code;
      d.buf.clear();
      link_->announce_locked(st_);
    }
    link_->notifier.notify_all();
  }

 private:
  std::shared_ptr<Link> link_;
  std::shared_ptr<StreamState> st_;
  int side_;
};

// Callers hold link->mu.
BiStream make_halves(const std::shared_ptr<Link>& link, const std::shared_ptr<StreamState>& st,
                     int side) {
  // Each half is a handle of this side, so the side stays open while either half lives.
  link->side[side].handles += 2;
  return {std::make_unique<FakeSend>(link, st, side), std::make_unique<FakeRecv>(link, st, side)};
}

}  // namespace

FakeConnection::FakeConnection(std::shared_ptr<Link> link, int side)
    : link_(std::move(link)), side_(side) {
  // The connection object is itself one handle of its side.
  Lock lock(link_->mu);
  ++link_->side[side_].handles;
}

FakeConnection::~FakeConnection() {
  {
    Lock lock(link_->mu);
    link_->release_handle_locked(side_);
  }
  link_->notifier.notify_all();
}

EndpointId FakeConnection::remote_id() const {
  // Side 0 is the client, so its peer is the server.
  return side_ == 0 ? link_->options.server_id : link_->options.client_id;
}

std::string FakeConnection::alpn() const { return link_->options.alpn; }

asio::awaitable<Result<BiStream>> FakeConnection::accept_bi() {
  while (true) {
    uint64_t gen;
    {
      Lock lock(link_->mu);
      auto& s = link_->side[side_];
      // Once the side is closed, streams still in incoming are no longer handed out.
      if (s.closed) co_return fail(closed_of(s));
      if (!s.incoming.empty()) {
        auto st = std::move(s.incoming.front());
        s.incoming.pop_front();
        // Marking the stream accepted lets the opener's slot return once all four halves are gone.
        st->accepted = true;
        st->halves += 2;
        co_return make_halves(link_, st, side_);
      }
      gen = link_->notifier.generation();
    }
    auto ec = co_await link_->notifier.changed(gen);
    if (ec) co_return fail(cancelled_error());
  }
}

asio::awaitable<Result<BiStream>> FakeConnection::open_bi() {
  while (true) {
    uint64_t gen;
    {
      Lock lock(link_->mu);
      auto& s = link_->side[side_];
      if (s.closed) co_return fail(closed_of(s));
      // At the limit, this waits for release_half_locked to return a slot and for the releasing
      // call to notify.
      if (s.open_streams < link_->options.max_streams) {
        auto st = std::make_shared<StreamState>();
        // Ids follow QUIC's layout for bidirectional streams: the client's second stream is 1 * 4
        // + 0 = 4 and the server's second is 1 * 4 + 1 = 5.
        st->id = s.next_stream++ * 4 + static_cast<uint64_t>(side_);
        st->opener = side_;
        // The new stream stays invisible to the peer until its first write, finish, reset or stop.
        ++s.open_streams;
        co_return make_halves(link_, st, side_);
      }
      gen = link_->notifier.generation();
    }
    auto ec = co_await link_->notifier.changed(gen);
    if (ec) co_return fail(cancelled_error());
  }
}

void FakeConnection::close(uint64_t code, std::string_view reason) {
  end({ConnectionClosed::Kind::Application, false, code, std::string(reason)});
}

void FakeConnection::end(ConnectionClosed how) {
  {
    Lock lock(link_->mu);
    link_->end_locked(side_, std::move(how));
  }
  link_->notifier.notify_all();
}

asio::awaitable<Result<ConnectionClosed>> FakeConnection::closed() {
  while (true) {
    uint64_t gen;
    {
      Lock lock(link_->mu);
      if (auto& c = link_->side[side_].closed) co_return *c;
      gen = link_->notifier.generation();
    }
    auto ec = co_await link_->notifier.changed(gen);
    if (ec) co_return fail(cancelled_error());
  }
}

std::optional<ConnectionClosed> FakeConnection::close_reason() const {
  Lock lock(link_->mu);
  return link_->side[side_].closed;
}

Result<void> FakeConnection::send_datagram(std::vector<uint8_t> datagram) {
  {
    Lock lock(link_->mu);
    auto& s = link_->side[side_];
    if (s.closed) return fail(closed_of(s));
    // The limit checked is the sending side's own max_datagram.
    if (!s.max_datagram)
      return fail(Error::typed(DatagramRefused{DatagramRefused::Why::Unsupported},
                               "the peer takes no datagrams"));
    if (datagram.size() > *s.max_datagram)
      return fail(
          Error::typed(DatagramRefused{DatagramRefused::Why::TooLarge}, "datagram too large"));
    auto& q = link_->side[1 - side_].datagrams;
    q.push_back(std::move(datagram));
    while (q.size() > link_->options.datagram_queue) q.pop_front();
  }
  link_->notifier.notify_all();
  return {};
}

asio::awaitable<Result<std::vector<uint8_t>>> FakeConnection::read_datagram() {
  while (true) {
    uint64_t gen;
    {
      Lock lock(link_->mu);
      auto& s = link_->side[side_];
      // A close takes precedence over queued datagrams, which are then never read.
      if (s.closed) co_return fail(closed_of(s));
      if (!s.datagrams.empty()) {
        auto d = std::move(s.datagrams.front());
        s.datagrams.pop_front();
        co_return d;
      }
      gen = link_->notifier.generation();
    }
    auto ec = co_await link_->notifier.changed(gen);
    if (ec) co_return fail(cancelled_error());
  }
}

std::optional<size_t> FakeConnection::max_datagram_size() const {
  Lock lock(link_->mu);
  return link_->side[side_].max_datagram;
}

std::vector<PathInfo> FakeConnection::paths() const {
  Lock lock(link_->mu);
  return link_->side[side_].paths;
}

void FakeConnection::set_paths(std::vector<PathInfo> paths) {
  Lock lock(link_->mu);
  link_->side[side_].paths = std::move(paths);
}

void FakeConnection::set_max_datagram_size(std::optional<size_t> size) {
  Lock lock(link_->mu);
  link_->side[side_].max_datagram = size;
}

size_t FakeConnection::open_streams() const {
  Lock lock(link_->mu);
  return link_->side[side_].open_streams;
}

Pair connection_pair(const Options& options) {
  auto link = std::make_shared<Link>();
  link->options = options;
  for (int s = 0; s < 2; ++s) {
    // Each side starts with the shared datagram limit and one selected direct path to the other
    // side's address; set_paths and set_max_datagram_size change one side only.
    link->side[s].max_datagram = options.max_datagram_size;
    PathInfo p;
    p.kind = PathKind::Direct;
    p.remote = s == 0 ? options.server_addr : options.client_addr;
    p.rtt = options.rtt;
    p.selected = true;
    link->side[s].paths = {p};
  }
  return {std::make_shared<FakeConnection>(link, 0), std::make_shared<FakeConnection>(link, 1)};
}

// ---- FakeEndpoint ----

struct FakeEndpoint::State {
  mutable std::mutex mu;
  async::Notifier notifier;
  bool closed = false;
  // `queue` holds connections waiting for accept(). `made` weakly tracks every connection handed
  // out or dialled, so close() can end those still alive without keeping them alive.
  std::deque<std::shared_ptr<Connection>> queue;
  std::vector<std::weak_ptr<Connection>> made;
  std::vector<OwnAddress> own;
  std::vector<RelayState> relays;
  int network_changes = 0;
};

FakeEndpoint::FakeEndpoint(std::shared_ptr<FakeNetwork> net, EndpointId id,
                           std::vector<std::string> alpns, asio::ip::udp::endpoint addr)
    : net_(std::move(net)),
      id_(id),
      alpns_(std::move(alpns)),
      addr_(addr),
      st_(std::make_shared<State>()) {
  OwnAddress own;
  own.addr = addr;
  st_->own = {own};
}

asio::awaitable<std::shared_ptr<Connection>> FakeEndpoint::accept() {
  while (true) {
    uint64_t gen;
    {
      Lock lock(st_->mu);
      // A closed endpoint and a cancelled wait both yield nullptr rather than an error.
      if (st_->closed) co_return nullptr;
      if (!st_->queue.empty()) {
        auto c = std::move(st_->queue.front());
        st_->queue.pop_front();
        co_return c;
      }
      gen = st_->notifier.generation();
    }
    auto ec = co_await st_->notifier.changed(gen);
    if (ec) co_return nullptr;
  }
}

void FakeEndpoint::deliver(std::shared_ptr<Connection> conn) {
  {
    Lock lock(st_->mu);
    // After close the connection is dropped; if nothing else holds it, releasing its last handle
    // closes both sides.
    if (st_->closed) return;
    st_->made.push_back(conn);
    st_->queue.push_back(std::move(conn));
  }
  st_->notifier.notify_all();
}

asio::awaitable<Result<std::shared_ptr<Connection>>> FakeEndpoint::connect(
    asio::ip::udp::endpoint addr, EndpointId expected, std::vector<std::string> alpns) {
  using Kind = ConnectionClosed::Kind;
  auto server = net_->find(addr);
  // A missing or closed endpoint at either end looks like an unanswered handshake: TimedOut.
  if (!server || server->is_closed() || is_closed())
    co_return fail(closed_error({Kind::TimedOut, false, 0, ""}));
  if (server->id_ != expected)
    co_return fail(closed_error({Kind::Transport, false, kTlsAlertBase + kAlertBadCertificate,
                                 "the peer's key is not the expected one"}));
  std::string chosen;
  // The server's order decides: the first protocol in its list that the client also offers is
  // chosen.
  for (const auto& mine : server->alpns_) {
    if (std::find(alpns.begin(), alpns.end(), mine) != alpns.end()) {
      chosen = mine;
      break;
    }
  }
  // With no common protocol the failure is reported as coming from the peer, hence by_peer true.
  if (chosen.empty())
    co_return fail(
        closed_error({Kind::Transport, true, kTlsAlertBase + kAlertNoApplicationProtocol, ""}));
  // Every connection inherits the network's options; only the protocol, ids and addresses differ
  // per connection.
  Options o = net_->options_;
  o.alpn = chosen;
  o.client_id = id_;
  o.server_id = server->id_;
  o.client_addr = addr_;
  o.server_addr = addr;
  auto pair = connection_pair(o);
  {
    Lock lock(st_->mu);
    // The client half is recorded first, so closing this endpoint ends it even if the server never
    // accepts.
    st_->made.push_back(pair.client);
  }
  // If the server has closed since the check, deliver drops pair.server. Its handle is then
  // released when this returns, so the caller gets a connection already closed by the peer with
  // code 0.
  server->deliver(pair.server);
  co_return std::shared_ptr<Connection>(pair.client);
}

asio::awaitable<void> FakeEndpoint::close() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    Lock lock(st_->mu);
    st_->closed = true;
    // Connections that were never accepted leave the queue; those still alive are ended below
    // through `made`.
    st_->queue.clear();
    for (auto& w : st_->made)
      if (auto c = w.lock()) live.push_back(std::move(c));
    st_->made.clear();
  }
  st_->notifier.notify_all();
  // Ending runs after the endpoint lock is released, because end() takes each connection's Link
  // lock.
  for (auto& c : live) {
    // A fake connection ends with EndpointClosed, so this side sees the endpoint's shutdown while
    // its peer sees an application close with code 0; other connections get close(0, "").
    if (auto* f = dynamic_cast<FakeConnection*>(c.get()))
      f->end({ConnectionClosed::Kind::EndpointClosed, false, 0, ""});
    else
      c->close(0, "");
  }
  co_return;
}

std::vector<OwnAddress> FakeEndpoint::own_addresses() const {
  Lock lock(st_->mu);
  return st_->own;
}

asio::awaitable<void> FakeEndpoint::network_change() {
  Lock lock(st_->mu);
  // Changes after close are not counted.
  if (!st_->closed) ++st_->network_changes;
  co_return;
}

std::vector<RelayState> FakeEndpoint::relay_status() const {
  Lock lock(st_->mu);
  return st_->relays;
}

std::vector<asio::ip::udp::endpoint> FakeEndpoint::local_endpoints() const { return {addr_}; }

void FakeEndpoint::set_own_addresses(std::vector<OwnAddress> addrs) {
  Lock lock(st_->mu);
  st_->own = std::move(addrs);
}

void FakeEndpoint::set_relay_status(std::vector<RelayState> relays) {
  Lock lock(st_->mu);
  st_->relays = std::move(relays);
}

int FakeEndpoint::network_changes() const {
  Lock lock(st_->mu);
  return st_->network_changes;
}

bool FakeEndpoint::is_closed() const {
  Lock lock(st_->mu);
  return st_->closed;
}

std::shared_ptr<FakeEndpoint> FakeNetwork::add(EndpointId id, std::vector<std::string> alpns,
                                               asio::ip::udp::endpoint addr) {
  // The endpoint holds the network strongly and the network holds endpoints weakly, so the two
  // form no cycle.
  auto ep = std::make_shared<FakeEndpoint>(shared_from_this(), id, std::move(alpns), addr);
  std::lock_guard lock(mu_);
  // A later add at the same address replaces the earlier entry.
  endpoints_[addr] = ep;
  return ep;
}

std::shared_ptr<FakeEndpoint> FakeNetwork::find(const asio::ip::udp::endpoint& addr) {
  std::lock_guard lock(mu_);
  auto it = endpoints_.find(addr);
  // Yields nullptr for an unknown address or for an endpoint already destroyed.
  return it == endpoints_.end() ? nullptr : it->second.lock();
}

}  // namespace zodazador::p2p::fake
