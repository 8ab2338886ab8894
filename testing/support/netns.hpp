#pragma once
// A network namespace joined to this one by a veth pair: another host for tests that need one
// (gateway targets), reachable only from here. Made with iproute2 and removed at the end with
// everything in it. Needs root; without it ok() is false and why() says what failed.

#include <asio/ip/address_v4.hpp>
#include <functional>
#include <string>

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

 private:
  std::string name_;
  std::string veth_;
  asio::ip::address_v4 host_;
  asio::ip::address_v4 peer_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace zodazador::test
