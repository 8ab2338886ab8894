/*
 * Picks a relative-time phrase by age thresholds, rounding down: 119 seconds gives "time.min" with
 * 1, 7200 seconds "time.hour" with 2.
 */
#include "tray/src/core/view/time.hpp"

namespace zodazador::view {

std::string relative_time(app::Lang lang, std::optional<uint64_t> then, uint64_t now) {
  if (!then) return app::translate(lang, "time.never");
  // A moment in the future counts as age 0, so it reads as now instead of wrapping round.
  const uint64_t age = *then > now ? 0 : now - *then;
  if (age < 60) return app::translate(lang, "time.now");
  if (age < 3600) return app::translate_fill(lang, "time.min", std::to_string(age / 60));
  if (age < 86400) return app::translate_fill(lang, "time.hour", std::to_string(age / 3600));
  return app::translate_fill(lang, "time.day", std::to_string(age / 86400));
}

}  // namespace zodazador::view
