#include "agent/src/files/state_dir.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/time.hpp"
#include "platform/src/elevation.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::files {
namespace {

namespace pfs = platform::fs;
constexpr std::string_view kPlatformTarget = "zodazador_agent::files::platform";

// The directory and the last component of `path` ("/a/b/" counts as "/a/b").
Result<std::pair<std::filesystem::path, std::string>> split(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  if (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return fail(fmt::format("{} does not name a directory to create", path.string()));
  }
  std::filesystem::path parent = p.parent_path();
  if (parent.empty()) parent = ".";
  return std::pair{parent, name};
}

std::string shown(const std::filesystem::path& p) { return p.string(); }

// Creates `name` in `parent` with the state directory's protection.
Result<pfs::Dir> make_secured(const pfs::Dir& parent, std::string_view name) {
  ZZ_TRY(pfs::Dir d, parent.make_dir(name));
  ZZ_CHECK(d.restrict(pfs::Protection::Dir));
  return d;
}

// Opens the state directory itself; a link (or anything but a directory) is refused.
Result<pfs::Dir> open_state_dir(const pfs::Dir& parent, std::string_view name,
                                const std::filesystem::path& dir) {
  auto d = parent.open_dir(name);
  if (!d) {
    switch (pfs::code_of(d.error())) {
      case pfs::Errc::IsLink:
        return fail(fmt::format("{} is a link or junction", shown(dir)));
      case pfs::Errc::NotDirectory:
        return fail(fmt::format("{} is not a directory", shown(dir)));
      default:
        return std::unexpected(std::move(d.error()));
    }
  }
  return d;
}

// The running agent's lock file too: whoever can open it can lock it, and keep the agent from
// starting.
bool is_secret_name(std::string_view name) {
  return name == "agent.key" || name == "agent.tmp" || name == "agent.lock";
}

Result<void> sweep(const pfs::Dir& dir, uint8_t level) {
  ZZ_TRY(std::vector<std::string> names, dir.list());
  std::vector<std::string> files;
  std::vector<std::pair<std::string, uint8_t>> dirs;
  for (const std::string& name : names) {
    ZZ_TRY(pfs::Info info, dir.child_info(name));
    std::filesystem::path path = dir.path() / name;
    if (info.kind == pfs::Kind::Link)
      return fail(fmt::format("{} is a link or junction", shown(path)));
    if (info.kind == pfs::Kind::Directory) {
      if (level == kSweepStateDir && name == kLinksFolder) {
        dirs.emplace_back(name, kSweepLinks);
        continue;
      }
      if (level == kSweepStateDir && name == kLogsFolder) {
        dirs.emplace_back(name, kSweepLogs);
        continue;
      }
      if (level == kSweepLinks && is_agent_id(name)) {
        dirs.emplace_back(name, kSweepBinding);
        continue;
      }
      return fail(fmt::format("{} is not a plain file", shown(path)));
    }
    // Sockets, pipes and devices are no plain files either.
    if (level == kSweepLinks || info.kind != pfs::Kind::File) {
      return fail(fmt::format("{} is not a plain file", shown(path)));
    }
    files.push_back(name);
  }

  for (const std::string& name : files) {
    std::filesystem::path path = dir.path() / name;
    ZZ_TRY(pfs::File file, dir.open_file(name));
    ZZ_TRY(pfs::Info info, file.info());
    // A second name makes a file as suspect as a foreign owner: it may be a link to a file
    // elsewhere that a change of permissions here would open up.
    if (!info.trusted_owner || info.links != 1) {
      if (!is_known_binding_file(name)) {
        if (!info.trusted_owner) {
          return fail(
              fmt::format("{} was not written by an administrator or the service", shown(path)));
        }
        return fail(fmt::format("{} is a hard link; remove it as an administrator", shown(path)));
      }
      log::warn(kPlatformTarget,
                "planted agent file (not written by an administrator or the service) deleted",
                {log::field("file", shown(path))});
      ZZ_CHECK(dir.remove(name));
      continue;
    }
    ZZ_CHECK(file.reown());
    ZZ_CHECK(file.restrict(is_secret_name(name) ? pfs::Protection::Secret : pfs::Protection::File));
  }

  for (const auto& [name, child_level] : dirs) {
    std::filesystem::path path = dir.path() / name;
    ZZ_TRY(pfs::Dir sub, dir.open_dir(name));
    ZZ_TRY(pfs::Info info, sub.info());
    if (!info.trusted_owner) {
      return fail(
          fmt::format("{} was not created by an administrator or the service", shown(path)));
    }
    ZZ_CHECK(sub.reown());
    ZZ_CHECK(sub.restrict(pfs::Protection::Dir));
    ZZ_CHECK(sweep(sub, child_level));
  }
  return {};
}

Result<void> take_back(const std::filesystem::path& dir) {
  ZZ_TRY(auto parts, split(dir));
  const auto& [parent_path, name] = parts;
  ZZ_TRY(pfs::Dir parent, pfs::Dir::open_following(parent_path));
  auto present = parent.child_info(name);
  if (!present) {
    if (pfs::code_of(present.error()) != pfs::Errc::NotFound) {
      return std::unexpected(std::move(present.error()));
    }
    ZZ_CHECK(make_secured(parent, name));
  }
  ZZ_TRY(pfs::Dir state, open_state_dir(parent, name, dir));
  ZZ_TRY(pfs::Info info, state.info());
  if (!info.trusted_owner) {
    std::string aside = fmt::format("{}.untrusted-{}", name, time::unix_now());
    // Without replacing: an earlier aside copy of the same second must not be overwritten.
    auto moved = parent.rename(name, parent, aside, false);
    if (!moved) {
      return fail(fmt::format(
          "{} was created by another account and cannot be moved aside ({}); remove it as an "
          "administrator",
          shown(dir), moved.error().to_string()));
    }
    log::warn(kPlatformTarget, "state directory was not created by an administrator; moved aside",
              {log::field("dir", shown(dir)), log::field("aside", shown(parent_path / aside))});
    ZZ_TRY(pfs::Dir fresh, make_secured(parent, name));
    state = std::move(fresh);
  }
  ZZ_CHECK(state.reown());
  ZZ_CHECK(state.restrict(pfs::Protection::Dir));
  return sweep(state, kSweepStateDir);
}

}  // namespace

BindingPaths state_dir() {
  const char* v = std::getenv(std::string(kStateDirEnv).c_str());
  if (v && *v && !is_elevated()) return BindingPaths{v, v, false};
  return default_state_dir();
}

BindingPaths default_state_dir() {
  std::filesystem::path p(kDefaultStateDir);
  return BindingPaths{p, p, false};
}

bool is_elevated() { return platform::is_elevated(); }

Result<void> take_back_state_dir(const BindingPaths& state) {
  if (state.unprotected) return ensure_dir(state.dir);
  Result<void> taken = take_back(state.dir);
  // No one's rights change a read-only file system: advising root would send them astray.
  if (!taken && pfs::code_of(taken.error()) == pfs::Errc::ReadOnly) {
    return fail(std::move(taken.error())
                    .context(fmt::format("the state directory {} is read-only", shown(state.dir))));
  }
  return with_context(std::move(taken), "secure the state directory (run as administrator / root)");
}

Result<void> ensure_dir(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return {};
  std::string ctx = fmt::format("create {}", shown(path));
  ZZ_TRY_CTX(auto parts, split(path), ctx);
  const auto& [parent_path, name] = parts;
  std::filesystem::create_directories(parent_path, ec);
  if (ec) return fail(Error(ec.message()).context(ctx));
  ZZ_TRY_CTX(pfs::Dir parent, pfs::Dir::open_following(parent_path), ctx);
  auto made = parent.make_dir(name);
  if (!made) {
    // Made by someone else in the meantime: theirs to protect.
    if (pfs::code_of(made.error()) == pfs::Errc::Exists &&
        std::filesystem::is_directory(path, ec)) {
      return {};
    }
    return fail(std::move(made.error()).context(ctx));
  }
  return with_context(made->restrict(pfs::Protection::Dir), "restrict the state directory");
}

Result<void> create_dir_secured(const std::filesystem::path& path) {
  ZZ_TRY(auto parts, split(path));
  ZZ_TRY(pfs::Dir parent, pfs::Dir::open_following(parts.first));
  ZZ_CHECK(make_secured(parent, parts.second));
  return {};
}

Result<bool> owner_is_trusted(const std::filesystem::path& path) {
  ZZ_TRY(auto parts, split(path));
  ZZ_TRY(pfs::Dir parent, pfs::Dir::open_following(parts.first));
  ZZ_TRY(pfs::Info info, parent.child_info(parts.second));
  return info.trusted_owner;
}

Result<void> restrict_dir(const std::filesystem::path& path) {
  ZZ_TRY(pfs::Dir d, pfs::Dir::open(path));
  return d.restrict(pfs::Protection::Dir);
}

Result<void> sweep_planted_files(const std::filesystem::path& dir, uint8_t level) {
  ZZ_TRY(pfs::Dir d, pfs::Dir::open(dir));
  return sweep(d, level);
}

bool is_known_binding_file(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kKnown = {
      "agent.key", "state.json", "status.json", "offline", "autostart-off", "keep-offline"};
  for (std::string_view k : kKnown) {
    if (name == k) return true;
  }
  return name.ends_with(".tmp");
}

std::unique_lock<Mutex> lock_state_dir() {
  static Mutex mu;
  return std::unique_lock<Mutex>(mu);
}

}  // namespace zodazador::files
