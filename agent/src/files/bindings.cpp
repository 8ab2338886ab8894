/*
 * Finds, loads, deletes and migrates the binding folders under the state directory's links folder.
 * list_binding_dirs is the shared enumeration: scan_bindings, load_bindings and
 * bindings_of_database work from its sorted list, reading each folder's agent.key, state.json or
 * status.json. binding_paths is where an agent id becomes a folder path, and it accepts only names
 * is_agent_id allows. Removal and migration resolve names through opened directory handles rather
 * than whole paths.
 */
#include "agent/src/files/bindings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "agent/src/files/status.hpp"
#include "base/src/log.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::files {
namespace {

namespace pfs = platform::fs;
constexpr std::string_view kTarget = "zodazador_agent::files";

}  // namespace

Result<BindingPaths> binding_paths(const BindingPaths& state, std::string_view agent_id) {
  if (!is_agent_id(agent_id)) return fail(fmt::format("not an agent id: {}", agent_id));
  // Root and the unprotected flag are carried over from state; only dir points at the binding.
  return BindingPaths{state.root / kLinksFolder / agent_id, state.root, state.unprotected};
}

Result<void> ensure_binding_dir(const BindingPaths& state, const std::filesystem::path& dir) {
  // Each level is ensured in turn because ensure_dir protects only the last component it creates;
  // the parents it makes along the way are not restricted.
  ZZ_CHECK(ensure_dir(state.root));
  ZZ_CHECK(ensure_dir(state.root / kLinksFolder));
  return ensure_dir(dir);
}

Result<std::vector<BindingPaths>> list_binding_dirs(const BindingPaths& state) {
  auto links = pfs::Dir::open(state.root / kLinksFolder);
  if (!links) {
    // No links folder yet means no bindings, not an error.
    if (pfs::code_of(links.error()) == pfs::Errc::NotFound) return std::vector<BindingPaths>{};
    return fail(std::move(links.error()).context("read the links folder"));
  }
  ZZ_TRY_CTX(std::vector<std::string> names, links->list(), "read the links folder");
  std::vector<BindingPaths> out;
  for (const std::string& name : names) {
    auto info = links->child_info(name);
    // Unreadable metadata counts as not a directory; a link is never a binding folder.
    if (is_agent_id(name) && info && info->kind == pfs::Kind::Directory) {
      // Cannot fail on a name is_agent_id just accepted, but any error would still end the
      // listing.
      ZZ_TRY(BindingPaths p, binding_paths(state, name));
      out.push_back(std::move(p));
      continue;
    }
    log::warn(kTarget, "not a binding folder; ignored",
              {log::field("entry", (links->path() / name).string())});
  }
  // All entries share one parent, so sorting by path orders them by agent id, whatever order the
  // directory listing gave.
  std::sort(out.begin(), out.end(),
            [](const BindingPaths& a, const BindingPaths& b) { return a.dir < b.dir; });
  return out;
}

Result<BindingScan> scan_bindings(const BindingPaths& state) {
  ZZ_TRY(std::vector<BindingPaths> dirs, list_binding_dirs(state));
  BindingScan out;
  for (BindingPaths& paths : dirs) {
    std::string name = paths.dir.filename().string();
    auto key = read_agent_key(paths.dir);
    // state.json is read only when agent.key could be read, so a broken folder reports one error,
    // the key's first.
    auto st = key ? read_state(paths.dir) : Result<std::optional<State>>(std::nullopt);
    if (!key || !st) {
      log::warn(kTarget, "binding unreadable: " + (key ? st.error() : key.error()).to_string(),
                {log::field("binding", name)});
      out.unreadable.push_back(std::move(paths));
      continue;
    }
    // Caught while being created or removed.
    if (!*key || !*st) continue;
    // The state's agent id and the id derived from the key must both equal the folder name; a
    // folder abc whose key encodes to abd is set apart.
    if ((*st)->agent_id != name || (*key)->agent_id() != name) {
      log::warn(kTarget, "agent.key or state.json names another agent; binding ignored",
                {log::field("binding", name)});
      out.unreadable.push_back(std::move(paths));
      continue;
    }
    out.loaded.push_back(LoadedBinding{std::move(paths), std::move(**st), std::move(**key)});
  }
  return out;
}

Result<std::vector<LoadedBinding>> load_bindings(const BindingPaths& state) {
  ZZ_TRY(BindingScan scan, scan_bindings(state));
  // Unreadable folders are dropped here; only scan_bindings reports them.
  return std::move(scan.loaded);
}

Result<bool> remove_binding(const BindingPaths& state, std::string_view agent_id) {
  ZZ_TRY(BindingPaths paths, binding_paths(state, agent_id));
  std::string look = fmt::format("look at {}", paths.dir.string());
  auto links = pfs::Dir::open(state.root / kLinksFolder);
  if (!links) {
    // No links folder, or no entry of that name, means nothing to remove: false, not an error.
    if (pfs::code_of(links.error()) == pfs::Errc::NotFound) return false;
    return fail(std::move(links.error()).context(look));
  }
  auto info = links->child_info(agent_id);
  if (!info) {
    if (pfs::code_of(info.error()) == pfs::Errc::NotFound) return false;
    return fail(std::move(info.error()).context(look));
  }
  std::string not_binding = fmt::format("{} is not a binding folder", paths.dir.string());
  // A file or link named like the binding is refused, never deleted.
  if (info->kind != pfs::Kind::Directory) return fail(not_binding);
  auto folder = links->open_dir(agent_id);
  if (!folder) {
    // The entry may have become a link or file between child_info and open_dir; that too counts as
    // not a binding folder.
    if (pfs::code_of(folder.error()) == pfs::Errc::IsLink ||
        pfs::code_of(folder.error()) == pfs::Errc::NotDirectory) {
      return fail(not_binding);
    }
    return fail(std::move(folder.error()).context(look));
  }
  ZZ_TRY_CTX(std::vector<std::string> names, folder->list(),
             fmt::format("read {}", paths.dir.string()));
  // Only known binding names that are regular files are deleted; a subfolder or unknown file is
  // left for remove_dir to meet.
  for (const std::string& name : names) {
    // An entry whose metadata cannot be read ends the removal, and the files deleted before it
    // stay deleted.
    ZZ_TRY(pfs::Info entry, folder->child_info(name));
    if (!is_known_binding_file(name) || entry.kind != pfs::Kind::File) continue;
    ZZ_CHECK_CTX(folder->remove(name), fmt::format("remove {}", (paths.dir / name).string()));
  }
  ZZ_CHECK_CTX(links->remove_dir(agent_id), fmt::format("remove {}", paths.dir.string()));
  return true;
}

Result<std::vector<BindingPaths>> bindings_of_database(const BindingPaths& state,
                                                       uint64_t database_id,
                                                       const std::filesystem::path& leave_out) {
  ZZ_TRY(std::vector<BindingPaths> dirs, list_binding_dirs(state));
  std::vector<BindingPaths> out;
  for (BindingPaths& p : dirs) {
    // Both sides are normalized first, so a leave_out spelled with . or .. components still
    // matches its folder.
    if (p.dir.lexically_normal() == leave_out.lexically_normal()) continue;
    auto st = read_state(p.dir);
    bool belongs = false;
    // A state that is missing or fails to read falls back to status.json; if that is missing or
    // unreadable too, the folder is not counted.
    if (st && *st) {
      belongs = (*st)->database_id == database_id;
    } else {
      auto status = read_status(p.dir);
      belongs = status && *status && (*status)->database_id == database_id;
    }
    if (belongs) out.push_back(std::move(p));
  }
  return out;
}

Result<std::optional<std::string>> migrate_single_link(const BindingPaths& state) {
  // The older layout kept state.json directly in the root; none there, nothing to migrate.
  ZZ_TRY(std::optional<State> st, read_state(state.root));
  if (!st) return std::nullopt;
  // The id from the old state.json must pass is_agent_id before it becomes a folder name.
  ZZ_TRY_CTX(BindingPaths paths, binding_paths(state, st->agent_id),
             "state.json in the state directory");
  bool old_key = pfs::is_plain_file(agent_key_path(state.root));
  if (old_key) {
    ZZ_TRY(std::optional<AgentKey> key, read_agent_key(state.root));
    if (!key) return fail("agent.key vanished");
    if (key->agent_id() != st->agent_id) {
      return fail(fmt::format("agent.key and state.json in {} name different agents; not moved",
                              state.root.string()));
    }
  } else if (!pfs::is_plain_file(agent_key_path(paths.dir))) {
    return std::nullopt;
  }
  ZZ_CHECK(ensure_binding_dir(state, paths.dir));
  ZZ_TRY(pfs::Dir root, pfs::Dir::open(state.root));
  ZZ_TRY(pfs::Dir folder, pfs::Dir::open(paths.dir));
  if (old_key) {
    // The binding already has a key: the root's copy is deleted rather than moved onto it.
    if (pfs::exists_no_follow(agent_key_path(paths.dir))) {
      ZZ_CHECK_CTX(root.remove("agent.key"), "remove the old agent.key");
    } else {
      // Moved without replacing, so a key that appeared in the binding meanwhile is kept.
      ZZ_CHECK_CTX(root.rename("agent.key", folder, "agent.key", false),
                   "move agent.key into its binding");
    }
  }
  // Moved after the key, and replacing any state.json already in the binding.
  ZZ_CHECK_CTX(root.rename("state.json", folder, "state.json", true),
               "move state.json into its binding");
  // Both directories are synced so the renames are on disk before the moved id is returned.
  ZZ_CHECK(folder.sync());
  ZZ_CHECK(root.sync());
  return st->agent_id;
}

}  // namespace zodazador::files
