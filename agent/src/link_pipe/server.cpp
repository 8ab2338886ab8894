#include "agent/src/link_pipe/server.hpp"

#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "agent/src/link_pipe/protocol.hpp"
#include "agent/src/link_pipe/watchdog.hpp"
#include "base/src/log.hpp"

namespace zodazador::link_pipe {
namespace {

// A flush looks at the send queue this often at first, then less often up to the maximum.
constexpr std::chrono::milliseconds kFlushPollStart{1};
constexpr std::chrono::milliseconds kFlushPollMax{20};
// A failing accept (out of descriptors, say) is tried again after this pause, not in a spin.
constexpr std::chrono::milliseconds kAcceptPause{20};
// The log budget's account for clients whose credentials could not be read.
constexpr uid_t kUnknownUser = static_cast<uid_t>(-1);

log::Field peer_fields(const char* name, uint64_t value) { return log::field(name, value); }

std::vector<log::Field> client_fields(const platform::PeerCredentials& peer) {
  return {peer_fields("client_pid", static_cast<uint64_t>(peer.pid)),
          peer_fields("client_uid", peer.uid)};
}

}  // namespace

bool flush_and_watch(int fd, std::chrono::milliseconds limit, Clock& clock) {
  // Reading makes no event on this side, so the send queue is looked at again and again; a
  // client that closes wakes the wait at once. The limit is kept here rather than by a thread of
  // its own: nothing else blocks on this connection meanwhile.
  const auto deadline = clock.monotonic_now() + limit;
  auto pause = kFlushPollStart;
  for (;;) {
    auto unread = platform::unread_by_peer(fd);
    if (!unread || *unread == 0) return true;
    // Rounded up: a wait rounded down would give up to a millisecond before the limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.monotonic_now());
    if (left.count() <= 0) break;
    if (platform::wait_peer_gone(fd, static_cast<int>(std::min(pause, left).count()))) {
      return true;
    }
    pause = std::min(pause * 2, kFlushPollMax);
  }
  platform::shutdown_both(fd);
  return false;
}

struct Server::Impl {
  ServerSettings settings;
  RequestHandler handler;
  SessionCounts counts;
  std::unique_ptr<LogBudget> budget;

  Mutex mutex;
  CondVar stopped_cv;
  bool stopping ZZ_GUARDED_BY(mutex) = false;
  std::vector<int> listeners ZZ_GUARDED_BY(mutex);
  std::set<int> open ZZ_GUARDED_BY(mutex);  // connections in conversation, cut off by a stop

  bool is_stopping() {
    MutexLock lock(mutex);
    return stopping;
  }

  // Registers a connection so that a stop can cut it off; false when stopping already.
  bool track(int fd) {
    MutexLock lock(mutex);
    if (stopping) return false;
    open.insert(fd);
    return true;
  }
  void untrack(int fd) {
    MutexLock lock(mutex);
    open.erase(fd);
  }

  // The user's count after one more client; the old count decides what happens.
  uint64_t enter(uid_t uid) {
    MutexLock lock(counts.mutex);
    uint64_t& n = counts.counts[uid];
    uint64_t before = n;
    if (before <= 2) n = before + 1;
    return before;
  }
  void leave(uid_t uid) {
    MutexLock lock(counts.mutex);
    auto it = counts.counts.find(uid);
    if (it == counts.counts.end()) return;
    if (--it->second == 0) counts.counts.erase(it);
  }

  // A line about a connection that carried no request to the end, within the user's budget and
  // the one of all users together; the first line after some were held back says how many.
  void note(log::Level level, uid_t uid, std::string message, std::vector<log::Field> fields) {
    std::optional<LogBudget::HeldBack> held_back = budget->take(uid);
    if (!held_back) return;
    if (held_back->own > 0) fields.push_back(log::field("dropped", held_back->own));
    if (held_back->all > 0) fields.push_back(log::field("dropped_all_accounts", held_back->all));
    log::emit(level, kLogTarget, std::move(message), std::move(fields));
  }

  void flush(int fd, const platform::PeerCredentials& peer) {
    if (flush_and_watch(fd, settings.flush_limit, *settings.clock)) return;
    note(log::Level::Warn, peer.uid,
         "the link client did not read its last line in time; disconnecting it",
         client_fields(peer));
  }

  // Both sockets, the trusted one first; none when one cannot be made.
  Result<std::array<platform::Fd, 2>> listen();
  void serve_instance(platform::Acceptor& acceptor);
  void converse(int fd, const platform::PeerCredentials& peer, Watchdog& watchdog);
  void refuse(int fd, const platform::PeerCredentials& peer, const Verdict& verdict);
};

void Server::Impl::refuse(int fd, const platform::PeerCredentials& peer, const Verdict& verdict) {
  std::vector<log::Field> fields = client_fields(peer);
  fields.push_back(log::field("reason", verdict.reason));
  note(log::Level::Warn, peer.uid,
       "link client refused: only root, the service account and people signed in at this "
       "computer may use the link pipe",
       std::move(fields));
  // Nothing the client sent is read; a write error is of no interest, it is refused either way.
  // The line is not waited for: the connection closes at once, so that a caller who does not
  // read holds no instance. The line stays readable after the close.
  const Refused why = verdict.no_login_sessions ? Refused::NoLoginSessions
                      : verdict.outside_session ? Refused::OutsideSession
                                                : Refused::ForSession;
  (void)platform::send_all(fd, line_text(access_denied_line(why)));
}

void Server::Impl::converse(int fd, const platform::PeerCredentials& peer, Watchdog& watchdog) {
  const auto start = settings.clock->monotonic_now();
  Conversation conversation(fd);
  watchdog.arm(start + settings.request_limit, [this, fd, peer, &conversation] {
    note(log::Level::Warn, peer.uid, "link conversation timed out; disconnecting the client",
         client_fields(peer));
    conversation.mark_timed_out();
    platform::shutdown_both(fd);
  });

  auto request = read_request(conversation);
  if (!request) {
    if (!conversation.timed_out()) {
      std::vector<log::Field> fields = client_fields(peer);
      fields.push_back(log::field("error", request.error()));
      note(log::Level::Info, peer.uid, "link connection ended without a request",
           std::move(fields));
    }
    // The client may be gone already; its final line is written all the same.
    (void)write_line(conversation, error_answer(request.error()));
  } else {
    // Logged once a request came, so that connections without one stay within their budget.
    log::info(kLogTarget, "link request from the window", client_fields(peer));
    watchdog.set_deadline(start + settings.session_limit);
    bool elevated = peer.uid == 0;
    nlohmann::json last = handler(std::move(*request), conversation, elevated);
    const nlohmann::json* ok = last.is_object() && last.contains("ok") ? &last["ok"] : nullptr;
    const nlohmann::json* error =
        last.is_object() && last.contains("error") ? &last["error"] : nullptr;
    log::info(kLogTarget, "link request finished",
              {log::field("ok", ok && ok->is_boolean() && ok->get<bool>()),
               log::field("error", error && error->is_string() ? error->get<std::string>()
                                                               : std::string())});
  }
  watchdog.disarm();
  flush(fd, peer);
}

void Server::Impl::serve_instance(platform::Acceptor& acceptor) {
  Watchdog watchdog(settings.clock);
  while (!is_stopping()) {
    auto accepted = acceptor.accept();
    if (!accepted) {
      if (is_stopping()) return;
      std::this_thread::sleep_for(kAcceptPause);
      continue;
    }
    platform::Fd client = std::move(*accepted);
    if (!track(client.get())) return;

    auto peer = platform::peer_credentials(client.get());
    // A refused client is counted like any other while it is answered.
    uint64_t before = peer ? enter(peer->uid) : 3;
    if (before <= 1) {
      Verdict verdict = judge(*peer, settings.admission);
      if (verdict.admitted) {
        converse(client.get(), *peer, watchdog);
      } else {
        refuse(client.get(), *peer, verdict);
      }
      leave(peer->uid);
    } else if (before == 2) {
      note(log::Level::Warn, peer->uid, "too many link conversations from one session; turned away",
           client_fields(*peer));
      // A write error is of no interest: the client is turned away either way. As a refusal, the
      // line is not waited for.
      (void)platform::send_all(client.get(), line_text(busy_line()));
      leave(peer->uid);
    } else {
      note(
          log::Level::Warn, peer ? peer->uid : kUnknownUser,
          "a session already told `busy` (or an unknown client); cut off",
          {peer_fields("client_pid", peer ? static_cast<uint64_t>(peer->pid) : 0),
           peer_fields("client_uid", peer ? peer->uid : 0), log::field("known", peer.has_value())});
    }
    untrack(client.get());
  }
}

Server::Server(ServerSettings settings, RequestHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->settings = std::move(settings);
  impl_->handler = std::move(handler);
  impl_->budget =
      std::make_unique<LogBudget>(impl_->settings.log_lines_per_minute,
                                  impl_->settings.log_lines_per_minute_all, impl_->settings.clock);
}

Server::~Server() = default;

Result<std::array<platform::Fd, 2>> Server::Impl::listen() {
  ZZ_CHECK(platform::prepare_socket_dir(settings.socket_path.parent_path()));
  const int backlog = static_cast<int>(settings.instances);
  ZZ_TRY(platform::Fd trusted,
         platform::listen_local(trusted_socket_path(settings.socket_path), backlog,
                                platform::SocketAccess::owner));
  ZZ_TRY(platform::Fd everyone, platform::listen_local(settings.socket_path, backlog));
  return std::array<platform::Fd, 2>{std::move(trusted), std::move(everyone)};
}

void Server::serve() {
  Impl& s = *impl_;
  const std::string where = s.settings.socket_path.string();
  std::array<platform::Fd, 2> listeners;
  std::vector<platform::Acceptor> acceptors;
  for (;;) {
    auto bound = s.listen();
    std::optional<Error> failure;
    if (bound) {
      listeners = std::move(*bound);
      acceptors.clear();
      for (size_t i = 0; i < s.settings.instances && !failure; ++i) {
        auto acceptor = platform::Acceptor::over({listeners[0].get(), listeners[1].get()});
        if (acceptor) {
          acceptors.push_back(std::move(*acceptor));
        } else {
          failure = acceptor.error();
        }
      }
    } else {
      failure = bound.error();
    }
    if (!failure) break;
    log::error(kLogTarget, fmt::format("cannot create the link pipe {}: {}; trying again in 30 s",
                                       where, failure->to_string()));
    const auto retry_at = s.settings.clock->monotonic_now() + s.settings.retry_delay;
    MutexLock lock(s.mutex);
    while (!s.stopping && s.settings.clock->monotonic_now() < retry_at) {
      s.settings.clock->wait_until(s.stopped_cv, s.mutex, retry_at);
    }
    if (s.stopping) return;
  }
  {
    MutexLock lock(s.mutex);
    if (s.stopping) return;
    s.listeners = {listeners[0].get(), listeners[1].get()};
  }
  log::info(kLogTarget, fmt::format("link pipe {} ready", where),
            {log::field("instances", s.settings.instances)});

  std::vector<std::thread> threads;
  for (platform::Acceptor& acceptor : acceptors) {
    threads.emplace_back([&s, &acceptor] { s.serve_instance(acceptor); });
  }
  for (auto& t : threads) t.join();
  MutexLock lock(s.mutex);
  s.listeners.clear();
}

void Server::stop_for_testing() {
  Impl& s = *impl_;
  MutexLock lock(s.mutex);
  s.stopping = true;
  for (int fd : s.listeners) platform::shutdown_both(fd);
  for (int fd : s.open) platform::shutdown_both(fd);
  s.stopped_cv.notify_all();
}

uint64_t Server::count_for_testing(uid_t uid) {
  MutexLock lock(impl_->counts.mutex);
  auto it = impl_->counts.counts.find(uid);
  return it == impl_->counts.counts.end() ? 0 : it->second;
}

}  // namespace zodazador::link_pipe
