// List requests over the link pipe: 1,000 one after another, then 1,000 with 8 clients at a time
// (each as a user of its own, as the service lets one user hold two conversations). The service
// side is the product's server and session over a state directory with three links. Prints
// requests per second and the median and 99th percentile latency, from connect to final line.
// No fixed target: the figures are the baseline for later changes.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/src/files/files.hpp"
#include "agent/src/link_pipe/server.hpp"
#include "agent/src/session/session.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "bench/common.hpp"
#include "testing/support/local_pipe.hpp"

namespace zz = zodazador;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRequests = 1000;
constexpr int kClients = 8;
const std::string kList = "{\"v\":1,\"method\":\"list\"}\n";

// One list request from its first connect to its final line, in milliseconds; negative when
// it failed. A "busy" answer (the service still ends this user's previous conversations) is
// asked again and counted.
double one_request(const std::filesystem::path& socket, std::optional<uid_t> uid,
                   std::atomic<int>& busy) {
  auto began = Clock::now();
  for (;;) {
    zz::platform::Fd fd =
        uid ? zz::test::connect_client_as(socket, *uid) : zz::test::connect_client(socket);
    if (!fd.valid() || !zz::test::send_text(fd.get(), kList)) return -1;
    auto line = zz::test::read_line(fd.get());
    if (line && line->find("\"error\":\"busy\"") != std::string::npos) {
      ++busy;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!line || line->find("\"ok\":true") == std::string::npos) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  }
}

void print(const char* what, std::vector<double> ms, double seconds, int failed, int busy) {
  std::printf(
      "  %-20s %7.0f requests/s   median %6.3f ms   p99 %6.3f ms   (%zu done, %d failed, %d "
      "busy answers asked again)\n",
      what, static_cast<double>(ms.size()) / seconds, zz::bench::quantile(ms, 0.5),
      zz::bench::quantile(ms, 0.99), ms.size(), failed, busy);
}

}  // namespace

int main() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "pipe_requests: run as root (the clients connect as several users)\n");
    return 1;
  }
  zz::bench::ScratchDir scratch;
  std::filesystem::path root = std::filesystem::path(scratch.path());
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  zz::files::BindingPaths state{root / "state", root / "state", true};
  for (uint64_t db = 1; db <= 3; ++db) {
    auto seed = *zz::crypto::generate_seed();
    std::string id = zz::hex::encode(*zz::crypto::public_key(seed));
    zz::files::BindingPaths p = *zz::files::binding_paths(state, id);
    zz::files::State s;
    s.agent_id = id;
    s.database_id = db;
    s.name = "bench-" + std::to_string(db);
    s.mode = "self";
    if (!zz::files::ensure_binding_dir(state, p.dir) ||
        !zz::files::write_atomic(zz::files::agent_key_path(p.dir), seed.span(),
                                 zz::files::FileKind::Secret) ||
        !zz::files::write_state(p.dir, s)) {
      std::fprintf(stderr, "pipe_requests: cannot write the links\n");
      return 1;
    }
  }

  zz::link_pipe::ServerSettings settings;
  settings.socket_path = root / "run" / "service.sock";
  auto portal = zz::portal::make_client("https://127.0.0.1:9", 1);
  zz::enroll::MachineFacts facts = zz::enroll::machine_facts();
  zz::session::ServiceHooks hooks;
  zz::link_pipe::Server server(
      settings, [&](zz::link_pipe::LinkRequest r, zz::link_pipe::Conversation& c, bool) {
        return zz::session::run(std::move(r), c, portal, state, facts, hooks);
      });
  std::thread serving([&] { server.serve(); });
  while (!std::filesystem::exists(settings.socket_path)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::printf("pipe_requests: %d list requests over the link pipe (3 links)\n", kRequests);
  {
    std::vector<double> ms;
    int failed = 0;
    std::atomic<int> busy{0};
    auto began = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      double t = one_request(settings.socket_path, std::nullopt, busy);
      if (t < 0) {
        ++failed;
      } else {
        ms.push_back(t);
      }
    }
    print("one after another", ms, std::chrono::duration<double>(Clock::now() - began).count(),
          failed, busy.load());
  }
  {
    std::mutex mutex;
    std::vector<double> ms;
    std::atomic<int> failed{0};
    std::atomic<int> busy{0};
    auto began = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        std::vector<double> mine;
        for (int i = 0; i < kRequests / kClients; ++i) {
          double t = one_request(settings.socket_path, static_cast<uid_t>(2001 + c), busy);
          if (t < 0) {
            ++failed;
          } else {
            mine.push_back(t);
          }
        }
        std::lock_guard lock(mutex);
        ms.insert(ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : clients) t.join();
    print("8 at a time", ms, std::chrono::duration<double>(Clock::now() - began).count(),
          failed.load(), busy.load());
  }
  server.stop_for_testing();
  serving.join();
  return 0;
}
