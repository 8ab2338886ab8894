#pragma once
// An async counting semaphore shared among keys, so that no few keys can hold all its permits
// (by the rule of base/src/fair_share.hpp): a key that holds none takes any free permit; one
// that holds some takes another only within its cap and while more than the reserve stay free.
// Keys that hold theirs for ever (lookups that never return, say) then leave the reserve one to
// a key: a key that holds none finds a permit until `reserve` more such keys came after the
// permits above the reserve were taken.

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/error.hpp"

namespace zodazador::async {

// Of the waiters that may take a permit when one comes back, the one that came first gets it;
// a waiter whose key may not take one waits on, and never holds back another key's. As with
// Semaphore, cancelling a waiter never loses a permit.
class FairPermits {
 public:
  struct State;

  // One held permit of a key; released when destroyed (or by release()).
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
    Permit(std::shared_ptr<State> state, std::string key)
        : state_(std::move(state)), key_(std::move(key)) {}
    std::shared_ptr<State> state_;
    std::string key_;
  };

  // `permits` in all, at most `per_key` held by one key, the last `reserve` one to a key.
  FairPermits(size_t permits, size_t per_key, size_t reserve);
  FairPermits(const FairPermits&) = delete;
  FairPermits& operator=(const FairPermits&) = delete;
  // Closes: nobody can take a permit through permits that are gone.
  ~FairPermits();

  // Waits for one of `key`'s permits; an error "permits closed" once closed (waiters included).
  // A cancelled wait ends with a Cancelled error and takes no permit.
  asio::awaitable<Result<Permit>> take(std::string key);
  // Fails every waiter and every later take; permits held stay valid and still come back.
  void close();
  bool closed() const;

  size_t capacity() const;
  size_t per_key() const;
  size_t reserve() const;
  size_t available() const;
  // Permits `key` holds now.
  size_t held_by(std::string_view key) const;
  // Keys that hold a permit or wait for one (entries of the others are dropped at once).
  size_t keys() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zodazador::async
