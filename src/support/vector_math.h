#pragma once
// Exponential, logarithms and power over arrays, rounded exactly as the
// tensor library's CPU kernels round them, so that a fused kernel built on
// these gives the very values of the tensor operations it replaces.
//
// The tensor library compiles its CPU kernels at several instruction-set
// levels and runs one. At the AVX2 and AVX-512 levels its vector type calls
// SLEEF's 1-ulp functions (Sleef_expf8_u10, Sleef_expd4_u10, ... and their
// 16- and 8-lane forms); at its default level the vector type is a plain
// array whose functions call the C library's (std::exp on each element).
// Its element-wise loops come in two kinds:
// - unary maps such as exp and log run whole vectors and then one partial
//   vector, so every element takes the vector function;
// - loops with a scalar fallback (sigmoid, pow by a number, ...) run blocks
//   of two vectors and compute the last (n mod 2 vectors) elements of each
//   chunk with the scalar expression, which calls the C library.
// The functions here are the vector functions of a level; scalar_loop_tail
// says where the scalar fallback of the second kind begins.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nt {

enum class VectorLevel { scalar, avx2, avx512 };

// This CPU runs AVX2 with FMA (what SLEEF's 8-lane functions and the
// kernels' AVX2 paths are built for); checked once.
bool cpu_runs_avx2();

// The level named by the tensor library's build description (its
// show_config() text: "CPU capability usage: AVX2", "... NO AVX", ...),
// lowered to what this CPU can run.
VectorLevel vector_level_from_config(const std::string& config);

// The number of elements a two-vector block of the tensor library's
// element-wise loops holds at a level, for elements of element_size bytes.
int64_t vector_loop_step(VectorLevel level, size_t element_size);

// Where that loop's scalar fallback begins in a chunk of n elements.
inline int64_t scalar_loop_tail(VectorLevel level, size_t element_size, int64_t n) {
  return n - n % vector_loop_step(level, element_size);
}

// out[i] = f(in[i]) for i < n, as the level's vector function; in and out
// may be the same array.
void vector_exp(VectorLevel level, const float* in, int64_t n, float* out);
void vector_exp(VectorLevel level, const double* in, int64_t n, double* out);
void vector_log(VectorLevel level, const float* in, int64_t n, float* out);
void vector_log(VectorLevel level, const double* in, int64_t n, double* out);
void vector_log1p(VectorLevel level, const float* in, int64_t n, float* out);
void vector_log1p(VectorLevel level, const double* in, int64_t n, double* out);
// out[i] = base[i]^exponent, the exponent rounded to the element type first.
void vector_pow(VectorLevel level, const float* base, double exponent, int64_t n, float* out);
void vector_pow(VectorLevel level, const double* base, double exponent, int64_t n, double* out);

// The tensor library's power by a number, for i < n: exactly formed for the
// exponents 0, 1, 0.5, -0.5, -1, 2, 3 and -2; for any other, the level's pow
// for i < vector_count and the C library's double-precision pow for the rest.
void pow_by_number(VectorLevel level, const float* base, double exponent, int64_t n, int64_t vector_count, float* out);
void pow_by_number(VectorLevel level, const double* base, double exponent, int64_t n, int64_t vector_count,
                   double* out);

// The tensor library's sigmoid, 1 / (1 + exp(-x)), for i < n: the level's
// exp for i < vector_count, the C library's for the rest (the loop's scalar
// fallback; see scalar_loop_tail).
void vector_sigmoid(VectorLevel level, const float* x, int64_t n, int64_t vector_count, float* out);
void vector_sigmoid(VectorLevel level, const double* x, int64_t n, int64_t vector_count, double* out);

// Its binary cross-entropy with logits, element by element, as its formula
// forms it: ((1 - t) x + m) + log(exp(-m) + exp(-x - m)), m = max(-x, 0)
// with a NaN kept. The exponentials and the logarithm are unary maps, so
// every element takes the level's functions.
void binary_cross_entropy_with_logits(VectorLevel level, const float* x, const float* t, int64_t n, float* out);
void binary_cross_entropy_with_logits(VectorLevel level, const double* x, const double* t, int64_t n, double* out);

// lanes[i mod 8] += in[i] in double precision for i < n, each lane in element
// order: the sum of an array in eight independent chains of additions, the
// same at every level.
constexpr int64_t kSumLanes = 8;
void add_in_lanes(VectorLevel level, const float* in, int64_t n, double* lanes);

}  // namespace nt
