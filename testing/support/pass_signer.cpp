/*
 * Makes signed pass tokens for tests: claims become compact JSON with a fixed key order, and the
 * signature covers that message, the footer and the agent id.
 */
#include "testing/support/pass_signer.hpp"

#include "base/src/codec.hpp"
#include "base/src/crypto.hpp"
#include "base/src/text.hpp"

namespace zodazador::test {
namespace {

using text::bytes;

}  // namespace

nlohmann::ordered_json claims_json(const pass::PassClaims& claims) {
  // ordered_json keeps insertion order, so the same claims dump to the same bytes; who appears
  // only when set.
  nlohmann::ordered_json j;
  j["sub"] = claims.sub;
  j["aud"] = claims.aud;
  j["node"] = claims.node;
  j["db"] = claims.db;
  j["cid"] = claims.cid;
  j["tgt"] = {{"host", claims.tgt.host}, {"port", claims.tgt.port}, {"proto", claims.tgt.proto}};
  j["jti"] = claims.jti;
  j["iat"] = claims.iat;
  j["exp"] = claims.exp;
  if (claims.who) j["who"] = *claims.who;
  j["ses"] = claims.ses;
  return j;
}

Result<std::string> sign_pass(std::string_view message, const Seed& seed, std::string_view agent_id,
                              std::string_view footer) {
  auto signed_part = pass::signed_bytes(bytes(message), bytes(footer), agent_id);
  ZZ_TRY(auto signature, crypto::sign(seed, signed_part));
  // The token is the header, then base64url of the message followed by the signature, then a dot
  // and the encoded footer only when one is given; a signing error is returned as is.
  std::vector<uint8_t> payload(message.begin(), message.end());
  payload.insert(payload.end(), signature.begin(), signature.end());
  std::string token(pass::kHeader);
  token += b64url::encode(payload);
  if (!footer.empty()) {
    token += '.';
    token += b64url::encode(bytes(footer));
  }
  return token;
}

Result<std::string> mint_pass(const pass::PassClaims& claims, const Seed& seed,
                              std::string_view agent_id, std::string_view footer) {
  return sign_pass(claims_json(claims).dump(), seed, agent_id, footer);
}

}  // namespace zodazador::test
