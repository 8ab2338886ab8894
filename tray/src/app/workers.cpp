/*
 * Builds the desktop's Workers table from the lower layers. Most fields hand their job to
 * start_detached, each with its own lambda and copies of what it needs; the rest answer directly
 * on the caller's thread. Conversation and sign-in return a ConversationStart: the answer sender
 * when the start succeeded, else a Refused holding a translation key. The toast is copied into the
 * watcher and update lambdas and then stored on the Workers as well. Update settings are read and
 * written only while holding update::SETTINGS_LOCK.
 */
#include "tray/src/app/workers.hpp"

#include "agent/src/system/service_control.hpp"
#include "base/src/async/thread_plane.hpp"
#include "base/src/mutex.hpp"
#include "tray/src/app/autostart.hpp"
#include "tray/src/app/menu.hpp"
#include "tray/src/app/removal.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/core/app/refusal.hpp"
#include "tray/src/core/model/snapshot.hpp"
#include "tray/src/icon/icon.hpp"
#include "tray/src/ipc/conversation.hpp"
#include "tray/src/ipc/link_request.hpp"
#include "tray/src/ipc/set_logging.hpp"
#include "tray/src/model/watch.hpp"
#include "tray/src/oauth/sign_in.hpp"
#include "tray/src/system/autostart.hpp"
#include "tray/src/system/elevated.hpp"
#include "tray/src/system/repair.hpp"
#include "tray/src/system/service_facts.hpp"
#include "tray/src/system/shell.hpp"
#include "tray/src/update/check.hpp"

namespace zodazador::app {
namespace {

// New hooks are built on every call, so data_dir() reads the environment again for each timer tick
// or asked check instead of keeping one path for the process.
update::CheckHooks check_hooks(const Toast& toast) {
  update::CheckHooks hooks;
  hooks.builtin_feed = update::builtin_feed();
  hooks.data_dir = data_dir();
  hooks.toast = toast;
  return hooks;
}

// An error becomes Refused with the key that refusal_key finds, or "err.bad_answer" when the error
// carries no TextKey. On success the sender is moved out, so the loop holds the only sending end.
ConversationStart started_or_refused(Result<AnswerSender> started) {
  if (!started) return Refused{refusal_key(started.error())};
  return std::move(*started);
}

}  // namespace

Workers desktop_workers(Toast toast) {
  Workers w;
  // The tunnel text chooses between the connected and disconnected toast texts in the language it
  // is given. The thread lambda is mutable so proxy, state_dir and hooks can be moved once more
  // into model::watch.
  w.watch = [toast](EventProxy proxy, std::filesystem::path state_dir, bool notify) {
    model::WatchHooks hooks;
    hooks.toast = toast;
    hooks.tunnel_text = [](Lang lang, bool connected) {
      return std::string(tray_text(lang, connected ? kTrayConnectedToast : kTrayDisconnectedToast));
    };
    async::start_detached([proxy = std::move(proxy), state_dir = std::move(state_dir), notify,
                           hooks = std::move(hooks)]() mutable {
      model::watch(std::move(proxy), std::move(state_dir), notify, std::move(hooks));
    });
  };
  // The hooks are built inside the thread from the copied toast, not here on the caller's thread.
  w.update_timer = [toast](EventProxy proxy) {
    async::start_detached(
        [proxy = std::move(proxy), toast] { update::timer(proxy, check_hooks(toast)); });
  };
  w.check_updates = [toast](Lang lang, EventProxy proxy) {
    async::start_detached([lang, proxy = std::move(proxy), toast] {
      update::check_asked(lang, proxy, check_hooks(toast));
    });
  };

  // Nothing is detached here: the worker returns at once whatever start_request gave, after it
  // passes through started_or_refused.
  w.conversation = [](ipc::Incoming request, Lang lang, EventProxy proxy) {
    return started_or_refused(
        ipc::start_request(request, lang, std::move(proxy), ipc::service_pipe()));
  };
  w.sign_in = [](ipc::Incoming::EnrolProvider request, Lang lang, EventProxy proxy,
                 std::string portal_url) {
    // The opener passed in is the same system::open_url that the open_url worker uses, so sign-in
    // opens addresses the same way.
    return started_or_refused(oauth::start_sign_in(
        request, lang, std::move(proxy), std::move(portal_url), ipc::service_pipe(),
        [](const std::string& url) { return system::open_url(url); }));
  };
  w.remove_elevated = [](std::string agent_id, Lang lang, EventProxy proxy) {
    async::start_detached([agent_id = std::move(agent_id), lang, proxy = std::move(proxy)] {
      remove_link_elevated(proxy, agent_id, lang, system::real_elevation());
    });
  };
  w.fix = [](ipc::FixAction action, Lang lang, EventProxy proxy) {
    async::start_detached([action, lang, proxy = std::move(proxy)] {
      system::fix(action, lang, proxy, system::service_control(), system::real_elevation());
    });
  };
  w.stop_and_quit = [](Lang lang, EventProxy proxy) {
    async::start_detached([lang, proxy = std::move(proxy)] {
      system::stop_service_and_quit(proxy, lang, system::service_control());
    });
  };
  // The language is unused. The callback posts a Refresh with facts_current false, so the view
  // asks the service again. Its false result, meaning the loop has ended, is discarded.
  w.set_logging = [](bool on, Lang, EventProxy proxy) {
    async::start_detached([on, proxy = std::move(proxy)] {
      ipc::set_logging(on, system::pipe_settings(system::service_control()),
                       [&proxy] { (void)proxy(event::Refresh{}); });
    });
  };
  w.set_system_autostart = [](bool on, Lang lang, EventProxy proxy) {
    async::start_detached([on, lang, proxy = std::move(proxy)] {
      // The runner passed in runs the agent elevated with whatever arguments and language
      // set_system_autostart supplies.
      system::set_system_autostart(
          on, lang, proxy, [](const std::vector<std::string>& arguments, Lang l) {
            return system::run_agent_elevated(arguments, l, system::real_elevation());
          });
    });
  };

  // Runs on the caller's thread. IconSwitch::current receives the two callbacks and uses them to
  // show the icon and redraw the view.
  w.set_icon_autostart = [](bool on, std::function<void(bool)> set_icon_visible,
                            std::function<void()> refresh_view) {
    set_icon_autostart(on,
                       IconSwitch::current(std::move(set_icon_visible), std::move(refresh_view)));
  };
  // Read, change and write happen under one lock so two switches cannot interleave and lose a
  // change. update_settings takes the same lock to read.
  w.set_update_check = [](bool on) {
    MutexLock lock(update::SETTINGS_LOCK);
    update::Settings settings = update::read_settings(data_dir());
    settings.enabled = on;
    update::write_settings(data_dir(), settings);
  };
  w.update_settings = [] {
    MutexLock lock(update::SETTINGS_LOCK);
    return update::read_settings(data_dir());
  };
  w.update_status = [] { return update::lock_status(); };
  w.read_service_facts = [] { return system::read_service_facts(); };
  w.read_status = [](const std::filesystem::path& state_dir) {
    return model::read_status(state_dir);
  };
  w.icon_image = [](IconState state) { return icon::state_image(state); };
  w.open_url = [](const std::string& url) { return system::open_url(url); };
  w.shell_open = [](const std::filesystem::path& path) { return system::shell_open(path); };
  // The toast is moved last, after every lambda above has taken its own copy.
  w.toast = std::move(toast);
  return w;
}

}  // namespace zodazador::app
