/*
 * Runs the watcher loop. Every 500 ms it takes the open and quit request files. On every fourth
 * pass it refreshes the logging flag and reads the status and the service facts, then posts either
 * a Refresh, when nothing changed, or a StatusChanged event with the new readings, toasting tunnel
 * changes first. The last snapshot and facts are kept between passes for these comparisons. Empty
 * hooks are filled before the first pass, and the loop ends on a quit request or when the proxy
 * refuses an event.
 */
#include "tray/src/model/watch.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/src/fs/secure_fs.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/core/app/requests.hpp"
#include "tray/src/system/service_facts.hpp"

namespace zodazador::model {
namespace {

constexpr std::chrono::milliseconds kPass{500};
// The status is read on every fourth pass: about every 2 s.
constexpr uint32_t kStatusEvery = 4;
constexpr std::string_view kToastTitle = "ZODAZador";

// Only a deletion that succeeded counts: that is what makes each request act once.
bool take_request(const std::filesystem::path& path) { return platform::fs::remove_file(path); }

// Only empty members are replaced; toast and tunnel_text stay empty when not given, which turns
// announcements off.
void fill_defaults(WatchHooks& h) {
  if (!h.read_status) h.read_status = [](const std::filesystem::path& d) { return read_status(d); };
  if (!h.service_facts) h.service_facts = [] { return system::read_service_facts(); };
  if (!h.logging_on)
    h.logging_on = [](const std::filesystem::path& d) { (void)app::logging_on(d); };
  if (!h.sleep) h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!h.lang) h.lang = app::current_lang;
  if (h.open_request.empty()) h.open_request = app::open_request_path();
  if (h.quit_request.empty()) h.quit_request = app::quit_request_path();
}

bool contains(const std::vector<Tunnel>& list, const Tunnel& t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

void announce(const WatchHooks& h, const std::vector<TunnelChange>& changes) {
  // Without both the toast and its text there is nothing to show, and nothing is shown.
  if (!h.toast || !h.tunnel_text || changes.empty()) return;
  const app::Lang lang = h.lang();
  for (const TunnelChange& c : changes) {
    // Every "{0}" first, so a user text holding "{1}" gets the target too.
    std::string text = h.tunnel_text(lang, c.kind == TunnelChange::Kind::Connected);
    text = app::replace_all(text, "{0}", c.user);
    text = app::replace_all(text, "{1}", c.target);
    h.toast(std::string(kToastTitle), text);
  }
}

}  // namespace

std::vector<TunnelChange> tunnel_changes(const std::vector<Tunnel>& before,
                                         const std::vector<Tunnel>& now) {
  std::vector<TunnelChange> out;
  for (const Tunnel& t : now) {
    // Membership uses whole Tunnel equality, so a tunnel whose since changed counts as one
    // disconnect and one connect.
    if (!contains(before, t)) out.push_back({t.user, t.target, TunnelChange::Kind::Connected});
  }
  for (const Tunnel& t : before) {
    if (!contains(now, t)) out.push_back({t.user, t.target, TunnelChange::Kind::Disconnected});
  }
  return out;
}

void watch(app::EventProxy proxy, std::filesystem::path state_dir, bool notify, WatchHooks hooks) {
  fill_defaults(hooks);
  std::optional<StatusSnapshot> last;
  std::optional<ServiceFacts> last_facts;
  for (uint32_t pass = 0;; ++pass) {
    // The open request is taken before the quit request, so a pass that finds both opens the
    // window and then quits.
    if (take_request(hooks.open_request) && !proxy(app::event::OpenWindow{})) return;
    if (take_request(hooks.quit_request)) {
      (void)proxy(app::event::QuitIcon{});
      return;
    }
    // Pass 0 reads at once, so the first status is posted without waiting 2 s.
    if (pass % kStatusEvery == 0) {
      hooks.logging_on(state_dir);
      StatusSnapshot snapshot = hooks.read_status(state_dir);
      ServiceFacts facts = hooks.service_facts();
      const bool status_new = !last || *last != snapshot;
      if (!status_new && last_facts && *last_facts == facts) {
        // Neither the status nor the facts changed, so only a Refresh is posted.
        if (!proxy(app::event::Refresh{.facts_current = true})) return;
      } else {
        // The first reading is the starting point, never news.
        if (last && notify)
          announce(hooks,
                   tunnel_changes(last->status.active_tunnels, snapshot.status.active_tunnels));
        // A change in the facts alone keeps the old snapshot, and the tunnel lists compared on
        // that pass are equal, so no toast is shown.
        if (status_new) last = snapshot;
        last_facts = facts;
        if (!proxy(app::event::StatusChanged{std::move(snapshot), std::move(facts)})) return;
      }
    }
    // The sleep follows every pass, whether or not anything was posted.
    hooks.sleep(kPass);
  }
}

}  // namespace zodazador::model
