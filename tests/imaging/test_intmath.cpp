/*
 * Checks DivRoundEven against a table of quotients whose ties must go to the even neighbour, and
 * confirms that it can run at compile time.
 */
#include <gtest/gtest.h>

#include "imaging/IntMath.h"

namespace {

// Palette levels, resolution conversions and percentages depend on this exact rounding.
TEST(IntMath, DivRoundEvenRoundsTiesToEven) {
  struct Case {
    int64_t num, den, want;
  };
  const Case cases[] = {
      {0, 7, 0},      {6, 4, 2},    {10, 4, 2},    {14, 4, 4},  // 1.5 -> 2, 2.5 -> 2, 3.5 -> 4
      {7, 4, 2},      {5, 4, 1},    {255, 1, 255}, {1, 3, 0},   {2, 3, 1},
      {256 * 3, 7, 110},  // 109.71
      {2540000, 254, 10000},     {300 * 10000, 254, 11811},  // 11811.02
      {int64_t(1) << 40, 2, int64_t(1) << 39},
  };
  for (const Case& c : cases) EXPECT_EQ(DivRoundEven(c.num, c.den), c.want) << c.num << " / " << c.den;
  // The static_assert only compiles if DivRoundEven can be evaluated as a constant expression, and
  // 7 / 2 = 3.5 going to 4 checks the upward tie.
  static_assert(DivRoundEven(5, 2) == 2 && DivRoundEven(7, 2) == 4);
}

}  // namespace
