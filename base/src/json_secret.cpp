#include "base/src/json_secret.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>

namespace zodazador::json {
namespace {

using Json = nlohmann::json;

// nlohmann's dump() grows a std::string as it goes, leaving the freed smaller buffers (with a
// prefix of the text, passwords included) to the allocator. Measuring first and then writing
// into a buffer of the exact size leaves no such copies.

class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count_; }
  void write_characters(const char*, std::size_t length) override { count_ += length; }
  size_t count() const { return count_; }

 private:
  size_t count_ = 0;
};

class FixedOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit FixedOutput(std::span<uint8_t> out) : out_(out) {}
  void write_character(char c) override { write_characters(&c, 1); }
  void write_characters(const char* s, std::size_t length) override {
    // The two passes write the same text; a mismatch would be a bug, never an overflow.
    length = std::min(length, out_.size() - used_);
    std::memcpy(out_.data() + used_, s, length);
    used_ += length;
  }
  size_t used() const { return used_; }

 private:
  std::span<uint8_t> out_;
  size_t used_ = 0;
};

struct Form {
  bool indented = false;
  Json::error_handler_t on_bad_text = Json::error_handler_t::replace;
  bool line_feed = false;
};

void dump_into(const Json& value, const Form& form, nlohmann::detail::output_adapter_t<char> out) {
  nlohmann::detail::serializer<Json> s(out, ' ', form.on_bad_text);
  s.dump(value, form.indented, /*ensure_ascii=*/false, form.indented ? 2 : 0);
  if (form.line_feed) out->write_character('\n');
}

// Throws nlohmann's type_error for text that is not UTF-8 under the strict handler.
SecretBuffer write(const Json& value, const Form& form) {
  auto counter = std::make_shared<CountingOutput>();
  dump_into(value, form, counter);
  SecretBuffer out(counter->count());
  auto fixed = std::make_shared<FixedOutput>(out.span());
  dump_into(value, form, fixed);
  return out;
}

std::string_view text_of(const SecretBuffer& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

constexpr Form kLine{false, Json::error_handler_t::replace, true};

}  // namespace

WipedText secret_line(const Json& value) { return WipedText(text_of(write(value, kLine))); }

std::string line(const Json& value) { return std::string(text_of(write(value, kLine))); }

Result<SecretBuffer> secret_document(const Json& value) {
  try {
    return write(value, Form{true, Json::error_handler_t::strict, false});
  } catch (const Json::exception&) {
    return fail("a text that is not UTF-8");
  }
}


}  // namespace zodazador::json
