/*
 * Applies exp, log, log1p, pow, sigmoid and cross-entropy to float and double arrays, and sums
 * floats into double lanes, at a vector level chosen by the caller. vector_level_from_config
 * derives that level from a configuration text and lowers it to what the CPU runs; the other
 * functions trust the level they are given, so one the CPU lacks would execute illegal
 * instructions. Public overloads dispatch to the map loops, which feed SLEEF functions whole
 * vectors and then a zero-padded rest. Sigmoid and cross-entropy run as one vector pass at the
 * avx2 level and block by block through vector_exp and vector_log at the others.
 */
#include "support/vector_math.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

// SLEEF's header declares its vector functions only where the whole file is
// compiled for their instruction set. Here only the functions below are, so
// the few that they call are declared as the header declares them, under
// the same target (which fixes how the vectors are passed).
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f")
extern "C" {
__m256 Sleef_expf8_u10(__m256);
__m256 Sleef_logf8_u10(__m256);
__m256 Sleef_log1pf8_u10(__m256);
__m256 Sleef_powf8_u10(__m256, __m256);
__m256d Sleef_expd4_u10(__m256d);
__m256d Sleef_logd4_u10(__m256d);
__m256d Sleef_log1pd4_u10(__m256d);
__m256d Sleef_powd4_u10(__m256d, __m256d);
__m512 Sleef_expf16_u10(__m512);
__m512 Sleef_logf16_u10(__m512);
__m512 Sleef_log1pf16_u10(__m512);
__m512 Sleef_powf16_u10(__m512, __m512);
__m512d Sleef_expd8_u10(__m512d);
__m512d Sleef_logd8_u10(__m512d);
__m512d Sleef_log1pd8_u10(__m512d);
__m512d Sleef_powd8_u10(__m512d, __m512d);
}
#pragma GCC pop_options

namespace nt {

namespace {

// FMA is left out of the targets: the tensor library rounds every product and
// sum, so no arithmetic here may be contracted (SLEEF's own code uses FMA).
#define NT_TARGET_AVX2 __attribute__((target("avx2")))
#define NT_TARGET_AVX512 __attribute__((target("avx2,avx512f")))

template <typename V, typename T>
NT_TARGET_AVX2 inline V load_part(const T* p, int64_t n) {
  // Zeroing first defines the lanes that the copy leaves alone. n must not exceed the lanes of V;
  // memcpy puts no alignment demand on p.
  V v{};
  std::memcpy(&v, p, n * sizeof(T));
  return v;
}

// One pass of a vector operation over arrays: whole vectors of V, then the
// rest in one vector padded with zeros, as the tensor library's unary maps
// do. One copy per instruction set, each compiled for its own.
template <typename V, typename T, typename Op, typename... In>
NT_TARGET_AVX2 void map_avx2(int64_t n, T* out, Op op, const In*... in) {
  constexpr int64_t lanes = sizeof(V) / sizeof(T);
  int64_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    // The pack expansion loads one vector per input array, so op receives as many arguments as
    // there are arrays. Loading precedes storing, which lets out be the same array as an input.
    const V v = op(load_part<V>(in + i, lanes)...);
    std::memcpy(out + i, &v, sizeof v);
  }
  if (i < n) {
    // With n = 10 floats, one whole vector covers 0 .. 7 and this one covers 8 and 9 plus six
    // zeros. Only those two results are copied out, so nothing past out + n is written.
    const V v = op(load_part<V>(in + i, n - i)...);
    std::memcpy(out + i, &v, (n - i) * sizeof(T));
  }
}

// Takes a single input array, unlike map_avx2; cross_entropy_of therefore composes its two-input
// formula from unary passes at this level.
template <typename V, typename T, typename Op>
NT_TARGET_AVX512 void map_avx512(int64_t n, T* out, Op op, const T* in) {
  constexpr int64_t lanes = sizeof(V) / sizeof(T);
  int64_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    V v;
    std::memcpy(&v, in + i, sizeof v);
    v = op(v);
    std::memcpy(out + i, &v, sizeof v);
  }
  if (i < n) {
    V v{};
    std::memcpy(&v, in + i, (n - i) * sizeof(T));
    v = op(v);
    std::memcpy(out + i, &v, (n - i) * sizeof(T));
  }
}

NT_TARGET_AVX2 inline __m256 exp_of(__m256 v) { return Sleef_expf8_u10(v); }
NT_TARGET_AVX2 inline __m256d exp_of(__m256d v) { return Sleef_expd4_u10(v); }
NT_TARGET_AVX2 inline __m256 log_of(__m256 v) { return Sleef_logf8_u10(v); }
NT_TARGET_AVX2 inline __m256d log_of(__m256d v) { return Sleef_logd4_u10(v); }

// The tensor library's vector sigmoid: exp(0 - x), plus 1, reciprocal.
struct SigmoidVector {
  template <typename V>
  NT_TARGET_AVX2 V operator()(V x) const {
    const V zero{}, one = zero + 1;
    return one / (exp_of(zero - x) + one);
  }
};

// Its cross-entropy with logits, operation by operation. Of exp(-m) and
// exp(-x - m) one has the argument 0 wherever x is finite, and is 1; the
// other has the sum of the two arguments, which also carries the NaN of
// x = -inf (inf - inf) and of a NaN.
struct CrossEntropyVector {
  template <typename V>
  NT_TARGET_AVX2 V operator()(V x, V t) const {
    const V zero{}, one = zero + 1;
    const V neg_x = -x;
    // A NaN fails the comparison and is kept, so it reaches the result instead of turning into
    // zero.
    const V max_val = neg_x < zero ? zero : neg_x;
    // For x = 2 the maximum is 0 and the argument is -2; for x = -2 the maximum is 2 and the
    // argument is -2 + 0, again -2. The exponent is thus never positive and e cannot overflow for
    // large |x|.
    const V e = exp_of(-max_val + (neg_x - max_val));
    return ((one - t) * x + max_val) + log_of(one + e);
  }
};

// The functions of each width, a power by a number broadcast to every lane.
template <__m256 (*F)(__m256)>
NT_TARGET_AVX2 void map_avx2(const float* in, int64_t n, float* out) {
  // The type of F selects among the overloads that take a function as template argument. This one
  // only reorders its arguments for the generic loop above.
  map_avx2<__m256>(n, out, F, in);
}

template <__m256d (*F)(__m256d)>
NT_TARGET_AVX2 void map_avx2(const double* in, int64_t n, double* out) {
  map_avx2<__m256d>(n, out, F, in);
}

template <__m512 (*F)(__m512)>
NT_TARGET_AVX512 void map_avx512(const float* in, int64_t n, float* out) {
  map_avx512<__m512>(n, out, F, in);
}

template <__m512d (*F)(__m512d)>
NT_TARGET_AVX512 void map_avx512(const double* in, int64_t n, double* out) {
  map_avx512<__m512d>(n, out, F, in);
}

NT_TARGET_AVX2 void pow_avx2(const float* base, float exponent, int64_t n, float* out) {
  const __m256 e = _mm256_set1_ps(exponent);
  // A lambda does not take over the target of the function around it, so it carries the attribute
  // itself; otherwise vectors would be passed to it under different rules.
  map_avx2<__m256>(
      n, out, [e](__m256 v) NT_TARGET_AVX2 { return Sleef_powf8_u10(v, e); }, base);
}

NT_TARGET_AVX2 void pow_avx2(const double* base, double exponent, int64_t n, double* out) {
  const __m256d e = _mm256_set1_pd(exponent);
  map_avx2<__m256d>(
      n, out, [e](__m256d v) NT_TARGET_AVX2 { return Sleef_powd4_u10(v, e); }, base);
}

NT_TARGET_AVX512 void pow_avx512(const float* base, float exponent, int64_t n, float* out) {
  const __m512 e = _mm512_set1_ps(exponent);
  map_avx512<__m512>(
      n, out, [e](__m512 v) NT_TARGET_AVX512 { return Sleef_powf16_u10(v, e); }, base);
}

NT_TARGET_AVX512 void pow_avx512(const double* base, double exponent, int64_t n, double* out) {
  const __m512d e = _mm512_set1_pd(exponent);
  map_avx512<__m512d>(
      n, out, [e](__m512d v) NT_TARGET_AVX512 { return Sleef_powd8_u10(v, e); }, base);
}

NT_TARGET_AVX2 void sigmoid_avx2(const float* x, int64_t n, float* out) {
  map_avx2<__m256>(n, out, SigmoidVector(), x);
}

NT_TARGET_AVX2 void sigmoid_avx2(const double* x, int64_t n, double* out) {
  map_avx2<__m256d>(n, out, SigmoidVector(), x);
}

NT_TARGET_AVX2 void cross_entropy_avx2(const float* x, const float* t, int64_t n, float* out) {
  map_avx2<__m256>(n, out, CrossEntropyVector(), x, t);
}

NT_TARGET_AVX2 void cross_entropy_avx2(const double* x, const double* t, int64_t n, double* out) {
  map_avx2<__m256d>(n, out, CrossEntropyVector(), x, t);
}

// Element i is added to lanes[i % kSumLanes], on top of what the lanes already hold, so the caller
// sets their start values. The index restarts at 0 in each call: an array summed in pieces keeps
// its lane assignment only if every piece but the last is a multiple of kSumLanes long.
NT_TARGET_AVX2 void add_in_lanes_avx2(const float* in, int64_t n, double* lanes) {
  __m256d low = _mm256_loadu_pd(lanes), high = _mm256_loadu_pd(lanes + 4);
  int64_t i = 0;
  for (; i + kSumLanes <= n; i += kSumLanes) {
    const __m256 v = _mm256_loadu_ps(in + i);
    // The lower four floats are widened to double before the addition, so the sum is rounded in
    // double; the upper four go to lanes 4 .. 7 in the same way.
    low = low + _mm256_cvtps_pd(_mm256_castps256_ps128(v));
    high = high + _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
  }
  // The registers must be stored before the rest is added, since the loop below updates the array
  // directly. With n = 10, elements 8 and 9 land in lanes 0 and 1.
  _mm256_storeu_pd(lanes, low);
  _mm256_storeu_pd(lanes + 4, high);
  for (; i < n; ++i) lanes[i % kSumLanes] += in[i];
}

template <typename T, typename F>
void map_scalar(const T* in, int64_t n, T* out, F f) {
  for (int64_t i = 0; i < n; ++i) out[i] = f(in[i]);
}

// Elements per pass of the formulas below, through buffers on the stack.
constexpr int64_t kBlock = 256;

// The first vector_count elements take the vector exponential and the rest std::exp, whose last
// bits may differ. The count is clamped to 0 .. n, so a negative or oversized value is accepted.
template <typename T>
void sigmoid_of(VectorLevel level, const T* x, int64_t n, int64_t vector_count, T* out) {
  const T one(1);
  if (level == VectorLevel::avx2) {
    const int64_t vector_n = std::max<int64_t>(0, std::min(n, vector_count));
    sigmoid_avx2(x, vector_n, out);
    for (int64_t i = vector_n; i < n; ++i) out[i] = one / (one + std::exp(-x[i]));
    return;
  }
  for (int64_t b = 0; b < n; b += kBlock) {
    const int64_t m = std::min(kBlock, n - b);
    // The split is an index into the whole array, so it is shifted by the block start. With n =
    // 600 and vector_count = 300 the three blocks get 256, 44 and 0 vector elements.
    const int64_t vector_m = std::max<int64_t>(0, std::min(m, vector_count - b));
    T e[kBlock];
    for (int64_t i = 0; i < m; ++i) e[i] = T(0) - x[b + i];
    vector_exp(level, e, vector_m, e);
    for (int64_t i = vector_m; i < m; ++i) e[i] = std::exp(e[i]);
    for (int64_t i = 0; i < m; ++i) out[b + i] = one / (e[i] + one);
  }
}

// Common exponents are computed by plain arithmetic at any level, and vector_count matters only
// for the others. The shortcuts are not interchangeable with pow: the square root of -inf is NaN,
// while pow(-inf, 0.5) is +inf.
template <typename T>
void power_of(VectorLevel level, const T* base, double exponent, int64_t n, int64_t vector_count, T* out) {
  const T one(1);
  // Holds for a NaN base as well, and -0.0 compares equal to 0.0, so it lands here too.
  if (exponent == 0.0) return std::fill(out, out + n, one);
  if (exponent == 1.0) return static_cast<void>(std::copy(base, base + n, out));
  if (exponent == 0.5) return map_scalar(base, n, out, [](T v) { return std::sqrt(v); });
  if (exponent == -0.5) return map_scalar(base, n, out, [one](T v) { return one / std::sqrt(v); });
  if (exponent == -1.0) return map_scalar(base, n, out, [one](T v) { return one / v; });
  if (exponent == 2.0) return map_scalar(base, n, out, [](T v) { return v * v; });
  if (exponent == 3.0) return map_scalar(base, n, out, [](T v) { return v * v * v; });
  if (exponent == -2.0) return map_scalar(base, n, out, [one](T v) { return one / (v * v); });
  const int64_t vector_n = std::max<int64_t>(0, std::min(n, vector_count));
  vector_pow(level, base, exponent, vector_n, out);
  // The rest is raised in double and then narrowed, whereas vector_pow on floats first rounds the
  // exponent to float. An exponent of 0.1 is therefore slightly different in the two parts, and
  // moving the boundary can change last bits.
  for (int64_t i = vector_n; i < n; ++i) out[i] = static_cast<T>(std::pow(static_cast<double>(base[i]), exponent));
}

template <typename T>
void cross_entropy_of(VectorLevel level, const T* x, const T* t, int64_t n, T* out) {
  // Two-input vector pass; the block loop below serves the scalar and avx512 levels.
  if (level == VectorLevel::avx2) return cross_entropy_avx2(x, t, n, out);
  const T one(1), zero(0);
  for (int64_t b = 0; b < n; b += kBlock) {
    const int64_t m = std::min(kBlock, n - b);
    T max_val[kBlock], e[kBlock];
    // As cross_entropy_avx2 forms it.
    for (int64_t i = 0; i < m; ++i) {
      const T neg_x = -x[b + i];
      max_val[i] = neg_x < zero ? zero : neg_x;
      e[i] = -max_val[i] + (neg_x - max_val[i]);
    }
    // The buffer e is reused in place, holding in turn the exponent, its exponential, one plus
    // that, and the logarithm. Results reach out only in the last loop of a block, after its
    // logits have been read.
    vector_exp(level, e, m, e);
    for (int64_t i = 0; i < m; ++i) e[i] = one + e[i];
    vector_log(level, e, m, e);
    for (int64_t i = 0; i < m; ++i) out[b + i] = ((one - t[b + i]) * x[b + i] + max_val[i]) + e[i];
  }
}

// The avx2 test is part of the condition because NT_TARGET_AVX512 enables both sets and
// add_in_lanes runs AVX2 code at the avx512 level.
bool cpu_runs_avx512() { return cpu_runs_avx2() && __builtin_cpu_supports("avx512f"); }

}  // namespace

bool cpu_runs_avx2() {
  // Evaluated once, on the first call. FMA is required although the loops here avoid it, because
  // the SLEEF functions they call use it.
  static const bool runs = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return runs;
}

VectorLevel vector_level_from_config(const std::string& config) {
  const std::string key = "CPU capability usage: ";
  const size_t at = config.find(key);
  if (at == std::string::npos) return VectorLevel::scalar;
  // Takes the text from the key to the end of its line. Without a newline the count is huge and
  // substr stops at the end of the string.
  const std::string name = config.substr(at + key.size(), config.find('\n', at) - at - key.size());
  // rfind at position 0 is a prefix test, so longer names starting with AVX512 match. On a CPU
  // without AVX-512 such a name falls through to avx2, and failing that to scalar.
  if (name.rfind("AVX512", 0) == 0 && cpu_runs_avx512()) return VectorLevel::avx512;
  if ((name.rfind("AVX512", 0) == 0 || name.rfind("AVX2", 0) == 0) && cpu_runs_avx2()) return VectorLevel::avx2;
  return VectorLevel::scalar;
}

int64_t vector_loop_step(VectorLevel level, size_t element_size) {
  // Two vectors of the level's width in bytes; the default level's vector
  // type is a 32-byte array.
  const int64_t bytes = level == VectorLevel::avx512 ? 64 : 32;
  // Gives 32 floats or 16 doubles at avx512, and 16 floats or 8 doubles at the other levels,
  // scalar included.
  return 2 * bytes / static_cast<int64_t>(element_size);
}

// Elements left over after the whole vectors also go through SLEEF, so a result does not depend on
// its position in the array. in and out may be the same array, as the block loops above use it.
void vector_exp(VectorLevel level, const float* in, int64_t n, float* out) {
  if (level == VectorLevel::avx512) return map_avx512<Sleef_expf16_u10>(in, n, out);
  if (level == VectorLevel::avx2) return map_avx2<Sleef_expf8_u10>(in, n, out);
  map_scalar(in, n, out, [](float v) { return std::exp(v); });
}

void vector_exp(VectorLevel level, const double* in, int64_t n, double* out) {
  if (level == VectorLevel::avx512) return map_avx512<Sleef_expd8_u10>(in, n, out);
  if (level == VectorLevel::avx2) return map_avx2<Sleef_expd4_u10>(in, n, out);
  map_scalar(in, n, out, [](double v) { return std::exp(v); });
}

void vector_log(VectorLevel level, const float* in, int64_t n, float* out) {
  if (level == VectorLevel::avx512) return map_avx512<Sleef_logf16_u10>(in, n, out);
  if (level == VectorLevel::avx2) return map_avx2<Sleef_logf8_u10>(in, n, out);
  map_scalar(in, n, out, [](float v) { return std::log(v); });
}

void vector_log(VectorLevel level, const double* in, int64_t n, double* out) {
  if (level == VectorLevel::avx512) return map_avx512<Sleef_logd8_u10>(in, n, out);
  if (level == VectorLevel::avx2) return map_avx2<Sleef_logd4_u10>(in, n, out);
  map_scalar(in, n, out, [](double v) { return std::log(v); });
}

void vector_log1p(VectorLevel level, const float* in, int64_t n, float* out) {
  if (level == VectorLevel::avx512) return map_avx512<Sleef_log1pf16_u10>(in, n, out);
  if (level == VectorLevel::avx2) return map_avx2<Sleef_log1pf8_u10>(in, n, out);
  map_scalar(in, n, out, [](float v) { return std::log1p(v); });
}

void vector_log1p(VectorLevel level, const double* in, int64_t n, double* out) {
  if (level == VectorLevel::avx512) return map_avx512<Sleef_log1pd8_u10>(in, n, out);
  if (level == VectorLevel::avx2) return map_avx2<Sleef_log1pd4_u10>(in, n, out);
  map_scalar(in, n, out, [](double v) { return std::log1p(v); });
}

void vector_pow(VectorLevel level, const float* base, double exponent, int64_t n, float* out) {
  const float e = static_cast<float>(exponent);
  if (level == VectorLevel::avx512) return pow_avx512(base, e, n, out);
  if (level == VectorLevel::avx2) return pow_avx2(base, e, n, out);
  map_scalar(base, n, out, [e](float v) { return std::pow(v, e); });
}

void vector_pow(VectorLevel level, const double* base, double exponent, int64_t n, double* out) {
  if (level == VectorLevel::avx512) return pow_avx512(base, exponent, n, out);
  if (level == VectorLevel::avx2) return pow_avx2(base, exponent, n, out);
  map_scalar(base, n, out, [exponent](double v) { return std::pow(v, exponent); });
}

void pow_by_number(VectorLevel level, const float* base, double exponent, int64_t n, int64_t vector_count, float* out) {
  power_of(level, base, exponent, n, vector_count, out);
}

void pow_by_number(VectorLevel level, const double* base, double exponent, int64_t n, int64_t vector_count,
                   double* out) {
  power_of(level, base, exponent, n, vector_count, out);
}

void vector_sigmoid(VectorLevel level, const float* x, int64_t n, int64_t vector_count, float* out) {
  sigmoid_of(level, x, n, vector_count, out);
}

void vector_sigmoid(VectorLevel level, const double* x, int64_t n, int64_t vector_count, double* out) {
  sigmoid_of(level, x, n, vector_count, out);
}

// There is no vector_count here: at the vector levels the rest is padded and computed like the
// whole vectors.
void binary_cross_entropy_with_logits(VectorLevel level, const float* x, const float* t, int64_t n, float* out) {
  cross_entropy_of(level, x, t, n, out);
}

void binary_cross_entropy_with_logits(VectorLevel level, const double* x, const double* t, int64_t n, double* out) {
  cross_entropy_of(level, x, t, n, out);
}

// The avx512 level shares the AVX2 loop. Each lane receives the same elements in the same order as
// in the scalar loop below, so the level does not alter the sums.
void add_in_lanes(VectorLevel level, const float* in, int64_t n, double* lanes) {
  if (level != VectorLevel::scalar) return add_in_lanes_avx2(in, n, lanes);
  for (int64_t i = 0; i < n; ++i) lanes[i % kSumLanes] += in[i];
}

}  // namespace nt
