#include "base/src/sum.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

namespace zodazador {
namespace {

struct ShapeKinds {
  struct Circle {
    int r = 0;
    friend bool operator==(const Circle&, const Circle&) = default;
  };
  struct Square {
    int side = 0;
    friend bool operator==(const Square&, const Square&) = default;
  };
  using Variant = std::variant<Circle, Square>;
};
struct Shape : Sum<ShapeKinds> {
  using Sum::Sum;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// Alternatives that can only move, as secrets do.
struct HeldKinds {
  struct Token {
    std::unique_ptr<std::string> text;
  };
  struct Nothing {};
  using Variant = std::variant<Nothing, Token>;
};
struct Held : Sum<HeldKinds> {
  using Sum::Sum;
};

TEST(Sum, AnswersWhichAlternativeItHolds) {
  Shape circle{Shape::Circle{2}};
  EXPECT_EQ(circle.index(), 0u);
  EXPECT_TRUE(circle.is<Shape::Circle>());
  EXPECT_FALSE(circle.is<Shape::Square>());
  ASSERT_NE(circle.get<Shape::Circle>(), nullptr);
  EXPECT_EQ(circle.get<Shape::Circle>()->r, 2);
  EXPECT_EQ(circle.get<Shape::Square>(), nullptr);

  Shape square{Shape::Variant{Shape::Square{3}}};
  EXPECT_EQ(square.index(), 1u);
  EXPECT_EQ(Shape{}.index(), 0u) << "the first alternative by default";

  EXPECT_EQ(circle, Shape{Shape::Circle{2}});
  EXPECT_NE(circle, Shape{Shape::Circle{3}});
  EXPECT_NE(circle, square);

  Held token{Held::Token{std::make_unique<std::string>("t0k")}};
  Held moved = std::move(token);
  ASSERT_TRUE(moved.is<Held::Token>());
  EXPECT_EQ(*moved.get<Held::Token>()->text, "t0k");
}

TEST(Overloaded, PicksTheLambdaOfTheAlternative) {
  auto area = [](const Shape& s) {
    return std::visit(Overloaded{[](const Shape::Circle& c) { return 3 * c.r * c.r; },
                                 [](const Shape::Square& q) { return q.side * q.side; }},
                      s.value);
  };
  EXPECT_EQ(area(Shape{Shape::Circle{2}}), 12);
  EXPECT_EQ(area(Shape{Shape::Square{3}}), 9);
}

}  // namespace
}  // namespace zodazador
