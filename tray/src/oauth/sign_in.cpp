/*
 * Runs one browser sign-in from start to end on its own thread. start_sign_in prepares the inputs
 * and starts sign_in, which makes the PKCE secrets, opens a loopback Listener on a kernel-chosen
 * port and hands both to wait_for_code. That wait opens the portal address in the browser and
 * takes connections through accept_callback, which refuses other users' processes. It reads each
 * request head with Callback::read_request and checks the path, state and code; a valid callback
 * gets a 303 to /done and then the done page. The code and verifier become the provider request
 * line for ipc::converse; any other ending sends its message to the page, then ConversationEnded.
 */
#include "tray/src/oauth/sign_in.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/write.hpp>
#include <system_error>
#include <thread>

#include "base/src/async/thread_plane.hpp"
#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/text.hpp"
#include "platform/src/net.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/ipc/link_request.hpp"
#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::oauth {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// A head longer than this is given up on, so read_request returns an empty target instead of
// buffering without end.
constexpr size_t kMaxHead = 8192;
constexpr size_t kReadChunk = 1024;
// Each poll waits at most this long, so the read loop checks its deadline at least four times a
// second.
constexpr std::chrono::milliseconds kMaxReadSlice{250};
// Both the callback path given to the portal and the path a callback must carry; any other path is
// answered 400.
constexpr std::string_view kRedirectPath = "/zodazador";

// The error text followed by "(os error N)", the same form the asio failures below are given.
std::string os_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// The value 0–15 of a hexadecimal digit in either case, or -1, which makes percent_decode keep a
// "%" as it stands.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tests can supply timing.sleep to replace real sleeping; when it is empty the thread really
// sleeps.
void pause(const SignInTiming& timing, std::chrono::milliseconds d) {
  if (timing.sleep) {
    timing.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// The exact Content-Length and Connection: close let the browser treat the answer as whole once
// the socket shuts down; a 5-byte body gives "Content-Length: 5".
std::string html_answer(std::string_view status, std::string_view extra_headers,
                        std::string_view body) {
  std::string head = "HTTP/1.1 ";
  head += status;
  head += "\r\nContent-Type: text/html; charset=utf-8\r\n";
  head += extra_headers;
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  head += body;
  return head;
}

// An empty text wipes nothing; a string's bytes are zeroed before it goes.
void wipe(std::string& text) {
  secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace

std::string base64url(std::span<const uint8_t, 32> bytes) { return b64url::encode(bytes); }

Result<SignInSecrets> make_secrets() {
  // The first 32 bytes become the verifier and the last 32 the state, so the two share no bytes.
  std::array<uint8_t, 64> random{};
  ZZ_CHECK(crypto::random_bytes(random));
  std::string verifier = base64url(std::span<const uint8_t, 32>(random.data(), 32));
  // The challenge is the SHA-256 of the verifier's base64url text, not of the raw bytes, encoded
  // as base64url in turn.
  crypto::Digest digest = crypto::sha256(verifier);
  SignInSecrets s;
  s.challenge = b64url::encode(digest);
  s.state = hex::encode(std::span<const uint8_t>(random.data() + 32, 32));
  s.verifier = WipedText(std::move(verifier));
  secure_wipe(random.data(), random.size());
  return s;
}

// Keeps letters, digits and "-._~", and writes every other byte as "%" with two uppercase hex
// digits: a space becomes "%20", "/" becomes "%2F".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so c >> 4 is 0–15 and indexes kHex even for bytes of 0x80 and above.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the byte "A"; the index then skips the two digits.
      bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // When the decoded bytes are not valid UTF-8, a repaired copy is returned and the raw bytes are
  // wiped, since they may hold the code.
  if (utf8::is_valid(bytes)) return bytes;
  std::string repaired = utf8::repair(bytes);
  wipe(bytes);
  return repaired;
}

// Splits on "&" and decodes each name before comparing, so "st%61te=x" matches "state". For
// "code=a%2Bb&state=s" and name "code" the result is "a+b". A pair with no "=" gives an empty
// value, not nullopt.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t pos = 0;
  // The "<=" lets an empty query be examined once as a single empty piece.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? amp : amp - pos);
    size_t eq = piece.find('=');
    std::string key = percent_decode(piece.substr(0, eq));
    if (key == name) {
      return percent_decode(eq == std::string_view::npos ? std::string_view()
                                                         : piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

// Only "&", "<" and ">" are replaced; the pages below put the results inside element text.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

std::string sign_in_url(std::string_view portal_url, std::string_view provider,
                        std::string_view redirect, std::string_view state,
                        std::string_view challenge) {
  while (portal_url.ends_with('/')) portal_url.remove_suffix(1);
  // Trailing slashes have been dropped, so the path is joined with a single "/"; the redirect's
  // ":" and "/" travel percent-encoded as %3A and %2F.
  std::string url(portal_url);
  url += "/desktop/";
  url += provider;
  url += "/start?callback=" + percent_encode(redirect);
  url += "&state=" + percent_encode(state);
  url += "&challenge=" + percent_encode(challenge);
  return url;
}

// Sends the browser to /done, which wait_for_code answers with the done page on a second
// connection.
std::string answer_303() {
  return "HTTP/1.1 303 See Other\r\nLocation: /done\r\nContent-Length: 0\r\nConnection: "
         "close\r\n\r\n";
}
// Of the four answers, only the 200 carries Cache-Control: no-store.
std::string answer_200(std::string_view body) {
  return html_answer("200 OK", "Cache-Control: no-store\r\n", body);
}
std::string answer_400(std::string_view body) { return html_answer("400 Bad Request", "", body); }
std::string answer_403(std::string_view body) { return html_answer("403 Forbidden", "", body); }

std::string refusal_page(app::Lang lang) {
  return "<!doctype html><meta charset=\"utf-8\"><p>" +
         html_escape(app::translate(lang, "oauth.invalid")) + "</p>";
}

std::string done_page(app::Lang lang) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>ZODAZador</title><style>"
         "body{font:15px \"Segoe UI\",system-ui,sans-serif;background:#f5f7fb;color:#172033;"
         "display:flex;align-items:center;justify-content:center;height:100vh;margin:0}"
         "p{background:#fff;border:1px solid #d8e0ec;padding:28px 32px;max-width:360px}"
         "</style></head><body><p>" +
         html_escape(app::translate(lang, "oauth.done")) + "</p></body></html>";
}

// Reads until a blank line ends the head (CRLF or bare LF), the peer closes, the head passes
// kMaxHead, an error occurs or limit passes; only the first two give a target. The request line is
// split on blanks and tabs: "GET /zodazador?code=x HTTP/1.1" gives "/zodazador?code=x". A method
// other than GET or fewer than two words gives an empty target.
WipedText Callback::read_request(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string buffer;
  bool complete = false;
  for (;;) {
    if (buffer.find("\r\n\r\n") != std::string::npos || buffer.find("\n\n") != std::string::npos) {
      complete = true;
      break;
    }
    // Recomputed each round, so the whole read never waits past limit, however many slices pass.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || buffer.size() > kMaxHead) break;
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // At least 1 ms so poll never gets 0 while a fraction of a millisecond is left, and at most
    // kMaxReadSlice: with 600 ms left the slice is 250 ms.
    int slice =
        static_cast<int>(std::clamp(left, std::chrono::milliseconds(1), kMaxReadSlice).count());
    int ready = ::poll(&p, 1, slice);
    // EINTR and a poll timeout both go back to the head and deadline checks.
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    std::array<char, kReadChunk> chunk;
    asio::error_code ec;
    size_t n = socket_.read_some(asio::buffer(chunk), ec);
    // A peer that closes after sending counts as complete, so a head without a blank line is still
    // parsed.
    if (ec == asio::error::eof) {
      complete = true;
      break;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) break;
    buffer.append(chunk.data(), n);
    // Each chunk is wiped once copied, since it may hold the code.
    secure_wipe(chunk.data(), n);
  }
  std::string target;
  if (complete) {
    // The target is copied out of the repaired text before that text is wiped.
    std::string text = utf8::repair(buffer);
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> words;
    size_t pos = 0;
    while (pos < line.size()) {
      size_t start = line.find_first_not_of(" \t\v\f", pos);
      if (start == std::string_view::npos) break;
      size_t end = line.find_first_of(" \t\v\f", start);
      words.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
      if (end == std::string_view::npos) break;
      pos = end;
    }
    if (words.size() >= 2 && words[0] == "GET") target = std::string(words[1]);
    wipe(text);
  }
  wipe(buffer);
  return WipedText(std::move(target));
}

// Sends the whole answer, then shuts down sending so the browser sees its end; every error is
// ignored, because the socket is closed in any case.
void Callback::answer(std::string_view bytes) {
  asio::error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // A request left unread would make the close a reset, which can cost the browser the answer
  // still on its way; what has arrived is read away first.
  socket_.non_blocking(true, ec);
  std::array<char, kReadChunk> rest;
  // The drain stops after 65536 bytes (kMaxHead * 8) or at the first error, including would-block
  // once nothing more has arrived.
  for (size_t drained = 0; drained < kMaxHead * 8;) {
    size_t n = socket_.read_some(asio::buffer(rest), ec);
    if (ec || n == 0) break;
    drained += n;
  }
  secure_wipe(rest.data(), rest.size());
  socket_.close(ec);
}

Result<Listener> Listener::open(asio::io_context& io) {
  // Close-on-exec from its creation, not set afterwards: the browser that the opener starts,
  // and any program another thread starts meanwhile, must not inherit the listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_text(errno));
  asio::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.assign(tcp::v4(), fd, ec);
  // A failed assign leaves the descriptor with no owner, so it is closed here; once assigned, the
  // acceptor owns it.
  if (ec) ::close(fd);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  // Non-blocking, so accept4 returns EAGAIN at once when nothing waits and accept_callback can
  // check the deadline and cancel between polls.
  if (!ec) acceptor.non_blocking(true, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return Listener(std::move(acceptor), local.port());
}

void Listener::close() {
  asio::error_code ec;
  acceptor_.close(ec);
}

// Loops until a connection passes the owner check, or a cancel, timeout or failure ends the wait.
// The cancel is checked before every accept. The deadline is checked only when no connection is
// waiting, and the thread then sleeps timing.poll. A refused connection is logged, answered 403
// and closed, and the wait goes on.
Accepted Listener::accept_callback(SteadyTime deadline,
                                   const std::function<bool()>& cancel_requested,
                                   std::string_view refusal_body, const SignInTiming& timing,
                                   const OwnerCheck& owner_of) {
  for (;;) {
    if (cancel_requested()) return Cancelled{};
    // accept4 with close-on-exec: asio's accept leaves the connection inheritable.
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&from),
                             &from_size, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      // Interrupted, or a connection that went away before it was taken: wait on.
      if (err == EINTR || err == ECONNABORTED) continue;
      // Any error other than would-block ends the wait as Failed.
      if (err != EAGAIN && err != EWOULDBLOCK) return Failed{os_text(err)};
      if (timing.now() >= deadline) return TimedOut{};
      pause(timing, timing.poll);
      continue;
    }
    asio::error_code ec;
    tcp::socket socket(acceptor_.get_executor());
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Failed{ec.message() + " (os error " + std::to_string(ec.value()) + ")"};
    }
    const tcp::endpoint peer(platform::address_of(reinterpret_cast<const sockaddr*>(&from))
                                 .value_or(asio::ip::address()),
                             ntohs(from.sin_port));
    // Back to blocking: read_request waits with poll and then reads with read_some on this socket.
    socket.non_blocking(false, ec);

    std::string verdict;
    bool passed = false;
    tcp::endpoint local = socket.local_endpoint(ec);
    if (ec) {
      verdict = "Err(" + ec.message() + ")";
    } else if (!local.address().is_v4() || !peer.address().is_v4()) {
      verdict = "Err(not an IPv4 connection)";
    } else {
      platform::ConnectionOwner owner = owner_of(local, peer);
      // Unsupported passes too, so where the owner cannot be told, the connection is taken.
      passed = owner.kind == platform::ConnectionOwner::Kind::SameUser ||
               owner.kind == platform::ConnectionOwner::Kind::Unsupported;
      verdict = "Ok(" + owner.debug_text() + ")";
    }
    if (passed) return Callback(std::move(socket));
    app::log_line("sign-in callback from " + peer.address().to_string() + ":" +
                  std::to_string(peer.port()) + " refused: " + verdict);
    // A temporary Callback writes the 403 and closes the socket before the loop goes on.
    Callback(std::move(socket)).answer(answer_403(refusal_body));
  }
}

namespace {

// The sign-in up to the browser's valid callback: its code, or how it ended instead.
struct Outcome {
  // Set only after a valid callback; otherwise message holds what the page is shown.
  std::optional<WipedText> code;
  nlohmann::json message;  // the page's outcome when there is no code
};

// The deadline is fixed once, before the loop, so refused or invalid connections do not extend the
// wait.
Outcome wait_for_code(SignInInputs& in, const SignInSecrets& secrets, Listener& listener) {
  const app::Lang lang = in.lang;
  auto error = [&](std::string_view code, std::string_view detail) {
    return Outcome{std::nullopt, ipc::error_message(lang, code, detail)};
  };
  // An unknown provider ends with bad_answer before the page is told anything and before the
  // browser opens.
  if (!ipc::is_provider(in.provider)) return error("bad_answer", "");

  std::string redirect =
      "http://127.0.0.1:" + std::to_string(listener.port()) + std::string(kRedirectPath);
  std::string url =
      sign_in_url(in.portal_url, in.provider, redirect, secrets.state, secrets.challenge);
  app::send_to_page(in.proxy, ipc::out::enrol_busy(app::translate(lang, "oauth.browser"), true));
  if (auto opened = in.open_url(url); !opened) {
    return Outcome{std::nullopt, ipc::out::enrol_done(
                                     false, app::translate_fill(
                                                lang, "err.browser",
                                                ipc::cut_detail(opened.error().to_string()), ""))};
  }

  const std::string refusal = refusal_page(lang);
  const std::string done = done_page(lang);
  const SteadyTime deadline = in.timing.now() + in.timing.wait;
  // Any message on the answers channel counts as a cancel; the zero wait keeps the check from
  // blocking, and the message is taken off the channel.
  auto cancel_requested = [&] {
    return in.answers.receive_for(std::chrono::seconds(0)).has_value();
  };
  for (;;) {
    Accepted accepted =
        listener.accept_callback(deadline, cancel_requested, refusal, in.timing, in.owner_of);
    if (std::holds_alternative<TimedOut>(accepted)) return error("oauth_timeout", "");
    if (std::holds_alternative<Cancelled>(accepted)) return error("cancelled", "");
    if (auto* failed = std::get_if<Failed>(&accepted)) return error("failed", failed->text);

    Callback& callback = std::get<Callback>(accepted);
    WipedText target = callback.read_request(in.timing.read);
    std::string_view path = target.view();
    std::string_view query;
    if (size_t q = path.find('?'); q != std::string_view::npos) {
      query = path.substr(q + 1);
      path = path.substr(0, q);
    }
    auto state = query_param(query, "state");
    auto code = query_param(query, "code");
    std::optional<WipedText> secret_code;
    if (code) secret_code.emplace(std::move(*code));
    // A wrong path, a missing or different state, or a missing or empty code gets a 400, and the
    // wait goes on toward the same deadline.
    if (path != kRedirectPath || !state || *state != secrets.state || !secret_code ||
        secret_code->empty()) {
      callback.answer(answer_400(refusal));
      continue;
    }
    callback.answer(answer_303());

    // The browser follows the redirect to /done; whatever it asks gets the done page.
    Accepted next = listener.accept_callback(
        in.timing.now() + in.timing.after_redirect, [] { return false; }, "", in.timing,
        in.owner_of);
    // With no request within after_redirect, the code is still returned; only the done page is
    // left out.
    if (auto* page = std::get_if<Callback>(&next)) {
      WipedText ignored = page->read_request(in.timing.read);
      page->answer(answer_200(done));
    }
    // The message stays JSON null, because the code takes its place.
    return Outcome{std::move(secret_code), nullptr};
  }
}

}  // namespace

// Any failure before the code ends with a page message and ConversationEnded. The listener is
// closed before the conversation starts, so no further connection is taken.
void sign_in(SignInInputs in) {
  auto secrets = make_secrets();
  asio::io_context io;
  std::optional<Listener> listener;
  Outcome outcome;
  if (!secrets) {
    outcome.message = ipc::error_message(in.lang, "failed", secrets.error().to_string());
  } else if (auto opened = Listener::open(io); !opened) {
    outcome.message = ipc::error_message(in.lang, "failed", opened.error().to_string());
  } else {
    listener.emplace(std::move(*opened));
    outcome = wait_for_code(in, *secrets, *listener);
    listener->close();
  }
  if (!outcome.code) {
    app::send_to_page(in.proxy, std::move(outcome.message));
    in.proxy(app::event::ConversationEnded{});
    return;
  }
  // outcome.code is set only on the branch where make_secrets succeeded, so secrets holds a value
  // here; the code is dropped as soon as the line holds it.
  WipedText line = in.request.line(outcome.code->view(), secrets->verifier.view());
  outcome.code.reset();
  ipc::converse(std::move(line), in.lang, in.proxy, std::move(in.answers), false, in.connect);
}

// A refused provider request returns its error and starts no thread. The caller gets the sender of
// a new answer channel: messages on it cancel the wait, and once the conversation starts, its
// receiver goes to ipc::converse.
Result<app::AnswerSender> start_sign_in(
    const ipc::Incoming::EnrolProvider& request, app::Lang lang, app::EventProxy proxy,
    std::string portal_url, ipc::PipeConnect connect,
    std::function<Result<void>(const std::string& url)> open_url) {
  auto prepared = ipc::provider_request(request);
  if (!prepared) return std::unexpected(prepared.error());
  auto [sender, receiver] = app::answer_channel();
  auto in = std::make_shared<SignInInputs>();
  in->proxy = std::move(proxy);
  in->answers = std::move(receiver);
  in->portal_url = std::move(portal_url);
  in->provider = request.provider;
  in->lang = lang;
  in->request = std::move(*prepared);
  in->connect = std::move(connect);
  in->open_url = std::move(open_url);
  // The thread's lambda holds a shared pointer and moves the inputs out of it when it runs.
  async::start_detached([in] { sign_in(std::move(*in)); });
  return std::move(sender);
}

}  // namespace zodazador::oauth
