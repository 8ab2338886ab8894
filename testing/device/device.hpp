#pragma once
// The test device: what a device does towards a binding's endpoint, as a library for end-to-end
// tests and benchmarks and as the zodazador-device tool. It dials an agent by id and UDP
// address, mints passes with a portal signing key it is given, opens TCP tunnels and UDP
// sessions by the tunnel stream protocol, and forwards local TCP ports through tunnels.
//
// It speaks the protocol through the tunnel library's own framing and datagram code, so what it
// sends is exactly what the agent's readers take.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "base/src/time.hpp"
#include "p2p/src/connection.hpp"
#include "p2p/src/endpoint.hpp"
#include "tunnel/src/pass.hpp"
#include "tunnel/src/proto.hpp"

namespace zodazador::device {

inline constexpr std::string_view kProtocol2 = "zodazador/2";
inline constexpr std::string_view kProtocol1 = "zodazador/1";

// An endpoint id from its 64 lowercase hexadecimal characters.
Result<p2p::EndpointId> parse_endpoint_id(std::string_view text);
std::string endpoint_id_text(const p2p::EndpointId& id);

// What a portal decides about a pass; the minter adds the agent, the device, the times and the id.
struct PassOrder {
  pass::Target target;
  std::string sub = "device@test";
  uint64_t db = 1;
  uint64_t cid = 1;
  std::optional<std::string> who;
  bool session = false;
  uint64_t lifetime = 120;         // exp - iat, seconds
  std::optional<std::string> jti;  // none: a fresh random id
};

// Mints passes the way the portal does for one device and one agent.
class PassMinter {
 public:
  PassMinter(Seed portal_key, std::string agent_id, std::string device_id,
             std::shared_ptr<Clock> clock = std::make_shared<SystemClock>());

  pass::PassClaims claims(const PassOrder& order) const;
  Result<std::string> mint(const PassOrder& order) const;

  const std::string& agent_id() const { return agent_id_; }
  const std::string& device_id() const { return device_id_; }

 private:
  Seed portal_key_;
  std::string agent_id_;
  std::string device_id_;
  std::shared_ptr<Clock> clock_;
};

// The agent refused a stream: its answer's `error` text, as the error's message too.
struct Refused {
  std::string text;
};

// A stream after the agent answered it.
struct OpenedStream {
  std::string answer_body;  // the answer frame's body exactly as it came
  proto::OpenAnswer answer;
  p2p::BiStream stream;
};

// One payload of a UDP session, halves joined.
struct UdpPayload {
  uint8_t lane = 0;
  std::vector<uint8_t> bytes;
};

struct FlowInbox;
class AgentLink;

// A UDP session as the device sees it: its control stream and its datagrams.
class UdpSession {
 public:
  UdpSession(std::shared_ptr<AgentLink> link, uint64_t sid, p2p::BiStream control,
             std::shared_ptr<FlowInbox> inbox);
  UdpSession(UdpSession&&) noexcept;
  UdpSession& operator=(UdpSession&&) noexcept;
  ~UdpSession();

  uint64_t sid() const { return sid_; }

  // Sends one local datagram on `lane` the way the agent sends its own: whole when it fits one
  // QUIC datagram, else as two halves under one sequence, else not at all (false). The lane's
  // sequence moves on in every case.
  Result<bool> send(uint8_t lane, std::span<const uint8_t> payload);
  // Sends a datagram of this session with the header given by the caller.
  Result<void> send_part(uint8_t lane, uint8_t part, uint16_t sequence,
                         std::span<const uint8_t> payload);
  // The next payload from the agent for this session.
  asio::awaitable<Result<UdpPayload>> receive();
  // Waits for the agent's end of the session: the last answer frame ({"ok":false,...}).
  asio::awaitable<Result<proto::OpenAnswer>> wait_end();
  // Ends the session from the device's side by finishing its half of the control stream.
  void finish();

 private:
  std::shared_ptr<AgentLink> link_;
  uint64_t sid_ = 0;
  p2p::BiStream control_;
  std::shared_ptr<FlowInbox> inbox_;
  std::array<uint16_t, 2> sequence_{};
};

// One QUIC connection from the device to an agent. Released, it closes the connection.
class AgentLink : public std::enable_shared_from_this<AgentLink> {
 public:
  explicit AgentLink(std::shared_ptr<p2p::Connection> connection);
  ~AgentLink();
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;

  const std::shared_ptr<p2p::Connection>& connection() const { return connection_; }
  // 2 when the agent chose "zodazador/2", else 1.
  int protocol() const;

  // Opens a stream, writes `open` and reads the agent's answer. A stream that ends, is reset or
  // whose connection closes before an answer is an error.
  asio::awaitable<Result<OpenedStream>> open(const proto::Open& open);
  // A TCP tunnel: the stream once answered {"ok":true}; a refusal is an error carrying Refused.
  // `kind` "tcp" is written only when asked for (protocol 1 refuses any kind).
  asio::awaitable<Result<p2p::BiStream>> open_tcp(std::string pass,
                                                  std::optional<proto::Dest> to = std::nullopt,
                                                  bool with_kind = false);
  // A UDP session; a refusal is an error carrying Refused.
  asio::awaitable<Result<UdpSession>> open_udp(std::string pass);

  void close(uint64_t code = 0, std::string_view reason = "");

  struct Flows;  // the sessions' inboxes by flow id

 private:
  friend class UdpSession;
  std::shared_ptr<p2p::Connection> connection_;
  std::shared_ptr<Flows> flows_;
};

struct DeviceOptions {
  std::optional<Seed> key;  // the device's identity; none: a fresh key
  asio::ip::udp::endpoint bind{asio::ip::make_address("127.0.0.1"), 0};
  p2p::EndpointLimits limits;
  std::vector<std::string> relay_urls;  // the relays the device may dial through
  p2p::RelayOptions relay;
};

// The device's own endpoint.
class Device {
 public:
  // Binds a QUIC endpoint of the p2p layer on `ex`.
  static asio::awaitable<Result<std::shared_ptr<Device>>> start(asio::any_io_executor ex,
                                                                DeviceOptions options = {});
  // Over an endpoint made elsewhere (the fake network of unit tests).
  explicit Device(std::shared_ptr<p2p::Endpoint> endpoint);

  p2p::EndpointId id() const { return endpoint_->id(); }
  std::string id_text() const { return endpoint_id_text(id()); }
  const std::shared_ptr<p2p::Endpoint>& endpoint() const { return endpoint_; }

  // Dials the agent at `agent` that must hold `agent_id`, offering only `protocol`.
  asio::awaitable<Result<std::shared_ptr<AgentLink>>> connect(
      asio::ip::udp::endpoint agent, p2p::EndpointId agent_id,
      std::string_view protocol = kProtocol2);

  // Dials the agent that holds `agent_id` through `relay_url`, one of the device's relays, by its
  // id alone. Waits up to `wait`, scaled (time_scale.hpp), for the device's own connection to
  // that relay first.
  asio::awaitable<Result<std::shared_ptr<AgentLink>>> connect_via_relay(
      std::string relay_url, p2p::EndpointId agent_id, std::string_view protocol = kProtocol2,
      std::chrono::milliseconds wait = std::chrono::seconds(10));

  asio::awaitable<void> close();

 private:
  std::shared_ptr<p2p::Endpoint> endpoint_;
};

// What each forwarded TCP connection opens its tunnel with: a fresh pass each time, or one
// session pass again.
using OpenFactory = std::function<Result<proto::Open>()>;
// Told why a forwarded connection got no tunnel.
using ForwardReport = std::function<void(const Error&)>;

// Carries every TCP connection accepted on `listener` through a tunnel of its own, the way
// `ssh -L` does: bytes both ways, and either side's end passed on as a half-close of the other.
// A connection whose tunnel is refused is closed. Runs until the listener fails or is closed, or
// the wait is cancelled; connections already carried go on as tasks of their own.
asio::awaitable<void> forward(asio::ip::tcp::acceptor& listener, std::shared_ptr<AgentLink> link,
                              OpenFactory next_open, ForwardReport report = {});

// "host:port" or "[v6 address]:port"; the host comes back without brackets. An IPv6 address
// without brackets is refused rather than split at a guess.
struct HostPort {
  std::string host;
  uint16_t port = 0;
};
Result<HostPort> parse_host_port(std::string_view text);

}  // namespace zodazador::device
