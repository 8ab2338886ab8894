#pragma once
// Records that are one of a closed set of alternatives, and visiting them.
//
// The alternatives are declared in a struct of their own together with `Variant`, their
// std::variant in a fixed order; the record derives from Sum of that struct, so the alternatives
// keep their names inside it (`EnrollError::Refused`) and index() keeps the variant's numbering:
//
//   struct ShapeKinds {
//     struct Circle { double r; };
//     struct Square { double side; };
//     using Variant = std::variant<Circle, Square>;
//   };
//   struct Shape : Sum<ShapeKinds> {
//     using Sum::Sum;
//   };
//   Shape s{Shape::Circle{1}};  s.is<Shape::Circle>();  s.get<Shape::Square>() == nullptr;

#include <cstddef>
#include <utility>
#include <variant>

namespace zodazador {

template <class Alternatives>
struct Sum : Alternatives {
  using Variant = typename Alternatives::Variant;
  Variant value;

  Sum() = default;
  Sum(Variant v) : value(std::move(v)) {}  // NOLINT: an alternative converts, as into the variant

  // The alternative's number in `Variant`.
  size_t index() const { return value.index(); }
  // The alternative when it is a V, else null.
  template <class V>
  const V* get() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  // Only for alternatives that compare.
  friend bool operator==(const Sum& a, const Sum& b) { return a.value == b.value; }
};

// One visitor out of several lambdas: std::visit(Overloaded{[](const A&) {...}, ...}, v).
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zodazador
