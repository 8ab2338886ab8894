/*
 * Reads and writes a binding's agent.key and state.json. The key file is a raw seed, from which
 * the public key and then the hex agent id are derived. The state is parsed strictly member by
 * member through json::Object and written by format_state in a fixed member order. read_state and
 * write_state add their context, and reading maps a missing file to none.
 */
#include "agent/src/files/state.hpp"

#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "agent/src/files/atomic.hpp"
#include "agent/src/files/state_dir.hpp"
#include "base/src/codec.hpp"
#include "base/src/json.hpp"
#include "base/src/text.hpp"  // text::trim
#include "platform/src/fs/secure_fs.hpp"

namespace zodazador::files {
namespace {

namespace pfs = platform::fs;

// The named member as an array of texts; the array reader supplies any error.
Result<std::vector<std::string>> texts_of(const json::Object& o, std::string_view key) {
  ZZ_TRY(json::Array a, o.array(key));
  return a.texts();
}

}  // namespace

Result<uint64_t> database_id_of(const json::Object& o) {
  const nlohmann::json* v = o.raw("database_id");
  // A missing database_id is an error, unlike database_label.
  if (!v) return fail(o.path_of("database_id") + ": missing");
  // Only an unsigned JSON number is taken as is; a negative or fractional one falls through to the
  // error below.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_string()) {
    std::string_view t = text::trim(v->get_ref<const std::string&>());
    // One leading plus is dropped because from_chars does not accept it: " +42 " trims to "+42"
    // and parses as 42, while "-1", "4x" or an empty text fail.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    // The whole text must be consumed; a value above 18446744073709551615 comes back from
    // from_chars as out of range and is refused.
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return n;
  }
  // What was found, as it stands there, cut short: it may be anything the writer put.
  std::string found = v->dump();
  // A dump over 40 is cut by utf8::truncate at 39 and marked with an ellipsis, keeping the message
  // short.
  if (found.size() > 40) found = std::string(utf8::truncate(found, 39)) + "…";
  return fail(fmt::format(
      "{}: expected a whole number from 0 to 18446744073709551615, or a text holding one, not {}",
      o.path_of("database_id"), found));
}

// The id is never stored: it is derived from the public key each time.
std::string AgentKey::agent_id() const { return hex::encode(public_key); }

std::filesystem::path agent_key_path(const std::filesystem::path& folder) {
  return folder / "agent.key";
}

std::filesystem::path state_path(const std::filesystem::path& folder) {
  return folder / "state.json";
}

Result<std::optional<AgentKey>> read_agent_key(const std::filesystem::path& folder) {
  // One byte more than a seed, to tell a longer file from a seed.
  SecretBytes<Seed::size() + 1> buf;
  // n is the count read into the one-byte-larger buffer, so any length but the seed's own is
  // refused below.
  auto n = pfs::read_file_into(agent_key_path(folder), buf.span());
  if (!n) {
    if (pfs::code_of(n.error()) == pfs::Errc::NotFound) return std::nullopt;
    return fail(std::move(n.error()).context("read agent.key"));
  }
  if (*n != Seed::size()) return fail("agent.key is not a 32-byte seed");
  // The public key starts empty and is derived from the seed on the next line.
  AgentKey key{Seed(buf.span().first<Seed::size()>()), {}};
  ZZ_TRY(key.public_key, crypto::public_key(key.seed));
  return key;
}

Result<State> parse_state(std::string_view text) {
  ZZ_TRY(json::Object o, json::parse_object(text));
  State s;
  ZZ_TRY(s.agent_id, o.text("agent_id"));
  ZZ_TRY(s.database_id, database_id_of(o));
  ZZ_TRY(s.name, o.text("name"));
  ZZ_TRY(std::string mode, o.text("mode"));
  // An unknown mode text becomes Self rather than an error, but the member must still be present
  // and text.
  s.mode = parse_mode(mode).value_or(BindingMode::Self);
  ZZ_TRY(s.allow, texts_of(o, "allow"));
  ZZ_TRY(json::Array keys, o.array("signing_keys"));
  for (size_t i = 0; i < keys.size(); ++i) {
    ZZ_TRY(json::Object k, keys.object(i));
    SigningKey key;
    ZZ_TRY(key.kid, k.text("kid"));
    ZZ_TRY(key.public_key_hex, k.text("public_key_hex"));
    s.signing_keys.push_back(std::move(key));
  }
  ZZ_TRY(s.relay_urls, texts_of(o, "relay_urls"));
  ZZ_TRY(s.portal_url, o.text("portal_url"));
  // Only database_label may be absent; every other text member above is required.
  ZZ_TRY(s.database_label, o.opt_text("database_label"));
  // Absent means false; null is a wrong type here, not an absence.
  if (o.raw("hp_over_relay")) {
    ZZ_TRY(s.hp_over_relay, o.boolean("hp_over_relay"));
  }
  return s;
}

std::string format_state(const State& s) {
  // ordered_json keeps insertion order, so members come out in the order they are set here.
  nlohmann::ordered_json j;
  j["agent_id"] = s.agent_id;
  j["database_id"] = s.database_id;
  j["name"] = s.name;
  j["mode"] = mode_text(s.mode);
  j["allow"] = s.allow;
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const SigningKey& k : s.signing_keys) {
    nlohmann::ordered_json e;
    e["kid"] = k.kid;
    e["public_key_hex"] = k.public_key_hex;
    keys.push_back(std::move(e));
  }
  j["signing_keys"] = std::move(keys);
  j["relay_urls"] = s.relay_urls;
  j["portal_url"] = s.portal_url;
  if (s.database_label) j["database_label"] = *s.database_label;
  if (s.hp_over_relay) j["hp_over_relay"] = true;
  // replace substitutes the replacement character for invalid UTF-8 in a text instead of throwing.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::optional<State>> read_state(const std::filesystem::path& folder) {
  ZZ_TRY_CTX(std::optional<std::string> text, read_text_file(state_path(folder)),
             "read state.json");
  // A missing file is none, before any parsing.
  if (!text) return std::nullopt;
  ZZ_TRY_CTX(State s, parse_state(*text), "state.json is malformed");
  return s;
}

Result<void> write_state(const std::filesystem::path& folder, const State& state) {
  // The folder is ensured first because write_file does not create it.
  ZZ_CHECK(ensure_dir(folder));
  return with_context(write_file(folder, "state.json", format_state(state), FileKind::Config),
                      "write state.json");
}

}  // namespace zodazador::files
