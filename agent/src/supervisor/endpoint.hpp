#pragma once
// The seam between a binding's supervisor and its tunnel endpoint: the factory turns the
// binding's settings, its agent key and its tunnel table into a bound QUIC endpoint with a running
// accept loop, and hands back the handle through which the supervisor watches and controls it.
//
// An endpoint is never changed in place: a changed mode, allow-list, signing key or relay list
// closes it and starts a new one. Only High Performance over relays switches live, through a flag
// the handle shares with the stream tasks.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/files/state.hpp"
#include "agent/src/supervisor/memory.hpp"
#include "base/src/crypto.hpp"
#include "base/src/error.hpp"
#include "p2p/src/endpoint.hpp"
#include "tunnel/src/dns.hpp"
#include "tunnel/src/pass.hpp"
#include "tunnel/src/tunnels.hpp"

namespace zodazador::async {
class BlockingPool;
class Sleeper;
}  // namespace zodazador::async

namespace zodazador::agent {
struct AgentSettings;
}  // namespace zodazador::agent

namespace zodazador::supervisor {

// The application protocol names an agent endpoint offers, most preferred first.
inline constexpr std::string_view kProtocol2 = "zodazador/2";
inline constexpr std::string_view kProtocol1 = "zodazador/1";

// The part of a binding's state that its endpoint depends on.
struct EndpointSettings {
  files::BindingMode mode = files::BindingMode::Self;
  std::vector<std::string> allow;
  std::vector<files::SigningKey> signing_keys;
  std::vector<std::string> relay_urls;
  bool hp_over_relay = false;

  static EndpointSettings from_state(const files::State& state);
  // True when a running endpoint cannot serve `other`: mode, allow-list, signing keys or relay
  // URLs differ, each list element by element in order. hp_over_relay switches live instead.
  bool needs_new_endpoint(const EndpointSettings& other) const;

  friend bool operator==(const EndpointSettings&, const EndpointSettings&) = default;
};

// One home relay of an endpoint as the endpoint layer reports it.
struct RelayStatus {
  std::string url;
  std::optional<std::string> last_error;
  bool connected = false;

  friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
};

// A running endpoint. Released without close(), it stops taking connections at once and lets go
// of the endpoint, which stays open while its connection and stream tasks still hold it.
class EndpointHandle {
 public:
  virtual ~EndpointHandle() = default;

  // Stops taking connections, closes the endpoint (connections drain within the layer's limit)
  // and lets go of it. Afterwards the handle reports no relays and no addresses and ignores
  // network changes.
  virtual asio::awaitable<void> close() = 0;
  // The layer's home relays in its order; empty when it knows none.
  virtual std::vector<RelayStatus> relay_status() const = 0;
  // The endpoint's own IP addresses without ports: IPv4 before IPv6, each by its bytes, each once.
  virtual std::vector<asio::ip::address> local_addresses() const = 0;
  // Completes once the layer has taken the notice; a closed endpoint ignores it.
  virtual asio::awaitable<void> network_change() = 0;
  // Swaps the shared High Performance over relays flag; the previous value.
  virtual bool set_hp_over_relay(bool value) = 0;
};

class EndpointFactory {
 public:
  virtual ~EndpointFactory() = default;

  // Binds the binding's endpoint and starts its accept loop. `key` and `settings` are borrowed
  // for the call; the table is kept by the endpoint's tasks. Errors: "no usable portal signing
  // key", an allow-list refusal as its own text, "bind agent endpoint: {the layer's error}".
  virtual asio::awaitable<Result<std::unique_ptr<EndpointHandle>>> start(
      const files::AgentKey& key, const EndpointSettings& settings,
      std::shared_ptr<tunnels::Tunnels> tunnels) = 0;
};

// Binds a QUIC endpoint on the runtime's executor.
using EndpointBinder = std::function<asio::awaitable<Result<std::shared_ptr<p2p::Endpoint>>>(
    asio::any_io_executor, p2p::EndpointConfig)>;

// What the product's factory takes from its surroundings. The defaults are the product's; tests
// replace the binder (a fake network, or the real layer on loopback sockets), the name servers (a
// local DNS server, so that no test asks the public ones) and the fixed limits of the shared
// settings.
struct AgentFactoryOptions {
  // The public layer of every endpoint's resolver.
  std::vector<dns::NameServer> name_servers = dns::public_name_servers();
  // Runs name lookups; null: a pool of the factory's own.
  std::shared_ptr<async::BlockingPool> pool;
  // Null: the p2p layer's Endpoint::bind.
  EndpointBinder bind;
  // How the stream tasks look up and wait; empty/null: the system resolver and real time.
  std::function<Result<std::vector<asio::ip::address>>(const std::string&)> target_lookup;
  std::shared_ptr<async::Sleeper> sleeper;
  // Called on the shared settings before the accept loop sees them; tests shorten the pass
  // deadline and the High Performance idle limits here. Nothing in the product sets it.
  std::function<void(agent::AgentSettings&)> adjust_settings;
  // How the endpoints give freed memory back once load falls.
  MemoryKeeper memory;
};

// The product's factory: one per process, shared by every binding's supervisor. It keeps only
// its options, which are the same for every start.
class AgentEndpointFactory final : public EndpointFactory {
 public:
  explicit AgentEndpointFactory(AgentFactoryOptions options = {});

  asio::awaitable<Result<std::unique_ptr<EndpointHandle>>> start(
      const files::AgentKey& key, const EndpointSettings& settings,
      std::shared_ptr<tunnels::Tunnels> tunnels) override;

 private:
  AgentFactoryOptions options_;
};

// The steps of a start that decide on their own.

// The portal keys that decode, in list order; the rest are left out without a word.
std::vector<crypto::PublicKey> usable_signing_keys(std::span<const files::SigningKey> keys);

// The relay map: one entry per distinct usable URL, ordered by URL, each with QUIC port 7842.
// When texts were left out, logs a warning with the counts of refused and used texts.
std::vector<p2p::RelayServer> relay_map(std::span<const std::string> relay_urls);

// The IP addresses among the endpoint's own addresses, relays skipped, sorted (IPv4 first, each
// family by its bytes) and each once.
std::vector<asio::ip::address> local_addresses_of(std::span<const p2p::OwnAddress> own);

RelayStatus relay_status_of(const p2p::RelayState& state);

// The runtime beneath an executor: a strand's inner executor, or the executor itself. Tasks that
// spread their own work over the runtime must not start on a strand of it.
asio::any_io_executor runtime_executor(const asio::any_io_executor& ex);

}  // namespace zodazador::supervisor
