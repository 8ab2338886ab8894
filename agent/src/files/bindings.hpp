#pragma once
// Binding folders: `links/<agent id>` under the state directory, one per portal database this
// computer is linked to, each holding `agent.key`, `state.json` and `status.json`.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/files/state.hpp"
#include "agent/src/files/state_dir.hpp"
#include "base/src/error.hpp"

namespace zodazador::files {

// One binding as read from disk: key and state both name its folder.
struct LoadedBinding {
  BindingPaths paths;
  State state;
  AgentKey key;
};

// The paths of binding `agent_id` ("not an agent id: {}"); touches nothing on disk.
Result<BindingPaths> binding_paths(const BindingPaths& state, std::string_view agent_id);
// Creates the state directory, `links` and the binding folder as needed (each newly created one
// protected).
Result<void> ensure_binding_dir(const BindingPaths& state, const std::filesystem::path& dir);
// The binding folders in ascending agent id order; other entries are skipped with a warning.
// No `links` folder: none.
Result<std::vector<BindingPaths>> list_binding_dirs(const BindingPaths& state);
// The binding folders, in list order: every complete binding, and apart those the agent cannot
// serve (agent.key or state.json unreadable, or naming another agent), each logged with a
// warning. A folder half created or half removed is neither.
struct BindingScan {
  std::vector<LoadedBinding> loaded;
  std::vector<BindingPaths> unreadable;
};
Result<BindingScan> scan_bindings(const BindingPaths& state);
// Every complete binding of scan_bindings.
Result<std::vector<LoadedBinding>> load_bindings(const BindingPaths& state);
// Deletes the folder's known files and then the folder: true when it was removed, false when
// there was none.
Result<bool> remove_binding(const BindingPaths& state, std::string_view agent_id);
// The binding folders other than `leave_out` that belong to database `database_id` (by their
// state, or by their status when the state is missing or unreadable).
Result<std::vector<BindingPaths>> bindings_of_database(const BindingPaths& state,
                                                       uint64_t database_id,
                                                       const std::filesystem::path& leave_out);
// Moves an older version's single link (agent.key and state.json directly in the state
// directory) into its binding folder; the agent id it moved, or none.
Result<std::optional<std::string>> migrate_single_link(const BindingPaths& state);

}  // namespace zodazador::files
