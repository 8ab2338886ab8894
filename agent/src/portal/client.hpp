#pragma once
// The one client through which the agent talks to the portal: JSON POSTs over HTTPS, blocking.
//
// An HTTP error status is an answer, not a failure: every caller decides success by the status
// range 200 to 299 and reads refusals from the body's "error" and "message" strings. A failure
// means there was no usable answer at all (no connection, time-out, a body that could not be
// read).
//
// Request bodies are serialised straight into memory that is zeroed after sending, and reply
// bodies are read into such memory, because both carry passwords and access tokens.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/built_in_addresses.hpp"
#include "base/src/error.hpp"
#include "base/src/secret.hpp"

namespace zodazador::portal {

inline constexpr std::string_view kUserAgent = "zodazador-agent/" ZZ_VERSION;
inline constexpr std::string_view kContentType = "application/json; charset=utf-8";
// The portal a process uses when nothing else names one.
inline constexpr const std::string_view& kDefaultPortalUrl = built_in::kPortalUrl;
inline constexpr std::string_view kPortalEnv = "ZODAZADOR_PORTAL";
// A PEM file of extra trusted certificate authorities, for a process that is not elevated: the
// way tests make the agent trust a portal that made its own certificate.
inline constexpr std::string_view kPortalCaEnv = "ZODAZADOR_PORTAL_CA";
inline constexpr uint64_t kDefaultTimeoutSeconds = 20;
// A reply body above this size is a failure; it is not read into memory.
inline constexpr size_t kMaxReplyBytes = 10 * 1024 * 1024;

// The portal answered. `body` is the parsed JSON body, null when it was empty or not JSON. The
// strings in it are zeroed when the reply is released (a sign-in reply holds an access token).
struct Reply {
  uint16_t status = 0;
  nlohmann::json body;
  // When the portal dated its answer (the Date header, Unix seconds): its own clock.
  std::optional<uint64_t> date;

  Reply() = default;
  Reply(uint16_t status, nlohmann::json body) : status(status), body(std::move(body)) {}
  Reply(const Reply&) = default;
  Reply(Reply&&) = default;
  Reply& operator=(const Reply&) = default;
  Reply& operator=(Reply&&) = default;
  ~Reply();

  // Statuses 200 to 299.
  bool success() const { return static_cast<uint16_t>(status - 200) < 100; }
};

// No usable answer; `text` is the transport's description.
// The payload of an error that says the portal was asked and did not answer in time.
struct LateAnswer {};

struct Failure {
  std::string text;
  // The portal was reached and asked, and its answer did not come within the time-out.
  bool late = false;
};

// The result of one request.
class PortalAnswer {
 public:
  PortalAnswer(Reply r) : v_(std::move(r)) {}
  PortalAnswer(Failure f) : v_(std::move(f)) {}

  const Reply* reply() const { return std::get_if<Reply>(&v_); }
  const Failure* failure() const { return std::get_if<Failure>(&v_); }
  // A reply with a status of 200 to 299.
  bool success() const { return reply() && reply()->success(); }

 private:
  std::variant<Reply, Failure> v_;
};

struct ClientSettings {
  // One bound on the whole request: connect, send, wait for and read the answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(kDefaultTimeoutSeconds)};
  // Certificate authorities to trust instead of the system's; none in production.
  std::optional<std::filesystem::path> ca_file;
};

namespace detail {
struct Agent;
}
class Request;

// One configured portal: cheap to copy and share, immutable, safe to use from several threads.
// Connections are reused across the requests of all copies.
class Portal {
 public:
  const std::string& base_url() const { return base_url_; }
  const ClientSettings& settings() const;

 private:
  // Only make_client makes one: a portal without its transport could not send.
  Portal() = default;
  friend Portal make_client(std::string_view, const ClientSettings&);
  friend PortalAnswer send(const Portal&, Request);
  std::string base_url_;
  std::shared_ptr<detail::Agent> agent_;
};

// The portal with every trailing "/" of `base_url` removed and a global time-out of `seconds`.
// Trusts the system's certificate authorities, or default_ca_file() when there is one.
Portal make_client(std::string_view base_url, uint64_t seconds);
Portal make_client(std::string_view base_url, const ClientSettings& settings);
// make_client with 20 seconds.
Portal default_client(std::string_view base_url);

// The portal base URL for a process that has no binding to take it from: ZODAZADOR_PORTAL
// (trimmed, trailing "/" removed) in a process that is not elevated, else the default.
std::string portal_url();

// The CA file that new clients trust: the one set by set_default_ca_file_for_testing, else
// ZODAZADOR_PORTAL_CA in a process that is not elevated, else none (the system's store).
std::optional<std::filesystem::path> default_ca_file();
// Overrides default_ca_file for this process (tests); nullopt goes back to the environment.
void set_default_ca_file_for_testing(std::optional<std::filesystem::path> path);

// A request being built: method, path below the base URL, extra headers, body. Header lines and
// the body are held in memory that is zeroed on release.
class Request {
 public:
  Request(std::string method, std::string path);

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  // "Name: value" lines.
  const std::vector<WipedText>& headers() const { return headers_; }
  const SecretBuffer& body() const { return body_; }

  // Adds a header line. Refused when the name is not a token or the value holds a control
  // character (which would let it end the header early).
  Result<void> add_header(std::string_view name, std::string_view value);
  // The JSON text of `body` (two-space indent, members in ascending order) with its content
  // type. Every string in `body` is zeroed afterwards; refused for a string that is not UTF-8.
  Result<void> set_json_body(nlohmann::json body);

 private:
  std::string method_;
  std::string path_;
  std::vector<WipedText> headers_;
  SecretBuffer body_;
};

// Adds "Authorization: Bearer {token}"; a token with a control character (which could end the
// header early and add others) is refused before any header is built: "the access token is not
// a valid header value".
Result<void> add_bearer(Request& request, std::string_view token);

// Sends the request to base_url + path within the portal's time-out.
PortalAnswer send(const Portal& portal, Request request);

// A JSON POST of `body` to base_url + path (no separator is added).
PortalAnswer post_json(const Portal& portal, std::string_view path, nlohmann::json body);
// The same with "Authorization: Bearer {token}".
PortalAnswer post_json_bearer(const Portal& portal, std::string_view path, std::string_view token,
                              nlohmann::json body);

// The body's "error" member when it is a JSON string.
std::optional<std::string> error_code(const nlohmann::json& body);
// The refusal text of a reply: "message (error)", whichever of the two is non-empty, else
// "HTTP {status}".
std::string error_text(const Reply& reply);
// "portal unreachable: {}".
std::string unreachable_text(std::string_view failure);

}  // namespace zodazador::portal
