#include "tray/src/ipc/link_request.hpp"

#include <cstdint>
#include <optional>

#include "agent/src/files/mode.hpp"
#include "base/src/async/thread_plane.hpp"

namespace zodazador::ipc {
namespace {

constexpr std::string_view kAllowRequired = "err.allow_required";
constexpr size_t kMaxNetworks = 64;

// Four decimal numbers 0-255 of one to three digits, no leading zero, at most 15 characters.
std::optional<uint32_t> parse_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return std::nullopt;
  uint32_t address = 0;
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t end = text.find('.', pos);
    std::string_view part = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    uint32_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value > 255) return std::nullopt;
    address = (address << 8) | value;
    ++parts;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (parts != 4) return std::nullopt;
  return address;
}

// A decimal 1 to 31, optionally after one "+".
std::optional<int> parse_prefix(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 2) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > 31) return std::nullopt;
  return value;
}

struct Range {
  uint32_t from;
  uint32_t to;
};
constexpr Range kReserved[] = {
    {0x00000000u, 0x00000000u},  // 0.0.0.0
    {0x7F000000u, 0x7FFFFFFFu},  // 127.0.0.0/8
    {0xA9FE0000u, 0xA9FEFFFFu},  // 169.254.0.0/16
    {0xE0000000u, 0xEFFFFFFFu},  // 224.0.0.0/4
    {0xFFFFFFFFu, 0xFFFFFFFFu},  // 255.255.255.255
};

bool network_allowed(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  auto address = parse_ipv4(text.substr(0, slash));
  auto prefix = parse_prefix(text.substr(slash + 1));
  if (!address || !prefix) return false;
  uint32_t host_bits = (uint32_t{1} << (32 - *prefix)) - 1;
  if ((*address & host_bits) != 0) return false;
  uint32_t start = *address;
  uint32_t end = *address | host_bits;
  for (const Range& r : kReserved) {
    if (start <= r.to && end >= r.from) return false;
  }
  return true;
}

}  // namespace

Result<ModeAndAllow> mode_and_allow(std::string_view mode,
                                    const std::vector<std::string>& networks) {
  if (!files::is_gateway(mode)) {
    return ModeAndAllow{std::string(files::mode_text(files::BindingMode::Self)), {}};
  }
  if (networks.empty() || networks.size() > kMaxNetworks) {
    return app::refuse(std::string(kAllowRequired));
  }
  ModeAndAllow result{std::string(files::mode_text(files::BindingMode::Gateway)), {}};
  for (const std::string& n : networks) {
    if (!network_allowed(n)) return app::refuse(std::string(kAllowRequired));
    result.allow.push_back(n + ":1-65535/*");
  }
  return result;
}

app::AnswerSender start_conversation(WipedText request, app::Lang lang, app::EventProxy proxy,
                                     bool removal, PipeConnect connect) {
  auto [sender, receiver] = app::answer_channel();
  // std::function needs a copyable target, so the move-only pieces ride in a shared holder.
  struct Parts {
    WipedText request;
    app::AnswerReceiver answers;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(request), std::move(receiver)});
  async::start_detached([parts, lang, proxy = std::move(proxy), removal,
                         connect = std::move(connect)] {
    converse(std::move(parts->request), lang, proxy, std::move(parts->answers), removal, connect);
  });
  return std::move(sender);
}

}  // namespace zodazador::ipc

namespace zodazador::ipc {

Result<app::AnswerSender> start_request(const Incoming& request, app::Lang lang,
                                        app::EventProxy proxy, PipeConnect connect) {
  Result<WipedText> line = app::refuse("err.bad_answer");
  bool removal = false;
  if (auto* code = request.get<Incoming::EnrolCode>()) {
    line = code_request(code->code, code->force);
  } else if (auto* login = request.get<Incoming::EnrolLogin>()) {
    line = login_request(*login);
  } else if (auto* remove = request.get<Incoming::RemoveLink>()) {
    line = remove_request(remove->agent);
    removal = true;
  }
  if (!line) return std::unexpected(std::move(line.error()));
  return start_conversation(std::move(*line), lang, std::move(proxy), removal, std::move(connect));
}

}  // namespace zodazador::ipc
