// Feeds arbitrary bytes, as one line from the agent service, to the tray's translation of service
// answers into page messages. A line that is JSON gives either nothing (an unknown question) or a
// message the page knows by its type.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "tray/src/ipc/conversation.hpp"

using namespace zodazador;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  nlohmann::json answer = nlohmann::json::parse(line, nullptr, false);
  if (answer.is_discarded()) return 0;
  nlohmann::json message = ipc::answer_to_page(app::Lang::De, answer, 1'800'000'000);
  if (message.is_null()) return 0;
  if (!message.is_object() || !message.contains("type")) __builtin_trap();
  // The page gets the message as compact text; it must serialise.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty() ? 1 : 0;
}
