/*
 * Device side of a tunnel, for tests: it binds a p2p endpoint, dials an agent directly or through
 * a relay, and opens TCP or UDP sessions on the resulting connection by writing an open frame with
 * a pass and reading the answer. PassMinter builds and signs those passes from an order plus the
 * agent and device ids fixed at construction. UDP sessions on one AgentLink share a single
 * dispatch coroutine, started by the first open_udp, that routes datagrams by flow id into
 * per-session inboxes held weakly in the shared Flows table. Datagrams for flow ids not yet
 * registered wait in a bounded early buffer until open_udp claims them. forward accepts local TCP
 * clients and relays each over its own opened stream.
 */
#include "testing/device/device.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include "base/src/async/notifier.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "testing/support/pass_signer.hpp"
#include "testing/support/time_scale.hpp"
#include "tunnel/src/agent/relay.hpp"
#include "tunnel/src/udp/datagram.hpp"

namespace zodazador::device {

namespace {

// Payloads a session keeps for a reader that lags, oldest dropped first (as the agent does).
constexpr size_t kInboxLimit = 1024;
// Datagrams kept for a flow id whose answer has not been read yet: datagrams and the stream
// that carries the answer travel independently, so a session's first datagrams may come first.
constexpr size_t kEarlyLimit = 256;

// Views the bytes as text without copying, so the view is only valid while the bytes live; open()
// copies it into a string before decoding.
std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The text is copied before being moved into Refused, so the typed payload and the readable
// message carry the same words.
Error refused_error(std::string text) {
  std::string message = text;
  return Error::typed(Refused{std::move(text)}, std::move(message));
}

}  // namespace

// The shape check runs before decoding, and it is what bounds the number of decoded bytes copied
// into the fixed-size id.
Result<p2p::EndpointId> parse_endpoint_id(std::string_view text) {
  if (!files::is_agent_id(text)) return fail("an endpoint id is 64 lowercase hex characters");
  auto bytes = hex::decode(text);
  if (!bytes) return fail(std::move(bytes.error()));
  p2p::EndpointId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::string endpoint_id_text(const p2p::EndpointId& id) { return hex::encode(id); }

// ---- passes ----

PassMinter::PassMinter(Seed portal_key, std::string agent_id, std::string device_id,
                       std::shared_ptr<Clock> clock)
    : portal_key_(std::move(portal_key)),
      agent_id_(std::move(agent_id)),
      device_id_(std::move(device_id)),
      clock_(std::move(clock)) {}

// The audience and node always come from the minter, never from the order. The expiry is iat plus
// the lifetime in the clock's units: iat 1000 and lifetime 300 give exp 1300.
pass::PassClaims PassMinter::claims(const PassOrder& order) const {
  pass::PassClaims c;
  c.sub = order.sub;
  c.aud = agent_id_;
  c.node = device_id_;
  c.db = order.db;
  c.cid = order.cid;
  c.tgt = order.target;
  if (order.jti) {
    c.jti = *order.jti;
  } else {
    // Without a jti in the order, 16 random bytes give a 32-character hex id, so two mints of the
    // same order differ.
    std::array<uint8_t, 16> id{};
    // A failing random source leaves zeros; the replay check then shows it at once.
    (void)crypto::random_bytes(id);
    c.jti = hex::encode(id);
  }
  c.iat = clock_->unix_now();
  c.exp = c.iat + order.lifetime;
  c.who = order.who;
  c.ses = order.session;
  return c;
}

// Each call reads the clock again, so repeated mints of one order get fresh times.
Result<std::string> PassMinter::mint(const PassOrder& order) const {
  return test::mint_pass(claims(order), portal_key_, agent_id_);
}

// ---- UDP sessions ----

struct FlowInbox {
  std::mutex mutex;
  // Its generation lets a reader record the state it checked and wait only for changes made after
  // that check.
  async::Notifier changed;
  std::deque<UdpPayload> queue;
  // One reassembly buffer per lane: offer returns the joined payload once both halves of a
  // sequence have arrived, and nothing before that.
  udp::PendingHalves pending[udp::kLanes];
  bool ended = false;  // the connection's datagrams stopped
};

// Shared by the link, its sessions and the dispatch loop. Inboxes are held weakly so a dropped
// session does not keep one alive. loop_started keeps the loop to one per link, and ended is
// copied into inboxes registered after the datagrams stop.
struct AgentLink::Flows {
  std::mutex mutex;
  std::map<uint64_t, std::weak_ptr<FlowInbox>> inboxes;
  std::deque<std::vector<uint8_t>> early;  // for flow ids without an inbox, oldest first
  bool loop_started = false;
  bool ended = false;
};

namespace {

// A whole datagram is queued at once. A half is queued only when it completes its pair, so a lone
// half adds nothing. The notify comes after the lock is released.
void deliver(FlowInbox& inbox, const udp::ReceivedDatagram& d) {
  {
    std::lock_guard lock(inbox.mutex);
    std::vector<uint8_t> payload(d.payload.begin(), d.payload.end());
    std::optional<std::vector<uint8_t>> whole;
    if (d.header.part == udp::kWhole) {
      whole = std::move(payload);
    } else {
      whole =
          inbox.pending[d.header.lane].offer(d.header.sequence, d.header.part, std::move(payload));
    }
    if (!whole) return;
    inbox.queue.push_back({d.header.lane, std::move(*whole)});
    while (inbox.queue.size() > kInboxLimit) inbox.queue.pop_front();
  }
  inbox.changed.notify_all();
}

// Routes the connection's datagrams to the sessions' inboxes until the connection ends.
asio::awaitable<void> dispatch_datagrams(std::shared_ptr<p2p::Connection> connection,
                                         std::shared_ptr<AgentLink::Flows> flows);

}  // namespace

UdpSession::UdpSession(std::shared_ptr<AgentLink> link, uint64_t sid, p2p::BiStream control,
                       std::shared_ptr<FlowInbox> inbox)
    : link_(std::move(link)), sid_(sid), control_(std::move(control)), inbox_(std::move(inbox)) {}

UdpSession::UdpSession(UdpSession&&) noexcept = default;
UdpSession& UdpSession::operator=(UdpSession&&) noexcept = default;

// A moved-from session has no link and does nothing. Otherwise, erasing the entry sends later
// datagrams for this flow id to the early buffer.
UdpSession::~UdpSession() {
  if (!link_) return;
  std::lock_guard lock(link_->flows_->mutex);
  link_->flows_->inboxes.erase(sid_);
}

// Returns true once sent, false when plan_carry drops the payload, and an error when a send fails.
// The lane's sequence advances even for a dropped payload. Both halves carry the same sequence so
// the receiver can pair them. An unknown maximum size is passed to plan_carry as 0.
Result<bool> UdpSession::send(uint8_t lane, std::span<const uint8_t> payload) {
  if (lane >= udp::kLanes) return fail("no such lane");
  uint16_t sequence = sequence_[lane]++;
  size_t max = link_->connection()->max_datagram_size().value_or(0);
  switch (udp::plan_carry(payload.size(), max)) {
    case udp::Carry::Whole:
      if (auto r = send_part(lane, udp::kWhole, sequence, payload); !r) return fail(r.error());
      return true;
    case udp::Carry::Halves: {
      size_t h = udp::first_half_size(payload.size());
      if (auto r = send_part(lane, udp::kFirstHalf, sequence, payload.first(h)); !r)
        return fail(r.error());
      if (auto r = send_part(lane, udp::kSecondHalf, sequence, payload.subspan(h)); !r)
        return fail(r.error());
      return true;
    }
    case udp::Carry::Drop:
      break;
  }
  return false;
}

Result<void> UdpSession::send_part(uint8_t lane, uint8_t part, uint16_t sequence,
                                   std::span<const uint8_t> payload) {
  return link_->connection()->send_datagram(
      udp::encode_datagram(sid_, lane, part, sequence, payload));
}

// Queued payloads are drained before the end is reported. The generation is read under the same
// lock as the emptiness check, so a notify after unlocking changes it and the wait returns at once
// instead of missing the wake-up.
asio::awaitable<Result<UdpPayload>> UdpSession::receive() {
  while (true) {
    uint64_t seen;
    {
      std::lock_guard lock(inbox_->mutex);
      if (!inbox_->queue.empty()) {
        UdpPayload p = std::move(inbox_->queue.front());
        inbox_->queue.pop_front();
        co_return p;
      }
      if (inbox_->ended) co_return fail("the connection carries no more datagrams");
      seen = inbox_->changed.generation();
    }
    // A true result from the wait means it was cancelled, not that data arrived.
    if (co_await inbox_->changed.changed(seen)) co_return fail(p2p::cancelled_error());
  }
}

// Reads one more answer from the control stream, the one the agent sends when the session ends.
asio::awaitable<Result<proto::OpenAnswer>> UdpSession::wait_end() {
  auto r = co_await proto::read_answer(*control_.recv);
  if (!r) co_return fail(std::move(r.error()).context("read the session's end"));
  co_return r;
}

// Only the send half of the control stream is finished, and its result is ignored.
void UdpSession::finish() { (void)control_.send->finish(); }

// ---- the connection ----

AgentLink::AgentLink(std::shared_ptr<p2p::Connection> connection)
    : connection_(std::move(connection)), flows_(std::make_shared<Flows>()) {}

AgentLink::~AgentLink() { connection_->close(0, ""); }

// Any negotiated ALPN other than kProtocol2 counts as protocol 1.
int AgentLink::protocol() const { return connection_->alpn() == kProtocol2 ? 2 : 1; }

void AgentLink::close(uint64_t code, std::string_view reason) { connection_->close(code, reason); }

// Uses one stream per request: write the open frame, read a single frame, decode it. A refusal
// (answer.ok false) still returns success, so each caller checks ok. answer_body keeps the raw
// text.
asio::awaitable<Result<OpenedStream>> AgentLink::open(const proto::Open& open) {
  auto stream = co_await connection_->open_bi();
  if (!stream) co_return fail(std::move(stream.error()).context("open a stream"));
  if (auto w = co_await proto::write_open(*stream->send, open); !w)
    co_return fail(std::move(w.error()).context("write the open frame"));
  auto body = co_await proto::read_frame(*stream->recv);
  if (!body) co_return fail(std::move(body.error()).context("read the answer"));
  OpenedStream opened;
  opened.answer_body = std::string(as_text(*body));
  auto answer = proto::decode_answer(opened.answer_body);
  if (!answer) co_return fail(std::move(answer.error()).context("read the answer"));
  opened.answer = std::move(*answer);
  opened.stream = std::move(*stream);
  co_return opened;
}

asio::awaitable<Result<p2p::BiStream>> AgentLink::open_tcp(std::string pass,
                                                           std::optional<proto::Dest> to,
                                                           bool with_kind) {
  proto::Open o;
  // With with_kind false the open frame's kind stays at its default.
  if (with_kind) o.kind = "tcp";
  o.pass = std::move(pass);
  o.to = std::move(to);
  auto opened = co_await open(o);
  if (!opened) co_return fail(std::move(opened.error()));
  if (!opened->answer.ok) co_return fail(refused_error(opened->answer.error.value_or("")));
  co_return std::move(opened->stream);
}

asio::awaitable<Result<UdpSession>> AgentLink::open_udp(std::string pass) {
  bool start_loop = false;
  {
    std::lock_guard lock(flows_->mutex);
    // The exchange under the lock lets exactly one caller see false and spawn the loop.
    start_loop = !std::exchange(flows_->loop_started, true);
  }
  // Started before the first session is asked for, so that its first datagrams find the loop.
  if (start_loop) {
    asio::co_spawn(co_await asio::this_coro::executor, dispatch_datagrams(connection_, flows_),
                   asio::detached);
  }
  proto::Open request{"udp", std::move(pass), std::nullopt};
  auto opened = co_await open(request);
  if (!opened) co_return fail(std::move(opened.error()));
  if (!opened->answer.ok) co_return fail(refused_error(opened->answer.error.value_or("")));
  // The flow id is what ties datagrams to this session, so a session without one cannot receive.
  if (!opened->answer.sid) co_return fail("the agent answered a UDP session without a flow id");
  uint64_t sid = *opened->answer.sid;
  auto inbox = std::make_shared<FlowInbox>();
  std::vector<std::vector<uint8_t>> early;
  {
    std::lock_guard lock(flows_->mutex);
    // A session opened after the datagrams stopped reports the end instead of waiting forever.
    inbox->ended = flows_->ended;
    flows_->inboxes[sid] = inbox;
    std::erase_if(flows_->early, [&](std::vector<uint8_t>& d) {
      // The decode is not checked here because the dispatcher parks only datagrams that already
      // decoded.
      if (udp::decode_datagram(d)->header.flow_id != sid) return false;
      early.push_back(std::move(d));
      return true;
    });
  }
  // Early datagrams are delivered outside the flows lock, through the same reassembly path as live
  // ones.
  for (const auto& d : early) deliver(*inbox, *udp::decode_datagram(d));
  co_return UdpSession(shared_from_this(), sid, std::move(opened->stream), std::move(inbox));
}

namespace {

// Undecodable datagrams are skipped. When reading fails, the loop ends and marks every live inbox
// ended.
asio::awaitable<void> dispatch_datagrams(std::shared_ptr<p2p::Connection> connection,
                                         std::shared_ptr<AgentLink::Flows> flows) {
  while (true) {
    auto datagram = co_await connection->read_datagram();
    if (!datagram) break;
    auto d = udp::decode_datagram(*datagram);
    if (!d) continue;
    std::shared_ptr<FlowInbox> inbox;
    {
      std::lock_guard lock(flows->mutex);
      auto it = flows->inboxes.find(d->header.flow_id);
      // A lock that fails means the session is gone but not yet erased. Its datagram is then
      // parked like an unknown flow's.
      if (it != flows->inboxes.end()) inbox = it->second.lock();
      if (!inbox) {
        flows->early.push_back(std::move(*datagram));
        while (flows->early.size() > kEarlyLimit) flows->early.pop_front();
        continue;
      }
    }
    deliver(*inbox, *d);
  }
  // Live inboxes are collected under the flows lock but marked under their own locks afterwards,
  // so the two mutexes are never held together.
  std::vector<std::shared_ptr<FlowInbox>> inboxes;
  {
    std::lock_guard lock(flows->mutex);
    flows->ended = true;
    for (auto& [sid, weak] : flows->inboxes)
      if (auto inbox = weak.lock()) inboxes.push_back(std::move(inbox));
  }
  for (auto& inbox : inboxes) {
    {
      std::lock_guard lock(inbox->mutex);
      inbox->ended = true;
    }
    inbox->changed.notify_all();
  }
}

}  // namespace

// ---- the device's endpoint ----

Device::Device(std::shared_ptr<p2p::Endpoint> endpoint) : endpoint_(std::move(endpoint)) {}

// The key comes from the options or is freshly generated. The endpoint offers both protocols,
// kProtocol2 listed first.
asio::awaitable<Result<std::shared_ptr<Device>>> Device::start(asio::any_io_executor ex,
                                                               DeviceOptions options) {
  Seed seed;
  if (options.key) {
    seed = std::move(*options.key);
  } else {
    auto fresh = crypto::generate_seed();
    if (!fresh) co_return fail(std::move(fresh.error()).context("make the device key"));
    seed = std::move(*fresh);
  }
  p2p::EndpointConfig config;
  config.secret_key = std::move(seed);
  config.alpns = {std::string(kProtocol2), std::string(kProtocol1)};
  config.bind = {options.bind};
  config.limits = options.limits;
  for (auto& url : options.relay_urls) config.relays.push_back({std::move(url)});
  config.relay = std::move(options.relay);
  auto endpoint = co_await p2p::Endpoint::bind(ex, std::move(config));
  if (!endpoint) co_return fail(std::move(endpoint.error()).context("bind the device endpoint"));
  co_return std::make_shared<Device>(std::move(*endpoint));
}

asio::awaitable<Result<std::shared_ptr<AgentLink>>> Device::connect(asio::ip::udp::endpoint agent,
                                                                    p2p::EndpointId agent_id,
                                                                    std::string_view protocol) {
  // Built outside the co_await: g++ 12 cannot keep an initializer list across a suspension.
  std::vector<std::string> alpns{std::string(protocol)};
  // Only the one requested ALPN is offered, so the connection either uses it or fails.
  auto connection = co_await endpoint_->connect(agent, agent_id, std::move(alpns));
  if (!connection) co_return fail(std::move(connection.error()).context("connect to the agent"));
  co_return std::make_shared<AgentLink>(std::move(*connection));
}

asio::awaitable<Result<std::shared_ptr<AgentLink>>> Device::connect_via_relay(
    std::string relay_url, p2p::EndpointId agent_id, std::string_view protocol,
    std::chrono::milliseconds wait) {
  // Packets sent before the relay took us in would be lost and only resent after QUIC's first
  // time-out, so the dial waits for the relay connection.
  auto until = std::chrono::steady_clock::now() + test::scaled(wait);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls the relay's status every 10 ms. An unknown URL fails at once, and after the scaled
  // deadline the relay's last error is reported, or "still connecting" if it has none.
  while (true) {
    auto states = endpoint_->relay_status();
    auto it = std::find_if(states.begin(), states.end(),
                           [&](const auto& r) { return r.url == relay_url; });
    if (it == states.end()) co_return fail(relay_url + " is not a relay of this device");
    if (it->status == p2p::RelayState::Status::Connected) break;
    if (std::chrono::steady_clock::now() >= until)
      co_return fail(fmt::format("relay {} not connected: {}", relay_url,
                                 it->error.empty() ? "still connecting" : it->error));
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  std::vector<std::string> alpns{std::string(protocol)};
  auto connection =
      co_await endpoint_->connect_relay(std::move(relay_url), agent_id, std::move(alpns));
  if (!connection)
    co_return fail(std::move(connection.error()).context("connect to the agent through the relay"));
  co_return std::make_shared<AgentLink>(std::move(*connection));
}

asio::awaitable<void> Device::close() { co_await endpoint_->close(); }

// ---- forwarding ----

namespace {

// Handles one accepted client. On an open failure or a refusal it reports and returns, dropping
// the local socket. The byte counters are local and discarded after the relay.
asio::awaitable<void> carry(asio::ip::tcp::socket local, std::shared_ptr<AgentLink> link,
                            proto::Open open, ForwardReport report) {
  auto opened = co_await link->open(open);
  if (!opened) {
    if (report) report(opened.error());
    co_return;
  }
  if (!opened->answer.ok) {
    if (report) report(refused_error(opened->answer.error.value_or("")));
    co_return;
  }
  // The tunnel's own relay, with the local client where the agent has its target.
  std::atomic<uint64_t> tx{0}, rx{0};
  co_await agent::relay_tcp({*opened->stream.send, *opened->stream.recv, tx, rx}, local);
}

}  // namespace

// Closing the listener, which gives aborted or bad-descriptor errors, ends the loop quietly. Any
// other accept error is reported and also ends it. A failed next_open skips only that client. Each
// client runs on its own strand, and a failure to set no_delay is ignored.
asio::awaitable<void> forward(asio::ip::tcp::acceptor& listener, std::shared_ptr<AgentLink> link,
                              OpenFactory next_open, ForwardReport report) {
  auto ex = co_await asio::this_coro::executor;
  while (true) {
    std::error_code ec;
    auto local = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      if (report) report(Error(ec.message()).context("accept a local connection"));
      co_return;
    }
    local.set_option(asio::ip::tcp::no_delay(true), ec);
    auto open = next_open();
    if (!open) {
      if (report) report(open.error());
      continue;
    }
    asio::co_spawn(asio::make_strand(ex), carry(std::move(local), link, std::move(*open), report),
                   asio::detached);
  }
}

// Splits at the last colon, so "[::1]:80" gives host ::1 and port 80. An unbracketed host with a
// colon, like "::1:80", is rejected.
Result<HostPort> parse_host_port(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("expected host:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("an IPv6 host ends with ]");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("an IPv6 host goes in brackets: [host]:port");
  }
  if (host.empty()) return fail("expected host:port");
  uint16_t port = 0;
  auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must parse and fit 16 bits: "80x", "70000" and "" all fail.
  if (err != std::errc() || end != port_text.data() + port_text.size() || port_text.empty())
    return fail("the port is a number from 0 to 65535");
  return HostPort{std::string(host), port};
}

}  // namespace zodazador::device
