#include "agent/src/files/state_dir.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/time.hpp"
#include "platform/src/elevation.hpp"
#include "platform/src/file_lock.hpp"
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
        return fail(fmt::format(
            "{} is a link or junction: the state directory must be a folder of its own; remove "
            "the link and try again",
            shown(dir)));
      case pfs::Errc::NotDirectory:
        return fail(fmt::format(
            "{} is not a directory: look at what is in its place, move it away, and try again",
            shown(dir)));
      default:
        return std::unexpected(std::move(d.error()));
    }
  }
  return d;
}

// The running agent's lock file and the enrolments' too: whoever can open one can lock it, and
// keep the agent from starting or every enrolment waiting.
bool is_secret_name(std::string_view name) {
  return name == "agent.key" || name == "agent.tmp" || name == "agent.lock" ||
         name == kStateLockFile;
}

// What to do about an entry that stops the sweep: nothing but the agent and root puts anything
// into the state directory, so whatever else is there is someone's to look at and take out.
constexpr std::string_view kMoveOut =
    "look at it, move it out of the state directory, and try again";

std::string owner_words(const pfs::Info& info) {
  return fmt::format("it belongs to another account (uid {}), not to root or the service",
                     info.uid);
}

Result<void> sweep(const pfs::Dir& dir, uint8_t level) {
  ZZ_TRY(std::vector<std::string> names, dir.list());
  std::vector<std::string> files;
  std::vector<std::pair<std::string, uint8_t>> dirs;
  for (const std::string& name : names) {
    ZZ_TRY(pfs::Info info, dir.child_info(name));
    std::filesystem::path path = dir.path() / name;
    if (info.kind == pfs::Kind::Link) {
      return fail(fmt::format("{} is a link or junction, which the state directory never holds: {}",
                              shown(path), kMoveOut));
    }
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
      return fail(fmt::format("{} is not a plain file: no folder of that name belongs there: {}",
                              shown(path), kMoveOut));
    }
    // Sockets, pipes and devices are no plain files either.
    if (level == kSweepLinks || info.kind != pfs::Kind::File) {
      return fail(
          fmt::format("{} is not a plain file: nothing of the agent's is kept there as one: {}",
                      shown(path), kMoveOut));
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
          return fail(fmt::format("{} was not written by an administrator or the service: {}: {}",
                                  shown(path), owner_words(info), kMoveOut));
        }
        return fail(fmt::format(
            "{} is a hard link (the same file has another name, maybe outside the state "
            "directory): {}",
            shown(path), kMoveOut));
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
      return fail(fmt::format("{} was not created by an administrator or the service: {}: {}",
                              shown(path), owner_words(info), kMoveOut));
    }
    ZZ_CHECK(sub.reown());
    ZZ_CHECK(sub.restrict(pfs::Protection::Dir));
    ZZ_CHECK(sweep(sub, child_level));
  }
  return {};
}

constexpr std::string_view kAsideInfix = ".untrusted-";

// The binding folders in a moved-aside copy, counted without reading any of them.
std::optional<size_t> links_in(const pfs::Dir& parent, const std::string& aside) {
  auto dir = parent.open_dir(aside);
  if (!dir) return std::nullopt;
  auto links = dir->open_dir(kLinksFolder);
  if (!links) {
    if (pfs::code_of(links.error()) == pfs::Errc::NotFound) return 0;
    return std::nullopt;
  }
  auto names = links->list();
  if (!names) return std::nullopt;
  size_t n = 0;
  for (const std::string& name : *names) {
    auto info = links->child_info(name);
    n += is_agent_id(name) && info && info->kind == pfs::Kind::Directory;
  }
  return n;
}

Result<TakenBack> take_back(const std::filesystem::path& dir) {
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
  TakenBack taken;
  if (!info.trusted_owner) {
    std::string aside = fmt::format("{}{}{}", name, kAsideInfix, time::unix_now());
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
    taken.moved_aside = MovedAside{parent_path / aside, info.uid, links_in(parent, aside)};
    ZZ_TRY(pfs::Dir fresh, make_secured(parent, name));
    state = std::move(fresh);
  } else if ((info.mode & 0002) != 0) {
    taken.open_mode = info.mode;
  }
  ZZ_CHECK(state.reown());
  ZZ_CHECK(state.restrict(pfs::Protection::Dir));
  if (auto swept = sweep(state, kSweepStateDir); !swept) {
    // What was found may be what someone left while anyone could: said with it.
    if (taken.open_mode) {
      swept.error().context(fmt::format(
          "it could be changed by every account until now (mode {:04o}; set back), and this was "
          "found in it",
          *taken.open_mode));
    }
    return std::unexpected(std::move(swept.error()));
  }
  return taken;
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

Result<TakenBack> take_back_state_dir(const BindingPaths& state) {
  if (state.unprotected) {
    ZZ_CHECK(ensure_dir(state.dir));
    return TakenBack{};
  }
  Result<TakenBack> taken = take_back(state.dir);
  // No one's rights change a read-only file system: advising root would send them astray.
  if (!taken && pfs::code_of(taken.error()) == pfs::Errc::ReadOnly) {
    return fail(std::move(taken.error())
                    .context(fmt::format("the state directory {} is read-only", shown(state.dir))));
  }
  // Whether it takes root to do is the caller's to say: it knows what it was asked to do.
  return with_context(std::move(taken),
                      fmt::format("secure the state directory {}", shown(state.dir)));
}

Result<void> check_servable(const BindingPaths& state) {
  // What cannot be looked at here is not there yet, or fails where it is made.
  auto parts = split(state.dir);
  if (!parts) return {};
  auto parent = pfs::Dir::open_following(parts->first);
  if (!parent) return {};
  auto info = parent->child_info(parts->second);
  if (!info || info->kind != pfs::Kind::Directory) return {};
  if (!info->trusted_owner) {
    return fail(Error::typed(
        Unservable{Unservable::Why::Foreign, info->uid, info->mode},
        fmt::format("the state directory {} belongs to another account (uid {}), not to root or "
                    "the service",
                    shown(state.dir), info->uid)));
  }
  if ((info->mode & 0002) != 0) {
    return fail(Error::typed(Unservable{Unservable::Why::Open, info->uid, info->mode},
                             fmt::format("the state directory {} can be changed by every "
                                         "account (mode {:04o})",
                                         shown(state.dir), info->mode)));
  }
  return {};
}

std::vector<MovedAside> moved_aside(const BindingPaths& state) {
  std::vector<MovedAside> out;
  auto parts = split(state.dir);
  if (!parts) return out;
  const auto& [parent_path, name] = *parts;
  auto parent = pfs::Dir::open_following(parent_path);
  if (!parent) return out;
  auto names = parent->list();
  if (!names) return out;
  const std::string prefix = name + std::string(kAsideInfix);
  // By the seconds in the name, compared as digits: anyone may name a folder here, with more
  // digits than any number holds.
  std::vector<std::tuple<size_t, std::string_view, std::string>> found;
  for (const std::string& n : *names) {
    if (!n.starts_with(prefix) || n.size() == prefix.size()) continue;
    std::string_view digits = std::string_view(n).substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    auto info = parent->child_info(n);
    if (!info || info->kind != pfs::Kind::Directory) continue;
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    found.emplace_back(digits.size(), digits, n);
  }
  std::sort(found.begin(), found.end());
  for (const auto& [size, when, n] : found) {
    auto info = parent->child_info(n);
    if (!info) continue;
    out.push_back(MovedAside{parent_path / n, info->uid, links_in(*parent, n)});
  }
  return out;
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

Result<StateLock> hold_state_lock(const BindingPaths& state) {
  auto local = lock_state_dir();
  const std::filesystem::path file = state.root / kStateLockFile;
  // Root and the service group read it, nobody else opens it (the sweep keeps it so).
  ZZ_TRY_CTX(platform::Fd fd, platform::open_lock_file_read_only(file, 0640),
             "take the state lock");
  ZZ_CHECK_CTX(platform::lock_exclusive(fd.get()), "take the state lock");
  return StateLock(std::move(local), std::move(fd));
}

}  // namespace zodazador::files
