#pragma once
// A stand-in for the portal: an HTTPS server on 127.0.0.1 with a certificate authority and
// server certificate it makes at start.
//
// It answers each request from a script the test gives (per path, in order), records every
// request (headers and raw body bytes), and checks what a real portal would before it answers:
// a JSON body written with two-space indentation and members in ascending order, the members each
// endpoint needs, a bearer token where one is needed, the Ed25519 signature of heartbeat and
// unlink requests against the agent id they name, and the SHA-256 of a heartbeat's
// sessions_json. A request that fails a check gets the refusal a portal would give (400, or 401
// "invalid_signature") and its problems are recorded, so a test ends with
// EXPECT_THAT(portal.problems(), IsEmpty()).
//
// Like a portal, it remembers which database each agent it enrolled belongs to, until a signed
// unlink removes the agent: an enrolment that offers the key of an agent of another database is
// answered 409 "conflict", and the script's reply stays for the next request.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::test {

struct RecordedRequest;

struct ScriptedReply {
  ScriptedReply() = default;
  ScriptedReply(int status, std::string body, std::string content_type = "application/json")
      : status(status), body(std::move(body)), content_type(std::move(content_type)) {}

  int status = 200;
  std::string body;  // sent as is; need not be JSON
  std::string content_type = "application/json";
  // Holds the answer back this long (a slow portal); cut short when the portal stops.
  std::chrono::milliseconds delay{0};
  // Sends the body in chunks without a Content-Length.
  bool chunked = false;
  // Further header fields of the answer (a redirect's "Location").
  std::vector<std::pair<std::string, std::string>> headers;
  // Makes the reply from the request when it arrives (then the fields above are not used).
  std::function<ScriptedReply(const RecordedRequest&)> responder;

  // `body` as compact JSON.
  static ScriptedReply json(int status, const nlohmann::json& body);
  // An empty body.
  static ScriptedReply empty(int status);
  // A positive enrolment answer for the key the request offers: `body` with "agent_id" set to
  // the request's "public_key_hex", as the portal enrols exactly the key it was given.
  static ScriptedReply enrol_offered_key(nlohmann::json body);
};

// The "signing_keys" of an enrolment answer with one key an agent can start its endpoint with,
// for tests that mint no pass.
nlohmann::json usable_signing_keys();

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names lower-case
  std::string body;                                 // the raw bytes
  std::vector<std::string> problems;                // the checks this request failed

  // The first value of the header `name` (any case), empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The body parsed as JSON, null when it is not.
  nlohmann::json json() const;
};

class TestPortal {
 public:
  struct Options {
    bool tls = true;  // false: plain HTTP (for the refusal of http to other hosts, and e2e)
  };

  // Makes the certificates, binds 127.0.0.1 on a free port and starts serving.
  static Result<std::unique_ptr<TestPortal>> start(Options options);
  static Result<std::unique_ptr<TestPortal>> start() { return start(Options{}); }
  ~TestPortal();
  TestPortal(const TestPortal&) = delete;
  TestPortal& operator=(const TestPortal&) = delete;

  // "https://127.0.0.1:{port}" (or "http://...").
  std::string url() const;
  uint16_t port() const { return port_; }
  // A PEM file with the certificate authority that signed the server's certificate.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // Appends a reply to the queue of `path`.
  void script(const std::string& path, ScriptedReply reply);
  // The reply for `path` once its queue is empty (without one: 500 "unscripted", a problem).
  void set_default(const std::string& path, ScriptedReply reply);
  // A faulty portal: enrols a key for the database the script names even when the key is an
  // agent of another database.
  void enrol_keys_of_other_databases(bool on);
  // Loads a script document: {"replies": {path: [reply...]}, "defaults": {path: reply},
  // "enrol_keys_of_other_databases": bool}, each reply {"status": n, "body": any JSON or "raw":
  // text, "delay_ms": n, "chunked": bool, "enrol_offered_key": bool (the body's "agent_id"
  // becomes the request's public key)}.
  Result<void> load_script(const nlohmann::json& script);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  size_t count(std::string_view path) const;
  // The agents enrolled here and not unlinked since, each with its database: what the portal
  // lists.
  std::map<std::string, uint64_t> agents() const;
  // Every failed check, each as "{path}: {problem}".
  std::vector<std::string> problems() const;
  // Called with each request as it is recorded (the standalone program writes them out).
  void on_request(std::function<void(const RecordedRequest&)> fn);

  // Stops serving; held (delayed) answers are released at once. Idempotent.
  void stop();

 private:
  struct Impl;
  TestPortal() = default;

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  bool tls_ = true;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;
  std::string ca_pem_;
};

// The checks the portal applies to one request; the problems found (none for a good request)
// and, when one is found, the refusal to send instead of the script's reply.
struct CheckOutcome {
  std::vector<std::string> problems;
  std::optional<ScriptedReply> refusal;
};
CheckOutcome check_request(const RecordedRequest& request);

}  // namespace zodazador::test
