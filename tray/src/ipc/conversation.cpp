/*
 * Builds the request lines for linking and removal, and runs the conversation thread that carries
 * them to the agent service. converse posts a busy message, then talk connects through the given
 * PipeConnect, writes the request and wipes the caller's copy. talk then loops: answer_to_page
 * turns each service line into a page message, and for a known question the next answer from the
 * AnswerReceiver is written back, or a cancel line once that channel has closed. talk returns no
 * Ending only for a service line without a question. Every other exit carries an error code, which
 * converse turns into an error message before it posts ConversationEnded.
 */
#include "tray/src/ipc/conversation.hpp"

#include <array>

#include "agent/src/system/service_control.hpp"
#include "base/src/text.hpp"
#include "base/src/time.hpp"
#include "platform/src/local_socket.hpp"
#include "tray/src/core/model/moment.hpp"
#include "tray/src/core/model/unicode.hpp"
#include "tray/src/core/view/time.hpp"
#include "tray/src/ipc/link_request.hpp"
#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::ipc {
namespace {

using Json = nlohmann::json;
using app::translate;
using app::translate_fill;

constexpr size_t kCodeLength = 26;
constexpr size_t kMaxEmailBytes = 320;
constexpr size_t kMaxNameChars = 100;

// The name as the service gets it: trimmed and cut, none when nothing is left.
std::optional<std::string> request_name(std::string_view name) {
  std::string_view trimmed = text::trim(name);
  // A name of only white space gives none rather than an empty string.
  if (trimmed.empty()) return std::nullopt;
  return std::string(utf8::truncate(trimmed, kMaxNameChars));
}

std::string text_or(const Json& object, std::string_view key, std::string_view fallback) {
  auto it = object.find(key);
  // A member that is present but not a string falls back too.
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

bool has_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// Only the first UTF-8 code point is lower-cased, so a translated state word can follow a comma in
// the joined details.
std::string lower_first(std::string_view text) {
  if (text.empty()) return {};
  utf8::Decoded first = utf8::decode_at(text, 0);
  return model::unicode_lower(text.substr(0, first.length)) +
         std::string(text.substr(first.length));
}

Json name_taken_modal(app::Lang lang, const Json& answer, uint64_t now) {
  static const Json kNoAgent = Json::object();
  auto found = answer.find("agent");
  // A missing or non-object "agent" is read as empty: name "?", offline, no further details.
  const Json& agent = found != answer.end() && found->is_object() ? *found : kNoAgent;
  std::string name(utf8::truncate(text_or(agent, "name", "?"), kMaxNameChars));
  std::vector<std::string> details;
  if (has_text(agent, "hostname")) {
    details.emplace_back(
        utf8::truncate(agent["hostname"].get_ref<const std::string&>(), kMaxNameChars));
  }
  auto online_it = agent.find("online");
  // Only a boolean true counts as online. A missing or non-boolean value reads as offline.
  bool online = online_it != agent.end() && online_it->is_boolean() && online_it->get<bool>();
  details.push_back(lower_first(translate(lang, online ? "state.connected" : "state.offline")));
  // The last contact is added only when offline and the timestamp parses. An unparsable one is
  // dropped quietly.
  if (!online && has_text(agent, "last_seen_at")) {
    if (auto seen = model::parse_rfc3339(agent["last_seen_at"].get_ref<const std::string&>())) {
      details.push_back(
          translate_fill(lang, "enrol.taken.seen", view::relative_time(lang, *seen, now), ""));
    }
  }
  std::string joined;
  for (const std::string& d : details) {
    if (!joined.empty()) joined += ", ";
    joined += d;
  }
  Modal m;
  m.id = "replace";
  m.title = translate(lang, "enrol.taken.title");
  m.text = translate_fill(lang, "enrol.taken.text", name, joined);
  m.ok = translate(lang, "enrol.taken.replace");
  m.cancel = translate(lang, "enrol.taken.keep");
  m.danger = true;
  return out::modal(m);
}

Json enrolled(app::Lang lang, const Json& answer) {
  std::string message = translate_fill(lang, "enrol.done", text_or(answer, "name", ""), "");
  std::string service = text_or(answer, "service", "");
  std::string service_text;
  // Any value other than "restarted" or "not_installed", including none, is reported as a failed
  // restart with the cut service_error.
  if (service == "restarted") {
    service_text = translate(lang, "enrol.done.restarted");
  } else if (service == "not_installed") {
    service_text = translate(lang, "enrol.done.noservice");
  } else {
    service_text = translate_fill(lang, "enrol.done.restartFailed",
                                  cut_detail(text_or(answer, "service_error", "")), "");
  }
  std::string detail = service_text;
  auto replaced = answer.find("replaced");
  if (replaced != answer.end() && replaced->is_object() && has_text(*replaced, "name")) {
    std::string name(
        utf8::truncate((*replaced)["name"].get_ref<const std::string&>(), kMaxNameChars));
    detail = translate_fill(lang, "enrol.done.replaced", name, "") + " " + service_text;
  }
  // The earlier links of the same database the new one replaced on this computer.
  auto dropped = answer.find("dropped");
  if (dropped != answer.end() && dropped->is_array()) {
    for (const Json& d : *dropped) {
      if (!d.is_object()) continue;
      // The label falls back to agent_id, then to "?".
      std::string label = has_text(d, "name") ? text_or(d, "name", "") : text_or(d, "agent_id", "?");
      std::string portal = text_or(d, "portal", "");
      // "told" and "stayed" have their own texts; any other portal value, including none, takes
      // the "kept" text.
      const char* key = portal == "told"      ? "enrol.done.earlier"
                        : portal == "stayed" ? "enrol.done.earlier.stayed"
                                             : "enrol.done.earlier.kept";
      detail += " " + translate_fill(lang, key, std::string(utf8::truncate(label, kMaxNameChars)), "");
    }
  }
  return out::enrol_done(true, message, detail);
}

// Only these questions get a page answer. Any other question makes talk cancel and end with
// bad_answer.
bool is_known_question(std::string_view what) {
  namespace q = link_pipe::question;
  return what == q::kTwoFactor || what == q::kTwoFactorAgain || what == q::kDatabase ||
         what == q::kNameTaken;
}

// How a conversation ended when it was not by the service's own final line.
struct Ending {
  std::string code;
  std::string detail;
};

// The service's refusal of this caller: for their session (an SSH login), for running in no
// login session of its own account, or because the machine keeps no sessions and the service
// then takes only root and its own account.
Ending refused(const Error& e) {
  // no_login_sessions is checked before outside_session, and plain access_denied is the fallback.
  if (system::no_login_sessions(e)) return Ending{"no_login_sessions", ""};
  if (system::outside_session(e)) return Ending{"outside_session", ""};
  return Ending{"access_denied", ""};
}

std::optional<Ending> talk(WipedText& request, app::Lang lang, const app::EventProxy& proxy,
                           app::AnswerReceiver& answers, bool removal, const PipeConnect& connect) {
  auto connected = connect();
  if (!connected) {
    // The request is wiped right away, even though it was never sent.
    request = WipedText();
    if (system::missing(connected.error())) {
      return Ending{"service_missing", ""};
    }
    if (system::access_denied(connected.error())) return refused(connected.error());
    // A stopped service this account may not start: said so, not taken for a refusal.
    if (system::start_refused(connected.error())) return Ending{"service_stopped", ""};
    return Ending{"failed", connected.error().to_string()};
  }
  system::PipeConnection& pipe = *connected;
  auto written = pipe.write_request(request);
  // Wiped whether or not the write succeeded.
  request = WipedText();
  if (!written) {
    if (system::access_denied(written.error())) return refused(written.error());
    return Ending{"failed", written.error().to_string()};
  }

  for (;;) {
    auto read = pipe.read_line();
    if (!read) {
      if (system::access_denied(read.error())) return refused(read.error());
      return Ending{"failed", read.error().to_string()};
    }
    // An empty read means the service closed the connection without a final line.
    if (!*read) return Ending{"no_answer", ""};
    auto answer = link_pipe::ServiceLine::parse(**read);
    if (!answer) return Ending{"bad_answer", ""};

    Json message = answer_to_page(lang, answer->value(), time::unix_now());
    // A null message, such as one for an unknown question, posts nothing.
    if (!message.is_null()) app::send_to_page(proxy, std::move(message));

    std::optional<std::string> question = answer->question();
    // A line with no question is the final line: talk returns none, and converse adds no error.
    if (!question) return std::nullopt;
    if (!is_known_question(*question)) {
      // Whether the cancel got through or not, the service sees the connection close next.
      (void)platform::send_all(pipe.fd(), link_pipe::cancel_line().view());
      return Ending{"bad_answer", ""};
    }
    // Blocks this thread until the event loop sends an answer or drops its sender. A closed
    // channel becomes a cancel, so the service always gets a reply.
    std::optional<WipedText> reply = answers.receive();
    if (!reply) reply = link_pipe::cancel_line();
    if (auto sent = platform::send_all(pipe.fd(), reply->view()); !sent) {
      return Ending{"failed", sent.error().to_string()};
    }
    // After answering, the page shows busy again until the next service line.
    app::send_to_page(proxy, busy_message(removal, lang));
  }
}

}  // namespace

PipeConnect service_pipe() {
  // The lambda opens a fresh connection each time it is called.
  return [] { return system::connect_link_pipe(system::pipe_settings(system::service_control())); };
}

std::optional<std::string> normalise_code(std::string_view code) {
  auto points = utf8::decode(code);
  if (!points) return std::nullopt;
  std::string letters;
  for (char32_t cp : *points) {
    // White space, the ASCII hyphen, U+2010 and U+2013 are skipped wherever they occur.
    if (text::is_white_space(cp) || cp == U'-' || cp == U'\u2010' || cp == U'\u2013') continue;
    // Only ASCII capitals are folded.
    if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
    bool valid = (cp >= U'a' && cp <= U'z') || (cp >= U'2' && cp <= U'7');
    // Fails at the 27th valid letter instead of collecting an overlong input.
    if (!valid || letters.size() >= kCodeLength) return std::nullopt;
    letters += static_cast<char>(cp);
  }
  if (letters.size() != kCodeLength) return std::nullopt;
  std::string grouped;
  // i runs 0, 5, …, 25, giving groups of 5, 5, 5, 5, 5 and 1. substr at 25 takes the lone last
  // letter.
  for (size_t i = 0; i < kCodeLength; i += 5) {
    if (!grouped.empty()) grouped += '-';
    grouped += letters.substr(i, 5);
  }
  return grouped;
}

Result<WipedText> code_request(std::string_view code, bool force) {
  auto normal = normalise_code(code);
  if (!normal) return app::refuse("link.code.bad");
  return link_pipe::code_request(*normal, force);
}

Result<WipedText> login_request(const Incoming::EnrolLogin& login) {
  auto mode = mode_and_allow(login.mode, login.networks);
  if (!mode) return std::unexpected(mode.error());
  std::string_view email = text::trim(login.email);
  // Email and password faults share one refusal, err.invalid_credentials: empty or over 320 bytes
  // after trimming, no '@', or an empty password.
  if (email.empty() || email.size() > kMaxEmailBytes || email.find('@') == std::string_view::npos ||
      login.password.empty()) {
    return app::refuse("err.invalid_credentials");
  }
  return link_pipe::login_request(
      email, login.password.view(),
      link_pipe::LinkSettings{mode->mode, mode->allow, request_name(login.name), login.force});
}

Result<WipedText> remove_request(std::string_view agent) {
  // An id that is not an agent id gets the same refusal as an unknown link.
  if (!files::is_agent_id(agent)) return app::refuse("err.not_found");
  return link_pipe::remove_request(agent);
}

bool is_provider(std::string_view word) {
  return word == "google" || word == "microsoft" || word == "github" || word == "apple";
}

Result<ProviderRequest> provider_request(const Incoming::EnrolProvider& p) {
  if (!is_provider(p.provider)) return app::refuse("err.bad_answer");
  auto mode = mode_and_allow(p.mode, p.networks);
  if (!mode) return std::unexpected(mode.error());
  return ProviderRequest(mode->mode, mode->allow, request_name(p.name), p.force);
}

WipedText ProviderRequest::line(std::string_view code, std::string_view verifier) const {
  // Uses the settings stored when the sign-in began, together with the code and verifier that
  // arrive later.
  return link_pipe::provider_request(code, verifier,
                                     link_pipe::LinkSettings{mode_, allow_, name_, force_});
}

Json busy_message(bool removal, app::Lang lang) {
  return out::enrol_busy(translate(lang, removal ? "link.removing" : "enrol.working"), false);
}

Json error_message(app::Lang lang, std::string_view code, std::string_view detail) {
  return out::enrol_done(false, error_text(lang, code, detail));
}

Json answer_to_page(app::Lang lang, const Json& answer, uint64_t now) {
  // A line that is not an object counts as a bad answer.
  if (!answer.is_object()) return error_message(lang, "bad_answer", "");
  std::string type = text_or(answer, "type", "");
  if (type == "ask") {
    namespace q = link_pipe::question;
    std::string what = text_or(answer, "what", "");
    if (what == q::kTwoFactor) return out::enrol_ask2fa("");
    if (what == q::kTwoFactorAgain) return out::enrol_ask2fa(translate(lang, "enrol.2fa.again"));
    if (what == q::kDatabase) return out::enrol_ask_db(link_pipe::ServiceLine(answer).databases());
    if (what == q::kNameTaken) return name_taken_modal(lang, answer, now);
    return nullptr;
  }
  if (type == "done") {
    auto ok = answer.find("ok");
    // "ok" that is missing, not a boolean or false is a failure. The code defaults to "failed".
    if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
      return error_message(lang, text_or(answer, "error", "failed"),
                           text_or(answer, "message", ""));
    }
    // A "removed" member of any value marks the end of a removal.
    if (answer.contains("removed")) {
      std::string detail =
          text_or(answer, "portal", "") == "not_told" ? translate(lang, "link.removed.portal") : "";
      return out::enrol_done(true, translate(lang, "link.removed"), detail, true);
    }
    return enrolled(lang, answer);
  }
  // A type other than "ask" or "done" counts as a bad answer.
  return error_message(lang, "bad_answer", "");
}

void converse(WipedText request, app::Lang lang, const app::EventProxy& proxy,
              app::AnswerReceiver answers, bool removal, const PipeConnect& connect) {
  app::send_to_page(proxy, busy_message(removal, lang));
  // talk wipes the request it gets by reference once it is written or the connection fails.
  std::optional<Ending> ending = talk(request, lang, proxy, answers, removal, connect);
  if (ending) app::send_to_page(proxy, error_message(lang, ending->code, ending->detail));
  // Posted on every path, after any error message.
  proxy(app::event::ConversationEnded{});
}

}  // namespace zodazador::ipc
