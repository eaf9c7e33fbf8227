/*
 * Appends floating-point numbers, integers and strings to an output string as JSON text. Strings
 * come out as pure ASCII, with everything outside the printable range escaped, whatever the width
 * of the input units. Doubles are converted to their shortest round-trip digits and then laid out
 * by hand in positional or exponent form. The functions keep no state and only add to the end of
 * the string they are given.
 */
#include "support/json_text.h"

#include <charconv>
#include <cmath>

namespace nt {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t c) {
  char buf[6] = {'\\', 'u', kHex[(c >> 12) & 0xF], kHex[(c >> 8) & 0xF], kHex[(c >> 4) & 0xF], kHex[c & 0xF]};
  out.append(buf, 6);
}

// Each unit is taken as a code point and not as part of UTF-8, so a uint8_t of E9 is written as
// the escape for U+00E9. Stretches that need no escape are copied when the next escape or the end
// is reached.
template <typename Char>
void append_escaped(std::string& out, const Char* s, size_t n) {
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  size_t run = 0;  // start of the current run of characters that need no escape
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = static_cast<uint32_t>(s[i]);
    if (c >= 0x20 && c <= 0x7E && c != '"' && c != '\\') continue;
    // Characters in a run are all printable ASCII, so narrowing them to char loses nothing.
    for (size_t k = run; k < i; ++k) out.push_back(static_cast<char>(s[k]));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"", 2);
        break;
      case '\\':
        out.append("\\\\", 2);
        break;
      case '\b':
        out.append("\\b", 2);
        break;
      case '\f':
        out.append("\\f", 2);
        break;
      case '\n':
        out.append("\\n", 2);
        break;
      case '\r':
        out.append("\\r", 2);
        break;
      case '\t':
        out.append("\\t", 2);
        break;
      default:
        if (c >= 0x10000) {
          // 0x1F600 leaves 0xF600, whose upper ten bits 0x3D give D83D and lower ten bits 0x200
          // give DE00.
          const uint32_t v = c - 0x10000;
          append_u_escape(out, 0xD800 | ((v >> 10) & 0x3FF));
          append_u_escape(out, 0xDC00 | (v & 0x3FF));
        } else {
          append_u_escape(out, c);
        }
    }
  }
  for (size_t k = run; k < n; ++k) out.push_back(static_cast<char>(s[k]));
  out.push_back('"');
}

}  // namespace

void append_float_repr(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", then
  // laid out the way the host's repr lays them out.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[32];
  int ndigits = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[ndigits++] = *p;
    ++p;
  }
  int exp10 = 0;
  // std::from_chars does not accept a leading plus, so it is skipped; a minus is read as part of
  // the number.
  std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  const int decpt = exp10 + 1;  // digits d1 d2 ... stand for 0.d1d2... x 10^decpt
  // Decimal exponents from -4 to 15 are written positionally: 0.0001 has decpt -3 and stays so,
  // while 0.00001 has decpt -4 and becomes 1e-05. At the other end 1e16 has decpt 17 and becomes
  // 1e+16.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out.append(digits, static_cast<size_t>(ndigits));
    } else if (decpt >= ndigits) {
      out.append(digits, static_cast<size_t>(ndigits));
      out.append(static_cast<size_t>(decpt - ndigits), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<size_t>(decpt));
      out.push_back('.');
      out.append(digits + decpt, static_cast<size_t>(ndigits - decpt));
    }
    return;
  }
  out.push_back(digits[0]);
  if (ndigits > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<size_t>(ndigits - 1));
  }
  out.push_back('e');
  out.push_back(exp10 < 0 ? '-' : '+');
  const int a = exp10 < 0 ? -exp10 : exp10;
  // The exponent has at least two digits, as in 1e-05.
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
}

// Differs from append_float_repr only in the names of the non-finite values, which here are the
// tokens the JSON reader accepts.
void append_json_double(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "Infinity" : "-Infinity";
  } else {
    append_float_repr(out, v);
  }
}

void append_json_int(std::string& out, int64_t v) {
  // The longest int64 takes 20 characters with its sign, so the conversion cannot run out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void append_json_string(std::string& out, const uint8_t* s, size_t n) { append_escaped(out, s, n); }
void append_json_string(std::string& out, const uint16_t* s, size_t n) { append_escaped(out, s, n); }
void append_json_string(std::string& out, const uint32_t* s, size_t n) { append_escaped(out, s, n); }

}  // namespace nt
