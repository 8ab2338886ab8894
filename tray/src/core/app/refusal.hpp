#pragma once
// A request the tray refuses before anything starts (a malformed code, a network outside the
// allowed ranges, an unknown provider): the translation key of the text the page is shown. The
// key rides in the Error as its typed payload, so context added on the way up does not lose it.

#include <expected>
#include <string>

#include "base/src/error.hpp"

namespace zodazador::app {

struct TextKey {
  std::string key;
};

// `return refuse("err.not_found");` from any function returning Result<T>. The key is also the
// error's printed cause.
[[nodiscard]] std::unexpected<Error> refuse(std::string key);

// The key a refusal carries; "err.bad_answer" for an error that carries none, which no refusal
// of the tray's own makes.
std::string refusal_key(const Error& error);

}  // namespace zodazador::app
