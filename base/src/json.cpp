/*
 * Implements the strict JSON reader. parse_strict first screens the raw text for a byte order mark
 * and NUL bytes, then drives nlohmann's SAX parser into StrictBuilder, which builds the same DOM
 * while refusing duplicate keys, binary values and nesting beyond kMaxDepth. Only the first
 * refusal is kept as the error. Object and Array then wrap the built value as typed views that
 * carry a dotted path for messages and, when made from an owned document, a shared_ptr that keeps
 * it alive. The detail converters check type and range and turn every mismatch into a
 * path-prefixed error.
 */
#include "base/src/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <utility>

#include "base/src/text.hpp"

namespace zodazador::json {

namespace {

using nlohmann::json;

// Outside text quoted in an error stays short and valid UTF-8.
std::string quote_for_error(std::string_view s, size_t max_code_points) {
  // The ellipsis is added only when truncation shortened the text, judged by comparing byte
  // lengths.
  std::string_view cut = utf8::truncate(s, max_code_points);
  std::string out = utf8::repair(cut);
  if (cut.size() < s.size()) out += "...";
  return out;
}

// nlohmann's exception text "[json.exception.parse_error.101] parse error at line 1, column 2:
// syntax error ..." becomes "syntax error ... (line 1, column 2)".
std::string describe(const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  if (what.starts_with('[')) {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  std::string out;
  constexpr std::string_view kAt = "parse error at ";
  if (what.starts_with(kAt)) {
    const size_t colon = what.find(": ");
    if (colon != std::string_view::npos) {
      std::string_view where = what.substr(kAt.size(), colon - kAt.size());
      out = fmt::format("{} ({})", what.substr(colon + 2), where);
    }
  }
  // A message without the bracketed id or the "parse error at" form passes through unchanged,
  // still capped at 200 code points.
  if (out.empty()) out = std::string(what);
  return quote_for_error(out, 200);
}

// Builds the value like nlohmann's own DOM parser, with the checks that one lacks.
class StrictBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // Scalar callbacks hand the value to put, which places it at the root, at the end of the open
  // array, or in the slot the last key reserved.
  bool null() { return put(json(nullptr)) != nullptr; }
  bool boolean(bool v) { return put(json(v)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t& literal) {
    // An integer literal beyond 64 bits arrives here as a double. Its value lies outside
    // [-2^63, 2^64) except when a literal just below -2^63 rounds to -2^63 itself; move that
    // one out too, so that integer reads report such a literal as out of range.
    if (v == -0x1p63 && literal.find_first_of(".eE") == std::string::npos) {
      // The next double below -2^63 makes not_integer's d < -kTwo63 test report the literal as out
      // of range instead of as an integer.
      v = std::nextafter(v, -HUGE_VAL);
    }
    return put(json(v)) != nullptr;
  }
  bool string(string_t& v) { return put(json(std::move(v))) != nullptr; }
  bool binary(binary_t&) { return stop("invalid json: binary value"); }

  // The element count hint is ignored; open applies the depth limit before the container is
  // placed.
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    Frame& f = frames_.back();
    auto& members = f.container->get_ref<json::object_t&>();
    // The member is inserted as null at once, so a repeated key is caught by emplace. The slot and
    // key pointers stay usable because object_t is a std::map, whose nodes keep their addresses
    // across later insertions.
    auto [it, inserted] = members.emplace(k, nullptr);
    if (!inserted) {
      // For {"a":[1,{"k":1,"k":2}]} the open frames are the root object at key "a", the array
      // holding two items, and the inner object, so the error reads: a[1]: duplicate key "k".
      std::string where = path_to_current();
      std::string msg = fmt::format("duplicate key \"{}\"", quote_for_error(k, 64));
      return stop(where.empty() ? msg : fmt::format("{}: {}", where, msg));
    }
    f.slot = &it->second;
    f.key = &it->first;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return stop("invalid json: " + describe(ex));
  }

  json& root() { return root_; }
  std::optional<std::string>& error() { return error_; }

 private:
  // One open container. For objects, slot and key point into the member that the last key callback
  // inserted.
  struct Frame {
    json* container;
    json* slot = nullptr;              // objects: the member whose value comes next
    const std::string* key = nullptr;  // objects: that member's key
  };

  // Places a value where the grammar put it; returns it, or nullptr when stopped.
  json* put(json&& v) {
    // An empty stack means a top-level value, which becomes the root.
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& f = frames_.back();
    // Arrays append, so the element being built is always at index size() - 1, which
    // path_to_current relies on.
    if (f.container->is_array()) {
      auto& items = f.container->get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }

  bool open(json::value_t type) {
    // Up to kMaxDepth containers may be open at once: with 128, opening a 129th nested container
    // is refused.
    if (frames_.size() >= kMaxDepth) {
      return stop(fmt::format("invalid json: nesting deeper than {} levels", kMaxDepth));
    }
    // The container is placed into its parent before its own frame is pushed, so put still targets
    // the parent here and later values go inside.
    json* c = put(json(type));
    frames_.push_back(Frame{c});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // The path of the innermost open container, in the form Object errors use.
  std::string path_to_current() const {
    std::string path;
    // The last frame is the container where the duplicate appeared, so the loop stops before it.
    // Each outer array adds the index of its last element, the child being built, and each outer
    // object adds its current key.
    for (size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.container->is_array()) {
        path += fmt::format("[{}]", f.container->size() - 1);
      } else {
        if (!path.empty()) path += '.';
        path += quote_for_error(*f.key, 64);
      }
    }
    return path;
  }

  bool stop(std::string message) {
    // A later message never replaces the first one.
    if (!error_) error_ = std::move(message);
    return false;
  }

  json root_;
  std::vector<Frame> frames_;
  std::optional<std::string> error_;
};

// Bounds of the 64-bit integer types, held as exact doubles: a double at or above 2^64 or below
// -2^63 fits neither int64_t nor uint64_t.
constexpr double kTwo63 = 0x1p63;
constexpr double kTwo64 = 0x1p64;

std::string at(const std::string& path, std::string_view what) {
  // The root's empty path leaves the message bare; otherwise it reads "path: what".
  return path.empty() ? std::string(what) : fmt::format("{}: {}", path, what);
}

}  // namespace

Result<nlohmann::json> parse_strict(std::string_view text) {
  // nlohmann skips a UTF-8 byte order mark; a record that carries one is not what we wrote.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid json: byte order mark");
  // nlohmann's lexer ends the input at a NUL byte, which would let anything after one through.
  // Valid JSON never holds a raw NUL (inside strings it must be escaped).
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return fail(fmt::format("invalid json: NUL byte at offset {}", nul));
  }
  StrictBuilder builder;
  try {
    // With strict set, anything but whitespace after the value fails; comments stay disallowed.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                              nlohmann::json::input_format_t::json,
                                              /*strict=*/true, /*ignore_comments=*/false);
    // Either a false return or a recorded refusal fails. The fallback text covers a false return
    // with no message recorded.
    if (!ok || builder.error()) {
      return fail(builder.error().value_or("invalid json: rejected"));
    }
  } catch (const std::exception& e) {
    // Any exception escaping the parse is reported in the same "invalid json" form.
    return fail(fmt::format("invalid json: {}", e.what()));
  }
  return std::move(builder.root());
}

namespace detail {

// Float values: integral ones beyond every 64-bit type can only be out of range (an integer
// literal too long, or an exponent); any other float is not an integer.
static Error not_integer(const nlohmann::json& v, const std::string& path) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 1e20 is integral and at least 2^64, so it is out of range; 1.5 and 1e3 both give "expected
    // an integer", since any float is refused as an integer.
    if (std::trunc(d) == d && (d >= kTwo64 || d < -kTwo63)) return Error(at(path, "out of range"));
  }
  return Error(at(path, "expected an integer"));
}

Result<int64_t> to_signed(const nlohmann::json& v, const std::string& path, int64_t lo,
                          int64_t hi) {
  // nlohmann stores non-negative integer literals as unsigned, so this branch sees the signed
  // ones, checked against both bounds.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t n = v.get<int64_t>();
    if (n < lo || n > hi) return fail(at(path, "out of range"));
    return n;
  }
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    // A non-negative value needs only the upper bound, and hi, a signed type's maximum, converts
    // to uint64_t exactly. For int8_t, 200 > 127 is out of range.
    if (n > static_cast<uint64_t>(hi)) return fail(at(path, "out of range"));
    return static_cast<int64_t>(n);
  }
  return fail(not_integer(v, path));
}

Result<uint64_t> to_unsigned(const nlohmann::json& v, const std::string& path, uint64_t hi) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > hi) return fail(at(path, "out of range"));
    return n;
  }
  // An integer stored as signed reaches here; any negative one is out of range for every unsigned
  // Int.
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0) return fail(at(path, "out of range"));
    return static_cast<uint64_t>(n);  // "-0"
  }
  return fail(not_integer(v, path));
}

Result<std::string> to_text(const nlohmann::json& v, const std::string& path) {
  if (!v.is_string()) return fail(at(path, "expected a string"));
  return v.get<std::string>();
}

Result<bool> to_boolean(const nlohmann::json& v, const std::string& path) {
  if (!v.is_boolean()) return fail(at(path, "expected a boolean"));
  return v.get<bool>();
}

Result<double> to_number(const nlohmann::json& v, const std::string& path) {
  if (!v.is_number()) return fail(at(path, "expected a number"));
  // Integers convert to double as well, so a large integer may round.
  return v.get<double>();
}

}  // namespace detail

// ---- Object

Result<Object> Object::view(std::shared_ptr<const nlohmann::json> doc, const nlohmann::json& v,
                            std::string path) {
  if (!v.is_object()) return fail(at(path, "expected an object"));
  return Object(std::move(doc), &v, std::move(path));
}

Result<Object> Object::of(const nlohmann::json& v, std::string path) {
  return view(nullptr, v, std::move(path));
}

// The view points into this heap copy, which stays alive as long as any view derived from it holds
// doc_.
Result<Object> Object::of(nlohmann::json&& v, std::string path) {
  auto doc = std::make_shared<const nlohmann::json>(std::move(v));
  // The reference is taken before doc is moved into the call, because function arguments may be
  // evaluated in either order.
  const nlohmann::json& ref = *doc;
  return view(std::move(doc), ref, std::move(path));
}

std::string Object::path_of(std::string_view key) const {
  // For path "signing_keys[1]" and key "kid" this gives "signing_keys[1].kid"; at the root it is
  // just the key.
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

const nlohmann::json* Object::raw(std::string_view key) const {
  // v_ is always an object here, because view checked it before building any Object.
  const auto& members = v_->get_ref<const nlohmann::json::object_t&>();
  auto it = members.find(key);
  return it == members.end() ? nullptr : &it->second;
}

bool Object::has(std::string_view key) const {
  const nlohmann::json* v = raw(key);
  // Null counts as absent here, so the optional readers map null to nullopt.
  return v != nullptr && !v->is_null();
}

Result<const nlohmann::json*> Object::required(std::string_view key) const {
  const nlohmann::json* v = raw(key);
  // A present null passes this check and then fails the typed check that follows.
  if (v == nullptr) return fail(at(path_of(key), "missing"));
  return v;
}

Result<std::string> Object::text(std::string_view key) const {
  ZZ_TRY(const nlohmann::json* v, required(key));
  return detail::to_text(*v, path_of(key));
}

Result<bool> Object::boolean(std::string_view key) const {
  ZZ_TRY(const nlohmann::json* v, required(key));
  return detail::to_boolean(*v, path_of(key));
}

Result<double> Object::number(std::string_view key) const {
  ZZ_TRY(const nlohmann::json* v, required(key));
  return detail::to_number(*v, path_of(key));
}

Result<Array> Object::array(std::string_view key) const {
  ZZ_TRY(const nlohmann::json* v, required(key));
  std::string p = path_of(key);
  if (!v->is_array()) return fail(at(p, "expected an array"));
  // The array view shares doc_, so an owned document outlives the Object it came from.
  return Array(doc_, v, std::move(p));
}

Result<Object> Object::object(std::string_view key) const {
  ZZ_TRY(const nlohmann::json* v, required(key));
  // view rejects a member that is not an object, using the member's path in the message.
  return view(doc_, *v, path_of(key));
}

namespace {
template <class T, class Read>
Result<std::optional<T>> optional_field(const Object& o, std::string_view key, Read read) {
  // When the member is absent or null, the result is an empty optional. Otherwise the required
  // reader runs, so a wrong type still fails.
  if (!o.has(key)) return std::optional<T>{};
  ZZ_TRY(T v, read());
  return std::optional<T>{std::move(v)};
}
}  // namespace

Result<std::optional<std::string>> Object::opt_text(std::string_view key) const {
  return optional_field<std::string>(*this, key, [&] { return text(key); });
}
Result<std::optional<bool>> Object::opt_boolean(std::string_view key) const {
  return optional_field<bool>(*this, key, [&] { return boolean(key); });
}
Result<std::optional<double>> Object::opt_number(std::string_view key) const {
  return optional_field<double>(*this, key, [&] { return number(key); });
}
Result<std::optional<Array>> Object::opt_array(std::string_view key) const {
  return optional_field<Array>(*this, key, [&] { return array(key); });
}
Result<std::optional<Object>> Object::opt_object(std::string_view key) const {
  return optional_field<Object>(*this, key, [&] { return object(key); });
}

// ---- Array

std::string Array::path_of(size_t i) const { return fmt::format("{}[{}]", path_, i); }

// The index must be below size(); at indexes without checking.
Result<Object> Array::object(size_t i) const { return Object::view(doc_, at(i), path_of(i)); }

Result<std::string> Array::text(size_t i) const { return detail::to_text(at(i), path_of(i)); }

Result<std::vector<std::string>> Array::texts() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) {
    // The first non-string element stops the loop: ["a", 3] under path "tags" fails with "tags[1]:
    // expected a string".
    ZZ_TRY(std::string s, text(i));
    out.push_back(std::move(s));
  }
  return out;
}

Result<Object> parse_object(std::string_view text) {
  ZZ_TRY(nlohmann::json v, parse_strict(text));
  // The owning overload takes the parsed value, so the returned Object keeps the document alive.
  return Object::of(std::move(v));
}

}  // namespace zodazador::json
