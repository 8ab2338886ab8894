#include "p2p/src/relay/client.hpp"

#include <fmt/format.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/defer.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdlib>
#include <deque>

#include "base/src/crypto.hpp"
#include "base/src/log.hpp"
#include "base/src/log_text.hpp"
#include "base/src/url.hpp"
#include "p2p/src/log_targets.hpp"
#include "p2p/src/relay/backlog.hpp"
#include "p2p/src/relay/protocol.hpp"
#include "platform/src/elevation.hpp"

namespace zodazador::p2p::relay {

namespace {

constexpr std::string_view kLogTarget = kRelayLogTarget;
constexpr std::string_view kCaEnv = "ZODAZADOR_RELAY_CA";
constexpr size_t kWriteChunk = 64 << 10;  // the most the writer hands the TLS layer at once
constexpr size_t kReadBuffer = 16 << 10;  // a TLS record's worth: a read gives no more
constexpr size_t kMaxReceived = 256;      // packets handed to the endpoint at once
// Unanswered pings kept: the watchdog ends a session after three.
constexpr size_t kPingsRemembered = 4;

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

}  // namespace

Result<RelayTarget> parse_relay_target(std::string_view text) {
  auto url = url::parse_http_url(text);
  if (!url) return fail("not an http or https URL");
  if (!url->username.empty() || !url->password.empty()) return fail("a relay URL carries no user");
  if (url->port == 0) return fail("bad port");
  RelayTarget t;
  t.tls = url->scheme == "https";
  t.host = url->host_name();
  t.port = url->port_or_default();
  t.authority = url->host_and_port();
  return t;
}

asio::awaitable<Result<std::vector<asio::ip::address>>> relay_host_addresses(
    asio::any_io_executor ex, std::string host, std::shared_ptr<Resolver> resolver) {
  asio::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{ip};
  std::vector<asio::ip::address> out;
  if (resolver) {
    auto v4 = co_await resolver->lookup_ipv4(host);
    if (v4) out.insert(out.end(), v4->begin(), v4->end());
    auto v6 = co_await resolver->lookup_ipv6(host);
    if (v6) out.insert(out.end(), v6->begin(), v6->end());
    if (out.empty() && !v4)
      co_return fail(std::move(v4.error()).context(host + " does not resolve"));
  } else {
    tcp::resolver r(ex);
    auto found = co_await r.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return fail(cancelled_error());
    if (ec) co_return fail(fmt::format("{} does not resolve: {}", host, ec.message()));
    for (const auto& e : found) out.push_back(e.endpoint().address());
  }
  if (out.empty()) co_return fail(fmt::format("{} resolves to nothing", host));
  co_return out;
}

std::optional<std::filesystem::path> relay_ca_file_from_environment() {
  const char* raw = std::getenv(std::string(kCaEnv).c_str());
  if (!raw || !*raw || platform::is_elevated()) return std::nullopt;
  return std::filesystem::path(raw);
}

// One connection attempt's state; the strand alone touches it.
struct Session {
  Session(asio::any_io_executor ex, std::unique_ptr<asio::ssl::context> context,
          std::shared_ptr<Backlog> backlog)
      : ctx(std::move(context)),
        tls(tcp::socket(ex), *ctx),
        plain(ex),
        wake(ex),
        timer(ex),
        backlog(std::move(backlog)) {}
  std::unique_ptr<asio::ssl::context> ctx;  // outlives the stream that uses it
  TlsStream tls;
  tcp::socket plain;  // http relays on loopback
  bool use_tls = true;
  asio::steady_timer wake;   // the writer's
  asio::steady_timer timer;  // the connect deadline, then the pinger's
  // Whole frames, written one chunk at a time; each byte in them counts in `backlog`.
  std::deque<std::vector<uint8_t>> queue;
  std::shared_ptr<Backlog> backlog;
  bool ended = false;
  bool welcomed = false;  // packets may go
  std::string error;
  // Our pings still unanswered, oldest first, and when the relay last answered one: only an
  // answer shows that it reads what we send (any frame of its own would not).
  std::deque<std::array<uint8_t, kPingSize>> pings;
  Clock::time_point last_answer = Clock::now();

  tcp::socket& socket() { return use_tls ? tls.next_layer() : plain; }
  // Whether a read would find bytes at once (in the kernel, or already in the TLS layer).
  bool readable_now() {
    asio::error_code ec;
    if (socket().available(ec) > 0) return true;
    if (!use_tls) return false;
    SSL* ssl = tls.native_handle();
    return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  }

  void end(std::string why) {
    if (ended) return;
    ended = true;
    error = std::move(why);
    asio::error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
    wake.cancel();
    timer.cancel();
    for (const auto& chunk : queue) backlog->release(chunk.size());
    queue.clear();
  }
  // Frames whose bytes the backlog already counts.
  void enqueue(std::vector<uint8_t> frames) {
    if (ended || frames.empty()) {
      backlog->release(frames.size());
      return;
    }
    // Small batches join the last chunk, so that the writer hands the TLS layer whole records.
    if (!queue.empty() && queue.back().size() + frames.size() <= kWriteChunk &&
        frames.size() < kWriteChunk / 4) {
      queue.back().insert(queue.back().end(), frames.begin(), frames.end());
    } else {
      queue.push_back(std::move(frames));
    }
    wake.cancel();
  }
  void enqueue(FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
    if (ended) return;
    std::vector<uint8_t> f;
    f.reserve(kFrameHeader + a.size() + b.size());
    append_frame(f, type, a, b);
    if (!backlog->add(f.size())) {
      end(fmt::format("the relay does not read what we send ({} bytes wait for it)",
                      backlog->queued()));
      return;
    }
    enqueue(std::move(f));
  }

  template <class Buffers>
  asio::awaitable<size_t> read_some(Buffers b, asio::error_code& ec) {
    if (use_tls)
      co_return co_await tls.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
    co_return co_await plain.async_read_some(b, asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<void> write(asio::const_buffer b, asio::error_code& ec) {
    if (use_tls)
      co_await asio::async_write(tls, b, asio::redirect_error(asio::use_awaitable, ec));
    else
      co_await asio::async_write(plain, b, asio::redirect_error(asio::use_awaitable, ec));
  }
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  RelayClient(asio::any_io_executor ex, std::string url, Seed key, RelayOptions options,
              std::shared_ptr<Resolver> resolver, PacketSink sink, CandidateSink candidates,
              std::function<void()> on_room)
      : strand_(asio::make_strand(ex)),
        url_(std::move(url)),
        key_(std::move(key)),
        options_(std::move(options)),
        resolver_(std::move(resolver)),
        sink_(std::move(sink)),
        candidates_(std::move(candidates)),
        backlog_(std::make_shared<Backlog>(Backlog::Marks::of_limit(options_.queue_limit),
                                           std::move(on_room))),
        backoff_timer_(strand_) {
    state_.url = url_;
  }

  void start() { asio::co_spawn(strand_, run(shared_from_this()), asio::detached); }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      self->on_strand_.assert_on();
      self->stopped_ = true;
      if (self->session_) self->session_->end("stopped");
      self->backoff_timer_.cancel();
    });
  }

  void reconnect() {
    asio::post(strand_, [self = shared_from_this()] {
      self->on_strand_.assert_on();
      self->backoff_ = self->options_.backoff_initial;
      if (self->session_) self->session_->end("the network changed");
      self->backoff_timer_.cancel();
    });
  }

  // Consecutive packets of `segment` bytes each (the last may be shorter), one frame each.
  void send(const EndpointId& to, std::span<const uint8_t> packets, size_t segment) {
    if (!up_.load() || segment == 0) return;  // dropped, as by a link that is down
    std::vector<uint8_t> frames;
    size_t count = (packets.size() + segment - 1) / segment;
    frames.reserve(packets.size() + count * (kFrameHeader + to.size()));
    for (size_t at = 0; at < packets.size(); at += segment) {
      auto p = packets.subspan(at, std::min(segment, packets.size() - at));
      if (p.size() > kMaxPacket || !backlog_->take(kFrameHeader + to.size() + p.size())) continue;
      append_frame(frames, FrameType::Send, to, p);
    }
    if (frames.empty()) return;
    // Deferred: the write continues the endpoint's flush on its thread (no wake-up of another).
    asio::defer(strand_, [self = shared_from_this(), f = std::move(frames)]() mutable {
      self->on_strand_.assert_on();
      if (self->session_ && self->session_->welcomed) {
        self->session_->enqueue(std::move(f));
      } else {
        self->backlog_->release(f.size());
      }
    });
  }
  bool full() { return backlog_->full(); }
  const Backlog& backlog() const { return *backlog_; }

  // Dropped as a packet is when the queue is at its limit.
  void send_candidates(const EndpointId& to, std::vector<uint8_t> list) {
    asio::post(strand_, [self = shared_from_this(), to, list = std::move(list)] {
      self->on_strand_.assert_on();
      if (!self->session_ || !self->session_->welcomed) return;
      std::vector<uint8_t> f;
      append_frame(f, FrameType::Candidates, to, list);
      if (self->backlog_->take(f.size())) self->session_->enqueue(std::move(f));
    });
  }

  RelayState state() const {
    MutexLock lock(mu_);
    return state_;
  }
  std::optional<std::chrono::nanoseconds> latency() const {
    MutexLock lock(mu_);
    return latency_;
  }
  const std::string& url() const { return url_; }

 private:
  static asio::awaitable<void> run(std::shared_ptr<RelayClient> self) {
    self->on_strand_.assert_on();
    self->backoff_ = self->options_.backoff_initial;
    while (!self->stopped_) {
      self->welcomed_at_.reset();
      auto error = co_await self->attempt();
      if (self->stopped_) break;
      // Only a session that lasted starts the back-off afresh: a relay that welcomes and then
      // breaks each session at once is dialled ever more rarely, as one that refuses would be.
      if (self->welcomed_at_ && Clock::now() - *self->welcomed_at_ >= self->options_.backoff_max)
        self->backoff_ = self->options_.backoff_initial;
      {
        MutexLock lock(self->mu_);
        self->state_.status = RelayState::Status::Failed;
        self->state_.error = error;
        self->latency_.reset();
      }
      log::warn(kLogTarget, "relay connection failed",
                {log::field("relay", self->url_), log::field("error", error)});
      self->backoff_timer_.expires_after(self->backoff_);
      asio::error_code ec;
      co_await self->backoff_timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      self->backoff_ = std::min(self->backoff_ * 2, self->options_.backoff_max);
    }
  }

  static asio::awaitable<void> connect_deadline(std::shared_ptr<Session> s) {
    asio::error_code ec;
    co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) s->end("timed out connecting to the relay");
  }

  static asio::awaitable<void> writer(std::shared_ptr<Session> s) {
    while (!s->ended) {
      if (s->queue.empty()) {
        s->wake.expires_at(Clock::time_point::max());
        asio::error_code ec;
        co_await s->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      auto chunk = std::move(s->queue.front());
      s->queue.pop_front();
      asio::error_code ec;
      co_await s->write(asio::buffer(chunk), ec);
      s->backlog->release(chunk.size());
      if (ec) s->end(fmt::format("write to the relay: {}", ec.message()));
    }
  }

  static asio::awaitable<void> pinger(std::shared_ptr<Session> s, RelayOptions o) {
    while (!s->ended) {
      if (Clock::now() - s->last_answer > 3 * o.ping_interval) {
        s->end("no answer from the relay");
        co_return;
      }
      uint64_t t = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
      std::array<uint8_t, kPingSize> p;
      for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(t >> (8 * i));
      s->pings.push_back(p);
      if (s->pings.size() > kPingsRemembered) s->pings.pop_front();
      s->enqueue(FrameType::Ping, p);
      s->timer.expires_after(o.ping_interval);
      asio::error_code ec;
      co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Reads one frame, or gives the reason the session ended.
  static asio::awaitable<std::optional<Frame>> read_frame(Session& s, FrameReader& reader,
                                                          std::vector<uint8_t>& buf) {
    while (!s.ended) {
      auto f = reader.next();
      if (!f) {
        s.end(fmt::format("relay protocol error: {}", f.error().to_string()));
        break;
      }
      if (*f) co_return std::move(*f);
      asio::error_code ec;
      size_t n = co_await s.read_some(asio::buffer(buf), ec);
      if (ec) {
        s.end(ec == asio::error::eof ? "the relay closed the connection"
                                     : fmt::format("read from the relay: {}", ec.message()));
        break;
      }
      reader.feed(std::span(buf).first(n));
    }
    co_return std::nullopt;
  }

  // One connection from dialling to its end; the reason it ended.
  asio::awaitable<std::string> attempt() {
    on_strand_.assert_on();
    auto target = parse_relay_target(url_);
    if (!target) co_return target.error().to_string();
    auto ctx = tls_context();
    if (!ctx) co_return ctx.error().to_string();

    auto s = std::make_shared<Session>(strand_, std::move(*ctx), backlog_);
    s->use_tls = target->tls;
    session_ = s;
    s->timer.expires_after(options_.connect_timeout);
    asio::co_spawn(strand_, connect_deadline(s), asio::detached);

    // Each step ends the session with its reason when it fails.
    std::vector<uint8_t> buf(kReadBuffer);
    FrameReader reader(Side::Client);
    if (!co_await connect(*s, *target)) co_return done(*s);
    if (!co_await handshake(*s, *target)) co_return done(*s);
    if (!co_await upgrade(*s, target->authority, reader, buf)) co_return done(*s);
    if (!co_await prove(s, target->authority, reader, buf)) co_return done(*s);
    if (!co_await welcome(*s, reader, buf)) co_return done(*s);
    connected(s);
    co_await pump(*s, reader, buf);
    co_return done(*s);
  }

  // The attempt is over: packets no longer go, and the reason the session ended.
  std::string done(Session& s) {
    on_strand_.assert_on();
    up_.store(false);
    s.end("");
    session_.reset();
    return s.error;
  }

  // Ends the session with `why`, unless it already ended: false, to stop the attempt.
  static bool failed(Session& s, std::string why) {
    s.end(std::move(why));
    return false;
  }

  // What checks the relay's certificate: the system's store and the CA file of the options or the
  // environment, TLS 1.2 at least.
  Result<std::unique_ptr<asio::ssl::context>> tls_context() const {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    asio::error_code ec;
    ctx->set_default_verify_paths(ec);
    auto ca = options_.ca_file ? options_.ca_file : relay_ca_file_from_environment();
    if (ca) {
      ctx->load_verify_file(ca->string(), ec);
      if (ec) return fail(fmt::format("read the CA file {}: {}", ca->string(), ec.message()));
    }
    ctx->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    return ctx;
  }

  // Resolves the relay's host and connects to one of its addresses.
  asio::awaitable<bool> connect(Session& s, const RelayTarget& target) {
    auto ips = co_await relay_host_addresses(strand_, target.host, resolver_);
    if (s.ended) co_return false;
    if (!ips) co_return failed(s, ips.error().to_string());
    std::vector<tcp::endpoint> addrs;
    for (const auto& ip : *ips) addrs.emplace_back(ip, target.port);
    asio::error_code ec;
    co_await asio::async_connect(s.socket(), addrs, asio::redirect_error(asio::use_awaitable, ec));
    if (s.ended) co_return false;
    if (ec) co_return failed(s, fmt::format("connect to {}: {}", target.authority, ec.message()));
    set_socket_options(s);
    co_return true;
  }

  void set_socket_options(Session& s) const {
    // Each frame is a packet that should not wait for the one before it to be acknowledged.
    asio::error_code ec;
    s.socket().set_option(tcp::no_delay(true), ec);
    // Bytes the kernel has not sent yet wait in our queue instead, where the backlog counts them
    // and the senders hold back: a deep socket buffer would only delay every packet behind it.
    int lowat = static_cast<int>(options_.queue_limit / 8);
    (void)::setsockopt(s.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat,
                       sizeof lowat);
  }

  // TLS with the relay's host name, for https relays.
  static asio::awaitable<bool> handshake(Session& s, const RelayTarget& target) {
    if (!s.use_tls) co_return true;
    asio::error_code ec;
    (void)asio::ip::make_address(target.host, ec);
    if (ec) SSL_set_tlsext_host_name(s.tls.native_handle(), target.host.c_str());
    s.tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
    co_await s.tls.async_handshake(asio::ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
    if (s.ended) co_return false;
    if (ec) co_return failed(s, fmt::format("TLS with {}: {}", target.authority, ec.message()));
    co_return true;
  }

  // The HTTP upgrade to the relay protocol; what follows the answer's head goes to `reader`.
  static asio::awaitable<bool> upgrade(Session& s, const std::string& authority,
                                       FrameReader& reader, std::vector<uint8_t>& buf) {
    asio::error_code ec;
    std::string request = upgrade_request(authority);
    co_await s.write(asio::buffer(request), ec);
    if (ec || s.ended) co_return failed(s, fmt::format("write to the relay: {}", ec.message()));
    std::string head;
    while (true) {
      size_t end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        reader.feed(
            {reinterpret_cast<const uint8_t*>(head.data()) + end + 4, head.size() - end - 4});
        head.resize(end + 4);
        break;
      }
      if (head.size() > kMaxHead) co_return failed(s, "the relay's answer head is too large");
      size_t n = co_await s.read_some(asio::buffer(buf), ec);
      if (s.ended) co_return false;
      if (ec) co_return failed(s, fmt::format("read the relay's answer: {}", ec.message()));
      head.append(reinterpret_cast<const char*>(buf.data()), n);
    }
    if (auto ok = check_upgrade_answer(head); !ok) co_return failed(s, ok.error().to_string());
    co_return true;
  }

  // Answers the relay's challenge with the proof that we hold our key; the writer starts.
  asio::awaitable<bool> prove(const std::shared_ptr<Session>& s, const std::string& authority,
                              FrameReader& reader, std::vector<uint8_t>& buf) {
    auto challenge = co_await read_frame(*s, reader, buf);
    if (!challenge) co_return false;
    if (challenge->type != FrameType::Challenge)
      co_return failed(*s, "relay protocol error: no challenge first");
    auto pub = crypto::public_key(key_);
    auto sig = crypto::sign(key_, proof_message(challenge->payload, authority));
    if (!pub || !sig) co_return failed(*s, "cannot sign the identity proof");
    s->enqueue(FrameType::Proof, *pub, *sig);
    asio::co_spawn(strand_, writer(s), asio::detached);
    co_return true;
  }

  // Waits for the welcome, answering the relay's pings meanwhile.
  static asio::awaitable<bool> welcome(Session& s, FrameReader& reader, std::vector<uint8_t>& buf) {
    std::optional<Frame> f;
    while ((f = co_await read_frame(s, reader, buf))) {
      if (f->type == FrameType::Welcome) co_return true;
      if (f->type == FrameType::Close)
        co_return failed(s, fmt::format("the relay refused: {}", reason_of(*f)));
      if (f->type == FrameType::Ping) s.enqueue(FrameType::Pong, f->payload);
      if (f->type != FrameType::Ping && f->type != FrameType::Pong)
        co_return failed(s, "relay protocol error: a packet before the welcome");
    }
    co_return false;
  }

  // The relay welcomed us: packets may go, and the pinger watches the connection.
  void connected(const std::shared_ptr<Session>& s) {
    on_strand_.assert_on();
    s->timer.cancel();  // the connect deadline
    s->welcomed = true;
    s->last_answer = Clock::now();
    welcomed_at_ = s->last_answer;
    up_.store(true);
    {
      MutexLock lock(mu_);
      state_.status = RelayState::Status::Connected;
      state_.error.clear();
    }
    log::info(kLogTarget, "relay connected", {log::field("relay", url_)});
    asio::co_spawn(strand_, pinger(s, options_), asio::detached);
  }

  // The relay's frames until the session ends. The packets that arrived together go to the
  // endpoint together, before a read waits: one hand-off and one flush of the connections for
  // many packets.
  asio::awaitable<void> pump(Session& s, FrameReader& reader, std::vector<uint8_t>& buf) {
    std::vector<RelayedPacket> received;
    std::optional<Frame> f;
    while ((f = co_await read_frame(s, reader, buf))) {
      switch (f->type) {
        case FrameType::Recv:
          if (sink_) received.push_back({routed_of(*f).id, std::move(f->payload)});
          break;
        case FrameType::Ping:
          s.enqueue(FrameType::Pong, f->payload);
          break;
        case FrameType::Pong:
          on_pong(s, *f);
          break;
        case FrameType::Candidates:
          on_candidates(*f);
          break;
        case FrameType::Gone:
          break;
        case FrameType::Close:
          s.end(fmt::format("the relay closed the connection: {}", reason_of(*f)));
          break;
        default:
          s.end("relay protocol error: a second welcome");
          break;
      }
      if (!received.empty() &&
          ((!reader.ready() && !s.readable_now()) || received.size() >= kMaxReceived)) {
        sink_(url_, std::move(received));
        received.clear();
      }
    }
  }

  // Only the answer to a ping of ours counts, and the older ones are answered by it too.
  void on_pong(Session& s, const Frame& f) {
    auto it = std::find_if(s.pings.begin(), s.pings.end(), [&](const auto& p) {
      return std::equal(p.begin(), p.end(), f.payload.begin(), f.payload.end());
    });
    if (it == s.pings.end()) return;
    s.pings.erase(s.pings.begin(), it + 1);
    s.last_answer = Clock::now();
    uint64_t t = 0;
    for (size_t i = 0; i < kPingSize; ++i) t |= uint64_t{f.payload[i]} << (8 * i);
    auto sent = Clock::time_point(Clock::duration(static_cast<Clock::rep>(t)));
    auto rtt = s.last_answer - sent;
    if (rtt >= Clock::duration::zero() && rtt < std::chrono::minutes(1)) {
      MutexLock lock(mu_);
      latency_ = rtt;
    }
  }

  // Written by the peer, not the relay: a bad list is the peer's, and ends nothing here.
  void on_candidates(const Frame& f) {
    auto r = routed_of(f);
    auto list = read_candidates(r.packet);
    if (!list) {
      log::debug(kLogTarget, "candidates ignored",
                 {log::field("relay", url_), log::field("error", list.error())});
    } else if (candidates_) {
      candidates_(url_, r.id, std::move(*list));
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  const std::string url_;
  const Seed key_;
  const RelayOptions options_;
  std::shared_ptr<Resolver> resolver_;
  PacketSink sink_;
  CandidateSink candidates_;
  std::shared_ptr<Backlog> backlog_;  // shared with the sessions: a write may end after us
  std::atomic<bool> up_{false};       // welcomed: packets may go

  // strand
  Sequence on_strand_{[this] { return strand_.running_in_this_thread(); }};
  asio::steady_timer backoff_timer_ ZZ_GUARDED_BY(on_strand_);
  std::chrono::milliseconds backoff_ ZZ_GUARDED_BY(on_strand_){0};
  std::optional<Clock::time_point> welcomed_at_
      ZZ_GUARDED_BY(on_strand_);  // of the current session
  std::shared_ptr<Session> session_ ZZ_GUARDED_BY(on_strand_);
  bool stopped_ ZZ_GUARDED_BY(on_strand_) = false;

  mutable Mutex mu_;
  RelayState state_ ZZ_GUARDED_BY(mu_);
  std::optional<std::chrono::nanoseconds> latency_ ZZ_GUARDED_BY(mu_);
};

RelayClients::RelayClients(asio::any_io_executor ex, const Seed& key,
                           const std::vector<RelayServer>& relays, const RelayOptions& options,
                           std::shared_ptr<Resolver> resolver, PacketSink sink,
                           CandidateSink candidates, std::function<void()> on_room) {
  for (const auto& r : relays) {
    auto c = std::make_shared<RelayClient>(ex, r.url, key.clone(), options, resolver, sink,
                                           candidates, on_room);
    c->start();
    clients_.push_back(std::move(c));
  }
}

RelayClients::~RelayClients() { stop(); }

void RelayClients::stop() {
  for (auto& c : clients_) c->stop();
}

RelayClient* RelayClients::find(std::string_view url) const {
  for (const auto& c : clients_)
    if (c->url() == url) return c.get();
  return nullptr;
}

void RelayClients::send_candidates(std::string_view url, const EndpointId& to,
                                   std::span<const asio::ip::udp::endpoint> addresses) {
  std::vector<uint8_t> list;
  append_candidates(list, addresses);
  if (auto* c = find(url)) c->send_candidates(to, list);
}

bool RelayClients::send(std::string_view url, const EndpointId& to,
                        std::span<const uint8_t> packets, size_t segment) {
  auto* c = find(url);
  if (!c) return true;
  c->send(to, packets, segment);
  return !c->full();
}

bool RelayClients::full(std::string_view url) {
  auto* c = find(url);
  return c && c->full();
}

uint64_t RelayClients::dropped() const {
  uint64_t n = 0;
  for (const auto& c : clients_) n += c->backlog().dropped();
  return n;
}

bool RelayClients::has(std::string_view url) const { return find(url) != nullptr; }

void RelayClients::reconnect() {
  for (auto& c : clients_) c->reconnect();
}

std::optional<std::string> RelayClients::home() {
  MutexLock lock(mu_);
  const RelayClient* best = nullptr;
  std::optional<std::chrono::nanoseconds> best_latency;
  for (const auto& c : clients_) {
    if (c->state().status != RelayState::Status::Connected) continue;
    if (home_ && *home_ == c->url()) return home_;  // kept while it stays connected
    auto l = c->latency();
    // A relay without a measured latency yet ranks after every measured one.
    if (!best || (l && (!best_latency || *l < *best_latency))) {
      best = c.get();
      best_latency = l;
    }
  }
  if (best) {
    home_ = best->url();
  } else {
    home_.reset();
  }
  return home_;
}

std::vector<RelayState> RelayClients::status() {
  auto h = home();
  std::vector<RelayState> out;
  for (const auto& c : clients_)
    if (h && c->url() == *h) out.push_back(c->state());
  for (const auto& c : clients_)
    if (!h || c->url() != *h) out.push_back(c->state());
  return out;
}

}  // namespace zodazador::p2p::relay
