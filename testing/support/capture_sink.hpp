#pragma once
// A log sink that keeps what was logged, for tests.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/log.hpp"

namespace zodazador::log {

class CaptureSink final : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  std::vector<std::string> lines() const;  // format_line of each record
  // True when some record's message contains `text`.
  bool contains(std::string_view text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace zodazador::log
