/*
 * Holds the tray's outgoing side of one window's page, sending scripts through the run_script
 * callback given at construction. Messages posted before flush_on_ready wait in queue_ and go out
 * in posting order when it is called; after that each message goes out at once. push_view compares
 * each view with last_view_, which set_boot_view seeds, and sends only views that differ.
 */
#include "tray/src/app/page_channel.hpp"

#include "tray/src/ipc/outgoing.hpp"

namespace zodazador::app {

PageChannel::PageChannel(std::function<void(const std::string&)> run_script)
    : run_script_(std::move(run_script)) {}

void PageChannel::set_boot_view(nlohmann::json view_value) { last_view_ = std::move(view_value); }

void PageChannel::post_to_page(const nlohmann::json& message) {
  if (!ready_) {
    queue_.push_back(message);
    return;
  }
  run_script_(ipc::delivery_script(message));
}

void PageChannel::flush_on_ready() {
  ready_ = true;
  // clear() after the move puts queue_ in a known empty state before later posts.
  std::vector<nlohmann::json> queued = std::move(queue_);
  queue_.clear();
  for (const nlohmann::json& m : queued) run_script_(ipc::delivery_script(m));
}

bool PageChannel::push_view(nlohmann::json view_value) {
  if (!ready_) return false;
  if (last_view_ && *last_view_ == view_value) return false;
  last_view_ = view_value;
  post_to_page(ipc::out::view(std::move(view_value)));
  return true;
}

}  // namespace zodazador::app
