#pragma once
// Errors with a chain of context messages and an optional typed payload.
//
// A failure is built where it happens ("no such file") and each caller that passes it on adds
// what it was doing ("read state.json"). Printed, the chain reads outermost first, joined by ": ".
// A typed payload (an enrolment refusal, a request error...) survives the added context so that a
// caller several layers up can still branch on it.

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zodazador {

// An Error made and dropped is a failure nobody hears of, hence [[nodiscard]].
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) { messages_.push_back(std::move(message)); }

  // An error that carries `payload`; `message` is its printed cause.
  template <class P>
  static Error typed(P payload, std::string message) {
    Error e(std::move(message));
    e.payload_ = std::move(payload);
    return e;
  }

  Error& context(std::string outer) & {
    messages_.push_back(std::move(outer));
    return *this;
  }
  Error&& context(std::string outer) && {
    messages_.push_back(std::move(outer));
    return std::move(*this);
  }

  // The payload of type P, or null when the error carries none or another type.
  template <class P>
  const P* find() const {
    return std::any_cast<P>(&payload_);
  }
  bool has_payload() const { return payload_.has_value(); }

  // The innermost message: the cause without any added context.
  std::string_view cause() const {
    return messages_.empty() ? std::string_view{} : std::string_view{messages_.front()};
  }
  // The outermost message alone.
  std::string_view outermost() const {
    return messages_.empty() ? std::string_view{} : std::string_view{messages_.back()};
  }
  // Innermost first, as added.
  const std::vector<std::string>& chain() const { return messages_; }

  // The whole chain, outermost first, joined by ": ".
  std::string to_string() const;

  friend bool operator==(const Error& a, const Error& b) { return a.messages_ == b.messages_; }

 private:
  std::vector<std::string> messages_;
  std::any payload_;
};

template <class T>
class Result;

namespace detail {
template <class T>
inline constexpr bool is_result_v = false;
template <class T>
inline constexpr bool is_result_v<Result<T>> = true;
template <class T>
inline constexpr bool is_unexpected_v = false;
template <class T>
inline constexpr bool is_unexpected_v<std::unexpected<T>> = true;
// What a Result<T> compares with as with its value.
template <class U, class T>
concept ValueOf = !is_result_v<U> && !is_unexpected_v<U> && !std::is_void_v<T>;
}  // namespace detail

// std::expected<T, Error> that cannot be dropped: an alias cannot carry [[nodiscard]], and a
// result thrown away unread is an error nobody hears of. Everything std::expected offers works as
// before; the comparisons are restated here because std::expected's own, found through the base
// class, are ambiguous for a derived type.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Expected = std::expected<T, Error>;
  using Expected::Expected;
  Result(const Expected& e) : Expected(e) {}
  Result(Expected&& e) : Expected(std::move(e)) {}

  template <class U>
  friend bool operator==(const Result& a, const Result<U>& b) {
    return static_cast<const Expected&>(a) == static_cast<const std::expected<U, Error>&>(b);
  }
  template <detail::ValueOf<T> U>
  friend bool operator==(const Result& a, const U& v) {
    return a.has_value() && *a == v;
  }
  template <class E>
  friend bool operator==(const Result& a, const std::unexpected<E>& e) {
    return !a.has_value() && a.error() == e.error();
  }
};

// `return fail("bad thing");` from any function returning Result<T>.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

// Passes a result on with `outer` added to its error: `return with_context(read(p), "read x");`
template <class T>
Result<T> with_context(Result<T>&& r, std::string outer) {
  if (!r) r.error().context(std::move(outer));
  return std::move(r);
}

}  // namespace zodazador

// Returns early with the error of `expr` (a Result), optionally adding context.
// `ZZ_TRY(auto v, parse(x));` or `ZZ_TRY_CTX(auto v, parse(x), "parse x");`
#define ZZ_CAT2(a, b) a##b
#define ZZ_CAT(a, b) ZZ_CAT2(a, b)
#define ZZ_TRY(decl, expr) ZZ_TRY_IMPL(decl, expr, ZZ_CAT(zz_try_, __LINE__), )
#define ZZ_TRY_CTX(decl, expr, ctx) \
  ZZ_TRY_IMPL(decl, expr, ZZ_CAT(zz_try_, __LINE__), .context(ctx))
#define ZZ_TRY_IMPL(decl, expr, tmp, add)                                               \
  auto tmp = (expr);                                                                    \
  if (!tmp) return ::std::unexpected<::zodazador::Error>(::std::move(tmp.error()) add); \
  decl = ::std::move(*tmp)
// For Result<void>: `ZZ_CHECK(write(x));` or `ZZ_CHECK_CTX(write(x), "write x");`
#define ZZ_CHECK(expr) ZZ_CHECK_IMPL(expr, ZZ_CAT(zz_chk_, __LINE__), )
#define ZZ_CHECK_CTX(expr, ctx) ZZ_CHECK_IMPL(expr, ZZ_CAT(zz_chk_, __LINE__), .context(ctx))
#define ZZ_CHECK_IMPL(expr, tmp, add)                                                     \
  do {                                                                                    \
    auto tmp = (expr);                                                                    \
    if (!tmp) return ::std::unexpected<::zodazador::Error>(::std::move(tmp.error()) add); \
  } while (0)
