#pragma once
// What the event loop does with a linking or removal request of the page before the service sees
// it: the linking dialog's mode and networks as the request's mode and allow list, and the start
// of the conversation thread that carries the request.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/src/files/mode.hpp"
#include "base/src/error.hpp"
#include "base/src/secret.hpp"
#include "tray/src/core/app/answer.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/refusal.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/ipc/conversation.hpp"

namespace zodazador::ipc {

struct ModeAndAllow {
  files::BindingMode mode = files::BindingMode::Self;
  std::vector<std::string> allow;  // "<network>:1-65535/*", in the page's order
};

// A gateway with networks whose entries (agent::whole_network_entry) the service's allow-list
// rule accepts, agent::check_gateway_allow_list, which also gives the entries as they are sent;
// self with no allow list. The only refusal is the key "err.allow_required".
Result<ModeAndAllow> mode_and_allow(files::BindingMode mode,
                                    const std::vector<std::string>& networks);

// Starts the conversation thread for one request line and returns the sending end of its answer
// channel, which the event loop keeps while the conversation runs.
app::AnswerSender start_conversation(WipedText request, app::Lang lang, app::EventProxy proxy,
                                     bool removal, PipeConnect connect);

// The page's enrolCode, enrolLogin or removeLink (any other message is refused with
// "err.bad_answer"): the request's checks and line, then the conversation's start. A refusal is
// the translation key the page is shown; nothing was started.
Result<app::AnswerSender> start_request(const Incoming& request, app::Lang lang,
                                        app::EventProxy proxy, PipeConnect connect);

}  // namespace zodazador::ipc
