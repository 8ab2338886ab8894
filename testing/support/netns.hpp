#pragma once
// A network namespace joined to this one by a veth pair: another host for tests that need one
// (gateway targets), reachable only from here. Made with iproute2 and removed at the end with
// everything in it. Needs root; without it ok() is false and why() says what failed.

#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zodazador::test {

class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // This side of the veth pair, and the namespace's side (one /24 between them).
  asio::ip::address_v4 host_address() const { return host_; }
  asio::ip::address_v4 peer_address() const { return peer_; }
  // The subnet as an allow-list network: "10.213.7.0/24".
  std::string subnet() const;

  // Runs `fn` on a thread that has entered the namespace and waits for it: sockets made there
  // stay in the namespace whichever thread uses them later. False when the namespace could not
  // be entered.
  bool inside(const std::function<void()>& fn) const;
  // The namespace's file, for a child to run in (ChildOptions::net_namespace).
  std::filesystem::path file() const;

 private:
  std::string name_;
  std::string veth_;
  asio::ip::address_v4 host_;
  asio::ip::address_v4 peer_;
  bool ok_ = false;
  std::string why_;
};

// Two private networks, each behind its own NAT router, and a public network between the routers
// where the relay runs:
//
//   agent (192.168.1.2) - NAT 100.64.0.2 -+- public 100.64.0.1 (the relay)
//   device (192.168.2.2) - NAT 100.64.0.3 -+
//
// Each is a namespace of its own, none joined to this one, so nothing reaches outside. The
// routers masquerade with nftables and, as home routers do, drop what arrives unasked at
// themselves. Needs root, iproute2 and nftables; without them ok() is false and why() says why.
class NatLab {
 public:
  enum class Host { Public, Agent, Device };
  enum class Mapping {
    Cone,       // one public port per socket, whatever the destination
    Symmetric,  // a new random public port for every destination
  };

  NatLab(Mapping agent_nat, Mapping device_nat);
  ~NatLab();
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  static asio::ip::address_v4 relay_address();

  // Runs `fn` on a new thread inside `host` and waits for it; sockets made there stay there.
  bool inside(Host host, const std::function<void()>& fn) const;
  // The routers drop UDP between their public addresses: the direct path dies.
  bool block_direct();
  // The agent's router lets out nothing but TCP to the relay's `port` (and what answers it).
  bool only_tcp_to_relay(uint16_t port);

 private:
  std::vector<std::string> names_;  // public, agent's router, agent, device's router, device
  bool ok_ = false;
  std::string why_;
};

}  // namespace zodazador::test
