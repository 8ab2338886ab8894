// Feeds arbitrary bytes to the decoder of the window page's messages. A message that decodes
// must name one of the kinds and carry what that kind declares; the fields are touched so that
// a half-built value would show.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "tray/src/ipc/incoming.hpp"

using namespace zodazador;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ipc::parse_incoming(text);
  if (!m) return 0;
  if (size > ipc::kMaxIncomingBytes) __builtin_trap();
  size_t touched = 0;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ipc::Incoming::EnrolLogin>) {
          touched += k.email.size() + k.password.size() + k.name.size() + k.networks.size();
        } else if constexpr (std::is_same_v<K, ipc::Incoming::FitHeight>) {
          touched += k.why.size() + (k.dpr ? 1 : 0);
        } else if constexpr (std::is_same_v<K, ipc::Incoming::Fix>) {
          touched += ipc::fix_action_word(k.action).size();
        }
      },
      m->value);
  return touched == SIZE_MAX ? 1 : 0;
}
