/*
 * Checks the vectorised math routines at the scalar level and, where the CPU allows, at AVX2. A
 * shared list of arguments runs through expect_vector_function, which compares each result with a
 * long double reference and with the same element computed alone. Other tests cover the choice of
 * level, the index where a loop falls back to scalar code, exact power formulas, cross entropy and
 * lane sums. Where a vector part and a tail use different functions, the expected values are built
 * separately for each, because the comparison is exact.
 */
#include "support/vector_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using nt::VectorLevel;

// Both features are required, so a CPU with AVX2 but no FMA counts as scalar in the expected level
// and skips the AVX2 checks.
bool cpu_avx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

TEST(VectorMath, LevelFromTheBuildDescription) {
  // The expected level follows the CPU, because a build description naming AVX2 must not select
  // instructions that the machine cannot run.
  const VectorLevel avx2 = cpu_avx2() ? VectorLevel::avx2 : VectorLevel::scalar;
  EXPECT_EQ(nt::vector_level_from_config("  - C++ Version: 201402\n  - CPU capability usage: AVX2\n  - x\n"), avx2);
  EXPECT_EQ(nt::vector_level_from_config("  - CPU capability usage: NO AVX\n"), VectorLevel::scalar);
  // The text here ends without a newline, so the capability has to be read correctly on an
  // unterminated last line too.
  EXPECT_EQ(nt::vector_level_from_config("  - CPU capability usage: DEFAULT"), VectorLevel::scalar);
  EXPECT_EQ(nt::vector_level_from_config("no such line"), VectorLevel::scalar);
  // AVX-512 only where this CPU runs it, else the next level down.
  const VectorLevel avx512 = nt::vector_level_from_config("  - CPU capability usage: AVX512\n");
  if (!__builtin_cpu_supports("avx512f")) {
    EXPECT_EQ(avx512, avx2);
  } else {
    EXPECT_EQ(avx512, VectorLevel::avx512);
  }
}

TEST(VectorMath, ScalarFallbackOfTheElementWiseLoops) {
  // One step covers 64 bytes at AVX2, which is 16 floats or 8 doubles. The scalar level reports
  // the same 16 floats, and AVX-512 doubles it to 32.
  EXPECT_EQ(nt::vector_loop_step(VectorLevel::avx2, sizeof(float)), 16);
  EXPECT_EQ(nt::vector_loop_step(VectorLevel::avx2, sizeof(double)), 8);
  EXPECT_EQ(nt::vector_loop_step(VectorLevel::scalar, sizeof(float)), 16);
  EXPECT_EQ(nt::vector_loop_step(VectorLevel::avx512, sizeof(float)), 32);
  EXPECT_EQ(nt::scalar_loop_tail(VectorLevel::avx2, sizeof(float), 2400), 2400);
  // The result is the index of the first element left to scalar code. With steps of 16, 248 floats
  // make 15 full steps and the tail starts at 240; 2400 divides evenly, so its tail is empty; 7
  // doubles do not fill one step of 8, so all of them are scalar.
  EXPECT_EQ(nt::scalar_loop_tail(VectorLevel::avx2, sizeof(float), 248), 240);
  EXPECT_EQ(nt::scalar_loop_tail(VectorLevel::avx2, sizeof(double), 7), 0);
}

// Arguments over the whole range of each function, its special values, and a
// length that leaves a partial vector at every width.
template <typename T>
std::vector<T> arguments() {
  // The list holds 13 special values and 150 generated ones. Its length of 163 leaves a remainder
  // of 3 for widths of 4, 8 and 16. The values 88.7 and -103.9 sit just inside the finite, nonzero
  // range of exp for float, and 709.7 and -745.1 do so for double; for float, the latter two
  // overflow and underflow.
  const T inf = std::numeric_limits<T>::infinity();
  std::vector<T> v{T(0),
                   -T(0),
                   inf,
                   -inf,
                   std::numeric_limits<T>::quiet_NaN(),
                   std::numeric_limits<T>::min(),
                   std::numeric_limits<T>::denorm_min(),
                   T(1),
                   T(-1),
                   T(88.7),
                   T(-103.9),
                   T(709.7),
                   T(-745.1)};
  // The exponent cycles from -20 to 19 and each third value, starting with the first, is negative,
  // so log and pow also meet arguments outside their domain.
  for (int i = 0; i < 150; ++i)
    v.push_back(static_cast<T>(std::ldexp(1.0 + i * 0.0371, i % 40 - 20) * (i % 3 ? 1 : -1)));
  return v;
}

// T is given explicitly, while f and reference are deduced. The bound ulps is the permitted error
// in units of the spacing between neighbouring T values at the expected result.
template <typename T, typename F, typename R>
void expect_vector_function(F f, R reference, double ulps) {
  const std::vector<T> in = arguments<T>();
  const int64_t n = static_cast<int64_t>(in.size());
  for (VectorLevel level : {VectorLevel::scalar, VectorLevel::avx2}) {
    // Skipping just this level, and not the whole test, keeps the scalar checks running on a CPU
    // without AVX2.
    if (level == VectorLevel::avx2 && !cpu_avx2()) continue;
    std::vector<T> whole(n), alone(1);
    f(level, in.data(), n, whole.data());
    for (int64_t i = 0; i < n; ++i) {
      // An element's value does not depend on its lane or on the partial
      // vector it may end up in.
      f(level, &in[i], 1, alone.data());
      if (std::isnan(whole[i])) {
        EXPECT_TRUE(std::isnan(alone[0]));
      } else {
        EXPECT_EQ(whole[i], alone[0]) << in[i];
      }
      const long double want = reference(static_cast<long double>(in[i]));
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(whole[i])) << in[i];
      } else if (!std::isfinite(want) || !std::isfinite(whole[i])) {
        // A finite long double may be too large for T: exp(709.7) is finite in the reference but
        // infinite as float. Converting it to T first makes the two infinities compare equal.
        EXPECT_EQ(whole[i], static_cast<T>(want)) << in[i];
      } else {
        const T rounded = static_cast<T>(want);
        // The spacing is the step from the rounded reference to the next larger T. For a result of
        // zero it is the smallest subnormal, so the allowance does not collapse to zero there.
        const long double spacing =
            std::fabs(static_cast<long double>(std::nextafter(rounded, std::numeric_limits<T>::infinity()) - rounded));
        // The difference is taken against the unrounded long double, so the error of rounding the
        // reference to T does not hide in it.
        EXPECT_LE(std::fabs(whole[i] - want), ulps * spacing) << in[i];
      }
    }
  }
}

TEST(VectorMath, FunctionsAreAccurateAndLaneIndependent) {
  auto exp_ref = [](long double v) { return std::exp(v); };
  auto log_ref = [](long double v) { return std::log(v); };
  auto log1p_ref = [](long double v) { return std::log1p(v); };
  // The exponent 2.5 is exact in float, double and long double, so the reference and both tested
  // types raise to the same power.
  auto pow_ref = [](long double v) { return std::pow(v, 2.5L); };
  // The typed pointers in these lambdas select the float or double overload, which an overloaded
  // function name passed to a template could not do by itself.
  auto exp_f = [](VectorLevel l, const float* in, int64_t n, float* out) { nt::vector_exp(l, in, n, out); };
  auto exp_d = [](VectorLevel l, const double* in, int64_t n, double* out) { nt::vector_exp(l, in, n, out); };
  auto log_f = [](VectorLevel l, const float* in, int64_t n, float* out) { nt::vector_log(l, in, n, out); };
  auto log_d = [](VectorLevel l, const double* in, int64_t n, double* out) { nt::vector_log(l, in, n, out); };
  auto log1p_f = [](VectorLevel l, const float* in, int64_t n, float* out) { nt::vector_log1p(l, in, n, out); };
  auto log1p_d = [](VectorLevel l, const double* in, int64_t n, double* out) { nt::vector_log1p(l, in, n, out); };
  auto pow_f = [](VectorLevel l, const float* in, int64_t n, float* out) { nt::vector_pow(l, in, 2.5, n, out); };
  auto pow_d = [](VectorLevel l, const double* in, int64_t n, double* out) { nt::vector_pow(l, in, 2.5, n, out); };
  expect_vector_function<float>(exp_f, exp_ref, 1.0);
  expect_vector_function<double>(exp_d, exp_ref, 1.0);
  expect_vector_function<float>(log_f, log_ref, 1.0);
  expect_vector_function<double>(log_d, log_ref, 1.0);
  expect_vector_function<float>(log1p_f, log1p_ref, 1.0);
  expect_vector_function<double>(log1p_d, log1p_ref, 1.0);
  expect_vector_function<float>(pow_f, pow_ref, 1.0);
  expect_vector_function<double>(pow_d, pow_ref, 1.0);
}

TEST(VectorMath, DefaultLevelIsTheCLibrary) {
  const std::vector<float> in = arguments<float>();
  std::vector<float> out(in.size());
  nt::vector_exp(VectorLevel::scalar, in.data(), static_cast<int64_t>(in.size()), out.data());
  for (size_t i = 0; i < in.size(); ++i)
    if (!std::isnan(in[i])) {
      // Exact equality is required here, unlike the one-ulp bound above. NaN inputs are left out
      // because NaN does not equal itself.
      EXPECT_EQ(out[i], std::exp(in[i])) << in[i];
    }
  nt::vector_pow(VectorLevel::scalar, in.data(), 0.3, static_cast<int64_t>(in.size()), out.data());
  for (size_t i = 0; i < in.size(); ++i)
    if (!std::isnan(out[i])) {
      // The exponent goes in as the double 0.3 but is compared with 0.3f, so it must be rounded to
      // the element type before the power is taken. Negative bases give NaN with this exponent,
      // which is why the filter looks at the output.
      EXPECT_EQ(out[i], std::pow(in[i], 0.3f)) << in[i];
    }
}

TEST(VectorMath, InPlace) {
  std::vector<double> v{0.5, -2.0, 3.0, 40.0, -0.125};
  if (!cpu_avx2()) GTEST_SKIP();
  std::vector<double> want(v.size());
  // The separate output must be computed first, since the next call overwrites its own input. Five
  // doubles are one full AVX2 register of four and one left over.
  nt::vector_exp(VectorLevel::avx2, v.data(), 5, want.data());
  nt::vector_exp(VectorLevel::avx2, v.data(), 5, v.data());
  EXPECT_EQ(v, want);
}

// The level's functions on the vector part, the C library's on the rest.
TEST(VectorMath, SigmoidAndPowerTakeTheScalarFallbackAtTheTail) {
  if (!cpu_avx2()) GTEST_SKIP();
  std::vector<float> x;
  for (int i = 0; i < 40; ++i) x.push_back(-9.0f + 0.4567f * i);
  // With 40 floats and a step of 16, two full steps cover elements 0 to 31, and the last eight
  // belong to the scalar tail.
  const int64_t n = static_cast<int64_t>(x.size()), vector_count = 32;
  std::vector<float> p(n), e(n), neg(n);
  nt::vector_sigmoid(VectorLevel::avx2, x.data(), n, vector_count, p.data());
  for (int64_t i = 0; i < n; ++i) neg[i] = 0.0f - x[i];
  // The exponentials are taken over all 40 elements in one call. They can stand for those inside
  // vector_sigmoid because an element's value does not depend on its lane.
  nt::vector_exp(VectorLevel::avx2, neg.data(), n, e.data());
  for (int64_t i = 0; i < n; ++i) {
    const float want = i < vector_count ? 1.0f / (e[i] + 1.0f) : 1.0f / (1.0f + std::exp(-x[i]));
    EXPECT_EQ(p[i], want) << i;
  }
  std::vector<float> base(n), pw(n), vec(n);
  for (int64_t i = 0; i < n; ++i) base[i] = 0.05f + 0.05f * i;
  nt::pow_by_number(VectorLevel::avx2, base.data(), 1.7, n, vector_count, pw.data());
  nt::vector_pow(VectorLevel::avx2, base.data(), 1.7, n, vec.data());
  for (int64_t i = 0; i < n; ++i) {
    // The tail raises the base to the power in double and then rounds to float, so it may differ
    // in the last bit from the vector result for the same base.
    const float want = i < vector_count ? vec[i] : static_cast<float>(std::pow(static_cast<double>(base[i]), 1.7));
    EXPECT_EQ(pw[i], want) << i;
  }
}

TEST(VectorMath, PowerByTheExactlyFormedExponents) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> base{0.3f, 2.0f, 0.0f, -1.5f, nan, 7.25f};
  // These exponents must give the same bits as plain multiplication, division and square root. The
  // bases include edge cases: exponent 0 gives 1 even for NaN, -0.5 turns a zero base into
  // infinity, and 0.5 makes -1.5 NaN. The lambdas capture nothing, so they convert to the function
  // pointers stored in the table.
  const std::vector<std::pair<double, float (*)(float)>> cases{
      {0.0, [](float) { return 1.0f; }},           {1.0, [](float v) { return v; }},
      {0.5, [](float v) { return std::sqrt(v); }}, {-0.5, [](float v) { return 1.0f / std::sqrt(v); }},
      {-1.0, [](float v) { return 1.0f / v; }},    {2.0, [](float v) { return v * v; }},
      {3.0, [](float v) { return v * v * v; }},    {-2.0, [](float v) { return 1.0f / (v * v); }}};
  std::vector<float> out(base.size());
  for (const auto& c : cases) {
    // The vector count equals the full length of 6, so no element takes the scalar tail.
    nt::pow_by_number(VectorLevel::avx2, base.data(), c.first, 6, 6, out.data());
    for (size_t i = 0; i < base.size(); ++i) {
      const float want = c.second(base[i]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[i])) << c.first;
      } else {
        EXPECT_EQ(out[i], want) << c.first << " " << base[i];
      }
    }
  }
}

TEST(VectorMath, CrossEntropyWithLogits) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  // Logits and targets pair up by index. The first seven pairs are finite and are compared with a
  // formula; the last five hold an infinity or a NaN and are checked by kind.
  const std::vector<double> x{-30.0, -2.5, -0.0, 0.0, 0.75, 4.0, 40.0, inf, inf, -inf, nan, 3.0};
  const std::vector<double> t{0.0, 1.0, 0.5, 0.0, 0.2, 1.0, 0.0, 0.0, 1.0, 0.0, 1.0, nan};
  const int64_t n = static_cast<int64_t>(x.size());
  for (VectorLevel level : {VectorLevel::scalar, VectorLevel::avx2}) {
    if (level == VectorLevel::avx2 && !cpu_avx2()) continue;
    std::vector<double> ce(n);
    nt::binary_cross_entropy_with_logits(level, x.data(), t.data(), n, ce.data());
    for (int64_t i = 0; i < 7; ++i) {
      // This form stays finite for large logits because the exponential's argument is never
      // positive. For x = 4 and t = 1 it gives 4 - 4 + log1p(exp(-4)), about 0.01815.
      const long double v = x[i], want = std::max(v, 0.0L) - v * t[i] + std::log1p(std::exp(-std::fabs(v)));
      // The allowance is absolute near zero and grows with the result: a loss of 40 permits about
      // 1.6e-14.
      EXPECT_NEAR(ce[i], static_cast<double>(want), 4e-16 * (1.0 + std::fabs(static_cast<double>(want)))) << x[i];
    }
    // (1 - t) x + max(-x, 0) is inf for x = inf, t = 0; 0 * inf, or
    // inf - inf inside the exponential, gives NaN; NaN stays NaN.
    EXPECT_EQ(ce[7], inf);
    for (int64_t i = 8; i < n; ++i) EXPECT_TRUE(std::isnan(ce[i])) << i;
  }
}

TEST(VectorMath, SumsInLanesAreTheSameAtEveryLevel) {
  std::vector<float> v;
  for (int i = 0; i < 43; ++i) v.push_back(std::ldexp(1.0f + 0.1f * i, (i * 7) % 30 - 15) * (i % 3 ? 1.0f : -1.0f));
  double scalar[nt::kSumLanes] = {}, vector[nt::kSumLanes] = {}, want[nt::kSumLanes] = {};
  // Element i belongs to lane i % nt::kSumLanes. Adding in index order fixes the rounding within
  // each lane, so the lanes can be compared exactly.
  for (size_t i = 0; i < v.size(); ++i) want[i % nt::kSumLanes] += v[i];
  // Two calls, the second continuing the lanes where the first left them.
  for (VectorLevel level : {VectorLevel::scalar, VectorLevel::avx2}) {
    if (level == VectorLevel::avx2 && !cpu_avx2()) continue;
    double* lanes = level == VectorLevel::scalar ? scalar : vector;
    nt::add_in_lanes(level, v.data(), 24, lanes);
    // The call receives no lane offset, so the first length, 24, has to be a multiple of
    // nt::kSumLanes for element 24 to belong to lane 0.
    nt::add_in_lanes(level, v.data() + 24, 19, lanes);
    for (int64_t l = 0; l < nt::kSumLanes; ++l) EXPECT_EQ(lanes[l], want[l]) << l;
  }
}

}  // namespace
