/*
 * Keeps a locked map of live coroutines, each on its own strand with its own cancellation signal,
 * so they can be cancelled together and awaited until the map is empty. spawn() registers a Task
 * under the lock and posts its start to the task's strand; abort_all() marks the set aborted,
 * flags each task and dispatches a terminal cancellation to the same strand, so start and cancel
 * run one after the other. Every task leaves through State::finished, which erases it, wakes
 * wait_all() waiters once the map empties and reports failures.
 */
#include "base/src/async/task_set.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <atomic>

#include "base/src/async/cancellation.hpp"
#include "base/src/async/detail/wait.hpp"
#include "base/src/mutex.hpp"

namespace zodazador::async {

namespace {

// Touched only on its strand, apart from the id and abort_requested.
struct Task {
  explicit Task(uint64_t id, asio::strand<asio::any_io_executor> strand)
      : id(id), strand(std::move(strand)) {}
  const uint64_t id;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  // Read by the cancel lambda in abort_all(): a signal is emitted only between start and end,
  // never into a slot nothing is bound to yet or any more.
  bool started = false;
  bool ended = false;
  // Set at once by abort_all(), so that a task whose start is already queued does not start.
  std::atomic<bool> abort_requested{false};
};

}  // namespace

struct TaskSet::State {
  Mutex mutex;
  bool aborted ZZ_GUARDED_BY(mutex) = false;
  uint64_t last_id ZZ_GUARDED_BY(mutex) = 0;
  std::map<uint64_t, std::shared_ptr<Task>> tasks ZZ_GUARDED_BY(mutex);
  detail::WaitList<> waiters ZZ_GUARDED_BY(mutex);
  std::function<void(std::exception_ptr)> on_failure ZZ_GUARDED_BY(mutex);

  // On the task's strand.
  void finished(const std::shared_ptr<Task>& task, std::exception_ptr e) {
    task->ended = true;
    std::vector<detail::WaitList<>::Done> all;
    std::function<void(std::exception_ptr)> report;
    {
      MutexLock lock(mutex);
      // Waiters are woken only when the last task is erased; e.g. with tasks 1 and 2, finishing 1
      // wakes nobody.
      tasks.erase(task->id);
      if (tasks.empty()) all = waiters.take_all();
      // The handler is copied under the lock and called after it is released, so a handler that
      // calls back into the set does not run under the set's lock.
      if (e && !is_cancellation(e)) report = on_failure;
    }
    if (report) report(e);
    detail::complete_all(all);
  }
};

namespace {

void start(const std::shared_ptr<TaskSet::State>& state, const std::shared_ptr<Task>& task,
           asio::awaitable<void> body) {
  task->started = true;
  // An abort that came after the post but before this ran: the body is dropped unstarted, and
  // finishing with no exception removes the task without a report.
  if (task->abort_requested) {
    state->finished(task, nullptr);
    return;
  }
  asio::co_spawn(
      task->strand, std::move(body),
      asio::bind_cancellation_slot(task->signal.slot(), [state, task](std::exception_ptr e) {
        state->finished(task, std::move(e));
      }));
}

}  // namespace

TaskSet::TaskSet() : state_(std::make_shared<State>()) {}

TaskSet::~TaskSet() { abort_all(); }

bool TaskSet::spawn(asio::any_io_executor executor, asio::awaitable<void> body) {
  std::shared_ptr<Task> task;
  {
    MutexLock lock(state_->mutex);
    if (state_->aborted) return false;
    // Ids start at 1 and only grow, so each map key is unique for the set's lifetime.
    task = std::make_shared<Task>(++state_->last_id, asio::make_strand(executor));
    state_->tasks.emplace(task->id, task);
  }
  // Started from the strand, like every abort, so the two never overlap; and never inside
  // spawn(), which may be called from a task of this set.
  asio::post(task->strand, [state = state_, task, body = std::move(body)]() mutable {
    start(state, task, std::move(body));
  });
  return true;
}

void TaskSet::abort_all() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    MutexLock lock(state_->mutex);
    state_->aborted = true;
    for (auto& [id, task] : state_->tasks) tasks.push_back(task);
  }
  for (auto& task : tasks) {
    task->abort_requested = true;
    asio::dispatch(task->strand, [task] {
      // Before start the abort_requested flag already stops the task; after end there is nothing
      // to cancel.
      if (task->started && !task->ended) task->signal.emit(asio::cancellation_type::terminal);
    });
  }
}

asio::awaitable<void> TaskSet::wait_all() {
  return detail::wait_until(state_, &State::waiters, [](State& s) {
    // wait_until calls this predicate with the mutex held.
    s.mutex.assert_held();
    return s.tasks.empty();
  });
}

size_t TaskSet::size() const {
  MutexLock lock(state_->mutex);
  return state_->tasks.size();
}

void TaskSet::on_failure(std::function<void(std::exception_ptr)> handler) {
  MutexLock lock(state_->mutex);
  state_->on_failure = std::move(handler);
}

}  // namespace zodazador::async
