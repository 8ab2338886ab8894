// zodazador-test-relay: the test relay as a program of its own, for end-to-end runs.
//
//   zodazador-test-relay [--address IP] [--port N] [--discovery-port N] [--ca-out FILE]
//                        [--idle-ms N] [--max-queued BYTES] [--rate BYTES_PER_S]
//
// Prints its URL as the first line of standard output, then one line per connection, refusal
// and forwarded packet. --ca-out copies the authority's PEM to FILE. Runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>

#include "testing/relay/test_relay.hpp"

namespace {

int usage() {
  std::cerr << "usage: zodazador-test-relay [--address IP] [--port N] [--discovery-port N] "
               "[--ca-out FILE] [--idle-ms N] [--max-queued BYTES] [--rate BYTES_PER_S]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using zodazador::test::TestRelay;
  TestRelay::Options options;
  options.discovery_port = 7842;
  std::string ca_out;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (i + 1 >= argc) return usage();
      std::string v = argv[++i];
      if (a == "--address") {
        options.address = v;
      } else if (a == "--port") {
        options.port = static_cast<uint16_t>(std::stoul(v));
      } else if (a == "--discovery-port") {
        options.discovery_port = static_cast<uint16_t>(std::stoul(v));
      } else if (a == "--ca-out") {
        ca_out = v;
      } else if (a == "--idle-ms") {
        options.limits.idle = std::chrono::milliseconds(std::stoull(v));
      } else if (a == "--max-queued") {
        options.limits.max_queued = std::stoull(v);
      } else if (a == "--rate") {
        options.limits.rate = std::stoull(v);
      } else {
        return usage();
      }
    }
  } catch (const std::exception&) {
    return usage();
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto out = std::make_shared<std::mutex>();
  options.log = [out](const std::string& line) {
    std::lock_guard lock(*out);
    std::cout << line << std::endl;
  };
  auto relay = TestRelay::start(options);
  if (!relay) {
    std::cerr << "zodazador-test-relay: " << relay.error().to_string() << "\n";
    return 1;
  }
  if (!ca_out.empty()) {
    std::error_code ec;
    std::filesystem::copy_file((*relay)->ca_file(), ca_out,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
      std::cerr << "zodazador-test-relay: cannot write " << ca_out << ": " << ec.message() << "\n";
      return 1;
    }
  }
  {
    std::lock_guard lock(*out);
    std::cout << (*relay)->url() << std::endl;
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*relay)->stop();
  return 0;
}
