#pragma once
// A mutex that clang's thread-safety analysis (-Wthread-safety) knows, and the annotations that
// tie state to it. A field declared ZZ_GUARDED_BY(mu) is read or written only where the checker
// sees `mu` held: under a MutexLock, in a function that ZZ_REQUIRES it, or after assert_held().
// Under g++ the annotations are nothing and the types are a plain mutex and its guard;
// scripts/check-thread-safety runs the checker over the code that uses them.

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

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

}  // namespace zodazador
