#pragma once
// What a tray worker sends to the event loop, recorded for tests, with waits under a deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tray/src/app/event.hpp"

namespace zodazador::test {

class EventRecorder {
 public:
  app::EventProxy proxy() {
    return [this](app::TrayEvent e) {
      {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
      }
      changed_.notify_all();
      return true;
    };
  }

  // Waits until an event of kind E arrived (at most `limit`); false when none came.
  template <class E>
  bool wait_for(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_locked<E>() > 0; });
  }

  // Waits until `n` page messages arrived (at most `limit`).
  bool wait_for_pages(size_t n,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pages_locked().size() >= n; });
  }

  std::vector<app::TrayEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The page messages (ForPage) in order.
  std::vector<nlohmann::json> pages() {
    std::lock_guard lock(mutex_);
    return pages_locked();
  }

  template <class E>
  size_t count() {
    std::lock_guard lock(mutex_);
    return count_locked<E>();
  }

  // The kinds of the events in order, by their variant index.
  std::vector<size_t> kinds() {
    std::lock_guard lock(mutex_);
    std::vector<size_t> k;
    for (const auto& e : events_) k.push_back(e.index());
    return k;
  }

 private:
  template <class E>
  size_t count_locked() const {
    size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<E>(e);
    return n;
  }
  std::vector<nlohmann::json> pages_locked() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (auto* p = std::get_if<app::event::ForPage>(&e)) out.push_back(p->message);
    }
    return out;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<app::TrayEvent> events_;
};

}  // namespace zodazador::test
