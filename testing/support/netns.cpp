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

std::atomic<int> counter{0};

// Every command is built here from our own names and numbers; nothing from outside goes in.
bool sh(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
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
  sh(fmt::format("ip link del {}", veth_));
  sh(fmt::format("ip netns del {}", name_));
}

std::string NetNs::subnet() const {
  auto b = host_.to_bytes();
  return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
}

bool NetNs::inside(const std::function<void()>& fn) const {
  bool entered = false;
  std::thread t([&] {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    if (entered) fn();
  });
  t.join();
  return entered;
}

}  // namespace zodazador::test
