/*
 * Runs a relay for tests on its own io thread. A TLS listener upgrades each connection, challenges
 * the client to prove an endpoint id, and then forwards Send and Candidates frames between proven
 * clients; a UDP responder answers discovery requests with the sender's address. State owns what
 * all of this shares. Each accepted socket becomes a Client driven by three coroutines on that one
 * thread, so they need no locks: serve reads, writer drains the queue and watch enforces the
 * deadline. Only ids, forwarded and closes cross to the test thread, under mu, and the accessors
 * copy them out.
 */
#include "testing/relay/test_relay.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "p2p/src/relay/discovery.hpp"

namespace zodazador::test {

namespace relay = p2p::relay;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;

namespace {

// Queued frames are merged into one write as long as the total stays within 64 KiB; a single
// larger frame still goes alone.
constexpr size_t kWriteBatch = 64 << 10;  // bytes of queued frames written at once

// Uses the id's first 8 bytes, hex-encoded, to name a client in log lines.
std::string short_id(const p2p::EndpointId& id) {
  return hex::encode(std::span<const uint8_t>(id).first(8));
}

}  // namespace

struct Client;

// Held by the TestRelay handle, by the io thread's lambda and by every Client, so it lives until
// the last of them lets go.
struct TestRelay::State : std::enable_shared_from_this<TestRelay::State> {
  Options options;
  std::shared_ptr<const TlsMaterial> tls;
  std::filesystem::path dir;
  std::filesystem::path ca_file;
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  udp::socket discovery{io};
  uint16_t port = 0;
  uint16_t discovery_port = 0;
  std::thread thread;
  bool stopped = false;  // io thread

  // io thread
  std::map<p2p::EndpointId, std::shared_ptr<Client>> by_id;
  // Weak, so that stop can reach every live connection, proven or not, without keeping ended ones
  // alive; expired entries are pruned on each accept.
  std::vector<std::weak_ptr<Client>> all;

  // Guards only ids, forwarded and closes, the fields the test thread reads.
  mutable std::mutex mu;
  std::vector<p2p::EndpointId> ids;
  std::vector<Forwarded> forwarded;
  std::vector<std::string> closes;

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }
  // The line goes to the log first, then into closes under the lock.
  void note_close(std::string line) {
    log(line);
    std::lock_guard lock(mu);
    closes.push_back(std::move(line));
  }
  // Rebuilds the snapshot from by_id in the map's key order after each change; by_id itself is
  // only touched on the io thread.
  void publish_ids() {
    std::lock_guard lock(mu);
    ids.clear();
    for (const auto& [id, _] : by_id) ids.push_back(id);
  }
};

// One connection. serve, writer and watch each hold a shared_ptr to it, so it lives until all
// three have finished.
struct Client : std::enable_shared_from_this<Client> {
  Client(std::shared_ptr<TestRelay::State> s, tcp::socket sock)
      : relay(std::move(s)),
        stream(std::move(sock), relay->ssl),
        wake(stream.get_executor()),
        watchdog(stream.get_executor()),
        pace(stream.get_executor()) {
    asio::error_code ec;
    peer = stream.lowest_layer().remote_endpoint(ec);
    // The bucket starts full, so a new client may forward up to burst bytes at once.
    tokens = static_cast<double>(relay->options.limits.burst);
  }

  std::shared_ptr<TestRelay::State> relay;
  TlsStream stream;
  tcp::endpoint peer;
  std::optional<p2p::EndpointId> id;
  std::deque<std::vector<uint8_t>> queue;
  // Bytes of frames not yet written, including those in the batch being written; enqueue checks it
  // against max_queued.
  size_t queued = 0;
  bool ending = false;  // write what is queued (a close frame), then close
  bool closed = false;
  asio::steady_timer wake;
  asio::steady_timer watchdog;
  asio::steady_timer pace;     // holds the reader back to the read rate
  Clock::time_point deadline;  // the watchdog's: handshake, then idle
  double tokens = 0;
  Clock::time_point refilled = Clock::now();

  // Before the proof, the peer's address and port name the connection.
  std::string who() const {
    return id ? short_id(*id) : fmt::format("{}:{}", peer.address().to_string(), peer.port());
  }

  // Queues a frame unless the client's queue is full; whether it was queued.
  bool enqueue(relay::FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b = {},
               bool always = false) {
    // Nothing is queued once closed. always lets a Close or a Welcome past both the ending flag
    // and the queue limit. E.g. with max_queued 1000 and 990 bytes queued, a 20-byte frame is
    // refused.
    if (closed || (ending && !always)) return false;
    size_t n = relay::kFrameHeader + a.size() + b.size();
    if (!always && queued + n > relay->options.limits.max_queued) return false;
    std::vector<uint8_t> f;
    f.reserve(n);
    relay::append_frame(f, type, a, b);
    queued += n;
    queue.push_back(std::move(f));
    // Cancelling wake wakes the writer from its unbounded wait.
    wake.cancel();
    return true;
  }

  // The Close frame goes through the queue, so frames queued before it are still written first.
  // The writer then closes the socket once the queue is empty, and a second end is ignored.
  void end(const std::string& why) {
    if (ending || closed) return;
    relay->note_close(fmt::format("{}: {}", who(), why));
    auto reason = std::string_view(why).substr(0, relay::kMaxCloseReason);
    enqueue(relay::FrameType::Close,
            {reinterpret_cast<const uint8_t*>(reason.data()), reason.size()}, {}, true);
    ending = true;
    wake.cancel();
  }

  // Repeated calls do nothing. Cancelling all three timers wakes any coroutine waiting on them so
  // it sees closed. The by_id entry is removed only if it still points to this client, because a
  // newer connection with the same id may have replaced it.
  void close_now() {
    if (closed) return;
    closed = true;
    asio::error_code ec;
    stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
    wake.cancel();
    watchdog.cancel();
    pace.cancel();
    if (id) {
      auto it = relay->by_id.find(*id);
      if (it != relay->by_id.end() && it->second.get() == this) {
        relay->by_id.erase(it);
        relay->publish_ids();
      }
    }
  }

  // Token bucket refilled at rate bytes per second since the last call and capped at burst. E.g.
  // with rate 1000, burst 4000, 500 tokens and 0.5 s elapsed, the bucket holds 1000 tokens, so a
  // 1200-byte packet is refused and the 1000 tokens stay.
  bool take_tokens(size_t n) {
    const auto& lim = relay->options.limits;
    auto now = Clock::now();
    double secs = std::chrono::duration<double>(now - refilled).count();
    refilled = now;
    tokens =
        std::min(static_cast<double>(lim.burst), tokens + secs * static_cast<double>(lim.rate));
    if (tokens < static_cast<double>(n)) return false;
    tokens -= static_cast<double>(n);
    return true;
  }
};

namespace {

// Waits on wake with no deadline while the queue is empty; enqueue, end and close_now cancel it.
// Stops when the connection is closed, when it is ending and the queue is empty, or on a write
// error, and then closes the socket.
asio::awaitable<void> writer(std::shared_ptr<Client> c) {
  while (!c->closed) {
    if (c->queue.empty()) {
      if (c->ending) break;
      c->wake.expires_at(Clock::time_point::max());
      asio::error_code ec;
      co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Frames queued meanwhile go out together: one TLS record and one send for many packets.
    auto batch = std::move(c->queue.front());
    c->queue.pop_front();
    // E.g. with frames of 40 KiB and 30 KiB queued, the first goes out alone, since 70 KiB is over
    // kWriteBatch.
    while (!c->queue.empty() && batch.size() + c->queue.front().size() <= kWriteBatch) {
      batch.insert(batch.end(), c->queue.front().begin(), c->queue.front().end());
      c->queue.pop_front();
    }
    asio::error_code ec;
    co_await asio::async_write(c->stream, asio::buffer(batch),
                               asio::redirect_error(asio::use_awaitable, ec));
    // Subtracted even when the write failed, so queued keeps matching what is left in the queue.
    c->queued -= batch.size();
    if (ec) {
      // After end the reason is already in closes, so a failed write is only noted when the
      // connection was not ending.
      if (!c->ending)
        c->relay->note_close(fmt::format("{}: write failed: {}", c->who(), ec.message()));
      break;
    }
  }
  c->close_now();
}

// Closes the connection once its deadline passed without being moved on.
asio::awaitable<void> watch(std::shared_ptr<Client> c) {
  // The deadline can move while watch waits. A wake by cancel (after the proof, or on close) or by
  // an expiry that is no longer current re-arms at the current deadline instead of closing.
  while (!c->closed) {
    c->watchdog.expires_at(c->deadline);
    asio::error_code ec;
    co_await c->watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (c->closed) co_return;
    if (Clock::now() >= c->deadline) {
      // Without an id the deadline was still the handshake one, which is how the reason is chosen.
      bool proven = c->id.has_value();
      c->relay->note_close(
          fmt::format("{}: {}", c->who(), proven ? "idle time-out" : "handshake time-out"));
      c->close_now();
      co_return;
    }
  }
}

// Send goes on as Recv, Candidates as Candidates: in both the sender's proven id replaces the
// destination's.
void forward(Client& from, const relay::Frame& f) {
  auto& relay = *from.relay;
  // routed_of gives the destination id and the packet. The rate check charges the packet's bytes
  // before the destination is looked up, so packets to a missing peer also use tokens.
  auto out = f.type == relay::FrameType::Send ? relay::FrameType::Recv : f.type;
  auto routed = relay::routed_of(f);
  if (!from.take_tokens(routed.packet.size())) return;  // over its rate: dropped like UDP
  auto it = relay.by_id.find(routed.id);
  // A peer still in by_id but already closed counts as gone.
  if (it == relay.by_id.end() || it->second->closed) {
    // Gone carries the missing id back to the sender; it is dropped like any other frame when the
    // sender's queue is full.
    from.enqueue(relay::FrameType::Gone, routed.id);
    return;
  }
  // A full destination queue drops the packet with no tap, log line or count.
  if (!it->second->enqueue(out, *from.id, routed.packet)) return;
  if (relay.options.tap && out == relay::FrameType::Recv)
    relay.options.tap(*from.id, routed.id, routed.packet);
  if (relay.options.log)
    relay.log(fmt::format("forwarded {} bytes {} -> {}", routed.packet.size(), short_id(*from.id),
                          short_id(routed.id)));
  // One record per pair, so that a long run does not grow the log without bound.
  std::lock_guard lock(relay.mu);
  auto rec = std::find_if(relay.forwarded.begin(), relay.forwarded.end(),
                          [&](const auto& f) { return f.from == *from.id && f.to == routed.id; });
  // Linear search by pair. A new pair is appended with zero counts and then counted like any
  // other.
  if (rec == relay.forwarded.end()) rec = relay.forwarded.insert(rec, {*from.id, routed.id, 0, 0});
  ++rec->packets;
  rec->bytes += routed.packet.size();
}

// Holds the reader back to the read rate: the `n` bytes of the last read push the next read
// `n / rate` seconds further, counted from now when the client was slower than that.
asio::awaitable<void> keep_to_read_rate(Client& c, Clock::time_point& next, size_t n) {
  // E.g. with read_rate 16384 B/s and a 4096-byte last read, next moves 0.25 s past the later of
  // itself and now, and the reader waits if that time is still ahead; the first call has n = 0 and
  // never waits.
  uint64_t rate = c.relay->options.limits.read_rate;
  if (rate == 0) co_return;
  next = std::max(next, Clock::now()) +
         std::chrono::duration_cast<Clock::duration>(
             std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate)));
  if (next <= Clock::now()) co_return;
  c.pace.expires_at(next);
  asio::error_code ec;
  co_await c.pace.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Reads the request head: up to and including the blank line; the rest stays in `extra`.
asio::awaitable<Result<std::string>> read_head(Client& c, std::string& extra) {
  std::string buf;
  char chunk[2048];
  while (true) {
    size_t end = buf.find("\r\n\r\n");
    // The head is accepted only if its blank line ends within kMaxHead bytes; extra keeps the
    // bytes after it, which may already be frame data.
    if (end != std::string::npos && end + 4 <= relay::kMaxHead) {
      extra = buf.substr(end + 4);
      buf.resize(end + 4);
      co_return buf;
    }
    // Buffering kMaxHead bytes with no acceptable end refuses the request; a single read can go
    // past kMaxHead before this check runs.
    if (buf.size() >= relay::kMaxHead) co_return fail("request head too large");
    asio::error_code ec;
    size_t n = co_await c.stream.async_read_some(asio::buffer(chunk),
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(fmt::format("read the request: {}", ec.message()));
    buf.append(chunk, n);
  }
}

// The handshake deadline covers TLS, the request head and the proof. The watchdog started here
// closes the socket when it passes, which makes the pending read fail.
asio::awaitable<void> serve(std::shared_ptr<Client> c) {
  auto& relay = *c->relay;
  const auto& lim = relay.options.limits;
  c->deadline = Clock::now() + lim.handshake;
  asio::co_spawn(c->stream.get_executor(), watch(c), asio::detached);

  asio::error_code ec;
  co_await c->stream.async_handshake(asio::ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A connection the watchdog closed has its reason already.
    if (!c->closed)
      relay.note_close(fmt::format("{}: TLS handshake failed: {}", c->who(), ec.message()));
    c->close_now();
    co_return;
  }
  std::string extra;
  auto head = co_await read_head(*c, extra);
  // If the watchdog already closed the socket, its reason is recorded. Any other failure gets a
  // 400 answer, and the socket is closed whether or not that write succeeds.
  if (!head) {
    if (c->closed) co_return;
    relay.note_close(fmt::format("{}: {}", c->who(), head.error().to_string()));
    std::string answer = relay::refusal_answer(400, head.error().to_string());
    co_await asio::async_write(c->stream, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    c->close_now();
    co_return;
  }
  auto req = relay::parse_upgrade_request(*head);
  if (!req) {
    // The status sent back comes from the HttpRefusal attached to the parse error.
    int status = req.error().find<relay::HttpRefusal>()->status;
    relay.note_close(
        fmt::format("{}: refused ({}): {}", c->who(), status, req.error().to_string()));
    std::string answer = relay::refusal_answer(status, req.error().to_string());
    co_await asio::async_write(c->stream, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, ec));
    c->close_now();
    co_return;
  }

  std::array<uint8_t, relay::kChallengeSize> challenge{};
  if (!crypto::random_bytes(challenge)) {
    relay.note_close(fmt::format("{}: no randomness for the challenge", c->who()));
    c->close_now();
    co_return;
  }
  // The upgrade answer and the challenge frame go out in one write, and the writer starts only
  // afterwards, so no queued frame can go ahead of them.
  std::string answer = relay::upgrade_answer();
  std::vector<uint8_t> opening(answer.begin(), answer.end());
  relay::append_frame(opening, relay::FrameType::Challenge, challenge);
  co_await asio::async_write(c->stream, asio::buffer(opening),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    c->close_now();
    co_return;
  }
  asio::co_spawn(c->stream.get_executor(), writer(c), asio::detached);

  relay::FrameReader reader(relay::Side::Relay);
  // Bytes that followed the head in its last read are already frames, so they are read first.
  reader.feed({reinterpret_cast<const uint8_t*>(extra.data()), extra.size()});
  std::vector<uint8_t> buf(16 << 10);  // a TLS record's worth: a read gives no more
  Clock::time_point next_read{};
  size_t last_read = 0;
  // Reading stops once the connection is ending, so nothing the client sends after that is acted
  // on; the writer finishes the close.
  while (!c->closed && !c->ending) {
    auto next = reader.next();
    if (!next) {
      c->end(next.error().to_string());
      break;
    }
    if (!*next) {
      // The pace wait comes before each socket read, not before each frame, so frames already
      // buffered are handled at once.
      co_await keep_to_read_rate(*c, next_read, last_read);
      if (c->closed) break;
      size_t n = co_await c->stream.async_read_some(asio::buffer(buf),
                                                    asio::redirect_error(asio::use_awaitable, ec));
      last_read = n;
      if (ec) {
        if (!c->closed && !c->ending)
          relay.note_close(fmt::format("{}: connection ended: {}", c->who(), ec.message()));
        c->close_now();
        break;
      }
      reader.feed(std::span(buf).first(n));
      continue;
    }
    const relay::Frame& f = **next;
    // max_frame is at most kMaxFramePayload, because start caps it.
    if (f.payload.size() > lim.max_frame) {
      c->end(fmt::format("a frame of {} bytes is over this relay's limit", f.payload.size()));
      break;
    }
    // Every frame from a proven client pushes the idle deadline back; before the proof, the
    // handshake deadline stands.
    if (c->id) c->deadline = Clock::now() + lim.idle;
    switch (f.type) {
      case relay::FrameType::Ping:
        c->enqueue(relay::FrameType::Pong, f.payload);
        break;
      case relay::FrameType::Pong:
        break;
      case relay::FrameType::Proof: {
        if (c->id) {
          c->end("a second proof");
          break;
        }
        auto proof = relay::proof_of(f);
        // The signed message binds the proof to this connection's random challenge and to the host
        // the request named.
        auto message = relay::proof_message(challenge, req->host);
        if (!crypto::verify(proof.id, message, proof.signature)) {
          c->end("identity proof failed");
          break;
        }
        // The limit counts distinct ids: a reconnect under an id that is already present passes
        // even at max_clients.
        if (relay.by_id.size() >= lim.max_clients && !relay.by_id.contains(proof.id)) {
          c->end("too many clients");
          break;
        }
        c->id = proof.id;
        // The older connection is ended. Its later close_now leaves by_id alone, because the entry
        // by then points to c.
        if (auto it = relay.by_id.find(proof.id); it != relay.by_id.end())
          it->second->end("replaced by a newer connection");
        relay.by_id[proof.id] = c;
        relay.publish_ids();
        relay.log(fmt::format("{}: connected from {}:{}", c->who(), c->peer.address().to_string(),
                              c->peer.port()));
        std::vector<uint8_t> seen;
        relay::append_address(seen, {c->peer.address(), c->peer.port()});
        // Welcome reports the address and port the relay saw, and always keeps the queue limit
        // from holding it back.
        c->enqueue(relay::FrameType::Welcome, seen, {}, true);
        c->deadline = Clock::now() + lim.idle;
        // Wakes the watchdog so that it re-arms at the idle deadline.
        c->watchdog.cancel();
        break;
      }
      case relay::FrameType::Send:
      case relay::FrameType::Candidates:
        if (!c->id) {
          c->end("a packet before the identity proof");
          break;
        }
        forward(*c, f);
        break;
      default:
        c->end("unexpected frame");
        break;  // the reader lets nothing else through
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<TestRelay::State> s) {
  // Accept errors are skipped and accepting goes on; only once stop has set stopped does an error
  // end the loop.
  while (!s->stopped) {
    asio::error_code ec;
    tcp::socket sock =
        co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (s->stopped) co_return;
      continue;
    }
    asio::error_code opt;
    sock.set_option(tcp::no_delay(true), opt);
    // A slow reader with a deep buffer would take in what it cannot forward yet: with a small one
    // the bytes wait at the sender, as behind a slow link.
    if (s->options.limits.read_rate > 0)
      sock.set_option(asio::socket_base::receive_buffer_size(32 << 10), opt);
    auto c = std::make_shared<Client>(s, std::move(sock));
    s->all.push_back(c);
    // Pruning on each accept keeps all from growing with connections that have ended.
    std::erase_if(s->all, [](const auto& w) { return w.expired(); });
    asio::co_spawn(s->io, serve(c), asio::detached);
  }
}

// Datagrams that are not a valid request are ignored. The answer carries the request's transaction
// id and the sender's endpoint as seen here, and a failed send is not retried.
asio::awaitable<void> discovery_loop(std::shared_ptr<TestRelay::State> s) {
  std::array<uint8_t, 2048> buf;
  while (!s->stopped) {
    udp::endpoint from;
    asio::error_code ec;
    size_t n = co_await s->discovery.async_receive_from(
        asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (s->stopped) co_return;
      continue;
    }
    auto txid = relay::read_discovery_request(std::span(buf).first(n));
    if (!txid) continue;
    auto answer = relay::discovery_answer(*txid, from);
    s->discovery.send_to(asio::buffer(answer), from, 0, ec);
  }
}

}  // namespace

// Order matters: TLS material, the CA file, the SSL context, then the sockets, and only then the
// io thread, so url, port and ca_file are final before start returns. A port of 0 in options lets
// the system pick one, which is read back from the socket.
Result<std::unique_ptr<TestRelay>> TestRelay::start(Options options) {
  auto s = std::make_shared<State>();
  s->options = std::move(options);
  s->options.limits.max_frame = std::min(s->options.limits.max_frame, relay::kMaxFramePayload);
  // A given tls is used as is, so every relay started with the same material presents one
  // authority.
  if (s->options.tls) {
    s->tls = s->options.tls;
  } else {
    auto made = make_tls_material();
    if (!made) return fail(std::move(made.error()).context("make the relay's certificate"));
    s->tls = std::make_shared<const TlsMaterial>(std::move(*made));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "zz-relay-XXXXXX").string();
  // mkdtemp rewrites XXXXXX in place, which is why tmpl's own buffer is passed.
  if (!mkdtemp(tmpl.data())) return fail("make the relay's folder");
  s->dir = tmpl;
  s->ca_file = s->dir / "ca.pem";
  // ca.pem holds the authority's PEM for clients that take a file; ca_file() points there.
  std::ofstream(s->ca_file, std::ios::binary) << s->tls->ca_pem;

  SSL_CTX* ctx = s->ssl.native_handle();
  if (SSL_CTX_use_certificate(ctx, s->tls->server_cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, s->tls->server_key.get()) != 1)
    return fail("load the relay's certificate");
  // Refuses protocol versions older than TLS 1.2.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // An idle client holds no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  try {
    auto ip = asio::ip::make_address(s->options.address);
    tcp::endpoint at(ip, s->options.port);
    s->acceptor.open(at.protocol());
    s->acceptor.set_option(tcp::acceptor::reuse_address(true));
    s->acceptor.bind(at);
    s->acceptor.listen();
    s->port = s->acceptor.local_endpoint().port();
    // The discovery socket binds the same address in the matching family.
    s->discovery.open(ip.is_v4() ? udp::v4() : udp::v6());
    s->discovery.set_option(udp::socket::reuse_address(true));
    s->discovery.bind({ip, s->options.discovery_port});
    s->discovery_port = s->discovery.local_endpoint().port();
  } catch (const std::system_error& e) {
    // Failing to parse the address, or to open, bind or listen, lands here, because asio throws
    // system_error for each.
    return fail(fmt::format("bind the relay on {}: {}", s->options.address, e.what()));
  }
  asio::co_spawn(s->io, accept_loop(s), asio::detached);
  asio::co_spawn(s->io, discovery_loop(s), asio::detached);
  // The thread also holds s, so State stays alive until run returns even if the handle goes away.
  s->thread = std::thread([s] { s->io.run(); });
  std::unique_ptr<TestRelay> r(new TestRelay());
  r->state_ = s;
  return r;
}

// stop joins the io thread before the folder and the CA file in it are removed.
TestRelay::~TestRelay() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(state_->dir, ec);
}

// A second call returns at once, because the thread was joined and is no longer joinable. The
// closing runs as a task posted to the io thread, because the acceptor, the sockets and by_id
// belong to that thread.
void TestRelay::stop() {
  auto s = state_;
  if (!s->thread.joinable()) return;
  asio::post(s->io, [s] {
    s->stopped = true;
    asio::error_code ec;
    s->acceptor.close(ec);
    s->discovery.close(ec);
    for (auto& w : s->all)
      if (auto c = w.lock()) c->close_now();
    s->by_id.clear();
    s->publish_ids();
    // With every socket and timer closed, the tasks end and run() returns by itself.
  });
  s->thread.join();
}

std::string TestRelay::url() const {
  auto ip = asio::ip::make_address(state_->options.address);
  return ip.is_v6() ? fmt::format("https://[{}]:{}", ip.to_string(), state_->port)
                    : fmt::format("https://{}:{}", ip.to_string(), state_->port);
}
uint16_t TestRelay::port() const { return state_->port; }
uint16_t TestRelay::discovery_port() const { return state_->discovery_port; }
const std::filesystem::path& TestRelay::ca_file() const { return state_->ca_file; }
std::shared_ptr<const TlsMaterial> TestRelay::tls() const { return state_->tls; }

// Copied under mu, so the test thread gets a snapshot that the io thread may change right
// afterwards.
std::vector<p2p::EndpointId> TestRelay::clients() const {
  std::lock_guard lock(state_->mu);
  return state_->ids;
}
std::vector<Forwarded> TestRelay::forwarded() const {
  std::lock_guard lock(state_->mu);
  return state_->forwarded;
}
std::vector<std::string> TestRelay::closes() const {
  std::lock_guard lock(state_->mu);
  return state_->closes;
}

}  // namespace zodazador::test
