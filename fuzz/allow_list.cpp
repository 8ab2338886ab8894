// Allow-list entries arrive from the portal, state.json, the command line and the window. Input:
// entries separated by newlines; the first byte picks the link request's mode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/enroll/allow_check.hpp"
#include "agent/src/enroll/errors.hpp"
#include "tunnel/src/agent/allow.hpp"

using namespace zodazador;

// Fuzzes the allow-list parser and the enrollment allow-list check on the same entries. Bit 0 of
// the first byte picks Gateway and bit 1 picks Self. The remaining bytes are split on newlines
// into entries. Any result that breaks the checked rules aborts, so the fuzzer reports it as a
// crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::optional<files::BindingMode> mode;
  if (data[0] & 1) mode = files::BindingMode::Gateway;
  // When both bits are set, Self wins because it is assigned last; when neither is set, the mode
  // stays empty.
  if (data[0] & 2) mode = files::BindingMode::Self;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> entries;
  size_t start = 0;
  // The `<=` keeps a trailing empty piece: "a\n" gives "a" and "", and empty text gives one empty
  // entry.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    entries.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }

  auto rules = agent::parse_allow_rules(entries);
  if (rules) {
    if (rules->size() != entries.size()) abort();
    for (const auto& r : *rules) {
      unsigned max = r.network.address.is_v4() ? 32 : 128;
      if (r.port_lo == 0 || r.port_lo > r.port_hi || r.protocol.empty()) abort();
      if (r.network.prefix == 0 || r.network.prefix > max) abort();
      if (!r.network.contains(r.network.address)) abort();
    }
  } else {
    // A failed parse must carry an AllowError whose text is the whole error's text.
    const auto* e = rules.error().find<agent::AllowError>();
    if (e == nullptr || rules.error().to_string() != e->text()) abort();
  }

  auto checked = enroll::check_allow_list(mode, entries);
  if (checked) {
    bool gateway = mode == files::BindingMode::Gateway;
    // In Gateway mode the checked list must be non-empty and must parse again; in any other mode
    // it must be empty.
    if (gateway && (checked->empty() || !agent::parse_allow_rules(*checked))) abort();
    if (!gateway && !checked->empty()) abort();
  } else if (checked.error().find<enroll::RequestError>() == nullptr) {
    abort();
  }
  return 0;
}
