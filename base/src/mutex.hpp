#pragma once
// A mutex that clang's thread-safety analysis (-Wthread-safety) knows, and the annotations that
// tie state to it. A field declared ZZ_GUARDED_BY(mu) is read or written only where the checker
// sees `mu` held: under a MutexLock, in a function that ZZ_REQUIRES it, or after assert_held().
// State that one sequence of work owns (an executor's strand, a toolkit's main thread) is
// declared ZZ_GUARDED_BY a Sequence, which the sequence's code asserts it is on.
// Under g++ the annotations are nothing and the types are a plain mutex and its guard;
// scripts/check-thread-safety runs the checker over every product source.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__clang__)
#define ZZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZZ_THREAD_ANNOTATION(x)
#endif

#define ZZ_CAPABILITY(x) ZZ_THREAD_ANNOTATION(capability(x))
#define ZZ_SCOPED_CAPABILITY ZZ_THREAD_ANNOTATION(scoped_lockable)
#define ZZ_GUARDED_BY(x) ZZ_THREAD_ANNOTATION(guarded_by(x))
#define ZZ_REQUIRES(...) ZZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ZZ_EXCLUDES(...) ZZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ZZ_ACQUIRE(...) ZZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ZZ_RELEASE(...) ZZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ZZ_ASSERT_CAPABILITY(x) ZZ_THREAD_ANNOTATION(assert_capability(x))
#define ZZ_RETURN_CAPABILITY(x) ZZ_THREAD_ANNOTATION(lock_returned(x))
// For a function whose locking the checker cannot follow (a C library's lock and unlock
// callbacks); say beside it why it is sound.
#define ZZ_NO_THREAD_SAFETY_ANALYSIS ZZ_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zodazador {

class ZZ_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ZZ_ACQUIRE() {
    m_.lock();
#ifndef NDEBUG
    owner_ = std::this_thread::get_id();
#endif
  }
  void unlock() ZZ_RELEASE() {
#ifndef NDEBUG
    owner_ = std::thread::id();
#endif
    m_.unlock();
  }

  // For code the checker cannot follow into, called with the mutex held (a C library's callback,
  // a lock kept in a batch across calls): from here on the checker takes it as held, and a debug
  // build aborts if this thread does not hold it.
  void assert_held() const ZZ_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_ == std::this_thread::get_id() && "the mutex is not held by this thread");
#endif
  }

 private:
  friend class CondVar;

  // A condition variable's wait lets go of the mutex and takes it again out of our sight.
  std::unique_lock<std::mutex> lend() {
#ifndef NDEBUG
    owner_ = std::thread::id();
#endif
    return std::unique_lock<std::mutex>(m_, std::adopt_lock);
  }
  void take_back(std::unique_lock<std::mutex>& lent) {
    lent.release();
#ifndef NDEBUG
    owner_ = std::this_thread::get_id();
#endif
  }

  std::mutex m_;
#ifndef NDEBUG
  // Written by the holder only; read by assert_held(), which only asks whether it is this thread.
  std::atomic<std::thread::id> owner_{};
#endif
};

// Holds a Mutex for its scope; unlock() lets go early and lock() takes it again.
class ZZ_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ZZ_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() ZZ_RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() ZZ_RELEASE() {
    m_.unlock();
    held_ = false;
  }
  void lock() ZZ_ACQUIRE() {
    m_.lock();
    held_ = true;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

// A condition variable whose waiters hold a Mutex (under a MutexLock): the wait lets go of it and
// holds it again before it returns, so the checker takes it as held throughout. Every wait may
// return before it is notified: the waiter looks at its state again.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(Mutex& mu) ZZ_REQUIRES(mu) {
    auto lent = mu.lend();
    cv_.wait(lent);
    mu.take_back(lent);
  }
  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      ZZ_REQUIRES(mu) {
    auto lent = mu.lend();
    auto status = cv_.wait_until(lent, deadline);
    mu.take_back(lent);
    return status;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& d) ZZ_REQUIRES(mu) {
    return wait_until(mu, std::chrono::steady_clock::now() + d);
  }

 private:
  std::condition_variable cv_;
};

// The capability of one sequence of work: an executor's strand, or a thread such as a toolkit's
// main thread. State only that sequence touches is declared ZZ_GUARDED_BY it, and code that runs
// on it says so by assert_on() (where the checker cannot see which executor calls it) or by
// ZZ_REQUIRES (for what only such code calls). It holds nothing and locks nothing; a debug build
// asks the test it was given, if any, whether the caller really is on the sequence.
class ZZ_CAPABILITY("sequence") Sequence {
 public:
  Sequence() = default;
  // `on_it` answers whether the calling code runs on the sequence; it must never say no to code
  // that does (an asio strand's running_in_this_thread, a thread id taken at the start). Only a
  // debug build keeps it.
  template <class OnIt>
  explicit Sequence([[maybe_unused]] OnIt&& on_it)
#ifndef NDEBUG
      : on_it_(std::forward<OnIt>(on_it))
#endif
  {
  }
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  void assert_on() const ZZ_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert((!on_it_ || on_it_()) && "not on the sequence that owns this state");
#endif
  }

 private:
#ifndef NDEBUG
  std::function<bool()> on_it_;
#endif
};

}  // namespace zodazador
