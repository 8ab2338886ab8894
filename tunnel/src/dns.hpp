#pragma once
// The endpoint's layered name resolver: the operating system first, public DNS servers second,
// successful address answers kept for a while in a cache that every renewed copy shares.
//
// The endpoint layer resolves relay hosts and discovery names through it; tunnel targets do not
// go through here (the stream handler asks the system resolver itself).

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/time.hpp"
#include "p2p/src/endpoint.hpp"

namespace zodazador::async {
class BlockingPool;
class Sleeper;
}  // namespace zodazador::async

namespace zodazador::dns {

enum class Family { V4, V6 };

// The log target of the fallback line.
inline constexpr std::string_view kLogTarget = "zodazador::dns";
// How long a successful address answer is served from the cache.
inline constexpr std::chrono::seconds kCacheTtl{60};
// What one layer may take for one lookup; a hanging system resolver then still leaves time for
// the public one.
inline constexpr std::chrono::seconds kLayerTimeout{5};

using Addresses = std::vector<asio::ip::address>;

// --- system layer ------------------------------------------------------------------------------

// A blocking lookup of every address of a name, in the order the system gives them.
using SystemLookup = std::function<Result<Addresses>(const std::string& name)>;

struct OsSettings {
  std::chrono::steady_clock::duration limit = kLayerTimeout;
  std::shared_ptr<async::Sleeper> sleeper;  // null: real time
  SystemLookup lookup;                      // empty: platform::system_lookup
};

// Runs the system lookup of `name` on `pool` and keeps the addresses of `family`, in order.
// After `settings.limit` the wait ends with a "timed out" error; the blocking call is not
// interrupted and finishes on the pool on its own time.
asio::awaitable<Result<Addresses>> os_lookup(std::shared_ptr<async::BlockingPool> pool,
                                             std::string name, Family family,
                                             OsSettings settings = {});

class OsResolver final : public p2p::Resolver {
 public:
  explicit OsResolver(std::shared_ptr<async::BlockingPool> pool, OsSettings settings = {});

  std::string describe() const override;
  asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string name) override;
  asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string name) override;
  // Fails at once: TXT records are the public layer's.
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name) override;
  void clear_cache() override {}
  std::shared_ptr<p2p::Resolver> renew() const override;

 private:
  std::shared_ptr<async::BlockingPool> pool_;
  OsSettings settings_;
};

// --- public layer ------------------------------------------------------------------------------

struct NameServer {
  asio::ip::address address;
  uint16_t port = 53;
  bool tcp = false;
  friend bool operator==(const NameServer&, const NameServer&) = default;
};

// 1.1.1.1 and 9.9.9.9 on port 53 over UDP, then the same two over TCP.
std::vector<NameServer> public_name_servers();

struct PublicSettings {
  // The whole lookup, every server and retry included.
  std::chrono::steady_clock::duration limit = kLayerTimeout;
  // One try at one server; with one try each, the two UDP and the two TCP servers of
  // public_name_servers() are all asked within the limit.
  std::chrono::milliseconds attempt_timeout{1000};
  int tries = 1;
  std::shared_ptr<async::Sleeper> sleeper;  // null: real time
};

// The DNS client: the UDP servers are asked first, in order; when none gave an answer (a
// time-out, a refusal, a server failure), the TCP servers are. "No such name" and "no records"
// are answers. It runs on a thread of its own.
class DnsClient;

class PublicResolver final : public p2p::Resolver {
 public:
  // A handle on a new DNS client asking `servers`; tests hand in a local server.
  static Result<std::shared_ptr<PublicResolver>> create(std::vector<NameServer> servers,
                                                        PublicSettings settings = {});
  explicit PublicResolver(std::shared_ptr<DnsClient> client);

  const std::vector<NameServer>& servers() const;

  std::string describe() const override;
  asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string name) override;
  asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string name) override;
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name) override;
  // The client keeps no answers, so there is nothing to forget.
  void clear_cache() override {}
  // A new handle on the same client.
  std::shared_ptr<p2p::Resolver> renew() const override;

 private:
  std::shared_ptr<DnsClient> client_;
};

// --- the layers together -----------------------------------------------------------------------

class Layered final : public p2p::Resolver {
 public:
  using Layers = std::vector<std::shared_ptr<p2p::Resolver>>;
  struct Cache;

  // A resolver over `layers` (asked in order) with a new, empty cache; `clock` (null: the
  // system's) dates the cache entries.
  explicit Layered(Layers layers, std::shared_ptr<Clock> clock = nullptr,
                   std::chrono::steady_clock::duration ttl = kCacheTtl);

  // What an endpoint starts with: the system layer on `pool`, then the public layer asking
  // `servers`.
  static Result<std::shared_ptr<Layered>> standard(
      std::shared_ptr<async::BlockingPool> pool,
      std::vector<NameServer> servers = public_name_servers());

  // "Layered { layers: [OsResolver, PublicResolver], cache: 2 entries, ttl: 60s }"
  std::string describe() const override;
  asio::awaitable<Result<std::vector<asio::ip::address_v4>>> lookup_ipv4(std::string name) override;
  asio::awaitable<Result<std::vector<asio::ip::address_v6>>> lookup_ipv6(std::string name) override;
  // The first layer that answers without an error wins, even with no records; never cached.
  asio::awaitable<Result<std::vector<std::string>>> lookup_txt(std::string name) override;
  // Empties the shared cache, then each layer's own.
  void clear_cache() override;
  // Renewed layers over the same cache, clock and ttl.
  std::shared_ptr<p2p::Resolver> renew() const override;

  // An answer younger than the ttl from the cache, else the first layer with addresses of
  // `family` (then cached, and logged when that was not the first layer); with no such layer
  // the last layer error, or an empty list when there was none.
  asio::awaitable<Result<Addresses>> cached_lookup(std::string name, Family family) const;

  const Layers& layers() const { return layers_; }

 private:
  Layered(Layers layers, std::shared_ptr<Cache> cache, std::shared_ptr<Clock> clock,
          std::chrono::steady_clock::duration ttl);

  Layers layers_;
  std::shared_ptr<Cache> cache_;
  std::shared_ptr<Clock> clock_;
  std::chrono::steady_clock::duration ttl_;
};

}  // namespace zodazador::dns
