/*
 * Checks that a TMethod is equal to another when both the object and the target match, where a
 * lambda's target is told apart by the number given with it, and that a call reaches that target.
 */
#include <gtest/gtest.h>

#include "core/Method.h"

namespace {
struct Listener {
  int a = 0, b = 0;
  void OnA(int v) { a += v; }
  void OnB(int v) { b += v; }
};
}  // namespace

TEST(Method, SameObjectAndSameMethodCompareEqual) {
  Listener x, y;
  TMethod<void(int)> xa(&x, &Listener::OnA), xa2(&x, &Listener::OnA), xb(&x, &Listener::OnB),
      ya(&y, &Listener::OnA);
  EXPECT_TRUE(xa == xa2);
  EXPECT_FALSE(xa == xb);
  EXPECT_FALSE(xa == ya);
  EXPECT_EQ(xa.Object(), &x);
  xa(2);
  xb(3);
  EXPECT_EQ(x.a, 2);
  EXPECT_EQ(x.b, 3);

  int calls = 0;
  TMethod<void(int)> l1(
      &x, [&](int v) { calls += v; }, 1),
      l1b(
          &x, [&](int) {}, 1),
      l2(
          &x, [&](int) {}, 2);
  // The two lambdas do different things, yet object x and number 1 match, so they compare equal.
  EXPECT_TRUE(l1 == l1b);
  EXPECT_FALSE(l1 == l2);
  l1(5);
  EXPECT_EQ(calls, 5);
  EXPECT_FALSE(static_cast<bool>(TMethod<void(int)>()));
}
