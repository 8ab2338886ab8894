#pragma once
// What a tray worker sends to the event loop, recorded for tests, with waits under a deadline.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "agent/src/system/pipe_client.hpp"
#include "testing/support/local_pipe.hpp"
#include "testing/support/time_scale.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/ipc/conversation.hpp"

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
    return changed_.wait_for(lock, test::scaled(limit), [&] { return count_locked<E>() > 0; });
  }

  // Waits until `n` page messages arrived (at most `limit`).
  bool wait_for_pages(size_t n,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, test::scaled(limit), [&] { return pages_locked().size() >= n; });
  }

  std::vector<app::TrayEvent> events() {
    std::lock_guard lock(mutex_);
    std::vector<app::TrayEvent> out;
    for (const auto& e : events_) out.push_back(copy_of(e));
    return out;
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
  // A posted page text is held wiped and cannot be copied by accident: its copy is made here.
  static app::TrayEvent copy_of(const app::TrayEvent& e) {
    return std::visit(
        [](const auto& v) -> app::TrayEvent {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, app::event::PagePosted>) {
            return V{WipedText(v.text.view())};
          } else {
            return v;
          }
        },
        e);
  }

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

// The service's end of one conversation, played by a script on a thread of its own.
class ScriptedService {
 public:
  using Script = std::function<void(int fd, std::vector<std::string>& heard)>;

  explicit ScriptedService(Script script) {
    test::SocketPair pair = test::socket_pair();
    client_ = std::make_shared<platform::Fd>(std::move(pair.client));
    thread_ = std::thread([this, fd = std::move(pair.service), script = std::move(script)] {
      script(fd.get(), heard_);
    });
  }
  ~ScriptedService() { (void)heard(); }

  // A connect that hands out this conversation's client end once.
  ipc::PipeConnect connect() {
    return [client = client_]() -> Result<system::PipeConnection> {
      return system::PipeConnection(std::move(*client));
    };
  }

  // What the service read, after the script ended.
  const std::vector<std::string>& heard() {
    // A client end nobody took is closed, so that the script sees the end at once.
    *client_ = platform::Fd();
    if (thread_.joinable()) thread_.join();
    return heard_;
  }

 private:
  std::shared_ptr<platform::Fd> client_;
  std::vector<std::string> heard_;
  std::thread thread_;
};

// Reads one line into `heard`; false at the end or after the read deadline.
inline bool hear(int fd, std::vector<std::string>& heard) {
  auto line = test::read_line(fd);
  if (!line || line->empty()) return false;
  heard.push_back(*line);
  return true;
}
inline void say(int fd, const nlohmann::json& line) { test::send_text(fd, line.dump() + "\n"); }

}  // namespace zodazador::test
