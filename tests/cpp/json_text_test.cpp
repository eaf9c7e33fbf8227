/*
 * Checks the functions that append JSON text to a std::string: doubles, integers and strings given
 * as code points. Small wrappers begin with an empty string, so each comparison sees exactly what
 * one call wrote, while the integer and append tests pass a string that already holds text, which
 * must survive.
 */
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string repr(double v) {
  std::string s;
  nt::append_float_repr(s, v);
  return s;
}

std::string json_double(double v) {
  std::string s;
  nt::append_json_double(s, v);
  return s;
}

std::string literal(const std::vector<uint32_t>& code_points) {
  std::string s;
  nt::append_json_string(s, code_points.data(), code_points.size());
  return s;
}

TEST(JsonText, FloatReprMatchesTheHost) {
  struct Case {
    double v;
    const char* text;
  };
  // Neighbouring entries pin where the notation changes: 0.0001 and 9999999999999998.0 are written
  // out, while 1e-05 and 1e16 take an exponent of at least two digits. The digits are the fewest
  // that read back as the same double, 17 for 0.30000000000000004 but 16 for 1.0 / 3.0.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-2.675, "-2.675"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {1.5e-07, "1.5e-07"},
      {1e-07, "1e-07"},
      {123456789012345.6, "123456789012345.6"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345e+16, "1.2345e+16"},
      {1e22, "1e+22"},
      {1e23, "1e+23"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const Case& c : cases) EXPECT_EQ(repr(c.v), c.text) << c.text;
  EXPECT_EQ(repr(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(repr(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(repr(std::nan("")), "nan");
}

TEST(JsonText, NonFiniteFloatsAreTheWriterTokens) {
  EXPECT_EQ(json_double(std::numeric_limits<double>::infinity()), "Infinity");
  EXPECT_EQ(json_double(-std::numeric_limits<double>::infinity()), "-Infinity");
  EXPECT_EQ(json_double(std::nan("")), "NaN");
  // A NaN loses its sign, unlike an infinity.
  EXPECT_EQ(json_double(-std::nan("")), "NaN");
  EXPECT_EQ(json_double(1e-07), "1e-07");
}

TEST(JsonText, Integers) {
  std::string s;
  nt::append_json_int(s, 0);
  s += ' ';
  nt::append_json_int(s, -42);
  s += ' ';
  // The magnitude of this value does not fit in int64_t, so negating it before writing the digits
  // would overflow.
  nt::append_json_int(s, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s, "0 -42 -9223372036854775808");
}

TEST(JsonText, StringsAreAsciiWithTheHostsEscapes) {
  EXPECT_EQ(literal({}), "\"\"");
  EXPECT_EQ(literal({'a', '/', ' ', '~'}), "\"a/ ~\"");
  EXPECT_EQ(literal({'"', '\\'}), "\"\\\"\\\\\"");
  EXPECT_EQ(literal({'\b', '\f', '\n', '\r', '\t'}), "\"\\b\\f\\n\\r\\t\"");
  EXPECT_EQ(literal({0x00, 0x1F, 0x7F}), "\"\\u0000\\u001f\\u007f\"");
  EXPECT_EQ(literal({0xE9, 0x20AC, 0xFFFF}), "\"\\u00e9\\u20ac\\uffff\"");
  EXPECT_EQ(literal({0xD800, 0xDFFF}), "\"\\ud800\\udfff\"");                   // lone surrogates
  // For 0x1F600, subtracting 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give d83d and its
  // lower ten, 0x200, give de00.
  EXPECT_EQ(literal({0x1F600, 0x10FFFF}), "\"\\ud83d\\ude00\\udbff\\udfff\"");  // surrogate pairs
}

TEST(JsonText, AllStorageWidthsAgree) {
  const uint8_t narrow[] = {'x', 0xE9, '"'};
  const uint16_t wide[] = {'x', 0xE9, '"'};
  std::string a, b, c;
  // The byte 0xE9 counts as a code point, not as part of a UTF-8 sequence, so it must match the
  // wider inputs.
  nt::append_json_string(a, narrow, 3);
  nt::append_json_string(b, wide, 3);
  c = literal({'x', 0xE9, '"'});
  EXPECT_EQ(a, "\"x\\u00e9\\\"\"");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  std::string key;
  nt::append_json_string(key, std::string("file_name"));
  EXPECT_EQ(key, "\"file_name\"");
}

TEST(JsonText, AppendsToExistingText) {
  std::string s = "[";
  nt::append_json_double(s, 2.5);
  EXPECT_EQ(s, "[2.5");
}

}  // namespace
