/*
 * Keeps one agent per state directory. hold_agent_lock takes an exclusive lock on agent.lock, then
 * writes agent.pid as "pid start-time role", and the AgentLock it returns keeps the lock's
 * descriptor. Readers parse that record and believe it only while the process with that id still
 * has the recorded start time. The AgentLock destructor removes the record before the descriptor
 * closes.
 */
#include "agent/src/files/agent_lock.hpp"

#include <fmt/format.h>

#include <sstream>
#include <string>

#include "platform/src/file_lock.hpp"
#include "platform/src/fs/secure_fs.hpp"
#include "platform/src/ids.hpp"

namespace zodazador::files {
namespace {

namespace pfs = platform::fs;

// Root and the service group read it, nobody else opens it.
constexpr unsigned kLockMode = 0640;

constexpr std::string_view kServiceWord = "service";
constexpr std::string_view kForegroundWord = "run";

struct Record {
  // started is the holder's start time written beside its pid; it is compared against the live
  // process.
  RunningAgent agent;
  unsigned long long started = 0;
};

std::optional<Record> read_record(const std::filesystem::path& state_dir) {
  auto text = pfs::read_file(state_dir / kAgentRecordFile);
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  long long pid = 0;
  Record r;
  std::string role, rest;
  // The record needs exactly three fields: "4242 98765 service" parses, while a fourth token, a
  // missing field or a pid of zero or less gives none.
  if (!(in >> pid >> r.started >> role) || (in >> rest) || pid <= 0) return std::nullopt;
  if (role == kServiceWord) {
    r.agent.role = AgentRole::Service;
  } else if (role == kForegroundWord) {
    r.agent.role = AgentRole::Foreground;
  } else {
    return std::nullopt;
  }
  r.agent.pid = static_cast<pid_t>(pid);
  return r;
}

// The record's agent when it still runs.
std::optional<RunningAgent> alive(const std::optional<Record>& r) {
  // A pid reused by a later process has a different start time, and an ended process gives none,
  // so both read as not running.
  if (!r || platform::process_start_time(r->agent.pid) != r->started) return std::nullopt;
  return r->agent;
}

std::string refusal(const std::filesystem::path& state_dir, std::optional<RunningAgent> holder) {
  std::string who = holder ? agent_words(*holder) : "whose process is not known yet";
  return fmt::format("another agent already serves {}: {}", state_dir.string(), who);
}

}  // namespace

std::string agent_words(const RunningAgent& agent) {
  return fmt::format("{} (process {})",
                     agent.role == AgentRole::Service ? "the service" : "a foreground `run`",
                     agent.pid);
}

Result<AgentLock> hold_agent_lock(const std::filesystem::path& state_dir, AgentRole role) {
  const std::string doing = fmt::format("serve {}", state_dir.string());
  ZZ_TRY_CTX(platform::Fd fd,
             platform::open_lock_file_read_only(state_dir / kAgentLockFile, kLockMode), doing);
  // try_lock_exclusive does not wait; false means another descriptor holds the lock now.
  ZZ_TRY_CTX(bool taken, platform::try_lock_exclusive(fd.get()), doing);
  // The holder may have taken the lock a moment ago and not written its record yet.
  if (!taken) return fail(refusal(state_dir, alive(read_record(state_dir))));

  const pid_t pid = platform::own_pid();
  const auto started = platform::process_start_time(pid);
  const std::string text =
      fmt::format("{} {} {}\n", pid, started.value_or(0),
                  role == AgentRole::Service ? kServiceWord : kForegroundWord);
  ZZ_TRY_CTX(pfs::Dir dir, pfs::Dir::open(state_dir), doing);
  // The record is written only once the lock is taken; until it lands, a refused agent reports the
  // holder as not known yet.
  ZZ_CHECK_CTX(dir.write_atomic(std::string(kAgentRecordFile) + ".tmp", kAgentRecordFile,
                                {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                                pfs::Protection::File),
               fmt::format("write {}", kAgentRecordFile));
  // The lock stays taken for as long as the returned AgentLock keeps the descriptor.
  return AgentLock(std::move(fd), state_dir);
}

AgentLock::~AgentLock() {
  // Only an AgentLock with a valid descriptor removes the record, and the result of the removal is
  // ignored. fd_ is destroyed only after this body, so the lock is still held while the file goes.
  if (fd_.valid()) (void)pfs::remove_file(state_dir_ / kAgentRecordFile);
}

std::optional<RunningAgent> running_agent(const std::filesystem::path& state_dir) {
  return alive(read_record(state_dir));
}

// This states the same facts as agent_words, worded for the agent that is kept out.
std::string holder_text(const RunningAgent& agent) {
  return fmt::format("{}, process {}",
                     agent.role == AgentRole::Service ? "the service" : "a foreground run",
                     agent.pid);
}

}  // namespace zodazador::files
