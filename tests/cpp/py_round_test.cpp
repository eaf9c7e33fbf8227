/*
 * Tests rounding a double to a number of decimal places, which may be negative to round to tens,
 * hundreds and beyond. A table fixes chosen results, including halves that go to the even digit,
 * and a long random run then compares the function with the C library's decimal conversion. Signs
 * are compared separately throughout, because 0.0 and -0.0 are equal to ==.
 */
#include "support/py_round.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

namespace {

struct Case {
  double x;
  int64_t ndigits;
  double expected;
};

TEST(PyRound, DecimalRoundingOfTheExactValue) {
  // At -1 place, 25.0 lies halfway between 20 and 30 and goes to the even ten, 20, while 35.0 goes
  // to 40. The smallest double, written 5e-324, is really about 4.94e-324, less than half of
  // 1e-323, so it drops to zero at 323 places.
  const Case cases[] = {
      {2.675, 2, 2.67},    // the double lies just below 2.675
      {1.0625, 3, 1.062},  // an exact half: to even
      {1.0635, 3, 1.063},  // the double lies below the half
      {0.125, 2, 0.12},
      {0.375, 2, 0.38},
      {2.5, 0, 2.0},
      {3.5, 0, 4.0},
      {-2.5, 0, -2.0},
      {0.5, 0, 0.0},
      {1.5, 0, 2.0},
      {123.456, 1, 123.5},
      {-123.456, 2, -123.46},
      {15.0, -1, 20.0},
      {25.0, -1, 20.0},
      {35.0, -1, 40.0},
      {5.0, -1, 0.0},
      {1234.5678, -2, 1200.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {0.1 + 0.2, 15, 0.3},
      {1e300, -300, 1e300},
      {1.5e300, -300, 2e300},
      {4503599627370497.0, 0, 4503599627370497.0},
      {9007199254740993.0, 2, 9007199254740992.0},
      {1e22, -22, 1e22},
      {5e22, -23, 0.0},
      {1.5e23, -23, 2e23},
      {0.1, 30, 0.1},
      {5e-324, 323, 0.0},
      {1e-323, 323, 1e-323},
      {7.0, 400, 7.0},
      {7.0, -400, 0.0},
  };
  for (const Case& c : cases) {
    const double r = nt::py_round(c.x, c.ndigits);
    EXPECT_EQ(r, c.expected) << c.x << " at " << c.ndigits;
    EXPECT_EQ(std::signbit(r), std::signbit(c.expected)) << c.x << " at " << c.ndigits;
  }
}

TEST(PyRound, ZeroResultsKeepTheSign) {
  EXPECT_TRUE(std::signbit(nt::py_round(-0.0001, 2)));
  EXPECT_TRUE(std::signbit(nt::py_round(-0.0, 3)));
  EXPECT_TRUE(std::signbit(nt::py_round(-4.0, -1)));
  EXPECT_TRUE(std::signbit(nt::py_round(-3.0, -400)));
  EXPECT_FALSE(std::signbit(nt::py_round(0.0001, 2)));
}

TEST(PyRound, NonFiniteValuesPassUnchanged) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(nt::py_round(inf, 3), inf);
  EXPECT_EQ(nt::py_round(-inf, -2), -inf);
  EXPECT_TRUE(std::isnan(nt::py_round(std::nan(""), 3)));
}

TEST(PyRound, OverflowIsReported) {
  // Rounding up gives 2e308 here and 1.8e308 on the next line, both above the largest double. At
  // -300 the value rounds down and still fits.
  EXPECT_THROW(nt::py_round(1.7976931348623157e308, -308), std::overflow_error);
  EXPECT_THROW(nt::py_round(1.7976931348623157e308, -307), std::overflow_error);
  EXPECT_EQ(nt::py_round(1.7976931348623157e308, -300), 1.79769313e308);
}

// The correctly rounded decimal at n >= 0 places, by the C library's exact
// conversion: the same definition the host uses, reached another way.
double reference_round(double x, int n) {
  // The longest text has a sign, 309 digits, a point and 30 decimals, well within the buffer.
  char buf[800];
  std::snprintf(buf, sizeof buf, "%.*f", n, x);
  return std::strtod(buf, nullptr);
}

TEST(PyRound, AgreesWithExactDecimalConversion) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> coordinate(-5000.0, 5000.0);
  std::uniform_int_distribution<int> digits(0, 30);
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 200000; ++i) {
    double x;
    if (i % 3 == 0) {
      const uint64_t b = bits(gen);
      // Random bit patterns reach all magnitudes, subnormals included; infinities and NaNs are
      // skipped.
      std::memcpy(&x, &b, sizeof x);
      if (!std::isfinite(x)) continue;
    } else if (i % 3 == 1) {
      // Three decimals plus 0.0005 is close to a half at n = 3, where the exact binary value
      // decides the direction.
      x = std::round(coordinate(gen) * 1000.0) / 1000.0 + 0.0005;  // near halves
    } else {
      x = coordinate(gen);
    }
    const int n = digits(gen);
    const double expected = reference_round(x, n);
    const double got = nt::py_round(x, n);
    ASSERT_EQ(got, expected) << x << " at " << n;
    ASSERT_EQ(std::signbit(got), std::signbit(x)) << x << " at " << n;
  }
}

}  // namespace
