/*
 * Keeps one supervisor coroutine per binding on disk and applies pipe commands between passes.
 * run_loop calls Loop::start once, reconciles, then waits for whichever comes first: the stop
 * signal, a command or a tick. Each wake handles its command, if any, and reconciles again. A
 * reconcile stops every supervisor when the offline marker is present, else brings the running_
 * table in line with the bindings on disk, then rewrites the overall status. Each supervisor runs
 * detached through `supervised`, which records its end in a shared TaskState and fires `finished`.
 * Stopping one fires its stop signal and awaits `finished`.
 */
#include "agent/src/run/run_loop.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <csignal>
#include <future>
#include <system_error>
#include <unordered_map>

#include "agent/src/files/atomic.hpp"
#include "agent/src/run/status.hpp"
#include "agent/src/supervisor/supervisor.hpp"
#include "base/src/async/cancellation.hpp"
#include "base/src/async/runtime.hpp"
#include "base/src/async/sleeper.hpp"
#include "base/src/log.hpp"
#include "base/src/mutex.hpp"
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::run {

namespace {

namespace pfs = platform::fs;

log::Field binding_field(std::string_view id) { return log::field("binding", id); }

// What became of a supervisor task.
struct TaskState {
  // The task may run on another executor thread than the loop, so the task's write and the loop's
  // read of outcome and failure both take this lock.
  Mutex mutex;
  std::optional<SupervisorOutcome> outcome ZZ_GUARDED_BY(mutex);
  std::string failure ZZ_GUARDED_BY(mutex);  // the task threw or was cancelled
  // Fired only after outcome and failure are stored, so anyone who saw it fire reads the final
  // values.
  async::StopSignal finished;
};

asio::awaitable<void> supervised(SupervisorBody body, supervisor::SupervisorConfig config,
                                 async::StopSignal stop, std::shared_ptr<TaskState> task) {
  std::optional<SupervisorOutcome> outcome;
  std::string failure;
  // Every exception is caught, so the detached task never throws out of co_spawn. An empty outcome
  // with a failure text stands for a task that threw.
  try {
    outcome = co_await body(std::move(config), std::move(stop));
  } catch (const std::exception& e) {
    failure = async::is_cancellation(std::current_exception()) ? "the task was cancelled"
                                                               : fmt::format("{}", e.what());
  } catch (...) {
    failure = "the task ended with an unknown exception";
  }
  {
    MutexLock lock(task->mutex);
    task->outcome = std::move(outcome);
    task->failure = std::move(failure);
  }
  task->finished.fire();
}

// The run loop's hold on one supervisor: its stop signal (fired when the entry goes), its task
// and the identity of the state.json it started from.
struct SupervisorEntry {
  struct StopSender {
    async::StopSignal signal;
    // Destroying the entry (erase, or the table swapped out by stop_all) stops its supervisor.
    // Held by unique_ptr, so a moved-from entry holds nothing and does not fire.
    ~StopSender() { signal.fire(); }
  };
  std::unique_ptr<StopSender> stop;
  std::shared_ptr<TaskState> task;
  // Compared in on_linked: an equal identity means the supervisor already serves the current
  // state.json.
  std::optional<FileIdentity> identity;
};

class Loop {
 public:
  Loop(supervisor::ConfigMaker make_config, files::BindingPaths state_dir, LoopOptions options)
      : make_config_(std::move(make_config)),
        state_dir_(std::move(state_dir)),
        options_(std::move(options)) {}

  void start() {
    auto moved = files::migrate_single_link(state_dir_);
    if (!moved) {
      log::error(kLogTarget, "the link of an older version could not be moved into its binding: " +
                                 moved.error().to_string());
    } else if (*moved) {
      log::info(kLogTarget, "the single link of an older version moved into its binding folder",
                {binding_field(**moved)});
    }
    // The offline marker is cleared at every start, so the service begins online whatever the last
    // run left. This must precede the first reconcile, which would otherwise stop everything.
    remove_keep_offline(state_dir_.root);
    if (auto cleared = set_offline(state_dir_.root, false); !cleared) {
      log::warn(kLogTarget, "cannot clear the offline marker: " + cleared.error().to_string());
    }
  }

  asio::awaitable<void> reconcile() {
    if (files::marker_present(state_dir_.root, files::kOfflineMarker)) {
      co_await stop_all();
    } else {
      co_await sync_bindings();
    }
    write_overall();
  }

  asio::awaitable<void> handle(ServiceCommand command) {
    // A variant holds one alternative, so exactly one of the three branches runs.
    if (auto* linked = std::get_if<Linked>(&command)) co_await on_linked(*linked);
    if (auto* remove = std::get_if<Remove>(&command)) co_await on_remove(*remove);
    if (auto* online = std::get_if<SetOnline>(&command)) co_await on_set_online(*online);
  }

  asio::awaitable<void> stop_all() {
    // The table is emptied before the awaits, so write_overall afterwards lists no bindings.
    // Supervisors are stopped one after another, which longest_stop counts on.
    auto entries = std::exchange(running_, {});
    for (auto& [id, entry] : entries) co_await await_supervisor(id, entry);
  }

 private:
  asio::awaitable<void> on_linked(const Linked& linked) {
    std::optional<FileIdentity> identity;
    if (auto paths = files::binding_paths(state_dir_, linked.agent_id)) {
      identity = file_identity(files::state_path(paths->dir));
    }
    auto it = running_.find(linked.agent_id);
    // A binding not in the table is not started here: the reconcile that follows every command
    // starts it.
    if (it == running_.end()) co_return;
    // A restart is skipped only when both identities are known and equal; a missing identity on
    // either side restarts the binding.
    if (it->second.identity && identity && *it->second.identity == *identity) {
      log::info(kLogTarget, "linked; its endpoint already runs from these files",
                {binding_field(linked.agent_id)});
      co_return;
    }
    // Taking the entry out of running_ lets the next sync_bindings start the binding afresh from
    // its new files.
    SupervisorEntry entry = take(it);
    log::info(kLogTarget, "linked again; restarting this binding's endpoint",
              {binding_field(linked.agent_id)});
    co_await await_supervisor(linked.agent_id, entry);
  }

  asio::awaitable<void> on_remove(Remove& remove) {
    // The supervisor is stopped and awaited before its folder is deleted.
    if (auto it = running_.find(remove.agent_id); it != running_.end()) {
      SupervisorEntry entry = take(it);
      co_await await_supervisor(remove.agent_id, entry);
    }
    auto removed = files::remove_binding(state_dir_, remove.agent_id);
    if (!removed) {
      log::warn(kLogTarget, "could not remove the binding: " + removed.error().to_string(),
                {binding_field(remove.agent_id)});
      (void)remove.reply.send(std::move(removed));
      co_return;
    }
    log::info(kLogTarget, *removed ? "removed from this computer" : "no such binding to remove",
              {binding_field(remove.agent_id)});
    // An asker that gave up no longer listens; its answer is dropped.
    (void)remove.reply.send(*removed);
  }

  asio::awaitable<void> on_set_online(SetOnline& command) {
    const char* word = command.online ? "online" : "offline";
    // Going offline stops every supervisor before the marker is written; going online clears the
    // marker first and then starts the bindings.
    if (!command.online) co_await stop_all();
    auto switched = set_offline(state_dir_.root, !command.online);
    // Default-constructed, this is the success reply; it is replaced only by a failed switch.
    SetOnlineReply reply;
    if (switched) {
      log::info(kLogTarget, fmt::format("the window switched the service {}", word),
                {log::field("online", command.online)});
      if (command.online) co_await sync_bindings();
    } else {
      log::warn(kLogTarget, fmt::format("could not switch the service {}: {}", word,
                                        switched.error().to_string()));
      reply = std::move(switched);
    }
    write_overall();
    (void)command.reply.send(std::move(reply));
  }

  asio::awaitable<void> sync_bindings() {
    // Tasks that ended on their own are dropped first, so a binding still on disk is started again
    // in the last loop below.
    std::vector<std::string> ended;
    for (auto& [id, entry] : running_) {
      if (entry.task->finished.fired()) ended.push_back(id);
    }
    for (const std::string& id : ended) {
      SupervisorEntry entry = take(running_.find(id));
      reap(id, entry);
    }

    auto loaded = files::load_bindings(state_dir_);
    if (!loaded) {
      log::warn(kLogTarget, "cannot read the bindings: " + loaded.error().to_string());
      // When the bindings cannot be read, running supervisors are left as they are until a later
      // pass.
      co_return;
    }
    std::vector<std::string> departed;
    for (auto& [id, entry] : running_) {
      bool present =
          std::any_of(loaded->begin(), loaded->end(),
                      [&](const files::LoadedBinding& b) { return b.state.agent_id == id; });
      if (!present) departed.push_back(id);
    }
    for (const std::string& id : departed) {
      SupervisorEntry entry = take(running_.find(id));
      log::info(kLogTarget, "the binding left this computer; stopping its endpoint",
                {binding_field(id)});
      co_await await_supervisor(id, entry);
      // Once its supervisor is stopped, the folder is deleted only if it holds what a last status
      // write left.
      remove_stale_binding(state_dir_, id);
    }
    for (const files::LoadedBinding& binding : *loaded) {
      const std::string& id = binding.state.agent_id;
      if (running_.contains(id)) continue;
      // With kMaxBindings = 8 running, a ninth binding in load order is skipped and logged again
      // on every pass, until a slot frees.
      if (running_.size() >= kMaxBindings) {
        log::warn(
            kLogTarget,
            fmt::format("more than {} bindings on disk; this one is not served", kMaxBindings),
            {binding_field(id)});
        continue;
      }
      log::info(kLogTarget, "starting the binding",
                {binding_field(id), log::field("database", binding.state.database_id),
                 log::field("name", binding.state.name)});
      SupervisorEntry entry;
      // The identity is taken before the config is made, so a state.json replaced meanwhile
      // differs from it at the next on_linked and causes a restart.
      entry.identity = file_identity(files::state_path(binding.paths.dir));
      supervisor::SupervisorConfig config = make_config_(binding);
      entry.stop = std::make_unique<SupervisorEntry::StopSender>();
      entry.task = std::make_shared<TaskState>();
      // Detached: the task keeps its own copies of the stop signal and the TaskState, so it
      // outlives the entry if need be.
      asio::co_spawn(options_.executor(),
                     supervised(options_.body, std::move(config), entry.stop->signal, entry.task),
                     asio::detached);
      running_.emplace(id, std::move(entry));
    }
  }

  SupervisorEntry take(std::unordered_map<std::string, SupervisorEntry>::iterator it) {
    SupervisorEntry entry = std::move(it->second);
    running_.erase(it);
    return entry;
  }

  // Logs what a finished task's outcome says; the stop sender goes with the entry.
  static void reap(const std::string& id, SupervisorEntry& entry) {
    bool revoked = log_bad_outcome(id, entry, "the binding's supervisor ended: ");
    if (revoked) {
      log::info(kLogTarget,
                "revoked on the portal; waiting for a new link of that database, the others go on",
                {binding_field(id)});
    }
  }

  static asio::awaitable<void> await_supervisor(const std::string& id, SupervisorEntry& entry) {
    // Fired before awaiting, so the wait ends within the supervisor's own stop time.
    entry.stop->signal.fire();
    co_await entry.task->finished.wait();
    (void)log_bad_outcome(id, entry, "the binding's supervisor ended with an error: ");
  }

  // Logs a task that failed or a supervisor that returned an error (`ended` before the error);
  // true when it ended by a revocation.
  static bool log_bad_outcome(const std::string& id, SupervisorEntry& entry,
                              std::string_view ended) {
    MutexLock lock(entry.task->mutex);
    // Copied under the lock so the checks below read one consistent value.
    const auto outcome = entry.task->outcome;
    if (!outcome) {
      log::warn(kLogTarget, "the binding's supervisor failed: " + entry.task->failure,
                {binding_field(id)});
    } else if (!*outcome) {
      log::warn(kLogTarget, std::string(ended) + outcome->error().to_string(), {binding_field(id)});
    }
    // True only for a task that returned normally, without error, with the end Revoked.
    return outcome && *outcome && **outcome == supervisor::SupervisorEnd::Revoked;
  }

  void write_overall() {
    std::vector<std::string> ids;
    ids.reserve(running_.size());
    // Ids come in map order; overall_status sorts them itself.
    for (const auto& [id, entry] : running_) ids.push_back(id);
    write_overall_status(state_dir_, ids);
  }

  supervisor::ConfigMaker make_config_;
  files::BindingPaths state_dir_;
  LoopOptions options_;
  std::unordered_map<std::string, SupervisorEntry> running_;
};

// What woke the loop. A command taken off the queue is kept even when another source won the
// race, so that none is lost between the two.
struct Wake {
  // Outer empty: the queue delivered nothing this wake. Inner empty: the queue closed because
  // every sender is gone.
  std::optional<std::optional<ServiceCommand>> command;
};

// Writes into the shared Wake rather than returning, so a command already taken is not lost when
// the || race is won by another branch.
asio::awaitable<void> receive_into(CommandQueue& commands, std::shared_ptr<Wake> wake) {
  wake->command = co_await commands.receive();
}

}  // namespace

std::chrono::seconds longest_stop() {
  // One supervisor a command or departing binding was stopping, plus up to kMaxBindings table
  // entries: 9 times the per-supervisor bound.
  return static_cast<int64_t>(kMaxBindings + 1) * supervisor::longest_stop();
}

asio::awaitable<SupervisorOutcome> supervise_binding(supervisor::SupervisorConfig config,
                                                     async::StopSignal stop) {
  SupervisorOutcome outcome = co_await supervisor::run(std::move(config), std::move(stop));
  co_return outcome;
}

asio::awaitable<supervisor::SupervisorEnd> run_loop(std::chrono::steady_clock::duration tick,
                                                    CommandQueue commands,
                                                    supervisor::ConfigMaker make_config,
                                                    async::StopSignal stop,
                                                    files::BindingPaths state_dir,
                                                    LoopOptions options) {
  using namespace asio::experimental::awaitable_operators;
  if (!options.sleeper) options.sleeper = std::make_shared<async::RealSleeper>();
  if (!options.body) options.body = supervise_binding;
  if (!options.executor) {
    auto own = co_await asio::this_coro::executor;
    options.executor = [own] { return own; };
  }
  // Copied before options moves into the Loop, since the wait below still needs it.
  auto sleeper = options.sleeper;
  Loop loop(std::move(make_config), std::move(state_dir), std::move(options));
  loop.start();
  bool commands_open = true;
  // The first reconcile runs before any wait, so bindings start at once instead of after the first
  // tick.
  co_await loop.reconcile();
  for (;;) {
    auto wake = std::make_shared<Wake>();
    if (commands_open) {
      (void)co_await (stop.wait() || receive_into(commands, wake) || sleeper->sleep_for(tick));
    } else {
      (void)co_await (stop.wait() || sleeper->sleep_for(tick));
    }
    // Stop wins: a command received in the same wake is not handled.
    if (stop.fired()) {
      co_await loop.stop_all();
      co_return supervisor::SupervisorEnd::Stopped;
    }
    if (wake->command) {
      if (*wake->command) {
        co_await loop.handle(std::move(**wake->command));
      } else {
        // After the queue closes, only the stop signal and the tick wake the loop.
        commands_open = false;
      }
    }
    // Every wake ends in a reconcile, so a tick also catches bindings added or removed on disk and
    // supervisors that ended.
    co_await loop.reconcile();
  }
}

supervisor::SupervisorEnd run_on(async::Runtime& runtime, CommandQueue commands,
                                 supervisor::ConfigMaker make_config, async::StopSignal stop,
                                 files::BindingPaths state_dir,
                                 std::chrono::steady_clock::duration tick) {
  std::promise<supervisor::SupervisorEnd> ended;
  auto result = ended.get_future();
  LoopOptions options;
  // Captures the runtime by reference; it must outlive the loop.
  options.executor = [&runtime] { return runtime.executor(); };
  asio::co_spawn(runtime.executor(),
                 run_loop(tick, std::move(commands), std::move(make_config), std::move(stop),
                          std::move(state_dir), std::move(options)),
                 [&ended](std::exception_ptr e, supervisor::SupervisorEnd end) {
                   // Nothing inside throws on purpose; whatever did still ends the loop.
                   if (e) log::error(kLogTarget, "the run loop failed; stopping");
                   ended.set_value(end);
                 });
  // Blocks the calling thread until the completion handler sets the promise; on one of the
  // runtime's threads this wait could hold up the loop it waits for.
  return result.get();
}

void stop_on_signals(const asio::any_io_executor& ex, async::StopSignal stop) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  std::error_code ec;
  signals->add(SIGINT, ec);
  // SIGTERM is added only when SIGINT could be. Any failure stops at once instead of running with
  // signals unwatched.
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) {
    stop.fire();
    return;
  }
  // The set lives in its pending wait, and a wait is always pending: a second SIGTERM or Ctrl+C
  // during the stop (a second `stop`, `uninstall` right after it) finds the signal still caught
  // and changes nothing, instead of ending the process with the endpoints undrained. The wait
  // goes with the runtime, and the default actions come back with it.
  struct Watch {
    std::shared_ptr<asio::signal_set> signals;
    async::StopSignal stop;
    void operator()(std::error_code ec, int) {
      // Aborted means the set was cancelled or destroyed with the runtime; the handler then ends
      // without re-arming.
      if (ec == asio::error::operation_aborted) return;
      stop.fire();
      // Re-armed before returning, so the next signal is caught too and only fires `stop` again.
      signals->async_wait(Watch{signals, stop});
    }
  };
  signals->async_wait(Watch{signals, std::move(stop)});
}

Result<void> set_offline(const std::filesystem::path& state_dir, bool set) {
  return files::set_marker(state_dir, files::kOfflineMarker, set);
}

void remove_keep_offline(const std::filesystem::path& state_dir) {
  // Only a leftover of older versions (whatever stands under its name); one that will not go is
  // harmless.
  (void)files::set_marker(state_dir, files::kKeepOfflineMarker, false);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  auto dir = pfs::Dir::open(path.parent_path());
  if (!dir) return std::nullopt;
  auto file = dir->open_file(path.filename().string());
  if (!file) return std::nullopt;
  auto info = file->info();
  if (!info) return std::nullopt;
  // Device and inode change when state.json is replaced by rename; size and mtime catch a rewrite
  // in place.
  return FileIdentity{info->device, info->inode, info->size, info->mtime_ns};
}

void remove_stale_binding(const files::BindingPaths& state_dir, std::string_view agent_id) {
  auto paths = files::binding_paths(state_dir, agent_id);
  if (!paths) return;
  auto dir = pfs::entry_kind(paths->dir);
  // Each check returns early, so deletion happens only for a directory with no state.json, an
  // agent.key known absent and a status that is not Revoked.
  if (!dir || *dir != pfs::Kind::Directory) return;
  if (pfs::exists_no_follow(files::state_path(paths->dir))) return;
  // Only a key known to be gone: one that cannot be looked at may still be there.
  auto key = pfs::entry_kind(files::agent_key_path(paths->dir));
  // A failed lookup returns early: only an empty kind, meaning absent, lets the removal go on.
  if (!key || key->has_value()) return;
  // A folder whose last status says Revoked is kept.
  if (auto status = files::read_status(paths->dir);
      status && *status && (*status)->state == files::LinkState::Revoked)
    return;
  if (auto removed = files::remove_binding(state_dir, agent_id); !removed) {
    log::warn(kLogTarget,
              "a stale binding folder could not be removed: " + removed.error().to_string(),
              {binding_field(agent_id)});
  }
}

}  // namespace zodazador::run
