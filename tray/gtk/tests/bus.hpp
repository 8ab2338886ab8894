#pragma once
// The session bus as the desktop tests see it: stand-ins for the panel's item watcher and the
// notification service (neither runs under Xvfb), and a reader of an item's properties. Each
// keeps a connection of its own on a thread of its own, so the process under test may be this
// one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zodazador::test {

struct BusService;

// Owns org.kde.StatusNotifierWatcher and records the items that register.
class ItemWatcher {
 public:
  ItemWatcher();
  ~ItemWatcher();
  ItemWatcher(const ItemWatcher&) = delete;
  ItemWatcher& operator=(const ItemWatcher&) = delete;

  // Whether the name is ours.
  bool owned() const;
  struct Item {
    std::string bus_name;
    std::string path;
  };
  // The first item that registered, waiting up to `deadline`, scaled.
  std::optional<Item> wait_for_item(std::chrono::milliseconds deadline);
  // Every item that registered so far, in order.
  std::vector<Item> items() const;

 private:
  std::shared_ptr<BusService> service_;
  std::shared_ptr<void> items_;
};

// Owns org.freedesktop.Notifications and records what it is asked to show.
class NotificationServer {
 public:
  NotificationServer();
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool owned() const;
  struct Shown {
    std::string app_name;
    std::string summary;
    std::string body;
  };
  // The notifications shown so far, waiting up to `deadline`, scaled, for there to be `count`.
  std::vector<Shown> wait_for(size_t count, std::chrono::milliseconds deadline);

 private:
  std::shared_ptr<BusService> service_;
  std::shared_ptr<void> notes_;
};

// The process behind a connection on the bus; none when the bus cannot tell.
std::optional<uint32_t> bus_pid(const std::string& bus_name);

// A string property of org.kde.StatusNotifierItem at `item`; none when it cannot be read.
std::optional<std::string> item_property(const ItemWatcher::Item& item, const std::string& name);

}  // namespace zodazador::test
