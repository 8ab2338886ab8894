#pragma once
// The session bus as the desktop tests see it: a stand-in for the panel's item watcher (no panel
// runs under Xvfb) and a reader of an item's properties. Each keeps a connection of its own on a
// thread of its own, so the process under test may be this one.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zodazador::test {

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
  // The first item that registered, waiting up to `deadline`.
  std::optional<Item> wait_for_item(std::chrono::milliseconds deadline);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A string property of org.kde.StatusNotifierItem at `item`; none when it cannot be read.
std::optional<std::string> item_property(const ItemWatcher::Item& item, const std::string& name);

}  // namespace zodazador::test
