#pragma once
// A set of coroutines that can be aborted together and awaited until every one has ended.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>

namespace zodazador::async {

class TaskSet {
 public:
  TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Aborts what still runs; the tasks end on their executors on their own time.
  ~TaskSet();

  // Starts `task` on its own strand of `executor` (so an abort never races with the task itself).
  // After abort_all() nothing new starts: returns false and drops the task.
  bool spawn(asio::any_io_executor executor, asio::awaitable<void> task);
  // Cancels every task (terminal asio cancellation): each ends at its next cancellable wait.
  // A task not yet started never starts.
  void abort_all();
  // Returns once no task is left (at once when there is none).
  asio::awaitable<void> wait_all();
  size_t size() const;
  // Called with the exception that ended a task, unless that was its cancellation; by default
  // such exceptions are dropped. Runs on the task's strand.
  void on_failure(std::function<void(std::exception_ptr)> handler);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zodazador::async
