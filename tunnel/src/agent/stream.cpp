/*
 * Handles each bidirectional stream a device opens on a tunnel endpoint: it waits for a
 * per-connection stream permit, reads the open frame within the pass deadline, verifies the pass,
 * and then runs either a TCP tunnel or a UDP High Performance session. Control flows run_stream →
 * handle_stream → tcp_tunnel or udp_session. Both handlers admit the pass target through the
 * admission helpers and answer the device with an opened or refused frame before any bytes flow.
 * Connection-wide state (protocol version, FTP control entries, shared session tunnels,
 * refused-pass counting) arrives through ConnectionShared, and endpoint-wide limits, mode and time
 * through AgentSettings. An error from a handler ends the stream and is only logged at debug
 * level.
 */
#include "tunnel/src/agent/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

#include "base/src/async/deadline.hpp"
#include "base/src/log.hpp"
#include "base/src/net.hpp"
#include "base/src/text.hpp"
#include "tunnel/src/agent/admission.hpp"
#include "tunnel/src/agent/hp_path.hpp"
#include "tunnel/src/agent/relay.hpp"
#include "tunnel/src/agent/udp_session.hpp"
#include "tunnel/src/proto.hpp"
#include "tunnel/src/tunnels.hpp"

namespace zodazador::agent {

namespace {

// The same application code both resets the send side and stops the receive side when a stream is
// dropped without an answer.
constexpr uint64_t kRefusedStreamCode = 0;
// How long udp_session waits for a relayed connection to turn direct when High Performance over a
// relay is off. check_hp_path polls it every 200 ms.
constexpr std::chrono::seconds kHpRelayGrace{3};

// The refusal texts the device receives. Where a handler's own error should say more, refuse is
// given a separate error text.
constexpr std::string_view kNeedsProtocol2 = "naming a target needs tunnel protocol 2";
constexpr std::string_view kUnsupportedKind = "unsupported stream kind";
constexpr std::string_view kCannotNameTarget = "this connection type cannot name its own target";
constexpr std::string_view kTooManySessionStreams = "too many streams on this session";
constexpr std::string_view kNotAllowListed = "target is not on the allow-list";
constexpr std::string_view kWebOwnAddress =
    "this agent lets a web page reach only the connection's own address";
constexpr std::string_view kFtpOwnAddress =
    "an FTP data channel goes only to the FTP server's own address";
constexpr std::string_view kOnlyArdUdp = "only AppleRD connections carry UDP";
constexpr std::string_view kHpLowPort = "High Performance goes only to a Mac port of 1024 or above";
constexpr std::string_view kHpNoNextPort = "target port has no P+1";
constexpr std::string_view kHpRelayOff =
    "hp_relay_off: High Performance over a relay is off for this agent";

// Drops a stream in both directions without an answer frame. It is used where there is nothing to
// answer: the open frame never arrived, or the stream never got its permit.
void refuse_stream(p2p::BiStream& stream) {
  stream.send->reset(kRefusedStreamCode);
  stream.recv->stop(kRefusedStreamCode);
}

// Answers a refusal; the handler then ends with `error` (the same text unless told otherwise).
asio::awaitable<Result<void>> refuse(p2p::BiStream& stream, std::string text,
                                     std::optional<std::string> error = std::nullopt) {
  // If the refusal cannot be written, the write error is returned in place of the refusal text.
  auto written = co_await proto::write_answer(*stream.send, proto::OpenAnswer::refused(text));
  if (!written) co_return written;
  co_return fail(error ? std::move(*error) : std::move(text));
}

// The pass target as the tunnel table records it: the host as the pass gives it, no brackets.
std::string pass_target_text(const pass::Target& t) { return fmt::format("{}:{}", t.host, t.port); }

// Builds the tunnel table's record from the pass claims plus this connection's remote text and
// connection handle, with the target written as host:port by pass_target_text.
tunnels::SessionStart session_record(const pass::PassClaims& claims,
                                     const ConnectionShared& shared) {
  return {claims.cid,       shared.remote_text, claims.sub,       pass_target_text(claims.tgt),
          claims.tgt.proto, claims.who,         shared.connection};
}

bool same_ips(std::span<const asio::ip::tcp::endpoint> to,
              std::span<const asio::ip::tcp::endpoint> of) {
  if (to.empty()) return false;
  return std::all_of(to.begin(), to.end(), [&](const auto& a) {
    return std::any_of(of.begin(), of.end(),
                       [&](const auto& b) { return a.address() == b.address(); });
  });
}

// Admits and runs one TCP tunnel: the session-pass stream limit, the protocol and kind checks,
// target admission, an optional client-named target, the connect, and then the relay until it ends
// or access is withdrawn. Each refusal before the opened answer also answers the device.
asio::awaitable<Result<void>> tcp_tunnel(p2p::BiStream& stream,
                                         std::shared_ptr<ConnectionShared> shared,
                                         std::shared_ptr<const AgentSettings> settings,
                                         const pass::PassClaims& claims, const proto::Open& open) {
  const auto& tgt = claims.tgt;
  // Only web and FTP passes that carry ses share the per-jti stream limit. Every other pass skips
  // it.
  bool session_pass = claims.ses && pass::is_web_or_ftp(tgt.proto);
  std::optional<async::Semaphore::Permit> session_permit;
  if (session_pass) {
    // The permit lives in this frame until the tunnel returns, so the limit counts running
    // tunnels, not opens. When every permit is held, the stream is refused at once rather than
    // queued.
    session_permit = settings->session_streams->try_take(claims.jti);
    if (!session_permit)
      co_return co_await refuse(stream, std::string(kTooManySessionStreams),
                                fmt::format("too many streams on session {}", claims.jti));
  }

  // A protocol 1 peer may not set the open frame's `to` or `kind` at all. This is also where a udp
  // kind from a protocol 1 peer ends up.
  if (shared->protocol == 1 && (open.to || open.kind))
    co_return co_await refuse(stream, std::string(kNeedsProtocol2));
  if (open.kind && *open.kind != "tcp")
    co_return co_await refuse(stream, std::string(kUnsupportedKind));
  // Only web and FTP passes let the client name a target. Any other protocol always dials the pass
  // target.
  if (open.to && !pass::is_web_or_ftp(tgt.proto))
    co_return co_await refuse(stream, std::string(kCannotNameTarget));
  // The pass's own target is admitted even when `to` names another, because choose_named_target
  // compares against this admitted endpoint and dials it in several cases.
  auto admitted = co_await resolve_and_check_target(settings, shared->remote_text, tgt.host,
                                                    tgt.port, tgt.proto);
  if (!admitted) co_return co_await refuse(stream, error_text(admitted.error()));

  // Without a named target, an FTP pass dials its control connection, so ftp_control starts true.
  // choose_named_target may replace the whole Dial.
  Dial dial{*admitted, tgt.proto == "ftp"};
  if (open.to) {
    auto chosen = co_await choose_named_target(*shared, settings, claims, *open.to, *admitted);
    if (!chosen) co_return co_await refuse(stream, error_text(chosen.error()));
    dial = *chosen;
  }

  // A connect failure, time-out included, reaches the device as "target unreachable: …", while the
  // handler's own error keeps the socket error itself.
  auto socket = co_await connect_target(dial.address, kConnectTimeout, *settings->sleeper);
  if (!socket) {
    auto written = co_await proto::write_answer(
        *stream.send, proto::OpenAnswer::refused(
                          fmt::format("target unreachable: {}", error_text(socket.error()))));
    if (!written) co_return written;
    co_return fail(std::move(socket.error()));
  }
  // The guard is declared before the relay and lives to the end of this frame, so the control
  // entry stays entered for the whole tunnel. choose_named_target reads it through is_open when
  // later streams ask for FTP data channels.
  FtpControls::Guard control_guard;
  if (dial.ftp_control) control_guard = shared->ftp_controls->enter(tgt.host, tgt.port);

  // The opened answer is written only after the connect succeeded, so the device never sees opened
  // for a target that could not be reached.
  auto answered = co_await proto::write_answer(*stream.send, proto::OpenAnswer::opened());
  if (!answered) co_return answered;
  std::string dialled = net::endpoint_text(dial.address);
  log::info(kLogTarget, "tunnel opened",
            {log::field("sub", claims.sub), log::field("target", dialled),
             log::field("jti", claims.jti)});

  std::shared_ptr<tunnels::TunnelHandle> handle;
  auto open_entry = [&] {
    return tunnels::open_session(settings->tunnels, session_record(claims, *shared));
  };
  // Session-pass streams are keyed by proto, host and port in share_or_open, which is handed
  // open_entry to create the table entry. Other streams always get an entry of their own.
  if (session_pass) {
    handle = shared->session_tunnels->share_or_open({tgt.proto, tgt.host, tgt.port}, open_entry);
  } else {
    handle = open_entry();
  }

  using namespace asio::experimental::awaitable_operators;
  // Yields true when the withdrawal wait completed without error, false when it ended with one.
  auto withdrawn = [](std::shared_ptr<tunnels::WithdrawnFlag> flag) -> asio::awaitable<bool> {
    co_return (co_await tunnels::wait_access_withdrawn(std::move(flag))).has_value();
  };
  // The || operator cancels whichever side is still running once the other completes, so a
  // withdrawal stops the relay and the end of the relay stops the withdrawal watch.
  auto ended =
      co_await (relay_tcp({*stream.send, *stream.recv, *handle->tx(), *handle->rx()}, *socket) ||
                withdrawn(handle->withdrawn()));
  // Index 1 is the withdrawal side. Only a true result from it is logged; the end of a relay is
  // silent.
  if (ended.index() == 1 && std::get<1>(ended)) {
    log::info(kLogTarget, "tunnel closed: access was withdrawn",
              {log::field("sub", claims.sub), log::field("target", dialled)});
  }
  // Success however the relay ended, since relay_tcp reports no errors of its own.
  co_return Result<void>{};
}

// Sets up a High Performance UDP session. It needs an ard pass with a port of 1024 or above that
// has a P+1, a target admitted like a TCP one, and a direct path unless High Performance over
// relays is on. It binds two local UDP sockets to ports P and P+1, connects them to the same ports
// on the target, and hands everything to run_udp_session.
asio::awaitable<Result<void>> udp_session(p2p::BiStream& stream,
                                          std::shared_ptr<ConnectionShared> shared,
                                          std::shared_ptr<const AgentSettings> settings,
                                          const pass::PassClaims& claims) {
  const auto& tgt = claims.tgt;
  if (tgt.proto != "ard") co_return co_await refuse(stream, std::string(kOnlyArdUdp));
  if (tgt.port < 1024) co_return co_await refuse(stream, std::string(kHpLowPort));
  auto admitted = co_await resolve_and_check_target(settings, shared->remote_text, tgt.host,
                                                    tgt.port, tgt.proto);
  if (!admitted) co_return co_await refuse(stream, error_text(admitted.error()));
  // Port 65535 is refused because lane 1 would need port 65536, which a uint16_t cannot hold; the
  // addition below would wrap to 0.
  if (tgt.port == 65535) co_return co_await refuse(stream, std::string(kHpNoNextPort));
  // The flag is loaded once per session, so a later change does not touch a session already
  // accepted.
  if (!settings->hp_over_relay->load()) {
    auto path = co_await check_hp_path(*shared->connection, kHpRelayGrace, *settings->clock,
                                       *settings->sleeper);
    if (path == HpPath::StillRelayed) co_return co_await refuse(stream, std::string(kHpRelayOff));
  }

  auto ex = co_await asio::this_coro::executor;
  auto ip = admitted->address();
  // The unspecified address of the target's family binds the local ports P and P+1 on every
  // interface. A port another socket already holds fails with address in use, which hp_bind_error
  // turns into hp_busy.
  auto any = ip.is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                        : asio::ip::address(asio::ip::address_v6::any());
  udp::LaneSockets sockets{asio::ip::udp::socket(ex), asio::ip::udp::socket(ex)};
  // Lane 0 uses port P and lane 1 uses P+1. The first failure refuses the stream, and any socket
  // already opened is closed when `sockets` is destroyed.
  for (uint16_t lane = 0; lane < 2; ++lane) {
    auto& s = sockets[lane];
    std::error_code ec;
    s.open(ip.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
    if (!ec) s.bind({any, static_cast<uint16_t>(tgt.port + lane)}, ec);
    if (ec) co_return co_await refuse(stream, hp_bind_error(ec));
  }
  // Connecting a UDP socket fixes its peer, so each lane exchanges datagrams only with the same
  // port number on the target.
  for (uint16_t lane = 0; lane < 2; ++lane) {
    std::error_code ec;
    sockets[lane].connect({ip, static_cast<uint16_t>(tgt.port + lane)}, ec);
    if (ec) co_return co_await refuse(stream, ec.message());
  }
  // A named record: an aggregate built in the argument list of a coroutine call is not safe
  // from this compiler's parameter copies.
  UdpSessionStart start{stream, shared, settings, session_record(claims, *shared),
                        std::move(sockets)};
  co_return co_await run_udp_session(start);
}

}  // namespace

// Turns a bind failure into the text the device sees: address in use becomes hp_busy, an
// unavailable address becomes hp_no_address, and anything else becomes a generic message carrying
// the error's own text.
std::string hp_bind_error(const std::error_code& error) {
  // The socket layer's system errors come in a category of its own that knows no portable
  // condition; its numbers are the system's, so they are compared as the standard's system ones.
  const std::error_code e = error.category() == asio::error::get_system_category()
                                ? std::error_code(error.value(), std::system_category())
                                : error;
  if (e == std::errc::address_in_use)
    return "hp_busy: another High Performance session uses this agent";
  if (e == std::errc::address_not_available)
    return "hp_no_address: this machine's network address is not available for High Performance";
  return fmt::format("High Performance could not use its port: {}", error.message());
}

// The whole error chain as one line, used both for refusal texts and for logged errors.
std::string error_text(const Error& error) { return error.to_string(); }

// Renders a duration in the largest unit it reaches (s, ms or µs, else ns), with the fraction
// stripped of trailing zeros. Example: 1.5 s is 1'500'000'000 ns, so the whole part is 1, and the
// remainder 500'000'000, padded to 9 digits and trimmed, becomes 5, giving 1.5s. An exact 10 s
// gives 10s with no dot. A negative duration fails every test and prints as ns.
std::string short_duration(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(d).count();
  auto with_unit = [](int64_t value, int64_t per_unit, std::string_view unit) {
    std::string text = fmt::format("{}", value / per_unit);
    if (int64_t frac = value % per_unit; frac != 0) {
      // The width is the count of zeros in per_unit, so leading zeros of the fraction survive.
      // Example: 1'002'000 ns takes the ms branch; the remainder 2000 pads to 002000 and trims to
      // 002, giving 1.002ms.
      std::string digits = fmt::format("{:0{}}", frac, fmt::format("{}", per_unit).size() - 1);
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text + std::string(unit);
  };
  if (ns >= 1'000'000'000) return with_unit(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return with_unit(ns, 1'000'000, "ms");
  if (ns >= 1'000) return with_unit(ns, 1'000, "µs");
  return fmt::format("{}ns", ns);
}

// Decides what a client-named target on a web or FTP pass may dial. In Self mode only the admitted
// pass address is ever dialled: web only on the pass's port, FTP control on that port, and FTP
// data on any port check_ftp_data_channel accepts. In Gateway mode both names are resolved, and
// the named one must pass the allow-list. An FTP data channel there must also resolve only to
// addresses of the pass target.
asio::awaitable<Result<Dial>> choose_named_target(const ConnectionShared& shared,
                                                  std::shared_ptr<const AgentSettings> settings,
                                                  const pass::PassClaims& claims,
                                                  const proto::Dest& to,
                                                  const asio::ip::tcp::endpoint& admitted) {
  const auto& tgt = claims.tgt;
  // Read before any lookup and passed to check_ftp_data_channel below.
  bool control_open = shared.ftp_controls->is_open(tgt.host, tgt.port);

  const bool gateway = settings->mode == BindingMode::Gateway;
  std::vector<asio::ip::tcp::endpoint> pass_addrs, to_addrs;
  bool same_server = false;
  if (gateway) {
    auto p = co_await resolve_target(settings, shared.remote_text, tgt.host, tgt.port);
    if (!p) co_return fail(error_text(p.error()));
    pass_addrs = std::move(*p);
    // A named host that does not resolve is reported to the client as not allow-listed; the real
    // error goes only to the log.
    auto t = co_await resolve_target(settings, shared.remote_text, to.host, to.port);
    if (!t) {
      log::warn(kLogTarget,
                "client target does not resolve (the client was told: not on the allow-list)",
                {log::field("host", to.host), log::field("error", error_text(t.error()))});
      co_return fail(std::string(kNotAllowListed));
    }
    to_addrs = std::move(*t);
    // Left false in Self mode, where nothing is resolved; the Self branches below never read it.
    same_server = same_ips(to_addrs, pass_addrs);
  }

  if (tgt.proto == "web") {
    if (gateway) {
      // Every resolved address of the named host must be allowed for web on the named port, and
      // then the first one is dialled.
      if (all_addresses_allowed(to_addrs, settings->allow, to.port, "web"))
        co_return Dial{to_addrs.front(), false};
      co_return fail(std::string(kNotAllowListed));
    }
    // In Self mode a web page may name only the pass's port. The host it names is ignored, and the
    // admitted address is dialled.
    if (to.port == tgt.port) co_return Dial{admitted, false};
    co_return fail(std::string(kWebOwnAddress));
  }

  // FTP.
  bool control =
      to.port == tgt.port && (!gateway || text::iequals_ascii(to.host, tgt.host) || same_server);
  if (control) co_return Dial{admitted, true};
  // Anything that is not control is a data channel, judged by check_ftp_data_channel from the port
  // and whether this connection has a control connection open.
  auto data = check_ftp_data_channel(to.port, control_open);
  if (!data) co_return fail(error_text(data.error()));
  // In Self mode a data channel goes to the admitted address on the named port.
  if (!gateway) co_return Dial{{admitted.address(), to.port}, false};
  if (!same_server) co_return fail(std::string(kFtpOwnAddress));
  if (!all_addresses_allowed(to_addrs, settings->allow, to.port, "ftp"))
    co_return fail(std::string(kNotAllowListed));
  // The data channel dials the first resolved address of the named host, which same_server has
  // already shown to be a pass address.
  co_return Dial{to_addrs.front(), false};
}

// Reads the open frame within pass_deadline, verifies its pass, and dispatches: a udp kind on
// protocol 2 goes to udp_session, everything else to tcp_tunnel. A time-out or an unreadable frame
// counts as a refused pass, while a cancellation is passed on without being counted.
asio::awaitable<Result<void>> handle_stream(p2p::BiStream& stream,
                                            std::shared_ptr<ConnectionShared> shared,
                                            const pass::PassVerifier& verifier,
                                            std::shared_ptr<const AgentSettings> settings,
                                            WaitPermits& permits) {
  auto& connection = *shared->connection;
  auto read = co_await async::with_deadline(proto::read_open(*stream.recv), settings->pass_deadline,
                                            *settings->sleeper);
  // On a time-out the stream is reset without an answer, because no open frame arrived to be
  // answered.
  if (!read && read.error().find<async::TimedOut>()) {
    count_refused_pass(connection, shared->refused);
    refuse_stream(stream);
    co_return fail(fmt::format("no pass within {}", short_duration(settings->pass_deadline)));
  }
  if (!read && async::is_cancellation(read.error())) co_return fail(std::move(read.error()));
  if (!read) {
    count_refused_pass(connection, shared->refused);
    co_return fail(std::move(read.error()).context("read open frame"));
  }
  proto::Open open = std::move(*read);

  auto verdict =
      pass::verify_pass(verifier, open.pass, shared->remote_text, settings->clock->unix_now());
  // The wait permits are dropped as soon as the pass is judged, whatever the verdict, so the
  // tunnel itself runs without them.
  permits = {};
  if (!verdict) {
    count_refused_pass(connection, shared->refused);
    std::string text(pass::refusal_text(verdict.error()));
    co_return co_await refuse(stream, text, fmt::format("pass refused: {}", text));
  }
  // Both happen for every valid pass before the target is checked, so a target refused later still
  // leaves them done.
  note_valid_pass(shared->refused, *shared->slot);
  shared->connection->mark_paid();
  const pass::PassClaims& claims = *verdict;

  // A udp kind from a protocol 1 peer goes on to tcp_tunnel, which refuses it because protocol 1
  // may not set kind.
  if (open.kind == "udp" && shared->protocol == 2)
    co_return co_await udp_session(stream, shared, settings, claims);
  co_return co_await tcp_tunnel(stream, shared, settings, claims, open);
}

// Runs one accepted stream. When it arrives without a connection permit, it waits up to
// pass_deadline for one before reading anything. Errors from handle_stream end here and are logged
// at debug level only.
asio::awaitable<void> run_stream(p2p::BiStream stream, std::shared_ptr<ConnectionShared> shared,
                                 std::shared_ptr<const pass::PassVerifier> verifier,
                                 std::shared_ptr<const AgentSettings> settings,
                                 WaitPermits permits) {
  if (!permits.connection) {
    auto waited = co_await async::with_deadline(shared->stream_permits->acquire(),
                                                settings->pass_deadline, *settings->sleeper);
    if (!waited) {
      // Closed or timed out: the stream never had its turn, so no pass was refused.
      refuse_stream(stream);
      co_return;
    }
    permits.connection = std::move(*waited);
    // Once the connection permit is held, the queued permit is no longer needed and is released.
    permits.queued.reset();
  }
  auto handled = co_await handle_stream(stream, shared, *verifier, settings, permits);
  if (!handled) {
    log::debug(kLogTarget, fmt::format("tunnel ended: {}", handled.error().to_string()));
  }
}

}  // namespace zodazador::agent
