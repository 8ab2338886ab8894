#pragma once
// What reaches the tray's event loop. The loop's thread alone touches the icon, the menu and the
// window; every other thread (the watcher, the update timer, conversations, the desktop's own
// callbacks) hands it a TrayEvent through an EventProxy.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "base/src/secret.hpp"
#include "tray/src/core/model/snapshot.hpp"

namespace zodazador::app {

enum class MouseButton : uint8_t { Left, Right, Middle, Other };
enum class MouseAction : uint8_t { Click, DoubleClick, Other };

namespace event {

struct StatusChanged {
  model::StatusSnapshot snapshot;
  model::ServiceFacts facts;
};
struct MenuChosen {
  std::string id;
};
struct IconMouse {
  MouseButton button = MouseButton::Left;
  MouseAction action = MouseAction::Click;
};
// The page's text as posted. It may carry the password typed in the window, so it is held
// wiped from the moment it arrives.
struct PagePosted {
  WipedText text;
};
// An Outgoing object from a worker for the page.
struct ForPage {
  nlohmann::json message;
};
struct Refresh {
  // The service facts the loop holds are the latest: the view need not ask the service again.
  bool facts_current = false;
};
struct OpenWindow {};
struct ConversationEnded {};
struct QuitIcon {};
// An Outgoing "modal" object.
struct AskInPage {
  nlohmann::json modal;
};
struct PaintFallback {};

// The window's own events, reported by the desktop layer for the tray's one window.
struct WindowCloseRequested {};
struct WindowResized {};

}  // namespace event

using TrayEvent =
    std::variant<event::StatusChanged, event::MenuChosen, event::IconMouse, event::PagePosted,
                 event::ForPage, event::Refresh, event::OpenWindow, event::ConversationEnded,
                 event::QuitIcon, event::AskInPage, event::PaintFallback,
                 event::WindowCloseRequested, event::WindowResized>;

// Hands one event to the loop from any thread. False once the loop has ended; callers ignore
// that, as there is nobody left to tell.
using EventProxy = std::function<bool(TrayEvent)>;

// A worker's page message (Outgoing) goes to the loop as ForPage.
inline bool send_to_page(const EventProxy& proxy, nlohmann::json message) {
  return proxy(event::ForPage{std::move(message)});
}

}  // namespace zodazador::app
