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
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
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

// --- system layer ------------------------------------------------------------------------------

// Resolves `name` (port 0) through getaddrinfo on `pool`, keeping only addresses of `family`, in
// the order the system gave them. Gives up after `limit` on `sleeper` with a "timed out" error;
// the blocking call then finishes on the pool on its own time.
asio::awaitable<Result<std::vector<asio::ip::address>>> os_lookup(
    async::BlockingPool& pool, async::Sleeper& sleeper, std::string name, Family family,
    std::chrono::steady_clock::duration limit);

class OsResolver final : public p2p::Resolver {
 public:
  explicit OsResolver(std::shared_ptr<async::BlockingPool> pool);
  // ... (timeout and sleeper settable for tests)
};

// --- public layer ------------------------------------------------------------------------------

struct NameServer {
  asio::ip::address address;
  uint16_t port = 53;
  bool tcp = false;
};

// 1.1.1.1 and 9.9.9.9 on port 53 over UDP, then the same two over TCP.
std::vector<NameServer> public_name_servers();

class PublicResolver final : public p2p::Resolver {
 public:
  // A handle on a new DNS client asking `servers` (in order); tests pass a local server.
  static Result<std::shared_ptr<PublicResolver>> create(std::vector<NameServer> servers);
};

// --- the layers together -----------------------------------------------------------------------

class Layered final : public p2p::Resolver {
 public:
  using Layers = std::vector<std::shared_ptr<p2p::Resolver>>;
  struct Cache;

  // A resolver over `layers` (asked in order) with a new, empty cache.
  Layered(Layers layers, std::chrono::steady_clock::duration ttl, std::shared_ptr<Clock> clock);
};

}  // namespace zodazador::dns
