// Feeds arbitrary bytes to the link pipe's request reader as a client would send them: framed
// into a line (at most the line limit, up to a line feed), checked, parsed. A refusal must make
// a final line that is one strict JSON object; a request that passes must hold only what its
// checks allow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/src/link_pipe/lines.hpp"
#include "base/src/json.hpp"
#include "base/src/text.hpp"

using namespace zodazador;
using link_pipe::LinkRequest;

namespace {

void check_request(const LinkRequest& r) {
  if (auto* c = r.get<LinkRequest::Code>()) {
    if (c->code.empty() || c->code.size() > 200 || text::trim(c->code.view()) != c->code.view()) {
      __builtin_trap();
    }
  } else if (auto* l = r.get<LinkRequest::Login>()) {
    if (l->password.empty() || l->password.size() > 1024 || l->email.empty()) __builtin_trap();
    if (l->mode != files::BindingMode::Gateway && !l->allow.empty()) __builtin_trap();
  } else if (auto* p = r.get<LinkRequest::Provider>()) {
    if (p->verifier.size() < 43 || p->verifier.size() > 128 || p->code.size() > 512) {
      __builtin_trap();
    }
  } else if (auto* m = r.get<LinkRequest::Remove>()) {
    if (!files::is_agent_id(m->agent_id)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t take = std::min(input.size(), link_pipe::kMaxLineBytes + 1);
  if (const void* lf = std::memchr(input.data(), '\n', take)) {
    take = static_cast<size_t>(static_cast<const char*>(lf) - input.data()) + 1;
  }
  auto line = link_pipe::check_line(std::string(input.substr(0, take)));
  if (!line || !*line) return 0;
  if ((*line)->size() > link_pipe::kMaxLineBytes + 1) __builtin_trap();
  auto request = link_pipe::parse_request(**line);
  if (request) {
    check_request(*request);
    return 0;
  }
  std::string final_line = link_pipe::line_text(link_pipe::error_answer(request.error()));
  if (final_line.back() != '\n') __builtin_trap();
  final_line.pop_back();
  auto object = json::parse_object(final_line);
  if (!object || object->text("error").value_or("") != "bad_request") __builtin_trap();
  return 0;
}
