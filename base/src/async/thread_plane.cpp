/*
 * Starts a detached worker thread; if creation throws std::system_error, the reason goes to
 * standard error and the process aborts.
 */
#include "base/src/async/thread_plane.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace zodazador::async {

void start_detached(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "ZODAZador: cannot start a worker thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace zodazador::async
