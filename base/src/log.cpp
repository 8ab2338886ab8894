/*
 * Keeps one process-wide registry of sinks, a global level and per-target rules, and sends each
 * event through it. emit tests the atomic global level without a lock, then under the registry
 * mutex applies the target rules and copies the sink list. It then stamps the record with the
 * time, sanitizes it and hands it to each sink outside the lock. format_line and clean_line turn a
 * record into one text line for sinks such as StderrSink.
 */
#include "base/src/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "base/src/log_text.hpp"
#include "base/src/time.hpp"

namespace zodazador::log {

namespace {

struct TargetRule {
  std::string target;
  Level max;
};

struct Registry {
  // Atomic so that enabled(level) and the first test in emit take no lock.
  std::atomic<Level> max{Level::Info};
  Mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks ZZ_GUARDED_BY(mutex);
  std::vector<TargetRule> rules ZZ_GUARDED_BY(mutex);
};

// Never destroyed: threads may still log while static objects are torn down at exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Matches whole segments only: rule "a::b" covers "a::b" and "a::b::c" but not "a::bc", because
// the rest of the target must be empty or start with "::".
bool covers(std::string_view rule, std::string_view target) {
  if (!target.starts_with(rule)) return false;
  return target.size() == rule.size() || target.substr(rule.size()).starts_with("::");
}

// The rule of the most specific target that covers `target`; call with the lock held.
bool passes_rules(const std::vector<TargetRule>& rules, Level level, std::string_view target) {
  const TargetRule* best = nullptr;
  for (const auto& rule : rules) {
    // The longest covering rule wins: with "a" at Debug and "a::b" at Warn, target "a::b::c" gets
    // Warn. Two covering rules of equal length would be the same string, which set_target_level
    // never keeps twice.
    if (covers(rule.target, target) && (!best || rule.target.size() > best->target.size())) {
      best = &rule;
    }
  }
  // Without a covering rule only the global level applies, and callers test that first, so a rule
  // can only narrow it.
  return !best || level <= best->max;
}

std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
  }
  return "?????";
}

}  // namespace

std::string_view level_name(Level level) {
  std::string_view padded = padded_level(level);
  // Drops the alignment padding, so " WARN" becomes "WARN".
  return padded.substr(padded.find_first_not_of(' '));
}

void add_sink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  auto& r = registry();
  MutexLock lock(r.mutex);
  r.sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& r = registry();
  MutexLock lock(r.mutex);
  // Compares pointers, so every entry holding that same sink is removed.
  std::erase(r.sinks, sink);
}

void set_level(Level max) { registry().max.store(max); }

Level level() { return registry().max.load(); }

void set_target_level(std::string target, Level max) {
  auto& r = registry();
  MutexLock lock(r.mutex);
  std::erase_if(r.rules, [&](const TargetRule& rule) { return rule.target == target; });
  r.rules.push_back({std::move(target), max});
}

void clear_target_levels() {
  auto& r = registry();
  MutexLock lock(r.mutex);
  r.rules.clear();
}

bool enabled(Level level) { return level <= registry().max.load(); }

bool enabled(Level level, std::string_view target) {
  if (!enabled(level)) return false;
  auto& r = registry();
  MutexLock lock(r.mutex);
  return passes_rules(r.rules, level, target);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  if (!enabled(level)) return;
  auto& r = registry();
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    MutexLock lock(r.mutex);
    // When there is no sink or a rule filters the event, nothing is stamped or sanitized.
    if (r.sinks.empty() || !passes_rules(r.rules, level, target)) return;
    // The copied shared_ptrs keep each sink alive through its write, even if remove_sink runs in
    // the meantime.
    sinks = r.sinks;
  }

  const auto now = std::chrono::system_clock::now();
  Record record{level, std::string(target), std::move(message), std::move(fields), 0, 0};
  record.unix_time = time::unix_seconds(now);
  if (record.unix_time != 0) {
    const auto since = now.time_since_epoch();
    // The fraction of the current second: at 1700000000.123456 s, since % 1s is 0.123456 s, which
    // gives 123456.
    record.micros = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(since % std::chrono::seconds(1))
            .count());
  }
  sanitize_log_text_in_place(record.target);
  sanitize_log_text_in_place(record.message);
  for (auto& f : record.fields) {
    sanitize_log_text_in_place(f.name);
    sanitize_log_text_in_place(f.value);
  }
  // Sinks run outside the lock: a sink may log, and one slow sink must not hold up add/remove.
  for (const auto& sink : sinks) sink->write(record);
}

std::string clean_line(std::string_view bytes) {
  // Removing the final line feed first keeps sanitize_log_text from turning it into U+FFFD.
  if (bytes.ends_with('\n')) bytes.remove_suffix(1);
  std::string line = sanitize_log_text(bytes).to_string();
  line.push_back('\n');
  return line;
}

std::string format_line(const Record& record) {
  std::string raw = time::utc_text_micros(record.unix_time, record.micros);
  raw += ' ';
  raw += padded_level(record.level);
  raw += ' ';
  raw += record.message;
  for (const auto& f : record.fields) {
    raw += ' ';
    raw += f.name;
    raw += '=';
    raw += f.value;
  }
  return clean_line(raw);
}

void StderrSink::write(const Record& record) {
  const std::string line = format_line(record);
  // The line is formatted before the lock is taken, so only the fwrite is serialized.
  MutexLock lock(mutex_);
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace zodazador::log
