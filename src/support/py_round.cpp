#include "support/py_round.h"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

namespace nt {
namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPow10 = 22;
constexpr double kTwo52 = 4503599627370496.0;
constexpr double kTwo53 = 9007199254740992.0;

// Beyond these the host returns x itself, or a zero with the sign of x.
constexpr int64_t kMaxDigits = 323;
constexpr int64_t kMinDigits = -308;

// The integer nearest to the exact value scaled + err (|err| at most half an
// ulp of scaled), halves to even. Exact because |scaled| < 2^52: either scaled
// lies on a half and the sign of err decides, or err cannot reach the half.
double round_exact_sum(double scaled, double err) {
  const double r = std::nearbyint(scaled);
  const double diff = scaled - r;
  if (diff == 0.5 && err > 0) return r + 1;
  if (diff == -0.5 && err < 0) return r - 1;
  return r;
}

// The fast case: 10^|n| is an exact double and the scaled value fits 52 bits,
// so one fma recovers the exact scaling error and one correctly rounded
// multiply or divide gives the double nearest the rounded decimal.
bool round_fast(double x, int n, double* out) {
  if (n > kMaxExactPow10 || n < -kMaxExactPow10) return false;
  if (n >= 0) {
    const double p10 = kPow10[n];
    const double scaled = x * p10;
    if (!(std::fabs(scaled) < kTwo52)) return false;
    if (std::fabs(scaled) < 0.25) {
      *out = std::copysign(0.0, x);
      return true;
    }
    const double err = std::fma(x, p10, -scaled);
    *out = std::copysign(round_exact_sum(scaled, err) / p10, x);
    return true;
  }
  const double p10 = kPow10[-n];
  const double scaled = x / p10;
  if (!(std::fabs(scaled) < kTwo52)) return false;
  if (std::fabs(scaled) < 0.25) {
    *out = std::copysign(0.0, x);
    return true;
  }
  const double rem = std::fma(-scaled, p10, x);  // x - scaled * p10, exactly
  *out = std::copysign(round_exact_sum(scaled, rem) * p10, x);
  return true;
}

double parse_decimal(const std::string& text) {
  double v = 0.0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec == std::errc::result_out_of_range) throw std::overflow_error("rounded value too large to represent");
  return v;
}

// |x| at n >= 0 decimals: the correctly rounded fixed-point text, read back.
double round_by_text(double ax, int n) {
  char buf[400];  // |x| < 2^52 here: at most 16 integer digits, a point, 323 decimals
  const auto res = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::fixed, n);
  return parse_decimal(std::string(buf, res.ptr));
}

// |x| >= 2^53, an integer, to a multiple of 10^m: rounds its exact digits.
double round_integer_digits(double ax, int m) {
  char buf[320];
  const auto res = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::fixed, 0);
  const std::string digits(buf, res.ptr);
  const size_t len = digits.size();
  if (static_cast<size_t>(m) > len) return 0.0;  // below 10^(m-1), under half of 10^m
  std::string head = len > static_cast<size_t>(m) ? digits.substr(0, len - m) : "0";
  const std::string tail = digits.substr(len - m);
  int cmp = tail[0] < '5' ? -1 : tail[0] > '5' ? 1 : 0;
  if (cmp == 0 && tail.find_first_not_of('0', 1) != std::string::npos) cmp = 1;
  const bool odd = (head.back() - '0') % 2 == 1;
  if (cmp > 0 || (cmp == 0 && odd)) {
    size_t i = head.size();
    while (i > 0 && head[i - 1] == '9') head[--i] = '0';
    if (i == 0)
      head.insert(head.begin(), '1');
    else
      ++head[i - 1];
  }
  return parse_decimal(head + "e" + std::to_string(m));
}

}  // namespace

double py_round(double x, int64_t ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return 0.0 * x;
  const int n = static_cast<int>(ndigits);
  double out = 0.0;
  if (round_fast(x, n, &out)) return out;
  const double ax = std::fabs(x);
  if (n >= 0) {
    // A double of 2^52 or more is an integer: no decimal of it changes.
    if (ax >= kTwo52) return x;
    return std::copysign(round_by_text(ax, n), x);
  }
  // Here 10^-n exceeds 10^22, or |x| / 10^-n is at least 2^52.
  if (ax < kTwo53) return std::copysign(0.0, x);
  return std::copysign(round_integer_digits(ax, -n), x);
}

}  // namespace nt
