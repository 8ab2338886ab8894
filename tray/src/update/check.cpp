/*
 * Checks a published feed for a newer version of the program. check first decides whether to work:
 * an asked check always does, a daily one only when enabled and not yet checked that local day,
 * and the atomic `running` lets one check work at a time. The working check fetches the feed,
 * judges its version, records the outcome in update-check.json under SETTINGS_LOCK, then publishes
 * it into `status` under `status_lock`, toasts a daily find and asks for a Refresh. timer repeats
 * the daily check forever; check_asked runs one asked check.
 */
#include "tray/src/update/check.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/src/built_in_addresses.hpp"
#include "base/src/error.hpp"
#include "base/src/json.hpp"
#include "base/src/text.hpp"
#include "base/src/time.hpp"
#include "platform/src/fs/replace_file.hpp"
#include "platform/src/http.hpp"
#include "tray/src/core/app/log.hpp"
#include "tray/src/core/app/notify.hpp"

namespace zodazador::update {

Mutex SETTINGS_LOCK;

namespace {

constexpr std::string_view kSettingsFile = "update-check.json";

// The page's question and the latest answer it is shown. `running` admits one working check at a
// time; it is set and cleared under `status_lock` together with `checking`.
Mutex status_lock;
UpdateStatus status ZZ_GUARDED_BY(status_lock);
std::atomic<bool> running{false};

// A time that does not fit time_t, or that localtime_r cannot convert, is no date; tm_year counts
// from 1900 and tm_mon from 0, hence the shifts.
std::optional<LocalDate> local_date_of(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  if (static_cast<int64_t>(t) != unix_seconds) return std::nullopt;
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return LocalDate{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// Only empty members are replaced; toast gets no default, so without one no notification is shown.
CheckHooks with_defaults(CheckHooks h) {
  if (h.builtin_feed.empty()) h.builtin_feed = builtin_feed();
  if (h.data_dir.empty()) h.data_dir = app::data_dir();
  if (!h.now) h.now = [] { return static_cast<int64_t>(time::unix_now()); };
  if (!h.local_date) h.local_date = local_date_of;
  if (!h.sleep) h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return h;
}

// A missing "enabled" reads as true and other missing keys as none; any value of the wrong type
// fails the whole parse, which read_settings turns into the default record.
Result<Settings> parse_settings(std::string_view text) {
  ZZ_TRY(json::Object o, json::parse_object(text));
  Settings s;
  ZZ_TRY(std::optional<bool> enabled, o.opt_boolean("enabled"));
  s.enabled = enabled.value_or(true);
  ZZ_TRY(s.last_check, o.opt_integer<int64_t>("last_check"));
  ZZ_TRY(s.notified, o.opt_text("notified"));
  ZZ_TRY(s.available, o.opt_text("available"));
  return s;
}

// --- The feed over HTTP ---------------------------------------------------------------------

// The body of a successful GET of `url`, or the client's error text.
Result<std::string> fetch(const std::string& url, bool https_only, const CheckHooks& h) {
  std::string body;
  platform::http::Request request;
  request.url = url;
  // Only the built-in address is held to HTTPS; an address the user set may be plain HTTP.
  // Redirects are not followed, so no answer can lead the built-in address elsewhere.
  request.protocols = https_only ? "https" : "http,https";
  request.user_agent = kUserAgent;
  request.timeout = h.timeout;
  request.ca_file = h.ca_file;
  request.max_body = kMaxAnswerBytes;
  request.fail_on_error = true;
  platform::http::Client client;
  // Every chunk is kept; an answer over max_body comes back as a TooLarge error instead.
  auto code = client.perform(request, [&](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  if (!code) {
    if (code.error().find<platform::http::TooLarge>()) {
      return fail(fmt::format("the answer is larger than {} bytes", kMaxAnswerBytes));
    }
    return fail(code.error().to_string());
  }
  // Any status outside 200 to 299, such as 304, fails as "HTTP 304".
  if (*code < 200 || *code > 299) return fail(fmt::format("HTTP {}", *code));
  return body;
}

// A body that is not a JSON object, has no text "version", or has only white space there fails as
// not the feed; a version is_newer cannot parse, like "1.2", counts as Latest.
CheckResult judge(std::string_view body) {
  auto feed = json::parse_object(body);
  if (!feed) return {CheckResult::Failed{std::string(kNotTheFeed)}};
  auto version = feed->text("version");
  if (!version) return {CheckResult::Failed{std::string(kNotTheFeed)}};
  std::string v(text::trim(*version));
  if (v.empty()) return {CheckResult::Failed{std::string(kNotTheFeed)}};
  if (is_newer(v)) return {CheckResult::Available{std::move(v)}};
  return {CheckResult::Latest{}};
}

CheckResult run_check(const CheckHooks& h) {
  const std::string url = feed_address(h.builtin_feed);
  auto body = fetch(url, url == h.builtin_feed, h);
  if (!body) return {CheckResult::Failed{body.error().to_string()}};
  return judge(*body);
}

// Keeps the outcome in update-check.json; the version to announce, if any.
std::optional<std::string> store(const CheckResult& result, const CheckHooks& h) {
  MutexLock lock(SETTINGS_LOCK);
  // A failure leaves the file untouched, last_check included, so checked_today stays false for
  // that day.
  if (result.get<CheckResult::Failed>()) return std::nullopt;  // the next hour tries again
  // Read again: the page may have changed "enabled" meanwhile.
  Settings s = read_settings(h.data_dir);
  std::optional<std::string> announce;
  s.last_check = h.now();
  if (const auto* a = result.get<CheckResult::Available>()) {
    s.available = a->version;
    // `notified` is what makes each version announced once: finding "1.2.4" again after it was
    // announced gives nothing, while "1.2.5" announces and replaces it.
    if (s.notified != a->version) {
      s.notified = a->version;
      announce = a->version;
    }
  } else {
    // Latest clears `available`, so the view no longer offers an earlier find.
    s.available.reset();
  }
  write_settings(h.data_dir, s);
  return announce;
}

bool checked_today(const Settings& s, const CheckHooks& h) {
  if (!s.last_check) return false;
  // Either date missing means not checked today, so the check goes ahead.
  std::optional<LocalDate> then = h.local_date(*s.last_check), today = h.local_date(h.now());
  return then && today && *then == *today;
}

}  // namespace

std::string builtin_feed() { return std::string(built_in::kPortalUrl) + std::string(kFeedPath); }

Settings read_settings(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / kSettingsFile, std::ios::binary);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return {};
  auto s = parse_settings(text.str());
  return s ? *s : Settings{};
}

std::string settings_text(const Settings& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  j["last_check"] = s.last_check ? nlohmann::ordered_json(*s.last_check) : nullptr;
  j["notified"] = s.notified ? nlohmann::ordered_json(*s.notified) : nullptr;
  j["available"] = s.available ? nlohmann::ordered_json(*s.available) : nullptr;
  // Invalid UTF-8 in a kept text is replaced rather than making dump throw.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void write_settings(const std::filesystem::path& data_dir, const Settings& settings) {
  std::error_code ec;
  // A failure to create the directory is not reported, and the write's own result is dropped too.
  std::filesystem::create_directories(data_dir, ec);
  (void)platform::fs::replace_file(data_dir / kSettingsFile, settings_text(settings), 0644);
}

UpdateStatus lock_status() {
  MutexLock lock(status_lock);
  return status;
}

std::string log_form(const CheckResult& result) {
  if (const auto* a = result.get<CheckResult::Available>()) {
    return "Available(" + app::quoted(a->version) + ")";
  }
  if (const auto* f = result.get<CheckResult::Failed>()) {
    return "Failed(" + app::quoted(f->text) + ")";
  }
  return "Latest";
}

std::string feed_address(std::string_view builtin) {
  const char* raw = std::getenv("ZODAZADOR_UPDATE_FEED");
  // A value that is not valid UTF-8 falls back to `builtin` as well.
  if (raw != nullptr && utf8::is_valid(raw)) {
    std::string_view v = text::trim(raw);
    if (!v.empty()) return std::string(v);
  }
  return std::string(builtin);
}

void check(Reason reason, app::Lang lang, const app::EventProxy& proxy, const CheckHooks& hooks) {
  const CheckHooks h = with_defaults(hooks);
  if (reason == Reason::Asked) {
    bool busy = false;
    {
      // `checking` is set even when another check is already working, so that check sees it at its
      // end, publishes its result as the page's answer and clears it.
      MutexLock lock(status_lock);
      status.checking = true;
      busy = running.exchange(true);
    }
    (void)proxy(app::event::Refresh{});
    // The check at work publishes its result to the page and clears `checking`.
    if (busy) return;
  } else {
    Settings s = read_settings(h.data_dir);
    if (!s.enabled || checked_today(s, h)) return;
    // A daily check that finds another at work simply skips; it never sets `checking`.
    if (running.exchange(true)) return;
  }

  CheckResult result = run_check(h);
  app::log_line(std::string("update check (") + (reason == Reason::Asked ? "asked" : "daily") +
                "): " + log_form(result));
  std::optional<std::string> announce = store(result, h);

  bool was_asked = false;
  {
    MutexLock lock(status_lock);
    was_asked = status.checking;
    // An asked check always publishes; otherwise a result replaces only one already shown, and
    // never with a failure, so a daily run neither puts up the first answer nor overwrites a good
    // one with an error.
    if (was_asked || (status.result && !result.get<CheckResult::Failed>())) status.result = result;
    status.checking = false;
    // Cleared under the same lock as `checking`, so an asked request either finds this check still
    // running and relies on it, or finds it done and starts its own.
    running.store(false);
  }
  // An asked check that finds a version marks it announced without a toast: the page shows it.
  if (!was_asked && announce && app::notify_flag() && h.toast) {
    h.toast("ZODAZador", app::translate_fill(lang, "notice.update", *announce));
  }
  (void)proxy(app::event::Refresh{});
}

void timer(app::EventProxy proxy, CheckHooks hooks) {
  // Defaults are taken once here so the same sleep and clock serve every round; the language is
  // read anew for each check.
  hooks = with_defaults(std::move(hooks));
  hooks.sleep(kFirstCheckAfter);
  for (;;) {
    check(Reason::Daily, app::current_lang(), proxy, hooks);
    hooks.sleep(kCheckEvery);
  }
}

void check_asked(app::Lang lang, app::EventProxy proxy, CheckHooks hooks) {
  check(Reason::Asked, lang, proxy, hooks);
}

void reset_for_testing() {
  MutexLock lock(status_lock);
  status = {};
  running.store(false);
}

}  // namespace zodazador::update
