#pragma once
// The update check: whether a newer version of the program has been published. An hourly timer
// runs a check that does real work at most once per local calendar day, and the page can ask
// for one at any time. The outcome is kept in update-check.json (which the view reads) and in
// the process-wide UpdateStatus (what the page shows as the answer to its question); a newer
// version found by the daily check is announced once with a toast.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/mutex.hpp"
#include "tray/src/core/app/event.hpp"
#include "tray/src/core/app/translations.hpp"
#include "tray/src/update/records.hpp"

namespace zodazador::update {

inline constexpr std::string_view kFeedPath = "/downloads/version-zodazador.json";
inline constexpr std::string_view kUserAgent = "ZODAZador/" ZZ_VERSION;
inline constexpr std::chrono::milliseconds kRequestTimeout{12'000};
inline constexpr size_t kMaxAnswerBytes = 1'048'576;
inline constexpr std::string_view kNotTheFeed = "the answer is not the ZODAZador feed";
inline constexpr std::chrono::seconds kFirstCheckAfter{30};
inline constexpr std::chrono::seconds kCheckEvery{3600};

// The built-in feed, on the portal's web host.
std::string builtin_feed();

enum class Reason : uint8_t { Daily, Asked };

// A calendar date in the local time zone.
struct LocalDate {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const LocalDate&, const LocalDate&) = default;
};

// What a check reaches outside itself. Members left empty take the real ones.
struct CheckHooks {
  // The built-in feed address; the only address held to HTTPS.
  std::string builtin_feed;
  // Certificate authorities to trust instead of the system's (tests).
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds timeout = kRequestTimeout;
  std::filesystem::path data_dir;                               // app::data_dir()
  std::function<int64_t()> now;                                 // Unix seconds
  std::function<std::optional<LocalDate>(int64_t)> local_date;  // none: not a date
  std::function<void(const std::string& title, const std::string& text)> toast;
  std::function<void(std::chrono::milliseconds)> sleep;  // the timer's waits
};

// Taken around every read-modify-write of update-check.json: by the check and by the page's
// switch. Never held together with the UpdateStatus lock.
extern Mutex SETTINGS_LOCK;

// update-check.json in `data_dir`; every failure gives the default record.
Settings read_settings(const std::filesystem::path& data_dir);
// Written whole; failures are dropped (the temporary file with them).
void write_settings(const std::filesystem::path& data_dir, const Settings& settings)
    ZZ_REQUIRES(SETTINGS_LOCK);
// The text written: two-space indent, keys in a fixed order, absent values as null.
std::string settings_text(const Settings& settings);

// A copy of the process-wide UpdateStatus, taken under its lock.
UpdateStatus lock_status();

// How the log writes a result: Latest, Available("1.2.4"), Failed("...").
std::string log_form(const CheckResult& result);

// ZODAZADOR_UPDATE_FEED, trimmed, when set and not empty; else `builtin`.
std::string feed_address(std::string_view builtin);

// One check on the calling thread; never fails.
void check(Reason reason, app::Lang lang, const app::EventProxy& proxy, const CheckHooks& hooks);
// The timer thread's body: the first check 30 s after the start, then one 3600 s after each
// ended. Never returns.
void timer(app::EventProxy proxy, CheckHooks hooks);
// The body of the thread that the page's checkUpdates request starts.
void check_asked(app::Lang lang, app::EventProxy proxy, CheckHooks hooks);

// Back to the process's start: no check running, no result.
void reset_for_testing();

}  // namespace zodazador::update
