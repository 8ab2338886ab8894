#include "p2p/src/relay/backlog.hpp"

namespace zodazador::p2p::relay {

bool Backlog::take(size_t n) {
  size_t now = queued_.load();
  do {
    if (now + n > marks_.max) {
      dropped_.fetch_add(1);
      return false;
    }
  } while (!queued_.compare_exchange_weak(now, now + n));
  return true;
}

bool Backlog::add(size_t n) {
  size_t now = queued_.load();
  do {
    if (now + n > marks_.max + marks_.control) return false;
  } while (!queued_.compare_exchange_weak(now, now + n));
  return true;
}

void Backlog::release(size_t n) {
  size_t left = queued_.fetch_sub(n) - n;
  if (left < marks_.low && full_.load() && full_.exchange(false) && on_room_) on_room_();
}

bool Backlog::full() {
  if (!full_.load()) {
    if (queued_.load() < marks_.high) return false;
    full_.store(true);
  }
  if (queued_.load() >= marks_.low) return true;
  // Drained below `low` since it filled, and the writer may have looked before the flag was up:
  // whoever lowers the flag wakes those that wait.
  if (full_.exchange(false) && on_room_) on_room_();
  return false;
}

}  // namespace zodazador::p2p::relay
