/*
 * Collects log records in memory under one mutex, so that tests on any thread can write, read
 * back, search and clear them.
 */
#include "testing/support/capture_sink.hpp"

#include <algorithm>

namespace zodazador::log {

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::vector<std::string> out;
  // The records are copied under the lock, so format_line runs without holding it.
  for (const auto& r : records()) out.push_back(format_line(r));
  return out;
}

bool CaptureSink::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace zodazador::log
