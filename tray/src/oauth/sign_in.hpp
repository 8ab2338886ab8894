#pragma once
// Linking with an outside account: the portal's sign-in page opens in the user's browser, which
// comes back to a one-shot listener on 127.0.0.1 with a code; the code and the PKCE verifier then
// go to the agent service in a "provider" request, in the same conversation as every enrolment.
//
// The listener answers only a GET of the redirect path that carries this sign-in's state, and
// only to a process of the tray's own user; everything else gets a refusal page and the wait goes
// on.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "platform/src/owner_check.hpp"
#include "tray/src/core/app/answer.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/ipc/conversation.hpp"

namespace zodazador::oauth {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long each wait lasts and how time passes; tests shorten and virtualise them.
struct SignInTiming {
  std::chrono::milliseconds wait{600'000};          // for the browser's callback
  std::chrono::milliseconds after_redirect{3'000};  // for the browser's request of /done
  std::chrono::milliseconds read{1'500};            // for one request's head (real time)
  std::chrono::milliseconds poll{25};
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: a real sleep
};

// Who opened an accepted loopback connection (`local` is the listener's end).
using OwnerCheck = std::function<platform::ConnectionOwner(const asio::ip::tcp::endpoint& local,
                                                           const asio::ip::tcp::endpoint& peer)>;

struct SignInInputs {
  app::EventProxy proxy;
  app::AnswerReceiver answers;
  std::string portal_url;
  std::string provider;
  app::Lang lang = app::Lang::En;
  ipc::ProviderRequest request;
  ipc::PipeConnect connect;
  std::function<Result<void>(const std::string& url)> open_url;
  OwnerCheck owner_of = [](const asio::ip::tcp::endpoint& local,
                           const asio::ip::tcp::endpoint& peer) {
    return platform::loopback_connection_owner(local, peer);
  };
  SignInTiming timing;
};

// The sign-in thread's body. Ends with the conversation, or with its own outcome and
// ConversationEnded.
void sign_in(SignInInputs inputs);

// The page's enrolProvider: the provider and the networks are checked (a refusal is the
// translation key the page is shown, and nothing starts), then the sign-in thread starts with the
// prepared "provider" request.
Result<app::AnswerSender> start_sign_in(
    const ipc::Incoming::EnrolProvider& request, app::Lang lang, app::EventProxy proxy,
    std::string portal_url, ipc::PipeConnect connect,
    std::function<Result<void>(const std::string& url)> open_url);

// PKCE and the state: 43 base64url characters of 32 random bytes, their SHA-256 the same way, and
// 64 hexadecimal digits of 32 more random bytes.
struct SignInSecrets {
  WipedText verifier;
  std::string challenge;
  std::string state;
};
Result<SignInSecrets> make_secrets();

std::string base64url(std::span<const uint8_t, 32> bytes);
std::string percent_encode(std::string_view text);
// "+" is a space, "%" and two hexadecimal digits a byte, any other "%" stays; invalid UTF-8 in
// the result is replaced.
std::string percent_decode(std::string_view text);
// The decoded value of the first pair whose decoded name is `name`.
std::optional<std::string> query_param(std::string_view query, std::string_view name);
std::string html_escape(std::string_view text);

// The portal's sign-in address for this sign-in.
std::string sign_in_url(std::string_view portal_url, std::string_view provider,
                        std::string_view redirect, std::string_view state,
                        std::string_view challenge);

// The listener's side of one browser connection.
class Callback {
 public:
  explicit Callback(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  // The target of a "GET <target> ..." request line, or empty when no acceptable head arrived
  // within `limit` (at most 8192 bytes).
  WipedText read_request(std::chrono::milliseconds limit);
  // Writes all of `bytes`; errors are the browser's problem.
  void answer(std::string_view bytes);
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

struct TimedOut {};
struct Cancelled {};
struct Failed {
  std::string text;
};
using Accepted = std::variant<Callback, TimedOut, Cancelled, Failed>;

// The loopback listener of one sign-in.
class Listener {
 public:
  static Result<Listener> open(asio::io_context& io);
  uint16_t port() const { return port_; }
  // Waits for a connection of the tray's own user, refusing (403 with `refusal_body`, one log
  // line) the others, until `deadline` or a cancel.
  Accepted accept_callback(SteadyTime deadline, const std::function<bool()>& cancel_requested,
                           std::string_view refusal_body, const SignInTiming& timing,
                           const OwnerCheck& owner_of);
  void close();

 private:
  Listener(asio::ip::tcp::acceptor acceptor, uint16_t port)
      : acceptor_(std::move(acceptor)), port_(port) {}
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
};

// The browser's answers, as written.
std::string answer_303();
std::string answer_200(std::string_view body);
std::string answer_400(std::string_view body);
std::string answer_403(std::string_view body);
std::string refusal_page(app::Lang lang);
std::string done_page(app::Lang lang);

}  // namespace zodazador::oauth
