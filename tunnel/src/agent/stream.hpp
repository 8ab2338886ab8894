#pragma once
// The stream task: one per bidirectional stream a device opens. It waits for a place among the
// streams whose pass is being checked, reads the open frame within the pass deadline, verifies
// the pass, admits the target under the binding's mode and allow-list, answers, and then relays
// a TCP connection or runs a UDP session until either side ends it or access is withdrawn.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/src/async/semaphore.hpp"
#include "base/src/error.hpp"
#include "p2p/src/connection.hpp"
#include "tunnel/src/agent/connection.hpp"
#include "tunnel/src/agent/settings.hpp"
#include "tunnel/src/pass.hpp"
#include "tunnel/src/proto.hpp"

namespace zodazador::agent {

// The permits a connection task took for a stream before handing it over: one of the
// connection's, with one of the device's while the connection is passless; or, on a paid
// connection whose permits are all held, a place to wait for one (`queued`), or nothing (the
// stream task waits for one of the connection's).
struct WaitPermits {
  std::optional<async::Semaphore::Permit> connection;
  std::optional<async::Semaphore::Permit> device;
  std::optional<async::Semaphore::Permit> queued;
};

// The stream task. Ends silently when no permit frees up within the pass deadline; logs the
// handler's error at debug level.
asio::awaitable<void> run_stream(p2p::BiStream stream, std::shared_ptr<ConnectionShared> shared,
                                 std::shared_ptr<const pass::PassVerifier> verifier,
                                 std::shared_ptr<const AgentSettings> settings,
                                 WaitPermits permits);

// The handler; its error is what the stream task logs. Gives the permits back as soon as the
// pass was checked.
asio::awaitable<Result<void>> handle_stream(p2p::BiStream& stream,
                                            std::shared_ptr<ConnectionShared> shared,
                                            const pass::PassVerifier& verifier,
                                            std::shared_ptr<const AgentSettings> settings,
                                            WaitPermits& permits);

// Where a TCP tunnel goes.
struct Dial {
  asio::ip::tcp::endpoint address;
  bool ftp_control = false;  // counted among the connection's FTP control tunnels
};

// For an open frame that names its own target `to` (web or FTP under tunnel protocol 2): the
// address to dial, or the refusal text as the error. `admitted` is the pass target's admitted
// address. In mode self the named host is never dialled: `to` only moves a web page or an FTP
// data channel to another port of the pass's own target.
asio::awaitable<Result<Dial>> choose_named_target(const ConnectionShared& shared,
                                                  std::shared_ptr<const AgentSettings> settings,
                                                  const pass::PassClaims& claims,
                                                  const proto::Dest& to,
                                                  const asio::ip::tcp::endpoint& admitted);

// The answer for a UDP session whose local socket could not be bound.
std::string hp_bind_error(const std::error_code& error);

// An error as a device is told it and as the log shows it.
std::string error_text(const Error& error);

// A duration in its short form: "10s", "1.5s", "250ms".
std::string short_duration(std::chrono::steady_clock::duration d);

}  // namespace zodazador::agent
