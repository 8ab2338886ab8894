#pragma once
// An async counting semaphore with owned permits.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/src/error.hpp"

namespace zodazador::async {

// Waiters are served first come, first served; a permit is handed to the first waiter directly
// when one is released, so cancelling a waiter (asio cancellation, `||`, a parallel group) can
// never lose a permit: either the waiter leaves without one, or it owns one that it releases.
class Semaphore {
 public:
  struct State;

  // One held permit; released when destroyed (or by release()).
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit() { release(); }

    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend struct State;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit Semaphore(size_t permits);
  Semaphore(Semaphore&&) noexcept = default;
  Semaphore& operator=(Semaphore&&) = delete;
  // Closes: nobody can acquire through a semaphore that is gone.
  ~Semaphore();

  // A permit if one is free and nobody waits before us; never after close().
  std::optional<Permit> try_acquire();
  // Waits for a permit; an error "semaphore closed" once closed (waiters included). A cancelled
  // wait ends with a Cancelled error and takes no permit.
  asio::awaitable<Result<Permit>> acquire();
  // Fails every waiter and every later acquire; permits held stay valid and still come back.
  void close();
  bool closed() const;

  size_t capacity() const;
  size_t available() const;
  // Held by nobody: every permit is back.
  bool idle() const;
  // Waits until idle(), e.g. after close() to let the holders finish.
  asio::awaitable<void> wait_idle();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zodazador::async
