#pragma once
// The test relay: an HTTPS relay server (p2p/RELAY.md) with a certificate authority made at
// start, and the address discovery port. It runs on a thread of its own; the endpoint's relay
// client, the test device and the benchmarks reach it on loopback or inside test namespaces.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/src/error.hpp"
#include "p2p/src/connection.hpp"
#include "p2p/src/relay/protocol.hpp"
#include "testing/portal/tls_material.hpp"

namespace zodazador::test {

struct RelayLimits {
  size_t max_frame = p2p::relay::kMaxFramePayload;  // never more than the protocol's limit
  size_t max_queued = 1 << 20;  // bytes waiting for one client; packets beyond are dropped
  uint64_t rate = 16 << 20;     // bytes per second a client may send
  uint64_t burst = 1 << 20;     // bytes a client may send at once
  // Bytes per second the relay reads from one client; 0: as fast as they come. A client that
  // sends faster finds its connection backed up instead of its packets dropped, as behind a slow
  // relay or a slow uplink.
  uint64_t read_rate = 0;
  std::chrono::milliseconds idle{60'000};
  std::chrono::milliseconds handshake{10'000};  // TLS, upgrade and proof
  size_t max_clients = 4096;
};

// What the relay passed on from one id to another, in the order the pairs first spoke.
struct Forwarded {
  p2p::EndpointId from{};
  p2p::EndpointId to{};
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

class TestRelay {
 public:
  struct Options {
    std::string address = "127.0.0.1";
    uint16_t port = 0;            // 0: a free one
    uint16_t discovery_port = 0;  // 0: a free one (7842 is the real relays')
    RelayLimits limits;
    // The authority and certificate to serve with; null: made at start. A relay started again
    // with the same material stays trusted by clients that trusted the first.
    std::shared_ptr<const TlsMaterial> tls;
    // Each line of the relay's log (connections, refusals, forwarded packets).
    std::function<void(const std::string&)> log;
    // Each packet the relay forwards, on the relay's thread.
    std::function<void(const p2p::EndpointId& from, const p2p::EndpointId& to,
                       std::span<const uint8_t> packet)>
        tap;
  };

  static Result<std::unique_ptr<TestRelay>> start(Options options);
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::string url() const;  // https://ADDRESS:PORT
  uint16_t port() const;
  uint16_t discovery_port() const;
  const std::filesystem::path& ca_file() const;
  std::shared_ptr<const TlsMaterial> tls() const;

  // The ids that hold a connection now.
  std::vector<p2p::EndpointId> clients() const;
  std::vector<Forwarded> forwarded() const;
  // Why connections ended or were refused, in order.
  std::vector<std::string> closes() const;

  // Closes every connection and the ports, as a relay that goes away.
  void stop();

  struct State;

 private:
  TestRelay() = default;
  std::shared_ptr<State> state_;
};

}  // namespace zodazador::test
