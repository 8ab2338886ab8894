#pragma once
// The endpoint's relay connections: one long-lived HTTPS connection per configured relay,
// upgraded to the relay protocol (p2p/RELAY.md), proving the endpoint's identity, pinging for
// latency and keep-alive, and reconnecting with back-off. RelayClients keeps them together and
// chooses the home relay.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/mutex.hpp"
#include "base/src/secret.hpp"
#include "p2p/src/endpoint.hpp"

namespace zodazador::p2p::relay {

// A relay URL as the client dials it.
struct RelayTarget {
  bool tls = true;
  std::string host;  // without brackets
  uint16_t port = 443;
  std::string authority;  // the Host header: the URL's host, and its port unless the default
};
// An http or https URL without credentials and with a port other than 0.
Result<RelayTarget> parse_relay_target(std::string_view url);

// The relay host's addresses: the host itself when it is an IP address, else what `resolver`
// (the system's when null) finds.
asio::awaitable<Result<std::vector<asio::ip::address>>> relay_host_addresses(
    asio::any_io_executor ex, std::string host, std::shared_ptr<Resolver> resolver);

// The CA file of the environment's ZODAZADOR_RELAY_CA for a process that is not elevated; none
// otherwise (the system's store alone).
std::optional<std::filesystem::path> relay_ca_file_from_environment();

// A packet that came through a relay: a recv frame's payload, the source id and then the packet.
struct RelayedPacket {
  EndpointId from{};
  std::vector<uint8_t> payload;
  std::span<const uint8_t> packet() const { return std::span(payload).subspan(from.size()); }
};
// The packets that came through `url` together (from one read of its connection), in order.
using PacketSink = std::function<void(const std::string& url, std::vector<RelayedPacket> packets)>;

// The direct addresses `from` told us through `url` it may be reached at.
using CandidateSink = std::function<void(const std::string& url, const EndpointId& from,
                                         std::vector<asio::ip::udp::endpoint>)>;

class RelayClient;

class RelayClients {
 public:
  // `on_room`: a relay connection that was full (see full()) drained; called on any thread.
  RelayClients(asio::any_io_executor ex, const Seed& key, const std::vector<RelayServer>& relays,
               const RelayOptions& options, std::shared_ptr<Resolver> resolver, PacketSink sink,
               CandidateSink candidates = {}, std::function<void()> on_room = {});
  ~RelayClients();
  RelayClients(const RelayClients&) = delete;
  RelayClients& operator=(const RelayClients&) = delete;

  // Every relay, the home relay first, then the others in the configured order.
  std::vector<RelayState> status();
  // The connected relay with the lowest latency, kept while it stays connected.
  std::optional<std::string> home();
  // Sends consecutive packets of `segment` bytes each (the last may be shorter) to `to` through
  // `url`'s connection. A packet that finds the relay not connected, or its queue at its limit,
  // is dropped like a UDP datagram. Whether senders may go on adding: false when the connection
  // is full (see full()); true when no such relay is configured, since nothing will make room.
  bool send(std::string_view url, const EndpointId& to, std::span<const uint8_t> packets,
            size_t segment);
  bool send(std::string_view url, const EndpointId& to, std::span<const uint8_t> packet) {
    return send(url, to, packet, packet.size());
  }
  // Whether `url`'s connection has more queued than senders should add to (Backlog); when it has,
  // `on_room` follows once it drained.
  bool full(std::string_view url);
  // Packets dropped so far because a connection's queue was at its limit.
  uint64_t dropped() const;
  // Tells `to`, through `url`, the direct addresses we may be reached at; dropped as a packet is.
  void send_candidates(std::string_view url, const EndpointId& to,
                       std::span<const asio::ip::udp::endpoint> addresses);
  bool has(std::string_view url) const;
  // Drops every connection and dials again at once.
  void reconnect();
  void stop();

 private:
  RelayClient* find(std::string_view url) const;

  std::vector<std::shared_ptr<RelayClient>> clients_;
  Mutex mu_;
  std::optional<std::string> home_ ZZ_GUARDED_BY(mu_);
};

}  // namespace zodazador::p2p::relay
