#pragma once
// The run loop: keeps every binding of the state directory served by one supervisor task, up to
// eight, applies the pipe's commands, honours the `offline` marker and rewrites the overall
// status.json after every pass. The service main and the console's `run` both run it until
// their stop signal fires.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent/src/files/bindings.hpp"
#include "agent/src/run/command.hpp"
#include "agent/src/supervisor/config.hpp"
#include "base/src/async/stop_signal.hpp"
#include "base/src/error.hpp"

namespace zodazador::async {
class Runtime;
class Sleeper;
}  // namespace zodazador::async

namespace zodazador::run {

inline constexpr size_t kMaxBindings = 8;
inline constexpr std::chrono::seconds kTick{5};

// What a supervisor task yields when it was not aborted.
using SupervisorOutcome = Result<supervisor::SupervisorEnd>;
// The body of a binding's supervisor task: supervise_binding in the product.
using SupervisorBody = std::function<asio::awaitable<SupervisorOutcome>(
    supervisor::SupervisorConfig, async::StopSignal)>;

// Runs supervisor::run with the binding's configuration and stop signal, its outcome unchanged.
asio::awaitable<SupervisorOutcome> supervise_binding(supervisor::SupervisorConfig config,
                                                     async::StopSignal stop);

// Where run_loop's work goes; the defaults are the product's.
struct LoopOptions {
  // The executor each new supervisor task starts on (the runtime's next thread in turn); empty:
  // the loop's own executor.
  std::function<asio::any_io_executor()> executor;
  // Empty: supervise_binding.
  SupervisorBody body;
  // Null: real time.
  std::shared_ptr<async::Sleeper> sleeper;
};

// Runs until `stop` fires, then stops every supervisor (waiting for each) and returns Stopped.
// No error leaves it: every failure inside is logged and the loop goes on. `commands` is held
// for the loop's life, so sends fail once it has returned.
asio::awaitable<supervisor::SupervisorEnd> run_loop(std::chrono::steady_clock::duration tick,
                                                    CommandQueue commands,
                                                    supervisor::ConfigMaker make_config,
                                                    async::StopSignal stop,
                                                    files::BindingPaths state_dir,
                                                    LoopOptions options = {});

// The longest a stop of the loop may take. Supervisors stop one after another: the one a command
// or a departing binding was stopping when the stop came, then every entry of the table (at most
// kMaxBindings), each within supervisor::longest_stop().
std::chrono::seconds longest_stop();

// The service main's and the console's entry: runs run_loop on `runtime` with supervisors spread
// over its threads, and blocks the calling thread (not one of the runtime's) until it returns.
supervisor::SupervisorEnd run_on(async::Runtime& runtime, CommandQueue commands,
                                 supervisor::ConfigMaker make_config, async::StopSignal stop,
                                 files::BindingPaths state_dir,
                                 std::chrono::steady_clock::duration tick = kTick);

// Fires `stop` on SIGINT or SIGTERM (the console's Ctrl+C, the service manager's stop); when the
// signals cannot be watched, fires it at once. Both stay caught for as long as `ex`'s runtime
// runs, so a second signal during the stop changes nothing.
void stop_on_signals(const asio::any_io_executor& ex, async::StopSignal stop);

// The `offline` marker: set writes it empty ("write {}"), clear removes it ("remove {}"; a
// missing one is no error).
Result<void> set_offline(const std::filesystem::path& state_dir, bool set);
// Deletes `keep-offline` when it is there; failures are ignored.
void remove_keep_offline(const std::filesystem::path& state_dir);

// What tells a state.json replaced by rename from the one a supervisor started with.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// From fstat of the opened file; none when it cannot be opened or read.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Deletes a binding folder that holds only what a last status write left behind (no state.json,
// no agent.key, a status that is not "revoked").
void remove_stale_binding(const files::BindingPaths& state_dir, std::string_view agent_id);

}  // namespace zodazador::run
