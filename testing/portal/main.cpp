// zodazador-test-portal: the test portal as a program of its own, for end-to-end runs.
//
//   zodazador-test-portal [--http] [--script FILE] [--ca-out FILE] [--record FILE]
//
// Serves on 127.0.0.1 on a free port and prints its base URL as the first line of standard
// output. --script loads replies ({"replies": {path: [...]}, "defaults": {path: reply}});
// --ca-out copies the authority's PEM to FILE; --record appends every request as one JSON line
// (method, path, headers, body, problems). Runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "base/src/json.hpp"
#include "testing/portal/test_portal.hpp"

namespace {

int usage() {
  std::cerr << "usage: zodazador-test-portal [--http] [--script FILE] [--ca-out FILE] "
               "[--record FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using zodazador::test::RecordedRequest;
  using zodazador::test::TestPortal;

  TestPortal::Options options;
  std::string script_file, ca_out, record_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--http") {
      options.tls = false;
    } else if (a == "--script") {
      if (!value(script_file)) return usage();
    } else if (a == "--ca-out") {
      if (!value(ca_out)) return usage();
    } else if (a == "--record") {
      if (!value(record_file)) return usage();
    } else {
      return usage();
    }
  }

  // Block the stop signals before any thread starts, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto portal = TestPortal::start(options);
  if (!portal) {
    std::cerr << "zodazador-test-portal: " << portal.error().to_string() << "\n";
    return 1;
  }
  if (!script_file.empty()) {
    std::ifstream in(script_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto script = zodazador::json::parse_strict(text.str());
    if (!in || !script) {
      std::cerr << "zodazador-test-portal: cannot read the script " << script_file << "\n";
      return 1;
    }
    if (auto r = (*portal)->load_script(*script); !r) {
      std::cerr << "zodazador-test-portal: " << r.error().to_string() << "\n";
      return 1;
    }
  }
  if (!ca_out.empty()) {
    std::ofstream out(ca_out, std::ios::binary | std::ios::trunc);
    out << (*portal)->ca_pem();
    if (!out) {
      std::cerr << "zodazador-test-portal: cannot write " << ca_out << "\n";
      return 1;
    }
  }
  auto record = std::make_shared<std::ofstream>();
  auto record_mutex = std::make_shared<std::mutex>();
  if (!record_file.empty()) {
    record->open(record_file, std::ios::binary | std::ios::app);
    (*portal)->on_request([record, record_mutex](const RecordedRequest& r) {
      nlohmann::json line = {{"method", r.method},
                             {"path", r.path},
                             {"headers", r.headers},
                             {"body", r.body},
                             {"problems", r.problems}};
      std::lock_guard lock(*record_mutex);
      *record << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
      record->flush();
    });
  }

  std::cout << (*portal)->url() << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*portal)->stop();
  return 0;
}
