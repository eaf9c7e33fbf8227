#pragma once
// round(x, ndigits) with the host's semantics for floats: the exact value of
// the double is rounded to ndigits decimal places, halves to even (so 2.675
// at 2 digits gives 2.67: the double lies just below 2.675), and the result is
// the double nearest that decimal. A negative ndigits rounds to tens,
// hundreds, ...; NaN and the infinities pass unchanged; a zero result keeps
// the sign of x.
#include <cstdint>

namespace nt {

// Throws std::overflow_error("rounded value too large to represent") when the
// rounded decimal lies beyond the largest double, as the host does.
double py_round(double x, int64_t ndigits);

}  // namespace nt
