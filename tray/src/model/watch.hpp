#pragma once
// The status watcher: the tray's one long-running worker that notices what changes outside it
// (the agent's status files, the service's state, the logging marker, the request files of a
// later start) and tells the event loop. It never writes a status file and never talks to the
// service.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/core/model/snapshot.hpp"

namespace zodazador::model {

// What the watcher reads, waits on and shows. Members left empty take the real ones, except
// the toast and its texts, which come from the desktop and the tray's text table.
struct WatchHooks {
  std::function<StatusSnapshot(const std::filesystem::path&)> read_status;
  std::function<ServiceFacts()> service_facts;
  // Refreshes the process-wide logging flag from the state directory.
  std::function<void(const std::filesystem::path&)> logging_on;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<app::Lang()> lang;
  // Shows one toast (title, text); its failures are its own.
  std::function<void(const std::string& title, const std::string& text)> toast;
  // The toast text of a tunnel that opened (connected) or closed, with "{0}" for the user and
  // "{1}" for the target, in `lang`.
  std::function<std::string(app::Lang lang, bool connected)> tunnel_text;
  std::filesystem::path open_request;
  std::filesystem::path quit_request;
};

struct TunnelChange {
  enum class Kind : uint8_t { Connected, Disconnected };
  std::string user;
  std::string target;
  Kind kind = Kind::Connected;
  friend bool operator==(const TunnelChange&, const TunnelChange&) = default;
};

// The tunnels of `now` missing from `before` (connected, in the order of `now`), then those of
// `before` missing from `now` (disconnected, in the order of `before`). A tunnel is the same when
// user, target and since are.
std::vector<TunnelChange> tunnel_changes(const std::vector<Tunnel>& before,
                                         const std::vector<Tunnel>& now);

// The thread body. Returns when a quit request was found, or when the event loop is gone.
void watch(app::EventProxy proxy, std::filesystem::path state_dir, bool notify, WatchHooks hooks);

}  // namespace zodazador::model
