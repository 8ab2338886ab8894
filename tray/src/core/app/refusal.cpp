/*
 * Packs a translation key into an Error as its TextKey payload and reads it back.
 */
#include "tray/src/core/app/refusal.hpp"

#include <utility>

namespace zodazador::app {

std::unexpected<Error> refuse(std::string key) {
  // The copy is taken before key is moved into the TextKey.
  std::string cause = key;
  return std::unexpected<Error>(Error::typed(TextKey{std::move(key)}, std::move(cause)));
}

std::string refusal_key(const Error& error) {
  const TextKey* key = error.find<TextKey>();
  return key != nullptr ? key->key : std::string("err.bad_answer");
}

}  // namespace zodazador::app
