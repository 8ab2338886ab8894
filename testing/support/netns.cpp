/*
 * Builds throwaway network topologies by running iproute2 and nftables commands through the shell
 * as root, and runs code inside them on threads that joined a namespace. NetNs and NatLab name
 * everything from the process id and one shared counter, gather their commands first, run them in
 * order and stop at the first failure, leaving ok_ false and why_ naming the command. Their
 * destructors delete what was made.
 */
#include "testing/support/netns.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace zodazador::test {

namespace {

// Shared by NetNs and NatLab so two objects in one process never get the same names; the pid keeps
// processes apart.
std::atomic<int> counter{0};

// Every command is built here from our own names and numbers; nothing from outside goes in.
bool sh(const std::string& command) {
  // True only when the shell reports exit status 0; the command's output is discarded.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Where `ip netns add` keeps the namespace `name`.
std::filesystem::path netns_file(const std::string& name) { return "/var/run/netns/" + name; }

// Runs `fn` on a new thread that entered the namespace `name`, and waits for it.
bool run_in(const std::string& name, const std::function<void()>& fn) {
  bool entered = false;
  // setns changes the namespace of the calling thread only, so a fresh thread enters it and the
  // caller stays where it was; joining before returning keeps the captured references valid.
  std::thread t([&] {
    int fd = open(netns_file(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

}  // namespace

NetNs::NetNs() {
  int n = counter++;
  int pid = static_cast<int>(getpid());
  name_ = fmt::format("zz{}n{}", pid, n);
  veth_ = fmt::format("zz{}v{}", pid % 100000, n);  // interface names stop at 15 characters
  int third = (pid + n * 37) % 200 + 20;
  host_ = asio::ip::make_address_v4(fmt::format("10.213.{}.1", third));
  peer_ = asio::ip::make_address_v4(fmt::format("10.213.{}.2", third));
  if (geteuid() != 0) {
    why_ = "making a network namespace needs root";
    return;
  }
  if (!sh("command -v ip")) {
    why_ = "iproute2's ip is not installed";
    return;
  }
  const std::string peer_if = veth_ + "p";
  const std::string steps[] = {
      fmt::format("ip netns add {}", name_),
      fmt::format("ip link add {} type veth peer name {}", veth_, peer_if),
      fmt::format("ip link set {} netns {}", peer_if, name_),
      fmt::format("ip addr add {}/24 dev {}", host_.to_string(), veth_),
      fmt::format("ip link set {} up", veth_),
      fmt::format("ip -n {} addr add {}/24 dev {}", name_, peer_.to_string(), peer_if),
      fmt::format("ip -n {} link set {} up", name_, peer_if),
      fmt::format("ip -n {} link set lo up", name_),
  };
  for (const auto& step : steps) {
    if (!sh(step)) {
      why_ = "could not make a network namespace: " + step;
      return;
    }
  }
  ok_ = true;
}

NetNs::~NetNs() {
  // Deleting one end of a veth pair deletes the other; deleting the namespace removes what is left
  // in it.
  sh(fmt::format("ip link del {}", veth_));
  sh(fmt::format("ip netns del {}", name_));
}

std::string NetNs::subnet() const {
  auto b = host_.to_bytes();
  return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
}

bool NetNs::inside(const std::function<void()>& fn) const { return run_in(name_, fn); }

std::filesystem::path NetNs::file() const { return netns_file(name_); }

NatLab::NatLab(Mapping agent_nat, Mapping device_nat) {
  if (geteuid() != 0) {
    why_ = "making network namespaces needs root";
    return;
  }
  if (!sh("command -v ip") || !sh("command -v nft")) {
    why_ = "iproute2's ip or nftables' nft is not installed";
    return;
  }
  std::string base = fmt::format("zz{}l{}", getpid(), counter++);
  for (const char* part : {"pub", "nata", "a", "natd", "d"}) names_.push_back(base + part);
  const auto& pub = names_[0];
  std::vector<std::string> steps;
  for (const auto& n : names_) {
    steps.push_back(fmt::format("ip netns add {}", n));
    steps.push_back(fmt::format("ip -n {} link set lo up", n));
  }
  steps.push_back(fmt::format("ip -n {} link add br0 type bridge", pub));
  steps.push_back(fmt::format("ip -n {} addr add {}/24 dev br0", pub, relay_address().to_string()));
  steps.push_back(fmt::format("ip -n {} link set br0 up", pub));
  struct Side {
    const std::string& router;
    const std::string& host;
    int n;  // 1: the agent's, 2: the device's
    Mapping mapping;
  };
  for (const Side& s :
       {Side{names_[1], names_[2], 1, agent_nat}, Side{names_[3], names_[4], 2, device_nat}}) {
    auto in = [&](const std::string& ns, const std::string& cmd) {
      steps.push_back(fmt::format("ip netns exec {} {}", ns, cmd));
    };
    steps.push_back(
        fmt::format("ip -n {} link add wan type veth peer name p{} netns {}", s.router, s.n, pub));
    steps.push_back(fmt::format("ip -n {} link set p{} master br0", pub, s.n));
    steps.push_back(fmt::format("ip -n {} link set p{} up", pub, s.n));
    steps.push_back(fmt::format("ip -n {} addr add 100.64.0.{}/24 dev wan", s.router, s.n + 1));
    steps.push_back(fmt::format("ip -n {} link set wan up", s.router));
    steps.push_back(
        fmt::format("ip -n {} link add lan type veth peer name eth0 netns {}", s.router, s.host));
    steps.push_back(fmt::format("ip -n {} addr add 192.168.{}.1/24 dev lan", s.router, s.n));
    steps.push_back(fmt::format("ip -n {} link set lan up", s.router));
    steps.push_back(fmt::format("ip -n {} addr add 192.168.{}.2/24 dev eth0", s.host, s.n));
    steps.push_back(fmt::format("ip -n {} link set eth0 up", s.host));
    steps.push_back(fmt::format("ip -n {} route add default via 192.168.{}.1", s.host, s.n));
    in(s.router, "sysctl -qw net.ipv4.ip_forward=1");
    in(s.router, "nft add table ip nat");
    in(s.router, "nft 'add chain ip nat post { type nat hook postrouting priority 100 ; }'");
    // A symmetric mapping adds fully-random, so the router picks a random public port instead of
    // keeping the source port.
    in(s.router, fmt::format("nft add rule ip nat post oifname wan masquerade{}",
                             s.mapping == Mapping::Symmetric ? " fully-random" : ""));
    in(s.router, "nft add table inet filter");
    in(s.router, "nft 'add chain inet filter in { type filter hook input priority 0 ; }'");
    // Drops new connections arriving on wan for the router itself; forwarded traffic goes through
    // the "through" chain, which starts empty and takes the rules of block_direct and
    // only_tcp_to_relay.
    in(s.router, "nft add rule inet filter in iifname wan ct state new drop");
    in(s.router, "nft 'add chain inet filter through { type filter hook forward priority 0 ; }'");
  }
  for (const auto& step : steps) {
    if (!sh(step)) {
      why_ = "could not build the NAT lab: " + step;
      return;
    }
  }
  ok_ = true;
}

NatLab::~NatLab() {
  for (const auto& n : names_) sh(fmt::format("ip netns del {}", n));
}

asio::ip::address_v4 NatLab::relay_address() { return asio::ip::make_address_v4("100.64.0.1"); }

bool NatLab::inside(Host host, const std::function<void()>& fn) const {
  if (!ok_) return false;
  // Index 0 is the public namespace, 2 the agent and 4 the device; before a successful build
  // nothing runs.
  return run_in(names_[host == Host::Public ? 0 : host == Host::Agent ? 2 : 4], fn);
}

bool NatLab::block_direct() {
  // Both routers, both directions: only the relay's public address still answers.
  for (const auto& [router, peer] : {std::pair{names_[1], "100.64.0.3"}, {names_[3], "100.64.0.2"}})
    for (const char* dir : {"saddr", "daddr"})
      if (!sh(fmt::format(
              "ip netns exec {} nft add rule inet filter through ip {} {} ip protocol udp drop",
              router, dir, peer)))
        return false;
  return true;
}

bool NatLab::only_tcp_to_relay(uint16_t port) {
  const auto& router = names_[1];
  // Rules are appended and checked in order: answers to what went out pass first, then new TCP
  // from the lan to the relay's port, and everything else from the lan is dropped.
  const std::string rules[] = {
      "ct state established,related accept",
      fmt::format("iifname lan ip daddr {} tcp dport {} accept", relay_address().to_string(), port),
      "iifname lan drop",
  };
  for (const auto& r : rules)
    if (!sh(fmt::format("ip netns exec {} nft add rule inet filter through {}", router, r)))
      return false;
  return true;
}

}  // namespace zodazador::test
