#include "tray/src/ipc/incoming.hpp"

#include <fmt/format.h>

#include <array>
#include <map>

#include "base/src/json.hpp"
#include "base/src/json_secret.hpp"
#include "base/src/secret.hpp"

namespace zodazador::ipc {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 3> kFixWords{"install", "start", "stop"};

// Formatted rather than concatenated: g++ 12 at -O2 reports a false -Warray-bounds on
// std::string(key) + "..." here, which breaks optimised builds.
auto field_error(std::string_view key, std::string_view what) {
  return fail(fmt::format("{}: {}", key, what));
}

// The members of one message besides "t"; each is taken at most once, and what is left over
// when the kind has read its fields makes the message invalid.
class Members {
 public:
  explicit Members(Json& obj) {
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it.key() != "t") left_.emplace(it.key(), &it.value());
    }
  }

  Json* take(std::string_view key) {
    auto it = left_.find(key);
    if (it == left_.end()) return nullptr;
    Json* v = it->second;
    left_.erase(it);
    return v;
  }

  Result<Json*> required(std::string_view key) {
    Json* v = take(key);
    if (v == nullptr) return field_error(key, "missing");
    return v;
  }

  Result<std::string> text(std::string_view key) {
    ZZ_TRY(const Json* v, required(key));
    return as_text(key, *v);
  }
  // A secret leaves the document without a copy: its text moves into the WipedText, which
  // zeroes what the document held.
  Result<WipedText> secret(std::string_view key) {
    ZZ_TRY(auto v, required(key));
    if (!v->is_string()) return field_error(key, "expected a string");
    return WipedText(std::move(v->get_ref<std::string&>()));
  }
  Result<std::string> opt_text(std::string_view key) {
    const Json* v = take(key);
    if (v == nullptr) return std::string();
    return as_text(key, *v);
  }
  Result<bool> boolean(std::string_view key) {
    ZZ_TRY(const Json* v, required(key));
    if (!v->is_boolean()) return field_error(key, "expected a boolean");
    return v->get<bool>();
  }
  Result<double> number(std::string_view key) {
    ZZ_TRY(const Json* v, required(key));
    if (!v->is_number()) return field_error(key, "expected a number");
    return v->get<double>();
  }
  Result<std::vector<std::string>> opt_texts(std::string_view key) {
    std::vector<std::string> out;
    const Json* v = take(key);
    if (v == nullptr) return out;
    if (!v->is_array()) return field_error(key, "expected an array of strings");
    for (const Json& e : *v) {
      if (!e.is_string()) return field_error(key, "expected an array of strings");
      out.push_back(e.get<std::string>());
    }
    return out;
  }

  Result<void> done() const {
    if (!left_.empty()) return fail(left_.begin()->first + ": not a member of this message");
    return {};
  }

 private:
  static Result<std::string> as_text(std::string_view key, const Json& v) {
    if (!v.is_string()) return field_error(key, "expected a string");
    return v.get<std::string>();
  }

  std::map<std::string, Json*, std::less<>> left_;
};

Result<FixAction> read_fix_action(const Json& v) {
  if (v.is_string()) {
    if (auto a = fix_action_from_word(v.get_ref<const std::string&>())) return *a;
    return fail("action: not a repair word");
  }
  // The enumeration's other JSON form: {"start": null} or {"start": {}}.
  if (v.is_object() && v.size() == 1) {
    const Json& inner = v.begin().value();
    if (inner.is_null() || (inner.is_object() && inner.empty())) {
      if (auto a = fix_action_from_word(v.begin().key())) return *a;
    }
  }
  return fail("action: not a repair word");
}

// The fields both ways of signing in carry for the new link.
template <class Kind>
Result<void> read_link_request(Members& m, Kind& k) {
  ZZ_TRY(k.name, m.text("name"));
  // The dialog offers the two modes; a text that is neither (or none) links this computer alone,
  // as the dialog's default does.
  ZZ_TRY(std::string mode, m.opt_text("mode"));
  k.mode = files::parse_mode(mode).value_or(files::BindingMode::Self);
  ZZ_TRY(k.networks, m.opt_texts("networks"));
  ZZ_TRY(k.force, m.boolean("force"));
  return {};
}

// The switches: one boolean "on".
template <class Kind>
Result<Incoming::Variant> switch_kind(Members& m) {
  ZZ_TRY(bool on, m.boolean("on"));
  return Kind{on};
}

// The removals: one agent id.
template <class Kind>
Result<Incoming::Variant> removal_kind(Members& m) {
  ZZ_TRY(std::string agent, m.text("agent"));
  return Kind{std::move(agent)};
}

Result<Incoming::Variant> read_kind(std::string_view tag, Members& m) {
  using I = Incoming;
  if (tag == "ready") return I::Ready{};
  if (tag == "enrolCode") {
    I::EnrolCode k;
    ZZ_TRY(k.code, m.text("code"));
    ZZ_TRY(k.force, m.boolean("force"));
    return k;
  }
  if (tag == "enrolLogin") {
    I::EnrolLogin k;
    ZZ_TRY(k.email, m.text("email"));
    ZZ_TRY(k.password, m.secret("password"));
    ZZ_CHECK(read_link_request(m, k));
    return k;
  }
  if (tag == "enrolProvider") {
    I::EnrolProvider k;
    ZZ_TRY(k.provider, m.text("provider"));
    ZZ_CHECK(read_link_request(m, k));
    return k;
  }
  if (tag == "answerSecondFactor") {
    ZZ_TRY(WipedText code, m.secret("code"));
    return I::AnswerSecondFactor{std::move(code)};
  }
  if (tag == "answerDatabase") {
    ZZ_TRY(const Json* v, m.required("id"));
    if (v->is_number_float()) return fail("id: expected an integer");
    if (v->is_number_integer() && !v->is_number_unsigned()) return fail("id: out of range");
    if (!v->is_number_unsigned()) return fail("id: expected an integer");
    return I::AnswerDatabase{v->get<uint64_t>()};
  }
  if (tag == "cancelEnrol") return I::CancelEnrol{};
  if (tag == "fix") {
    ZZ_TRY(const Json* v, m.required("action"));
    ZZ_TRY(FixAction a, read_fix_action(*v));
    return I::Fix{a};
  }
  if (tag == "setAutostart") return switch_kind<I::SetAutostart>(m);
  if (tag == "setSystemAutostart") return switch_kind<I::SetSystemAutostart>(m);
  if (tag == "setLogging") return switch_kind<I::SetLogging>(m);
  if (tag == "fitHeight") {
    I::FitHeight k;
    ZZ_TRY(k.h, m.number("h"));
    if (const Json* dpr = m.take("dpr"); dpr != nullptr && !dpr->is_null()) {
      if (!dpr->is_number()) return fail("dpr: expected a number");
      k.dpr = dpr->get<double>();
    }
    ZZ_TRY(k.why, m.opt_text("why"));
    return k;
  }
  if (tag == "setLang") {
    ZZ_TRY(std::string lang, m.text("lang"));
    return I::SetLang{std::move(lang)};
  }
  if (tag == "setUpdateCheck") return switch_kind<I::SetUpdateCheck>(m);
  if (tag == "checkUpdates") return I::CheckUpdates{};
  if (tag == "openDownload") return I::OpenDownload{};
  if (tag == "installUpdate") return I::InstallUpdate{};
  if (tag == "openPortal") return I::OpenPortal{};
  if (tag == "openLogs") return I::OpenLogs{};
  if (tag == "modalAnswer") {
    I::ModalAnswer k;
    ZZ_TRY(k.id, m.text("id"));
    ZZ_TRY(k.ok, m.boolean("ok"));
    return k;
  }
  if (tag == "painted") return I::Painted{};
  if (tag == "removeLink") return removal_kind<I::RemoveLink>(m);
  if (tag == "removeAdmin") return removal_kind<I::RemoveAdmin>(m);
  return fail("t: unknown message kind");
}

}  // namespace

std::string_view fix_action_word(FixAction a) { return kFixWords[static_cast<size_t>(a)]; }

std::optional<FixAction> fix_action_from_word(std::string_view word) {
  for (size_t i = 0; i < kFixWords.size(); ++i) {
    if (kFixWords[i] == word) return static_cast<FixAction>(i);
  }
  return std::nullopt;
}

Result<Incoming> parse_incoming(std::string_view text) {
  if (text.size() > kMaxIncomingBytes) return fail("page message over 16384 bytes");
  // The strict reader refuses a repeated member at any depth, "t" included, and nesting past 128.
  ZZ_TRY(Json doc, zodazador::json::parse_strict(text));
  // Whatever the message turns out to be, no text of it is freed unwiped: a password in a
  // message refused for another member goes the same way.
  WipeOnExit wipe{doc};
  if (!doc.is_object()) return fail("page message is not an object");
  auto t = doc.find("t");
  if (t == doc.end()) return fail("t: missing");
  if (!t->is_string()) return fail("t: expected a string");
  Members m(doc);
  ZZ_TRY(Incoming::Variant v, read_kind(t->get_ref<const std::string&>(), m));
  ZZ_CHECK(m.done());
  return Incoming{std::move(v)};
}

}  // namespace zodazador::ipc
