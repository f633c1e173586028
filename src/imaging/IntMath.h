#pragma once
// Integer arithmetic shared by the imaging and image file code where an exact, portable
// result decides output bytes (palette levels, resolution conversions, percentages).
#include <cstdint>

// num / den rounded to the nearest integer, ties to even (num >= 0, den > 0).
constexpr int64_t DivRoundEven(int64_t num, int64_t den) {
  int64_t q = num / den;
  const int64_t r2 = (num % den) * 2;
  if (r2 > den || (r2 == den && (q & 1))) ++q;
  return q;
}
