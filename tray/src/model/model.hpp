#pragma once
// The inputs of one view: the status files, the service's facts, the markers and the update
// records, gathered afresh for every build.

#include <filesystem>
#include <functional>
#include <vector>

#include "tray/src/core/model/snapshot.hpp"
#include "tray/src/update/records.hpp"

namespace zodazador::model {

struct Model {
  bool logging_on = false;
  StatusSnapshot status;
  std::vector<StatusSnapshot> links;
  // Why the running agent's files are old, when the state directory takes no writes.
  bool state_dir_read_only = false;
  bool state_dir_full = false;
  ServiceFacts facts;
  bool tray_hidden = false;
  bool autostart_off = false;
  update::Settings update_settings;
  update::UpdateStatus update_status;
};

// What the tray's own parts contribute to a model; a source left empty gives its default.
struct Sources {
  std::filesystem::path data_dir;  // the tray's per-user folder ("tray-hidden" lives there)
  std::function<ServiceFacts()> service_facts;
  std::function<update::Settings()> update_settings;
  std::function<update::UpdateStatus()> update_status;
  // The wall clock (Unix seconds) that tells how old the running agent's files are; the
  // system's when not set.
  std::function<uint64_t()> now;
};

// Never fails: every source gives its default when its files are missing or unreadable.
Model gather(const std::filesystem::path& state_dir, const Sources& sources);

}  // namespace zodazador::model
