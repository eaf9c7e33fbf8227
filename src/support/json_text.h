#pragma once
// The exact text that the host's JSON writer gives, with its default settings,
// for plain scalars: ASCII-only string literals, decimal integers and
// shortest round-trip floats with the NaN, Infinity and -Infinity tokens.
#include <cstddef>
#include <cstdint>
#include <string>

namespace nt {

// repr() of a float: the shortest digits that read back to the same double,
// fixed notation for decimal exponents -4..15 ("0.0001", "100.0", "-0.0"),
// exponent notation otherwise ("1e-05", "1.5e+16"); "nan", "inf", "-inf".
void append_float_repr(std::string& out, double v);

// The JSON writer's float: repr() for finite values, else NaN, Infinity or
// -Infinity.
void append_json_double(std::string& out, double v);

void append_json_int(std::string& out, int64_t v);

// A JSON string literal of the code points s[0..n), escaped the way the host
// escapes with ensure_ascii: \" \\ \b \f \n \r \t, every other code point
// outside space..tilde as \u00XX (lower-case hex), above U+FFFF as a surrogate
// pair. Lone surrogates are written as their own \u escape. The three widths
// match the host's three string storage kinds.
void append_json_string(std::string& out, const uint8_t* s, size_t n);
void append_json_string(std::string& out, const uint16_t* s, size_t n);
void append_json_string(std::string& out, const uint32_t* s, size_t n);

// The literal of an ASCII or Latin-1 text (each byte one code point), for keys
// written by C++ code.
inline void append_json_string(std::string& out, const std::string& latin1) {
  append_json_string(out, reinterpret_cast<const uint8_t*>(latin1.data()), latin1.size());
}

}  // namespace nt
