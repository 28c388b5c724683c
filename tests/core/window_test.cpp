/*
 * Checks the arithmetic on lookback and lookahead windows through tables of inputs and expected
 * pairs. The first number of a pair grows when an operator reaches into the past, the second when
 * it reaches into the future. Sums clamp at the int32 limits, and the upper limit doubles as the
 * unbounded marker that later operations must preserve.
 */
#include "core/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantor {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Unbounded absorbs whatever is added to it, so kUnbounded + -5 stays unbounded instead of
// becoming a large finite window.
TEST(QlibWindow, SaturatingAdd) {
  struct Case {
    int32_t a, b, sum;
  } cases[] = {{2147483646, 1, kUnbounded}, {kUnbounded, -5, kUnbounded}, {-5, kUnbounded, kUnbounded},
               {-2147483647, -5, kMin},     {kMin, kMin, kMin},           {3, -7, -4},
               {2147483000, 1000, kUnbounded}};
  for (const auto& c : cases) EXPECT_EQ(QlibWindow::SaturatingAdd(c.a, c.b), c.sum) << c.a << "+" << c.b;
  // The positive counterpart of the minimum does not fit int32, hence the clamp.
  EXPECT_EQ(QlibWindow::SaturatingNegate(kMin), kUnbounded);
  EXPECT_EQ(QlibWindow::SaturatingSub(kMin, 1), kMin);
}

// A rolling window of n rows includes the current one and adds n - 1, so 20 gives 19; a reference
// n rows back adds the full 20. A negative n leaves Rolling unchanged, while Ref adds its
// magnitude to the second number.
TEST(QlibWindow, RollingAndRef) {
  struct Case {
    WindowPair in;
    int32_t n;
    WindowPair rolling, ref;
  } cases[] = {
      {{0, 0}, 20, {19, 0}, {20, 0}},
      {{5, 2}, 0, {5, 2}, {5, 2}},
      {{kUnbounded, 0}, 20, {kUnbounded, 0}, {kUnbounded, 0}},
      {{0, 0}, 5, {4, 0}, {5, 0}},
      {{0, 0}, -5, {0, 0}, {0, 5}},
      {{3, 1}, 0, {3, 1}, {3, 1}},
      {{4, 0}, -10, {4, 0}, {4, 10}},
      // The most negative window: nothing wraps, nothing becomes unbounded by accident.
      {{4, 0}, kMin, {4, 0}, {4, kUnbounded}},
      {{0, kUnbounded}, kMin, {0, kUnbounded}, {0, kUnbounded}},
      {{10, 0}, kUnbounded, {kUnbounded, 0}, {kUnbounded, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QlibWindow::Rolling(c.in, c.n), c.rolling) << c.n;
    EXPECT_EQ(QlibWindow::Ref(c.in, c.n), c.ref) << c.n;
  }
}

TEST(QlibWindow, PairRolling) {
  // The larger value is taken on each side, then the first grows by n - 1: max(2, 4) + 9 = 13 and
  // max(1, 0) = 1. The parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ(QlibWindow::PairRolling({2, 1}, {4, 0}, 10), (WindowPair{13, 1}));
  // Zero means an unbounded window here, unlike in Rolling, where it changes nothing.
  EXPECT_EQ(QlibWindow::PairRolling({2, 1}, {4, 0}, 0), (WindowPair{kUnbounded, 1}));
  EXPECT_EQ(QlibWindow::PairRolling({kUnbounded, 0}, {4, 3}, 10), (WindowPair{kUnbounded, 3}));
  EXPECT_EQ(QlibWindow::PairRolling({2, 0}, {4, 0}, kMin), (WindowPair{4, 0}));
}

TEST(QlibWindow, RollingEwm) {
  struct Case {
    WindowPair in;
    double a;
    WindowPair out;
  } cases[] = {
      {{0, 0}, 0.5, {18, 0}},  {{0, 0}, 0.1, {130, 0}}, {{0, 0}, 10, {9, 0}},
      {{0, 0}, 2.5, {1, 0}},   {{0, 0}, 3.5, {3, 0}},   {{7, 0}, 0, {7, 0}},
      {{0, 0}, -3, {0, 0}},    {{2, 1}, std::nan(""), {2, 1}},
      {{kUnbounded, 0}, 0.5, {kUnbounded, 0}},
      // A tiny smoothing factor saturates instead of overflowing.
      {{5, 0}, 1e-300, {5, 0}},
      {{5, 0}, 1e-17, {5, 0}},
      {{0, 0}, -1e300, {0, 0}},
      {{0, 0}, 1e300, {2147483646, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(QlibWindow::RollingEwm(c.in, c.a), c.out) << c.a;
  // 1e-10: ln(1e-6)/ln(1-a) is about 1.4e11, beyond int32: saturated then minus one.
  EXPECT_EQ(QlibWindow::RollingEwm({0, 0}, 1e-10), (WindowPair{2147483646, 0}));
}

}  // namespace
}  // namespace vantor
