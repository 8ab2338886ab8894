#pragma once
// The logging facade: structured events (level, target, message, name=value fields) handed to
// pluggable sinks.
//
// Every text that enters through here is passed through sanitize_log_text (log_text.hpp), and
// format_line sanitizes the whole line again, so no sink can be handed a line that a device's
// name or a looked-up host could split or reorder. Secrets have no place in a field: the
// secret holders cannot be formatted, so log::field refuses them at compile time.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/src/error.hpp"
#include "base/src/mutex.hpp"

namespace zodazador::log {

enum class Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// "ERROR", "WARN", "INFO", "DEBUG".
std::string_view level_name(Level level);

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};

// A field from any value fmt can show: texts as they are, numbers and booleans as such
// (online=true, database=12), an Error as its chain, outermost first.
template <class T>
requires std::is_same_v<T, Error> || std::is_convertible_v<const T&, std::string_view> ||
    fmt::is_formattable<T>::value Field
    field(std::string name, const T& value) {
  if constexpr (std::is_same_v<T, Error>) {
    return {std::move(name), value.to_string()};
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return {std::move(name), std::string(std::string_view(value))};
  } else {
    return {std::move(name), fmt::format("{}", value)};
  }
}

struct Record {
  Level level = Level::Info;
  std::string target;  // the source module, e.g. "zodazador_agent::run"
  std::string message;
  std::vector<Field> fields;
  uint64_t unix_time = 0;  // whole seconds (0 before 1970)
  uint32_t micros = 0;     // within that second
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Called from any thread that logs, possibly from several at once.
  virtual void write(const Record& record) = 0;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Events above `max` are dropped before any sink sees them (default Info).
void set_level(Level max);
Level level();
// Limits one target (and the targets below it, "a::b" covers "a::b::c") to `max`, below the
// overall level; setting a target again replaces its rule.
void set_target_level(std::string target, Level max);
void clear_target_levels();

bool enabled(Level level);
bool enabled(Level level, std::string_view target);

// Stamps the event with the current time and hands it to every sink, when it passes the filter.
void emit(Level level, std::string_view target, std::string message,
          std::vector<Field> fields = {});

inline void error(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Error, target, std::move(message), std::move(fields));
}
inline void warn(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Warn, target, std::move(message), std::move(fields));
}
inline void info(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Info, target, std::move(message), std::move(fields));
}
inline void debug(std::string_view target, std::string message, std::vector<Field> fields = {}) {
  emit(Level::Debug, target, std::move(message), std::move(fields));
}

// One log line, line feed included:
//   "2026-03-01T08:15:02.123456Z  INFO starting binding binding=ab12 database=12\n"
// The time with six fractional digits, the level right-aligned in five characters, the message,
// then " name=value" per field; no target, no colours. The line goes through clean_line.
std::string format_line(const Record& record);

// What a line writer does with the bytes it is given: invalid UTF-8 and every unsafe character
// become U+FFFD (a line break inside included, so an event stays one line), one trailing line
// feed is dropped and exactly one is put back.
std::string clean_line(std::string_view bytes);

// Writes every formatted line to standard error in one write; a failure there is ignored.
class StderrSink final : public Sink {
 public:
  void write(const Record& record) override;

 private:
  Mutex mutex_;  // one line at a time on the stream
};

// Adds a sink for the life of this object.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) { add_sink(sink_); }
  ~ScopedSink() { remove_sink(sink_); }
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace zodazador::log
