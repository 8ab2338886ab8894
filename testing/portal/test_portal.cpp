/*
 * Serves each request through Impl::handle on the server's listening thread: check_request first
 * tests it against a per-path table of members and signature rules, then the answer comes from the
 * refusal, the path's queue, its default or a 500, in that order. The request is recorded and
 * passed to the observer, a responder may rebuild the answer, and keep_record updates the enrolled
 * agents from positive enrolment and unlink answers. Queues, defaults, records, observer,
 * enrolment record and the stop flag share one mutex. start must succeed before any other member
 * is used, and stop joins the thread before Impl goes away.
 */
#include "testing/portal/test_portal.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/json.hpp"
#include "base/src/secret.hpp"
#include "base/src/text.hpp"
#include "testing/portal/tls_material.hpp"

namespace zodazador::test {
namespace {

// Compared byte for byte with the User-Agent and Content-Type headers and the body's "client"; any
// other value, case included, is a problem and a 400.
constexpr std::string_view kUserAgent = "zodazador-agent/1.2.3";
constexpr std::string_view kContentType = "application/json; charset=utf-8";
constexpr std::string_view kClient = "ZODAZador agent";

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// "Thu, 17 Dec 2026 08:00:00 GMT", the form HTTP dates an answer in.
std::string http_date(std::time_t t) {
  // The names come from fixed tables rather than the locale, so the date reads the same under any
  // locale.
  std::tm utc{};
  gmtime_r(&t, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // tm_year counts from 1900, so a tm_year of 126 prints as 2026.
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                     kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// The body always has "error" and has "message" only when one is given: refusal(401,
// "invalid_signature", "") gives {"error":"invalid_signature"}.
ScriptedReply refusal(int status, std::string_view code, std::string_view message) {
  nlohmann::json body = {{"error", code}};
  if (!message.empty()) body["message"] = message;
  return ScriptedReply::json(status, body);
}

// What one endpoint's body must and may hold, and which members it needs as which type.
enum class Type { String, Unsigned, Array, Any };
struct Member {
  const char* name;
  Type type;
  bool required;
};
struct Endpoint {
  std::vector<Member> members;
  bool bearer = false;
};

// Paths missing from this table get no checks at all. For a listed path, only the members named
// here may appear; any other member is an "unexpected member" problem, so /api/logout must send
// exactly {}.
const std::map<std::string, Endpoint, std::less<>>& endpoints() {
  static const std::map<std::string, Endpoint, std::less<>> table = {
      {"/api/link/enroll",
       {{{"public_key_hex", Type::String, true},
         {"hostname", Type::String, true},
         {"os", Type::String, true},
         {"version", Type::String, true},
         {"code", Type::String, true}}}},
      {"/api/login",
       {{{"email", Type::String, true},
         {"password", Type::String, true},
         {"client", Type::String, true},
         {"code", Type::String, false}}}},
      {"/api/oauth/exchange",
       {{{"code", Type::String, true},
         {"code_verifier", Type::String, true},
         {"client", Type::String, true}}}},
      {"/api/link/enroll-token",
       {{{"public_key_hex", Type::String, true},
         {"hostname", Type::String, true},
         {"os", Type::String, true},
         {"version", Type::String, true},
         {"name", Type::String, true},
         {"mode", Type::String, true},
         {"allow", Type::Array, false},
         {"database_id", Type::Unsigned, false},
         {"on_name_taken", Type::String, false},
         {"replace_agent_id", Type::String, false}},
        true}},
      {"/api/logout", {{}, true}},
      {"/api/link/heartbeat",
       {{{"agent_id", Type::String, true},
         {"ts", Type::Unsigned, true},
         {"sig", Type::String, true},
         {"version", Type::String, true},
         {"os", Type::String, true},
         {"relay", Type::String, false},
         {"sessions_json", Type::String, false}}}},
      {"/api/link/unlink",
       {{{"agent_id", Type::String, true},
         {"ts", Type::Unsigned, true},
         {"sig", Type::String, true}}}},
  };
  return table;
}

bool has_type(const nlohmann::json& v, Type t) {
  switch (t) {
    case Type::String:
      return v.is_string();
    case Type::Unsigned:
      // nlohmann stores non-negative integers as unsigned, so a negative number or a fraction
      // fails this.
      return v.is_number_unsigned();
    case Type::Array:
      return v.is_array();
    case Type::Any:
      return true;
  }
  // Reached only for a value outside the enum.
  return false;
}

using text::bytes;

// Whether `sig_hex` is the agent's signature of `text`.
bool signed_by_agent(const std::string& agent_id, const std::string& text,
                     const std::string& sig_hex) {
  // The signature must be 128 lowercase hex characters, i.e. 64 bytes; anything else is rejected
  // before decoding.
  if (!files::is_agent_id(agent_id) || !hex::is_lower_hex(sig_hex, 128)) return false;
  auto key = hex::decode(agent_id);
  auto sig = hex::decode(sig_hex);
  if (!key || !sig) return false;
  crypto::PublicKey pk;
  // The copy writes as many bytes as the decoded id holds, so it relies on is_agent_id having
  // bounded the id's length to the key's size.
  std::copy(key->begin(), key->end(), pk.begin());
  return crypto::verify(pk, bytes(text), *sig);
}

// Called only after the member checks passed, so agent_id, ts and sig exist with their types and
// the get calls here do not throw. The signed text depends on which optional members are present;
// with sessions_json but no relay it keeps an empty field, e.g. "zodazador-hb|<id>|1700||<hash>".
void check_signature(const std::string& path, const nlohmann::json& body, CheckOutcome& out) {
  std::string agent_id = body["agent_id"].get<std::string>();
  std::string ts = std::to_string(body["ts"].get<uint64_t>());
  std::string text;
  if (path == "/api/link/unlink") {
    text = fmt::format("zodazador-unlink|{}|{}", agent_id, ts);
  } else if (body.contains("sessions_json")) {
    std::string sessions = body["sessions_json"].get<std::string>();
    auto parsed = json::parse_strict(sessions);
    // A malformed sessions_json is recorded as a problem but sets no refusal; the hash is still
    // taken over the raw string, so a good signature still gets the scripted reply.
    if (!parsed || !parsed->is_array()) out.problems.push_back("sessions_json is not a JSON array");
    std::string relay = body.contains("relay") ? body["relay"].get<std::string>() : "";
    text = fmt::format("zodazador-hb|{}|{}|{}|{}", agent_id, ts, relay,
                       hex::encode(crypto::sha256(sessions)));
  } else if (body.contains("relay")) {
    text = fmt::format("zodazador-hb|{}|{}|{}", agent_id, ts, body["relay"].get<std::string>());
  } else {
    text = fmt::format("zodazador-hb|{}|{}", agent_id, ts);
  }
  // This 401 replaces any earlier refusal in the outcome.
  if (!signed_by_agent(agent_id, text, body["sig"].get<std::string>())) {
    out.problems.push_back(fmt::format("the signature does not verify over \"{}\"", text));
    out.refusal = refusal(401, "invalid_signature", "");
  }
}

// An answer's database id: an unsigned integer, or one written as a string.
std::optional<uint64_t> database_of(const nlohmann::json& v) {
  // Trimmed decimal strings are accepted too: "  42 " gives 42, while "4x", "", "-1" and values
  // that overflow uint64_t give nothing.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (!v.is_string()) return std::nullopt;
  std::string_view t = text::trim(v.get_ref<const std::string&>());
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

// Empty when the value is not an object, the member is absent, or it is not a string.
std::string text_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ScriptedReply ScriptedReply::json(int status, const nlohmann::json& body) {
  ScriptedReply r;
  r.status = status;
  // Compact dump; content_type keeps its default "application/json".
  r.body = body.dump();
  return r;
}

ScriptedReply ScriptedReply::empty(int status) {
  ScriptedReply r;
  r.status = status;
  r.body.clear();
  return r;
}

nlohmann::json usable_signing_keys() {
  return nlohmann::json::array({{{"kid", "k1"}, {"public_key_hex", std::string(64, 'b')}}});
}

ScriptedReply ScriptedReply::enrol_offered_key(nlohmann::json body) {
  ScriptedReply r;
  // The captured body is copied per request, so each answer starts from the original. When the
  // request body is not an object or lacks public_key_hex, the body's own agent_id, if any, stays.
  r.responder = [body](const RecordedRequest& req) {
    nlohmann::json b = body;
    nlohmann::json sent = req.json();
    if (sent.is_object() && sent.contains("public_key_hex")) b["agent_id"] = sent["public_key_hex"];
    return ScriptedReply::json(200, b);
  };
  return r;
}

std::string RecordedRequest::header(std::string_view name) const {
  // Names are stored lower-cased by handle, so lowering the asked name makes the lookup
  // case-insensitive.
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool RecordedRequest::has_header(std::string_view name) const {
  return headers.count(lower(name)) > 0;
}

nlohmann::json RecordedRequest::json() const {
  auto parsed = json::parse_strict(body);
  return parsed ? std::move(*parsed) : nlohmann::json();
}

CheckOutcome check_request(const RecordedRequest& request) {
  CheckOutcome out;
  auto endpoint = endpoints().find(request.path);
  // The returned outcome has no problems and no refusal, so the script alone decides the answer.
  if (endpoint == endpoints().end()) return out;  // only what the script says
  // Only the first problem sets the 400, so the refusal's message names the first problem found
  // while every later one is still listed.
  auto bad = [&](std::string problem) {
    out.problems.push_back(problem);
    if (!out.refusal) out.refusal = refusal(400, "bad_request", problem);
  };

  if (request.method != "POST") bad(fmt::format("expected a POST, got {}", request.method));
  if (request.header("user-agent") != kUserAgent) {
    bad(fmt::format("user agent \"{}\"", request.header("user-agent")));
  }
  if (request.header("content-type") != kContentType) {
    bad(fmt::format("content type \"{}\"", request.header("content-type")));
  }
  if (endpoint->second.bearer) {
    std::string auth = request.header("authorization");
    // "Bearer " with nothing after it fails; the token itself is never checked.
    if (!auth.starts_with("Bearer ") || auth.size() == 7) {
      out.problems.push_back("no bearer token");
      out.refusal = refusal(401, "unauthorized", "");
      // Returns before the body is read, and the 401 replaces any 400 from the method or header
      // checks.
      return out;
    }
  }
  auto parsed = json::parse_strict(request.body);
  if (!parsed || !parsed->is_object()) {
    bad("the body is not a JSON object");
    return out;
  }
  const nlohmann::json& body = *parsed;
  // Re-serialising the parsed body must give back the exact bytes: nlohmann objects keep members
  // sorted and dump(2) indents by two spaces. So {"a":1} fails, as would a trailing newline or any
  // other spacing or member order.
  if (body.dump(2) != request.body) {
    bad("the body is not written with two-space indentation and sorted members");
  }
  std::set<std::string> known;
  for (const Member& m : endpoint->second.members) {
    known.insert(m.name);
    auto it = body.find(m.name);
    if (it == body.end()) {
      if (m.required) bad(fmt::format("member {} missing", m.name));
    } else if (!has_type(*it, m.type)) {
      bad(fmt::format("member {} has the wrong type", m.name));
    }
  }
  for (const auto& [key, value] : body.items()) {
    if (!known.count(key)) bad(fmt::format("unexpected member {}", key));
  }
  // The value checks below rely on the member types having been verified, so they run only when no
  // problem has been found yet.
  if (!out.problems.empty()) return out;

  const std::string& path = request.path;
  if (body.contains("client") && body["client"] != kClient) bad("client is not the agent's");
  if (body.contains("public_key_hex") &&
      !files::is_agent_id(body["public_key_hex"].get<std::string>())) {
    bad("public_key_hex is not 64 lowercase hex characters");
  }
  if (body.contains("replace_agent_id") &&
      !files::is_agent_id(body["replace_agent_id"].get<std::string>())) {
    bad("replace_agent_id is not an agent id");
  }
  if (path == "/api/link/enroll") {
    std::string code = body["code"].get<std::string>();
    // "ABC" passes; "", " ABC" and "ABC\n" fail.
    if (code.empty() || text::trim(code) != code) bad("the code is empty or not trimmed");
  }
  if (body.contains("allow")) {
    // The member table only checks that allow is an array, so its entries are checked here.
    for (const auto& entry : body["allow"]) {
      if (!entry.is_string()) bad("allow holds a non-string");
    }
  }
  if (path == "/api/link/heartbeat" || path == "/api/link/unlink") {
    check_signature(path, body, out);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

struct TestPortal::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  // Guards every field below it, including stopping; server and thread are set only by start and
  // stop.
  mutable std::mutex mutex;
  // Held answers wait on this; stop notifies it so they end at once.
  std::condition_variable released;
  bool stopping = false;
  // Consumed front first, one reply per request; a default is copied each time and never consumed.
  std::map<std::string, std::deque<ScriptedReply>, std::less<>> queues;
  std::map<std::string, ScriptedReply, std::less<>> defaults;
  std::vector<RecordedRequest> records;
  std::function<void(const RecordedRequest&)> observer;
  // The database of every agent enrolled here and not unlinked since.
  std::map<std::string, uint64_t, std::less<>> enrolled;
  // Set by enrol_keys_of_other_databases; when true, the conflict check below lets the enrolment
  // through.
  bool enrol_keys_of_other_databases = false;

  // Keeps the record of enrolled agents as a positive answer changes it; an enrolment that
  // offers another database's agent becomes a "conflict", and the script's reply `queued`
  // (when the answer came off a queue) goes back to the front of its queue.
  void keep_record(const RecordedRequest& rec, ScriptedReply& reply,
                   std::optional<ScriptedReply> queued) {
    // Only 2xx answers change the record, and handle calls this only for requests that were not
    // refused.
    if (reply.status < 200 || reply.status > 299) return;
    if (rec.path == "/api/link/unlink") {
      std::lock_guard lock(mutex);
      // Reached only when the unlink's signature verified, since a failed signature is refused.
      enrolled.erase(text_member(rec.json(), "agent_id"));
      return;
    }
    if (rec.path != "/api/link/enroll" && rec.path != "/api/link/enroll-token") return;
    auto answer = json::parse_strict(reply.body);
    if (!answer || !answer->is_object()) return;
    std::string agent = text_member(*answer, "agent_id");
    std::optional<uint64_t> database =
        answer->contains("database_id") ? database_of((*answer)["database_id"]) : std::nullopt;
    // An answer without an agent_id or a usable database_id leaves the record unchanged.
    if (agent.empty() || !database) return;
    std::string offered = text_member(rec.json(), "public_key_hex");
    std::lock_guard lock(mutex);
    // The conflict test looks up the offered key, while the record is keyed by the answer's
    // agent_id. Example: key K held for database 7; an enrolment offering K answered with
    // database_id 9 becomes 409 "the agent is enrolled in database 7", while database 7 again is
    // accepted.
    auto held = enrolled.find(offered);
    if (held != enrolled.end() && held->second != *database && !enrol_keys_of_other_databases) {
      // The put-back is the reply as it came off the queue, before any responder ran, so the next
      // enrolment on this path gets it afresh.
      if (queued) queues[rec.path].push_front(std::move(*queued));
      reply = refusal(409, "conflict",
                      fmt::format("the agent is enrolled in database {}", held->second));
      return;
    }
    enrolled[agent] = *database;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    for (const auto& [name, value] : req.headers) rec.headers.emplace(lower(name), value);
    rec.body = req.body;

    // Checked outside the lock; check_request touches no shared state.
    CheckOutcome checked = check_request(rec);
    rec.problems = checked.problems;
    const bool refused = checked.refusal.has_value();
    // A refusal takes precedence, so a refused request consumes no queued reply.
    std::optional<ScriptedReply> reply = std::move(checked.refusal);
    std::optional<ScriptedReply> queued;
    std::function<void(const RecordedRequest&)> fn;
    {
      std::lock_guard lock(mutex);
      if (!reply) {
        auto q = queues.find(rec.path);
        if (q != queues.end() && !q->second.empty()) {
          reply = std::move(q->second.front());
          q->second.pop_front();
          // Copied before the responder runs, for keep_record to put back on a conflict.
          queued = *reply;
        } else if (auto d = defaults.find(rec.path); d != defaults.end()) {
          reply = d->second;
        } else {
          // Recorded as a problem so a test's problems() check catches requests nothing was
          // scripted for.
          rec.problems.push_back("no reply scripted");
          reply = refusal(500, "unscripted", "no reply scripted for " + rec.path);
        }
      }
      records.push_back(rec);
      // The observer is copied under the lock and called outside it, so an observer that calls
      // back into the portal does not deadlock on the non-recursive mutex.
      fn = observer;
    }
    if (fn) fn(rec);
    if (reply->responder) {
      auto delay = reply->delay;
      reply = reply->responder(rec);
      // The scripted delay carries over unless the responder set its own.
      if (reply->delay.count() == 0) reply->delay = delay;
    }
    if (!refused) keep_record(rec, *reply, std::move(queued));

    if (reply->delay.count() > 0) {
      std::unique_lock lock(mutex);
      // Once stopping is set, the predicate holds at once, so stop ends every wait and later
      // delays do not wait.
      released.wait_for(lock, reply->delay, [&] { return stopping; });
    }
    res.status = reply->status;
    // Dated as a server with a clock dates its answers; a scripted Date stands in its place.
    bool dated = false;
    for (const auto& [name, value] : reply->headers) {
      dated = dated || lower(name) == "date";
      res.set_header(name, value);
    }
    if (!dated) res.set_header("Date", http_date(std::time(nullptr)));
    // The shared string outlives handle, as httplib calls the provider after handle returns, with
    // offset grown by the bytes written. A 100 KiB body goes as 64 KiB then 36 KiB, and done
    // follows the last write; an empty body writes nothing and is done at once.
    if (reply->chunked) {
      auto body = std::make_shared<std::string>(std::move(reply->body));
      res.set_chunked_content_provider(reply->content_type,
                                       [body](size_t offset, httplib::DataSink& sink) {
                                         constexpr size_t kChunk = 64 * 1024;
                                         if (offset < body->size()) {
                                           size_t n = std::min(kChunk, body->size() - offset);
                                           if (!sink.write(body->data() + offset, n)) return false;
                                         }
                                         if (offset + kChunk >= body->size()) sink.done();
                                         return true;
                                       });
    } else {
      res.set_content(reply->body, reply->content_type);
    }
  }
};

Result<std::unique_ptr<TestPortal>> TestPortal::start(Options options) {
  std::unique_ptr<TestPortal> p(new TestPortal());
  p->impl_ = std::make_unique<Impl>();
  p->tls_ = options.tls;

  // mkdtemp replaces the XXXXXX with a unique suffix; the folder holds ca.pem and is removed by
  // the destructor.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zz-portal-XXXXXX").string();
  // On this and every later failure p is destroyed, so its destructor removes any folder already
  // made.
  if (!mkdtemp(tmpl.data())) return fail("make the portal's folder");
  p->dir_ = tmpl;

  if (options.tls) {
    ZZ_TRY(TlsMaterial tls, make_tls_material());
    p->ca_pem_ = tls.ca_pem;
    p->ca_file_ = p->dir_ / "ca.pem";
    std::ofstream(p->ca_file_, std::ios::binary) << tls.ca_pem;
    p->impl_->server =
        std::make_unique<httplib::SSLServer>(tls.server_cert.get(), tls.server_key.get());
  } else {
    p->impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *p->impl_->server;
  if (!s.is_valid()) return fail("set up the portal's server");
  Impl* impl = p->impl_.get();
  // The raw Impl pointer stays valid because the destructor's stop joins the server thread before
  // impl_ is destroyed.
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  // Each of these methods, on any path, goes to handle; other methods do not reach it.
  s.Post(".*", handler);
  s.Get(".*", handler);
  s.Delete(".*", handler);
  s.set_keep_alive_timeout(1);
  // The OS chooses the free port; port_ and url() report it.
  int port = s.bind_to_any_port("127.0.0.1");
  if (port <= 0) return fail("bind the portal to 127.0.0.1");
  p->port_ = static_cast<uint16_t>(port);
  p->impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // A stop before the loop runs would be lost (and the join would wait forever).
  for (int i = 0; i < 5000 && !s.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!s.is_running()) return fail("the portal's server did not start");
  return p;
}

TestPortal::~TestPortal() {
  stop();
  // Removal errors are ignored through ec, so destruction never throws.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Safe to call again: the flag is set again, and the thread, already joined, is no longer
// joinable.
void TestPortal::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the lock so a handler between its predicate check and its wait cannot miss the
    // notify.
    impl_->stopping = true;
  }
  impl_->released.notify_all();
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestPortal::url() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_);
}

void TestPortal::script(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->queues[path].push_back(std::move(reply));
}

void TestPortal::enrol_keys_of_other_databases(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->enrol_keys_of_other_databases = on;
}

void TestPortal::set_default(const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaults[path] = std::move(reply);
}

Result<void> TestPortal::load_script(const nlohmann::json& script) {
  // status defaults to 200 and "raw" wins over "body", which is sent as compact JSON. With
  // enrol_offered_key, only the delay carries over; status and chunked are dropped, as the
  // responder answers 200.
  auto one = [](const nlohmann::json& r) -> Result<ScriptedReply> {
    if (!r.is_object()) return fail("a reply is not an object");
    ScriptedReply out;
    out.status = r.value("status", 200);
    if (r.contains("raw")) {
      out.body = r["raw"].get<std::string>();
    } else if (r.contains("body")) {
      out.body = r["body"].dump();
    } else {
      out.body.clear();
    }
    out.delay = std::chrono::milliseconds(r.value("delay_ms", 0));
    out.chunked = r.value("chunked", false);
    if (r.value("enrol_offered_key", false)) {
      ScriptedReply made =
          ScriptedReply::enrol_offered_key(r.value("body", nlohmann::json::object()));
      made.delay = out.delay;
      return made;
    }
    return out;
  };
  // Wrong member types make nlohmann throw, which ends up as a failure; replies queued before that
  // point stay queued.
  try {
    if (script.contains("enrol_keys_of_other_databases")) {
      enrol_keys_of_other_databases(script["enrol_keys_of_other_databases"].get<bool>());
    }
    if (script.contains("replies")) {
      for (const auto& [path, list] : script["replies"].items()) {
        for (const auto& r : list) {
          ZZ_TRY(auto reply, one(r));
          this->script(path, std::move(reply));
        }
      }
    }
    if (script.contains("defaults")) {
      for (const auto& [path, r] : script["defaults"].items()) {
        ZZ_TRY(auto reply, one(r));
        set_default(path, std::move(reply));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("the script is malformed: {}", e.what()));
  }
  return {};
}

std::vector<RecordedRequest> TestPortal::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::vector<RecordedRequest> TestPortal::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->records) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts by copying the matching records.
size_t TestPortal::count(std::string_view path) const { return requests(path).size(); }

std::map<std::string, uint64_t> TestPortal::agents() const {
  std::lock_guard lock(impl_->mutex);
  // Copied into a plain map so the caller holds no reference into guarded state.
  return {impl_->enrolled.begin(), impl_->enrolled.end()};
}

std::vector<std::string> TestPortal::problems() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& r : impl_->records) {
    // In arrival order, each request's problems in the order they were found.
    for (const auto& p : r.problems) out.push_back(fmt::format("{}: {}", r.path, p));
  }
  return out;
}

void TestPortal::on_request(std::function<void(const RecordedRequest&)> fn) {
  std::lock_guard lock(impl_->mutex);
  // Replaces any earlier observer; a request already past its copy of the observer still calls the
  // old one.
  impl_->observer = std::move(fn);
}

}  // namespace zodazador::test
