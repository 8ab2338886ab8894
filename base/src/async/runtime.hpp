#pragma once
// The service's asynchronous runtime: several worker threads, each running an io_context of its
// own. A task started on it stays on its thread, and so does everything it starts from there with
// its own executor: a binding's endpoint with its accept loop, connections and streams share one
// thread, so the hand-over of a chunk between the QUIC side and a relay never wakes another
// thread (on one io_context shared by every thread each hand-over could). Tasks started from
// outside through executor() are spread over the threads in turn.

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace zodazador::async {

class Runtime {
 public:
  // At least one thread, whatever is asked.
  explicit Runtime(size_t threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops every thread and waits for it; work still queued is dropped.
  ~Runtime();

  // The executor of the next thread in turn.
  asio::any_io_executor executor();
  size_t threads() const { return workers_.size(); }
  // Stops every thread and waits for it (idempotent; not from one of the runtime's threads).
  void stop();

 private:
  struct Worker {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_{0};
};

}  // namespace zodazador::async
