#pragma once
// The strict JSON reader every stored or outside JSON record goes through.
//
// parse_strict accepts exactly one JSON document: a key that stands twice in an object (at any
// depth), invalid UTF-8, anything but whitespace after the value, a byte order mark or nesting
// deeper than kMaxDepth is an error. Object and Array are typed views on the result whose errors
// name the field by its path ("signing_keys[1].kid: expected a string"), so a reader of a record
// is a list of lines like
//
//   ZZ_TRY(auto obj, json::parse_object(text));
//   ZZ_TRY(auto kind, obj.text("kind"));
//   ZZ_TRY(auto port, obj.integer<uint16_t>("port"));
//   ZZ_TRY(auto label, obj.opt_text("label"));   // absent or null -> nullopt
//
// Keys a reader does not ask for are never looked at. A number written with a fraction or an
// exponent is not an integer, whatever its value.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/error.hpp"

namespace zodazador::json {

inline constexpr size_t kMaxDepth = 128;

// One JSON document under the rules above. Errors: "invalid json: ...", "duplicate key \"k\""
// (prefixed with the object's path when nested: "a[2]: duplicate key \"k\"").
Result<nlohmann::json> parse_strict(std::string_view text);

class Array;

namespace detail {
Result<int64_t> to_signed(const nlohmann::json& v, const std::string& path, int64_t lo, int64_t hi);
Result<uint64_t> to_unsigned(const nlohmann::json& v, const std::string& path, uint64_t hi);
Result<std::string> to_text(const nlohmann::json& v, const std::string& path);
Result<bool> to_boolean(const nlohmann::json& v, const std::string& path);
Result<double> to_number(const nlohmann::json& v, const std::string& path);

template <class Int>
concept Integer = std::integral<Int> && !std::same_as<Int, bool>;

template <Integer Int>
Result<Int> to_integer(const nlohmann::json& v, const std::string& path) {
  if constexpr (std::is_signed_v<Int>) {
    ZZ_TRY(int64_t n,
           to_signed(v, path, std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
    return static_cast<Int>(n);
  } else {
    ZZ_TRY(uint64_t n, to_unsigned(v, path, std::numeric_limits<Int>::max()));
    return static_cast<Int>(n);
  }
}
}  // namespace detail

// A typed view on a JSON object. A view made by Object::of(const json&) refers to that value,
// which must outlive it; parse_object and Object::of(json&&) own their document, and the views
// taken from them (nested objects, arrays) share it.
class Object {
 public:
  // Error "expected an object" ("{path}: expected an object") when `v` is not an object.
  static Result<Object> of(const nlohmann::json& v, std::string path = "");
  static Result<Object> of(nlohmann::json&& v, std::string path = "");

  // Required fields: "{path}: missing" when absent, "{path}: expected a string" (a boolean, an
  // integer, a number, an array, an object) for another type, null included.
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // No fraction or exponent; "{path}: out of range" outside Int (a negative value for an
  // unsigned Int included).
  template <detail::Integer Int>
  Result<Int> integer(std::string_view key) const {
    ZZ_TRY(const nlohmann::json* v, required(key));
    return detail::to_integer<Int>(*v, path_of(key));
  }
  // Any JSON number, integer or not.
  Result<double> number(std::string_view key) const;
  Result<Array> array(std::string_view key) const;
  Result<Object> object(std::string_view key) const;

  // Optional fields: absent or null gives nullopt; another wrong type is still an error.
  Result<std::optional<std::string>> opt_text(std::string_view key) const;
  Result<std::optional<bool>> opt_boolean(std::string_view key) const;
  template <detail::Integer Int>
  Result<std::optional<Int>> opt_integer(std::string_view key) const {
    if (!has(key)) return std::optional<Int>{};
    ZZ_TRY(Int n, integer<Int>(key));
    return std::optional<Int>{n};
  }
  Result<std::optional<double>> opt_number(std::string_view key) const;
  Result<std::optional<Array>> opt_array(std::string_view key) const;
  Result<std::optional<Object>> opt_object(std::string_view key) const;

  // Present and not null.
  bool has(std::string_view key) const;
  // The member's value, null included; nullptr when absent. For fields with more than one
  // accepted shape, and for fields where null is not allowed (raw != nullptr, then a required
  // read).
  const nlohmann::json* raw(std::string_view key) const;

  const std::string& path() const { return path_; }
  // The path that errors about `key` name.
  std::string path_of(std::string_view key) const;
  // The whole object, for readers that must look at every member.
  const nlohmann::json& value() const { return *v_; }

 private:
  friend class Array;
  Object(std::shared_ptr<const nlohmann::json> doc, const nlohmann::json* v, std::string path)
      : doc_(std::move(doc)), v_(v), path_(std::move(path)) {}
  static Result<Object> view(std::shared_ptr<const nlohmann::json> doc, const nlohmann::json& v,
                             std::string path);
  Result<const nlohmann::json*> required(std::string_view key) const;

  std::shared_ptr<const nlohmann::json> doc_;  // null for a view on a caller's value
  const nlohmann::json* v_;
  std::string path_;
};

// A view on a JSON array; element paths are "{path}[i]".
class Array {
 public:
  size_t size() const { return v_->size(); }
  bool empty() const { return v_->empty(); }
  // The raw element; i < size().
  const nlohmann::json& at(size_t i) const { return (*v_)[i]; }
  Result<Object> object(size_t i) const;
  Result<std::string> text(size_t i) const;
  // Every element as a string.
  Result<std::vector<std::string>> texts() const;

  const std::string& path() const { return path_; }
  std::string path_of(size_t i) const;
  const nlohmann::json& value() const { return *v_; }

 private:
  friend class Object;
  Array(std::shared_ptr<const nlohmann::json> doc, const nlohmann::json* v, std::string path)
      : doc_(std::move(doc)), v_(v), path_(std::move(path)) {}

  std::shared_ptr<const nlohmann::json> doc_;
  const nlohmann::json* v_;
  std::string path_;
};

// parse_strict, then Object::of; the Object owns the document.
Result<Object> parse_object(std::string_view text);

}  // namespace zodazador::json
