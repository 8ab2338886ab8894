/*
 * Builds the clients' JSON lines and reads the service's. Each request starts from an object with
 * the version and method, and enrolments add the settings. Secret members go through line_with,
 * which makes the line with json::secret_line and then moves each secret string out of the JSON
 * into a WipedText. ServiceLine's readers all go through member and text_member, which read a
 * non-object, a missing member or one of another type as absent.
 */
#include "agent/src/link_pipe/protocol.hpp"

#include <initializer_list>

#include "base/src/json.hpp"
#include "base/src/json_secret.hpp"

namespace zodazador::link_pipe {
namespace {

using Json = nlohmann::json;

constexpr uint64_t kVersion = 1;

Json request(std::string_view method) { return Json{{"v", kVersion}, {"method", method}}; }

void put_settings(Json& request, const LinkSettings& s) {
  request["mode"] = files::mode_text(s.mode);
  request["force"] = s.force;
  // "allow" goes out only in gateway mode, and "name" only when one was given.
  if (s.mode == files::BindingMode::Gateway) request["allow"] = s.allow;
  if (s.name) request["name"] = *s.name;
}

// A member a line is written with; a secret one leaves the value into wiped memory once the line
// is made, so that the copy the value held goes the same way as the line's.
struct Member {
  std::string_view key;
  std::string_view text;
  // A member is secret unless marked false, as the email in login_request is.
  bool secret = true;
};

WipedText line_with(Json value, std::initializer_list<Member> members) {
  for (const Member& m : members) value[m.key] = m.text;
  WipedText line = json::secret_line(value);
  for (const Member& m : members) {
    // The string is moved into a temporary WipedText that ends with this statement, so the copy
    // inside value goes before value is released.
    if (m.secret) (void)WipedText(std::move(value[m.key].get_ref<std::string&>()));
  }
  return line;
}

const Json* member(const Json& object, std::string_view key) {
  // A non-object, such as a number among the "databases", reads as having no members at all.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::filesystem::path trusted_socket_path(const std::filesystem::path& socket) {
  // "/run/zodazador/service.sock" gives "/run/zodazador/service-trusted.sock"; a path without an
  // extension just gets "-trusted" appended.
  return socket.parent_path() /
         (socket.stem().string() + "-trusted" + socket.extension().string());
}

WipedText code_request(std::string_view code, bool force) {
  Json r = request("code");
  r["force"] = force;
  return line_with(std::move(r), {{"code", code}});
}

WipedText login_request(std::string_view email, std::string_view password,
                        const LinkSettings& settings) {
  Json r = request("login");
  put_settings(r, settings);
  return line_with(std::move(r), {{"email", email, false}, {"password", password}});
}

WipedText provider_request(std::string_view code, std::string_view verifier,
                           const LinkSettings& settings) {
  Json r = request("provider");
  put_settings(r, settings);
  return line_with(std::move(r), {{"code", code}, {"verifier", verifier}});
}

WipedText remove_request(std::string_view agent_id) {
  Json r = request("remove");
  r["agent_id"] = agent_id;
  // Neither remove nor logging carries a secret member, so the object goes straight to
  // secret_line.
  return json::secret_line(r);
}

WipedText logging_request(bool on) {
  Json r = request("logging");
  r["on"] = on;
  return json::secret_line(r);
}

WipedText two_factor_answer(std::string_view code) {
  return line_with(Json::object(), {{"code", code}});
}

WipedText database_answer(uint64_t id) { return json::secret_line(Json{{"database_id", id}}); }

WipedText replace_answer(bool replace) { return json::secret_line(Json{{"replace", replace}}); }

WipedText cancel_line() { return json::secret_line(Json{{"cancel", true}}); }

Result<ServiceLine> ServiceLine::parse(std::string_view line) {
  ZZ_TRY(Json value, json::parse_strict(line));
  return ServiceLine(std::move(value));
}

std::optional<std::string> ServiceLine::question() const {
  // A line whose "type" is missing or not a string compares unequal here and reads as no question.
  if (text_member(value_, "type") != "ask") return std::nullopt;
  // An "ask" line without a string "what" still counts as a question, with "" as its word.
  return text_member(value_, "what").value_or("");
}

bool ServiceLine::is_final() const { return text_member(value_, "type") == "done"; }

bool ServiceLine::ok() const {
  const Json* v = member(value_, "ok");
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> ServiceLine::text(std::string_view key) const {
  return text_member(value_, key);
}

std::vector<DatabaseOffer> ServiceLine::databases() const {
  std::vector<DatabaseOffer> offers;
  const Json* list = member(value_, "databases");
  if (!list || !list->is_array()) return offers;
  for (const Json& entry : *list) {
    const Json* id = member(entry, "id");
    // An entry with a missing, negative, fractional or non-numeric id is skipped. A missing label
    // becomes "?" and a missing owner stays absent.
    if (!id || !id->is_number_unsigned()) continue;
    DatabaseOffer offer;
    offer.id = id->get<uint64_t>();
    offer.label = text_member(entry, "label").value_or("?");
    offer.owner = text_member(entry, "owner");
    offers.push_back(std::move(offer));
  }
  return offers;
}

}  // namespace zodazador::link_pipe
