#include "base/src/async/blocking_pool.hpp"

#include <deque>
#include <mutex>
#include <thread>

#include "base/src/mutex.hpp"

namespace zodazador::async {

namespace detail {

class PoolCore : public std::enable_shared_from_this<PoolCore> {
 public:
  explicit PoolCore(std::chrono::steady_clock::duration idle_timeout)
      : idle_timeout_(idle_timeout) {}

  Submitted submit(PoolJob job) {
    MutexLock lock(mutex_);
    if (closed_) return {0, aborted_error(), std::move(job)};
    uint64_t id = ++last_id_;
    queue_.push_back(Job{id, std::move(job)});
    // Every queued job has an idle thread of its own waking up for it, or gets a new thread.
    if (queue_.size() <= idle_) {
      work_cv_.notify_one();
      return {id, nullptr, nullptr};
    }
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      if (threads_ == 0) {
        // Nobody will ever take it: fail the caller instead of queueing forever.
        Job dropped = std::move(queue_.back());
        queue_.pop_back();
        return {0, std::current_exception(), std::move(dropped.run)};
      }
      // Busy threads take it when they are done.
    }
    return {id, nullptr, nullptr};
  }

  void withdraw(uint64_t id) {
    Job dropped;
    {
      MutexLock lock(mutex_);
      for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->id == id) {
          dropped = std::move(*it);
          queue_.erase(it);
          break;
        }
      }
    }
  }

  void shutdown() {
    std::deque<Job> dropped;
    {
      MutexLock lock(mutex_);
      closed_ = true;
      dropped.swap(queue_);
    }
    work_cv_.notify_all();
  }

  // Until every thread has left, or (`outside_jobs`) until only those inside a job's function
  // are left.
  bool wait_until(std::chrono::steady_clock::duration timeout, bool outside_jobs) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    bool timed_out = false;
    while (threads_ != (outside_jobs ? in_function_ : 0) && !timed_out)
      timed_out = exit_cv_.wait_until(mutex_, deadline) == std::cv_status::timeout;
    return threads_ == (outside_jobs ? in_function_ : 0);
  }

  size_t threads() const {
    MutexLock lock(mutex_);
    return threads_;
  }
  size_t busy() const {
    MutexLock lock(mutex_);
    return busy_;
  }
  size_t pending() const {
    MutexLock lock(mutex_);
    return queue_.size() + busy_;
  }

 private:
  struct Job {
    uint64_t id = 0;
    PoolJob run;
  };

  void work() {
    MutexLock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
        ++in_function_;
        lock.unlock();
        auto deliver = job.run();
        job.run = nullptr;  // what the job owned goes before its caller resumes
        lock.lock();
        --in_function_;
        lock.unlock();
        deliver();
        deliver = nullptr;
        lock.lock();
        --busy_;
        exit_cv_.notify_all();
        continue;
      }
      if (closed_) break;
      ++idle_;
      const auto deadline = std::chrono::steady_clock::now() + idle_timeout_;
      bool timed_out = false;
      while (queue_.empty() && !closed_ && !timed_out)
        timed_out = work_cv_.wait_until(mutex_, deadline) == std::cv_status::timeout;
      bool woken = !queue_.empty() || closed_;
      --idle_;
      if (!woken) break;  // idle for a whole time-out, and nothing queued
    }
    --threads_;
    exit_cv_.notify_all();
  }

  const std::chrono::steady_clock::duration idle_timeout_;
  mutable Mutex mutex_;
  CondVar work_cv_;
  CondVar exit_cv_;
  std::deque<Job> queue_ ZZ_GUARDED_BY(mutex_);
  size_t threads_ ZZ_GUARDED_BY(mutex_) = 0;
  size_t idle_ ZZ_GUARDED_BY(mutex_) = 0;
  size_t busy_ ZZ_GUARDED_BY(mutex_) = 0;
  size_t in_function_ ZZ_GUARDED_BY(mutex_) = 0;
  bool closed_ ZZ_GUARDED_BY(mutex_) = false;
  uint64_t last_id_ ZZ_GUARDED_BY(mutex_) = 0;
};

Submitted pool_submit(PoolCore& core, PoolJob job) { return core.submit(std::move(job)); }

void pool_withdraw(const std::weak_ptr<PoolCore>& core, uint64_t id) {
  if (auto c = core.lock()) c->withdraw(id);
}

std::exception_ptr aborted_error() {
  return std::make_exception_ptr(std::system_error(asio::error::operation_aborted));
}

}  // namespace detail

BlockingPool::BlockingPool(std::chrono::steady_clock::duration idle_timeout)
    : core_(std::make_shared<detail::PoolCore>(idle_timeout)) {}

BlockingPool::~BlockingPool() {
  core_->shutdown();
  // A thread stuck in a function keeps the core alive on its own and hands its result over when
  // the function returns (to nobody if its caller was cancelled).
  core_->wait_until(std::chrono::seconds(5), /*outside_jobs=*/true);
}

void BlockingPool::shutdown() { core_->shutdown(); }

bool BlockingPool::wait_stopped(std::chrono::steady_clock::duration timeout) {
  return core_->wait_until(timeout, /*outside_jobs=*/false);
}

size_t BlockingPool::threads() const { return core_->threads(); }

size_t BlockingPool::busy() const { return core_->busy(); }

size_t BlockingPool::pending() const { return core_->pending(); }

}  // namespace zodazador::async
