/*
 * Turns one linking or removal message of the page into a request line and starts a detached
 * thread that carries it to the service. start_request picks the line builder by message kind,
 * marks removals, and hands the line to start_conversation. start_conversation gives the thread
 * the line and the receiving end of a fresh answer channel, and returns the sending end to the
 * event loop. If building the line is refused, the refusal is returned and no thread is started.
 */
#include "tray/src/ipc/link_request.hpp"

#include "base/src/async/thread_plane.hpp"
#include "tunnel/src/agent/allow.hpp"

namespace zodazador::ipc {
namespace {

constexpr std::string_view kAllowRequired = "err.allow_required";

}  // namespace

Result<ModeAndAllow> mode_and_allow(files::BindingMode mode,
                                    const std::vector<std::string>& networks) {
  // Any mode other than Gateway becomes Self, and its networks are ignored, so a self binding
  // always carries an empty allow list.
  if (mode != files::BindingMode::Gateway) {
    return ModeAndAllow{files::BindingMode::Self, {}};
  }
  std::vector<std::string> entries;
  entries.reserve(networks.size());
  // Each network becomes its whole-network entry before the check, kept in the page's order.
  for (const std::string& n : networks) entries.push_back(agent::whole_network_entry(n));
  // The service's own rule: what passes here, the service takes.
  auto allow = agent::check_gateway_allow_list(entries);
  // The check's own reason is dropped; the page only ever sees this one key.
  if (!allow) return app::refuse(std::string(kAllowRequired));
  return ModeAndAllow{files::BindingMode::Gateway, std::move(*allow)};
}

app::AnswerSender start_conversation(WipedText request, app::Lang lang, app::EventProxy proxy,
                                     bool removal, PipeConnect connect) {
  // The receiver goes to the conversation thread and the sender back to the caller, so the event
  // loop can answer the conversation's questions.
  auto [sender, receiver] = app::answer_channel();
  // std::function needs a copyable target, so the move-only pieces ride in a shared holder.
  struct Parts {
    WipedText request;
    app::AnswerReceiver answers;
  };
  auto parts = std::make_shared<Parts>(Parts{std::move(request), std::move(receiver)});
  async::start_detached([parts, lang, proxy = std::move(proxy), removal,
                         connect = std::move(connect)] {
    // The thread body runs once, so the request and the receiver are moved out of the holder only
    // once.
    converse(std::move(parts->request), lang, proxy, std::move(parts->answers), removal, connect);
  });
  return std::move(sender);
}

}  // namespace zodazador::ipc

namespace zodazador::ipc {

Result<app::AnswerSender> start_request(const Incoming& request, app::Lang lang,
                                        app::EventProxy proxy, PipeConnect connect) {
  // Starts as the refusal, so any message kind not matched below is refused with err.bad_answer.
  Result<WipedText> line = app::refuse("err.bad_answer");
  bool removal = false;
  if (auto* code = request.get<Incoming::EnrolCode>()) {
    line = code_request(code->code, code->force);
  } else if (auto* login = request.get<Incoming::EnrolLogin>()) {
    line = login_request(*login);
  } else if (auto* remove = request.get<Incoming::RemoveLink>()) {
    line = remove_request(remove->agent);
    // Only a removal is flagged; converse gets this flag for the whole conversation.
    removal = true;
  }
  if (!line) return std::unexpected(std::move(line.error()));
  return start_conversation(std::move(*line), lang, std::move(proxy), removal, std::move(connect));
}

}  // namespace zodazador::ipc
