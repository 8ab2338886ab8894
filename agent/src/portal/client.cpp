/*
 * Builds the agent's JSON requests to the portal, sends them, and reads each reply into memory
 * that is zeroed on release. make_client trims the base URL and gives the Portal a shared Agent,
 * so every copy uses the same settings and HTTP client. Request collects checked header lines and
 * a secret JSON body. send joins the base URL and path, refuses anything but https or loopback
 * http, streams the reply into a ReplyBuffer capped at kMaxReplyBytes, and parses the body
 * strictly. The CA file comes from a test override guarded by ca_mutex, else from the environment
 * of a process that is not elevated.
 */
#include "agent/src/portal/client.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "base/src/json.hpp"
#include "base/src/json_secret.hpp"
#include "base/src/mutex.hpp"
#include "base/src/text.hpp"
#include "base/src/url.hpp"
#include "platform/src/elevation.hpp"
#include "platform/src/http.hpp"

namespace zodazador::portal {

namespace detail {

// The HTTP agent of one Portal: its settings and a client whose connections every request made
// through it shares. One Portal may be used from several threads at once.
struct Agent {
  ClientSettings settings;
  platform::http::Client http;

  explicit Agent(ClientSettings s) : settings(std::move(s)) {}
};

}  // namespace detail

namespace {

Mutex ca_mutex;
// The outer optional says whether a test set an override; an override holding nullopt means "the
// system's store" even when ZODAZADOR_PORTAL_CA is set.
std::optional<std::optional<std::filesystem::path>> ca_override ZZ_GUARDED_BY(ca_mutex);

// --- Reading the reply into secret memory --------------------------------------------------

class ReplyBuffer {
 public:
  // False when the body would pass the limit.
  bool append(const char* data, size_t n) {
    // Written as a subtraction so that size_ + n cannot overflow; size_ never passes
    // kMaxReplyBytes, so the subtraction cannot wrap. Once set, too_large_ stays set.
    if (n > kMaxReplyBytes - size_) {
      too_large_ = true;
      return false;
    }
    if (size_ + n > buf_.size()) {
      // Doubles from at least 16 KiB, takes at least what the new data needs, and never exceeds
      // the limit: with 16384 bytes of capacity, size_ 16000 and n 1000, the new capacity is
      // 32768.
      size_t cap = std::max<size_t>(buf_.size() * 2, 16 * 1024);
      cap = std::min(std::max(cap, size_ + n), kMaxReplyBytes);
      SecretBuffer bigger(cap);
      // A fresh SecretBuffer is filled instead of resizing in place, so the bytes are never in
      // memory that is not zeroed.
      if (size_) std::memcpy(bigger.data(), buf_.data(), size_);
      buf_ = std::move(bigger);  // the old buffer is zeroed as it goes
    }
    std::memcpy(buf_.data() + size_, data, n);
    size_ += n;
    return true;
  }
  // The view points into buf_ and is valid only until the next append or the buffer's destruction.
  std::string_view text() const { return {reinterpret_cast<const char*>(buf_.data()), size_}; }
  bool too_large() const { return too_large_; }

 private:
  SecretBuffer buf_;
  size_t size_ = 0;
  bool too_large_ = false;
};

std::string too_large_text() {
  return fmt::format("the portal's answer is larger than {} MiB", kMaxReplyBytes / (1024 * 1024));
}

// An HTTP token (RFC 9110): the characters a header name may hold.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // (c | 0x20) folds an ASCII capital to lower case, so one range test covers both cases.
    bool ok = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating NUL, so a zero byte would pass the set test; it is refused
    // here.
    if (!ok || c == 0) return false;
  }
  return true;
}

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    // Tab counts as a control character too, so a value holding a tab is refused.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// "name://" at the start, the name a letter followed by letters, digits, "+", "-" or ".".
bool has_scheme(std::string_view url) {
  size_t i = 0;
  auto alpha = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  if (url.empty() || !alpha(url[0])) return false;
  // The first character already passed alpha(), so starting at 0 costs nothing.
  while (i < url.size() && (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' ||
                            url[i] == '-' || url[i] == '.')) {
    ++i;
  }
  return url.substr(i).starts_with("://");
}

// The URL the request goes to, judged before libcurl sees it: https anywhere, plain http only
// to this computer's loopback (a sign-in carries a password, every later request a token). A
// text without a scheme means https.
Result<std::string> request_url(std::string_view base_url, std::string_view path) {
  // No separator is added; make_client removed the trailing "/" of the base, so a path such as
  // "/api/link/unlink" yields exactly one.
  std::string full = fmt::format("{}{}", base_url, path);
  if (!has_scheme(full)) full = "https://" + full;
  auto url = url::parse_http_url(full);
  if (!url || !url->secure_or_loopback()) {
    return fail(
        "the portal address is not usable: it must be an https address, or http to this "
        "computer's loopback");
  }
  // The parsed URL's own text is returned, not the concatenation.
  return url->text();
}

}  // namespace

// Each copy of a Reply wipes the strings of its own body.
Reply::~Reply() { wipe_strings(body); }

const ClientSettings& Portal::settings() const { return agent_->settings; }

Portal make_client(std::string_view base_url, uint64_t seconds) {
  ClientSettings s;
  s.timeout = std::chrono::seconds(seconds);
  s.ca_file = default_ca_file();
  return make_client(base_url, s);
}

Portal make_client(std::string_view base_url, const ClientSettings& settings) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  Portal p;
  p.base_url_ = std::string(base_url);
  // Shared, so copies of a Portal reuse the same client and its connections.
  p.agent_ = std::make_shared<detail::Agent>(settings);
  return p;
}

Portal default_client(std::string_view base_url) {
  return make_client(base_url, kDefaultTimeoutSeconds);
}

std::string portal_url() {
  const char* raw = std::getenv(std::string(kPortalEnv).c_str());
  // An elevated process ignores the variable, as does one holding text that is not UTF-8.
  if (!raw || platform::is_elevated() || !utf8::is_valid(raw)) {
    return std::string(kDefaultPortalUrl);
  }
  std::string_view v = text::trim(raw);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  // A value of nothing but spaces and "/" ends up empty and falls back to the default.
  if (v.empty()) return std::string(kDefaultPortalUrl);
  return std::string(v);
}

std::optional<std::filesystem::path> default_ca_file() {
  {
    MutexLock lock(ca_mutex);
    if (ca_override) return *ca_override;
  }
  const char* raw = std::getenv(std::string(kPortalCaEnv).c_str());
  // An empty variable means no CA file.
  if (!raw || !*raw || platform::is_elevated()) return std::nullopt;
  return std::filesystem::path(raw);
}

void set_default_ca_file_for_testing(std::optional<std::filesystem::path> path) {
  MutexLock lock(ca_mutex);
  if (path) {
    // Wrapped so that an explicit override is told apart from no override.
    ca_override = std::optional<std::filesystem::path>(std::move(*path));
  } else {
    ca_override.reset();
  }
}

Request::Request(std::string method, std::string path)
    : method_(std::move(method)), path_(std::move(path)) {}

Result<void> Request::add_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) return fail("not a valid header name");
  if (has_control(value)) return fail("not a valid header value");
  std::string line;
  line.reserve(name.size() + 2 + value.size());
  line.append(name).append(": ").append(value);
  headers_.emplace_back(std::move(line));
  return {};
}

Result<void> Request::set_json_body(nlohmann::json body) {
  auto text = json::secret_document(body);
  // The body was taken by value, so its strings are wiped here once serialised, whether or not
  // serialisation succeeded.
  wipe_strings(body);
  if (!text) return fail("the request body holds a text that is not UTF-8");
  body_ = std::move(*text);
  return add_header("Content-Type", kContentType);
}

Result<void> add_bearer(Request& request, std::string_view token) {
  if (has_control(token)) return fail("the access token is not a valid header value");
  std::string value;
  // 7 is the length of "Bearer ".
  value.reserve(7 + token.size());
  value.append("Bearer ").append(token);
  // The joined value is held in wiped memory for as long as add_header needs it; add_header copies
  // it into its own wiped header line.
  WipedText held(std::move(value));
  return request.add_header("Authorization", held.view());
}

PortalAnswer send(const Portal& portal, Request request) {
  const ClientSettings& settings = portal.settings();
  auto url = request_url(portal.base_url(), request.path());
  // An unusable address is never sent; it comes back as a Failure.
  if (!url) return Failure{url.error().to_string()};

  ReplyBuffer reply;
  platform::http::Request http;
  http.method = request.method();
  http.url = *url;
  http.headers = request.headers();
  http.body = request.body().span();
  http.protocols = "http,https";
  http.user_agent = kUserAgent;
  http.timeout = settings.timeout;
  http.ca_file = settings.ca_file;
  // The transport is given the same limit that ReplyBuffer enforces.
  http.max_body = kMaxReplyBytes;
  std::optional<uint64_t> date;
  auto status = portal.agent_->http.perform(
      http, [&](std::string_view chunk) { return reply.append(chunk.data(), chunk.size()); },
      &date);
  if (!status) {
    // An oversized body gets the fixed size text; any other transport error keeps its description
    // and is marked late when it is an AnswerLate.
    if (status.error().find<platform::http::TooLarge>()) return Failure{too_large_text()};
    return Failure{status.error().to_string(),
                   status.error().find<platform::http::AnswerLate>() != nullptr};
  }

  nlohmann::json body;
  // A body that fails strict parsing leaves body null while the status is still returned, so
  // error_text falls back to "HTTP {status}".
  if (auto parsed = json::parse_strict(reply.text())) body = std::move(*parsed);
  Reply answer{*status, std::move(body)};
  answer.date = date;
  return answer;
}

PortalAnswer post_json(const Portal& portal, std::string_view path, nlohmann::json body) {
  Request request("POST", std::string(path));
  if (auto r = request.set_json_body(std::move(body)); !r) return Failure{r.error().to_string()};
  return send(portal, std::move(request));
}

PortalAnswer post_json_bearer(const Portal& portal, std::string_view path, std::string_view token,
                              nlohmann::json body) {
  Request request("POST", std::string(path));
  if (auto r = add_bearer(request, token); !r) {
    // set_json_body never ran, so the body's strings are wiped here instead.
    wipe_strings(body);
    return Failure{r.error().to_string()};
  }
  if (auto r = request.set_json_body(std::move(body)); !r) return Failure{r.error().to_string()};
  return send(portal, std::move(request));
}

std::optional<std::string> error_code(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find("error");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string error_text(const Reply& reply) {
  auto member = [&](const char* key) -> std::string {
    if (!reply.body.is_object()) return {};
    auto it = reply.body.find(key);
    if (it == reply.body.end() || !it->is_string()) return {};
    return it->get<std::string>();
  };
  std::string code = member("error");
  std::string message = member("message");
  // {"error":"gone","message":"Agent unknown"} gives "Agent unknown (gone)".
  if (!code.empty() && !message.empty()) return fmt::format("{} ({})", message, code);
  if (!code.empty()) return code;
  if (!message.empty()) return message;
  return fmt::format("HTTP {}", reply.status);
}

std::string unreachable_text(std::string_view failure) {
  return fmt::format("portal unreachable: {}", failure);
}

}  // namespace zodazador::portal
