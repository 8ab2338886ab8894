/*
 * Builds one Model afresh from the state directory's status files and markers and from the
 * caller's optional sources. Each source left empty keeps its field's default, and the clock falls
 * back to the system time.
 */
#include "tray/src/model/model.hpp"

#include <system_error>

#include "agent/src/files/markers.hpp"
#include "tray/src/core/app/log.hpp"

namespace zodazador::model {
namespace {

bool present(const std::filesystem::path& p) {
  std::error_code ec;
  // The error_code overload makes an unreadable path count as absent instead of throwing.
  return std::filesystem::exists(p, ec);
}

}  // namespace

Model gather(const std::filesystem::path& state_dir, const Sources& sources) {
  Model m;
  // Gathering the view also refreshes the tray's own logging flag.
  m.logging_on = app::logging_on(state_dir);
  // The clock is taken once and handed to the status reader.
  Statuses statuses = read_statuses(state_dir, sources.now ? sources.now() : time::unix_now());
  m.status = std::move(statuses.summary);
  m.links = std::move(statuses.links);
  m.state_dir_read_only = statuses.state_dir_read_only;
  m.state_dir_full = statuses.state_dir_full;
  if (sources.service_facts) m.facts = sources.service_facts();
  // With no data folder the tray is never taken as hidden.
  m.tray_hidden = !sources.data_dir.empty() && present(sources.data_dir / "tray-hidden");
  m.autostart_off = files::marker_present(state_dir, files::kAutostartOffMarker);
  if (sources.update_settings) m.update_settings = sources.update_settings();
  if (sources.update_status) m.update_status = sources.update_status();
  return m;
}

}  // namespace zodazador::model
