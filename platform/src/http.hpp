#pragma once
// A blocking HTTP client: one request at a time per call, its status and body.
//
// Secrets stay out of freed memory: header lines (a bearer token among them) come as WipedText
// and every copy made of them is wiped, and the body goes to the caller's sink chunk by chunk, so
// the caller decides where it lives. Redirects are never followed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/src/error.hpp"
#include "base/src/secret.hpp"

namespace zodazador::platform::http {

struct Request {
  std::string_view method = "GET";  // "GET", "POST" (sends `body`) or another verb
  std::string_view url;
  std::span<const WipedText> headers;  // "Name: value" lines
  std::span<const uint8_t> body;
  // The schemes the URL may use, in libcurl's form ("https" or "http,https").
  std::string_view protocols = "http,https";
  std::string_view user_agent;
  // One bound on the whole request: connect, send, wait for and read the answer.
  std::chrono::milliseconds timeout{30000};
  // Certificate authorities to trust instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  size_t max_body = 0;  // the answer's body may not be larger
  // A status of 400 or more ends the request as an error with the client's own text.
  bool fail_on_error = false;
};

// The payload of the error when the body would pass `max_body` or the sink refused a chunk.
struct TooLarge {};
// The payload of the error when the server was reached and the request sent, and its answer did
// not come within the time-out: the server is slow, not out of reach.
struct AnswerLate {};

// Takes the body as it arrives, never more than `max_body` in all; false ends the transfer as too
// large.
using BodySink = std::function<bool(std::string_view chunk)>;

// Requests made through one client share its connections, name lookups and TLS sessions; it may be
// used from several threads at once.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The answer's HTTP status once its body went to `sink`; else the transport's error text.
  // `date`, when given, gets the moment the answer is dated (its Date header, Unix seconds),
  // none when it has no Date that reads.
  Result<uint16_t> perform(const Request& request, const BodySink& sink,
                           std::optional<uint64_t>* date = nullptr) const;

 private:
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace zodazador::platform::http
