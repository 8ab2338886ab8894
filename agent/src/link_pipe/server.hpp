#pragma once
// The link pipe server: the agent service's local sockets on which the window and the console's
// `unlink` ask for one thing per connection.
//
// Up to 8 threads accept on two sockets, each carrying one conversation at a time: the one every
// account may connect to, and beside it root's and the service account's own, which the system
// keeps everyone else out of and which every thread looks at first. However many refused callers
// knock, and however fast, they queue only on the first: root's and the service account's
// connects neither wait behind them nor find a full backlog. A client is known by the user id the
// kernel gives for its end of the socket, on either: one user may hold two conversations; a third
// is told "busy", and further ones are cut off while that answer is written. A conversation has
// 30 s to send its request and 900 s in all, counted from when it was let in; its last line gets
// at most 3 s to be read before the connection is closed. A refused or "busy" client gets its one
// line and the connection closes at once, whether it reads or not: it never holds an instance
// that root or the service account would wait for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/src/link_pipe/admission.hpp"
#include "agent/src/link_pipe/conversation.hpp"
#include "agent/src/link_pipe/lines.hpp"
#include "agent/src/link_pipe/log_budget.hpp"
#include "base/src/error.hpp"
#include "base/src/mutex.hpp"
#include "base/src/time.hpp"
#include "platform/src/ids.hpp"
#include "platform/src/local_socket.hpp"

namespace zodazador::link_pipe {

inline constexpr size_t kInstances = 8;
// The longest a conversation may last.
inline constexpr std::chrono::seconds kSessionLimit{900};
// How long a client has for its request line.
inline constexpr std::chrono::seconds kRequestLimit{30};
// How long a client has to read its last line.
inline constexpr std::chrono::seconds kFlushLimit{3};
// Between attempts to take the socket path while another server holds it.
inline constexpr std::chrono::seconds kRetryDelay{30};

struct ServerSettings {
  // The trusted socket goes beside it (trusted_socket_path).
  std::filesystem::path socket_path{std::string(kSocketPath)};
  size_t instances = kInstances;
  std::chrono::milliseconds request_limit = kRequestLimit;
  std::chrono::milliseconds session_limit = kSessionLimit;
  std::chrono::milliseconds flush_limit = kFlushLimit;
  std::chrono::milliseconds retry_delay = kRetryDelay;
  // Who may use the pipe.
  Admission admission = system_admission();
  // Log lines per user and minute about connections without a finished request, the same for
  // all users together.
  uint64_t log_lines_per_minute = kLinesPerMinute;
  uint64_t log_lines_per_minute_all = kLinesPerMinuteAll;
  // The time of every limit above, and of the log's minutes.
  std::shared_ptr<zodazador::Clock> clock = std::make_shared<SystemClock>();
};

// Carries out one checked request: writes its questions and its final line on the conversation
// and returns the final line. `elevated` tells whether the client runs as root.
using RequestHandler =
    std::function<nlohmann::json(LinkRequest request, Conversation& conversation, bool elevated)>;

// Conversations per client user, shared by all instance threads. A user without conversations
// has no entry; 3 means two run and a third is being told "busy".
struct SessionCounts {
  Mutex mutex;
  std::map<uid_t, uint64_t> counts ZZ_GUARDED_BY(mutex);
};

class Server {
 public:
  Server(ServerSettings settings, RequestHandler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the socket path (retrying while another server holds it) and serves until stopped;
  // the service never stops it.
  void serve();

  // Ends serve(): the listener is shut down, conversations under way are cut off.
  void stop_for_testing();
  // Conversations currently counted for `uid`.
  uint64_t count_for_testing(uid_t uid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until the client has read everything written on `fd`, or has gone, at most `limit` of
// `clock`'s time; a client that does not read in time is cut off, and false returned.
bool flush_and_watch(int fd, std::chrono::milliseconds limit, zodazador::Clock& clock);

}  // namespace zodazador::link_pipe
