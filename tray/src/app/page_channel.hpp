#pragma once
// The tray's side of one window's page: what it sends before the page is ready waits in order,
// and a view goes out only when it differs from the last one the page got.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zodazador::app {

class PageChannel {
 public:
  // `run_script` runs one script in the page (the web view's script execution); its outcome is
  // not looked at.
  explicit PageChannel(std::function<void(const std::string& script)> run_script);

  // The view written into the boot block counts as sent.
  void set_boot_view(nlohmann::json view_value);
  // Delivers one message, or keeps a copy until the page says it is ready.
  void post_to_page(const nlohmann::json& message);
  // The page said "ready": the kept messages go out in the order they were posted.
  void flush_on_ready();
  bool ready() const { return ready_; }
  // Sends the view when the page is ready and the value differs from the last one sent (JSON
  // equality, whatever the order of members). Returns whether it was sent.
  bool push_view(nlohmann::json view_value);

 private:
  std::function<void(const std::string&)> run_script_;
  bool ready_ = false;
  std::vector<nlohmann::json> queue_;
  std::optional<nlohmann::json> last_view_;
};

}  // namespace zodazador::app
