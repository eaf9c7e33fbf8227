/*
 * Tests the JSON reader, which turns text into a tape of records, a key table and a list of root
 * members. render walks the tape and prints a token per record, so most tests compare short
 * strings, with "refused" standing for text the reader did not accept. Arrays at one configured
 * path may be packed as vertex coordinates. Later tests feed long input in pieces, stop it midway
 * and free the front of the tape.
 */
#include "support/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using nt::JsonReadResult;
using nt::JsonTape;

// Together the names describe one path: the root object's "annotations" array, an object in it,
// and that object's "points".
nt::JsonReadOptions vertex_options() {
  nt::JsonReadOptions o;
  o.vertex_array_member = "annotations";
  o.vertex_points_member = "points";
  o.nan = std::nan("");
  return o;
}

// Seventeen significant digits tell any two doubles apart and keep the sign of -0, so equal text
// means equal values. That is why 0.1 prints as 0.10000000000000001.
std::string number_text(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The tape as text, one token per record.
std::string render(const nt::JsonDocument& doc) {
  std::string out;
  JsonTape::Position p = doc.tape.begin();
  const JsonTape::Position end = doc.tape.end();
  // Positions are ordered by chunk first and by word within the chunk.
  while (p.chunk < end.chunk || (p.chunk == end.chunk && p.word < end.word)) {
    // read moves p past the record; the loop has no other step.
    const JsonTape::Record r = doc.tape.read(p);
    if (!out.empty()) out += ' ';
    switch (r.kind) {
      case JsonTape::kBeginObject: out += '{'; break;
      case JsonTape::kBeginArray: out += '['; break;
      // Objects and arrays share one end record, printed as ")".
      case JsonTape::kEnd: out += ')'; break;
      // For a key the value is an index into doc.keys; for the string kinds it is the length in
      // bytes.
      case JsonTape::kKey: out += "k:" + doc.keys[r.value]; break;
      case JsonTape::kString: out += "s:" + std::string(r.bytes(), r.value); break;
      case JsonTape::kSurrogateString: out += "S:" + std::string(r.bytes(), r.value); break;
      case JsonTape::kInt: out += "i:" + std::to_string(r.integer()); break;
      // Built without a length, so the digits must end in a zero byte. The same goes for
      // kFloatText.
      case JsonTape::kBigInt: out += "I:" + std::string(r.bytes()); break;
      case JsonTape::kFloat: out += "f:" + number_text(r.real()); break;
      case JsonTape::kFloatText: out += "F:" + std::string(r.bytes()); break;
      case JsonTape::kTrue: out += "true"; break;
      case JsonTape::kFalse: out += "false"; break;
      case JsonTape::kNull: out += "null"; break;
      case JsonTape::kNaN: out += "nan"; break;
      case JsonTape::kInfinity: out += "inf"; break;
      case JsonTape::kNegativeInfinity: out += "-inf"; break;
      case JsonTape::kVertexPairs:
      case JsonTape::kVertexFlat:
        out += r.kind == JsonTape::kVertexPairs ? "v" : "vflat";
        out += std::to_string(r.value) + ":";
        // value counts points, and each point has two doubles, x and y in turn.
        for (uint64_t k = 0; k < 2 * r.value; ++k) out += (k ? "," : "") + number_text(r.doubles()[k]);
        break;
    }
  }
  return out;
}

// Results other than kRead become "refused", so a test using this cannot tell the causes apart.
std::string read_text(const std::string& text, const nt::JsonReadOptions& options = nt::JsonReadOptions()) {
  nt::JsonDocument doc;
  if (nt::read_json(text.data(), text.size(), options, doc) != JsonReadResult::kRead) return "refused";
  return render(doc);
}

TEST(JsonReader, ValuesAsTheHostReadsThem) {
  struct Case {
    const char* text;
    const char* tape;
  };
  // Integer -0 loses its sign while -0.0 keeps it. Eighteen digits give kInt, but the
  // nineteen-digit case becomes kBigInt although it would fit in 64 bits. Numbers too large or too
  // small for a double keep their text. An escaped surrogate pair joins into one character; a lone
  // one marks the string as kSurrogateString. Repeated keys are both kept.
  const Case cases[] = {
      {" {\"a\": [1, -0, 2.5, -0.0, 1e2, 1E-2, true, false, null]} ",
       "{ k:a [ i:1 i:0 f:2.5 f:-0 f:100 f:0.01 true false null ) )"},
      {"[NaN, Infinity, -Infinity]", "[ nan inf -inf )"},
      {"123456789012345678", "i:123456789012345678"},
      {"-1234567890123456789", "I:-1234567890123456789"},
      {"0.1", "f:0.10000000000000001"},
      {"2.675", "f:2.6749999999999998"},
      {"5e-324", "f:4.9406564584124654e-324"},
      {"1e400", "F:1e400"},
      {"-1e-400", "F:-1e-400"},
      {"\"a\\\"\\\\\\/\\b\\f\\n\\r\\tz\"", "s:a\"\\/\b\f\n\r\tz"},
      {"\"\\u00e9\\u6F22\"", "s:\xc3\xa9\xe6\xbc\xa2"},
      {"\"\\ud83d\\ude00\"", "s:\xf0\x9f\x98\x80"},
      {"\"\\ud800x\"", "S:\xed\xa0\x80x"},
      {"\"\\udc00\\ud800\"", "S:\xed\xb0\x80\xed\xa0\x80"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbb\xbf\"", "s:caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbb\xbf"},
      {"{\"k\": 1, \"k\": 2}", "{ k:k i:1 k:k i:2 )"},
      {"{}", "{ )"},
      {"[[], {}]", "[ [ ) { ) )"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_text(c.text), c.tape) << c.text;
}

TEST(JsonReader, RefusesWhatTheHostRejectsOrMightReadOtherwise) {
  // Besides broken syntax, this holds malformed UTF-8: overlong forms, code points past U+10FFFF,
  // cut sequences and raw surrogates. A surrogate is accepted as an escape but not as bytes, and a
  // byte order mark inside a string but not before the document.
  const char* texts[] = {
      "", " ", "\xef\xbb\xbf{}", "{} x", "[1,]", "{\"a\": 1,}", "{\"a\" 1}", "{1: 2}", "[1 2]", "01", "1.", ".5",
      "-", "1e", "1e+", "+1", "Inf", "-NaN", "nan", "infinity", "tru", "nul", "[", "\"abc", "\"a\tb\"",
      "\"\\x\"", "\"\\u12G4\"", "\"\\u12\"", "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"",
      "\"\xe6\xbc\"", "[\xc3\xa9]", "{\"a\": 1} {}",
  };
  for (const char* t : texts) EXPECT_EQ(read_text(t), "refused") << t;
}

TEST(JsonReader, LimitsDepthAndIntegerDigits) {
  nt::JsonReadOptions o;
  o.max_depth = 3;
  EXPECT_EQ(read_text("[[[1]]]", o), "[ [ [ i:1 ) ) )");
  EXPECT_EQ(read_text("[[[[1]]]]", o), "refused");
  o.max_int_digits = 5;
  // The sign is not counted, so five digits pass a limit of five.
  EXPECT_EQ(read_text("-12345", o), "i:-12345");
  EXPECT_EQ(read_text("123456", o), "refused");
  // The limit is for integers: a number with a fraction may have more digits.
  EXPECT_EQ(read_text("123456.5", o), "f:123456.5");
}

TEST(JsonReader, ReadsVertexArraysAtTheirPathOnly) {
  const auto o = vertex_options();
  struct Case {
    const char* points;
    const char* tape;
  };
  // Packing needs floats or the non-finite constants, in pairs or as a flat list of even length.
  // One integer, null, overflowing number, triple or mixed nesting sends the whole array back to
  // ordinary records, including the part already matched. An empty array is packed as a flat list
  // of 0 points.
  const Case cases[] = {
      {"[[1.5, 2.0], [ -3e1 ,4.25 ]]", "v2:1.5,2,-30,4.25"},
      {"[1.5, 2.0, 3.0, 4.0]", "vflat2:1.5,2,3,4"},
      {"[ ]", "vflat0:"},
      {"[[NaN, Infinity], [-Infinity, 0.5]]", "v2:nan,inf,-inf,0.5"},
      {"[[1, 2.0]]", "[ [ i:1 f:2 ) )"},
      {"[1.0, 2.0, 3.0]", "[ f:1 f:2 f:3 )"},
      {"[[1.0, 2.0, 3.0]]", "[ [ f:1 f:2 f:3 ) )"},
      {"[[1.0, 2.0], 3.0]", "[ [ f:1 f:2 ) f:3 )"},
      {"[[1.0, null]]", "[ [ f:1 null ) )"},
      {"[[1e999, 2.0]]", "[ [ F:1e999 f:2 ) )"},
      {"{\"x\": 1.0}", "{ k:x f:1 )"},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("{\"annotations\": [{\"points\": ") + c.points + "}]}";
    EXPECT_EQ(read_text(text, o), std::string("{ k:annotations [ { k:points ") + c.tape + " ) ) )") << c.points;
  }
  // A missing bracket is still an error at this path; falling back to ordinary records does not
  // hide it.
  EXPECT_EQ(read_text("{\"annotations\": [{\"points\": [[1.0, 2.0]}]}", o), "refused");
  // Elsewhere the same array is an ordinary one.
  EXPECT_EQ(read_text("{\"points\": [[1.0, 2.0]]}", o), "{ k:points [ [ f:1 f:2 ) ) )");
  // The path must match by kind as well as by name: here "annotations" is an object, and in the
  // next check the root is an array.
  EXPECT_EQ(read_text("{\"annotations\": {\"a\": {\"points\": [1.0, 2.0]}}}", o),
            "{ k:annotations { k:a { k:points [ f:1 f:2 ) ) ) )");
  EXPECT_EQ(read_text("[{\"annotations\": [{\"points\": [1.0, 2.0]}]}]", o),
            "[ { k:annotations [ { k:points [ f:1 f:2 ) ) ) ) )");
}

TEST(JsonReader, RecordsTheRootMembers) {
  nt::JsonDocument doc;
  const std::string text = "{\"info\": {\"a\": 1}, \"images\": [], \"info\": 2}";
  ASSERT_EQ(nt::read_json(text.data(), text.size(), {}, doc), JsonReadResult::kRead);
  ASSERT_TRUE(doc.root_is_object);
  ASSERT_EQ(doc.root_members.size(), 3u);
  // A repeated name has one index in the key table but an entry for each appearance, in document
  // order.
  EXPECT_EQ(doc.root_members[0].first, doc.root_members[2].first);
  EXPECT_EQ(doc.keys[doc.root_members[1].first], "images");
  // Works on a copy, because read advances the position it is given.
  JsonTape::Position p = doc.root_members[2].second;
  EXPECT_EQ(doc.tape.read(p).integer(), 2);
  p = doc.root_members[0].second;
  EXPECT_EQ(doc.tape.read(p).kind, JsonTape::kBeginObject);
  // The root object counts as level 1 and the containers inside it as level 2.
  EXPECT_EQ(doc.depth, 2u);

  nt::JsonDocument empty;
  ASSERT_EQ(nt::read_json("{}", 2, {}, empty), JsonReadResult::kRead);
  EXPECT_TRUE(empty.root_is_object);
  nt::JsonDocument list;
  ASSERT_EQ(nt::read_json("[{}]", 4, {}, list), JsonReadResult::kRead);
  EXPECT_FALSE(list.root_is_object);
}

// A text of every kind of token, long enough to span several windows and
// tape chunks.
std::string long_text() {
  std::string t = "{\"info\": {\"s\": \"caf\xc3\xa9 \\ud83d\\ude00 \\ud800\"}, \"annotations\": [";
  for (int i = 0; i < 30000; ++i) {
    if (i) t += ", ";
    t += "{\"id\": " + std::to_string(i) + ", \"points\": [[" + std::to_string(i) + ".5, 1e-3], [NaN, 2.25]]";
    // Repeats the "points" key with integers, so one object holds a packed array and an ordinary
    // one.
    if (i % 7 == 0) t += ", \"points\": [1, 2]";
    if (i % 11 == 0) t += ", \"big\": 123456789012345678901234567890, \"x\": 1.0e400";
    t += "}";
  }
  // A single string of 3 MiB, the last root member; the release test relies on its place and
  // length.
  t += "], \"long\": \"" + std::string(3 << 20, 'x') + "\"}";
  return t;
}

TEST(JsonReader, StreamedInputGivesTheSameTape) {
  const std::string text = long_text();
  const auto o = vertex_options();
  const std::string whole = read_text(text, o);
  ASSERT_NE(whole, "refused");
  // Pieces of one byte split each longer token between reads; the larger ones move the cuts
  // elsewhere.
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    size_t at = 0;
    nt::JsonInput input = [&](char* buf, size_t n) -> ptrdiff_t {
      // Once the text is used up this gives 0, which tells the reader that the input has ended.
      const size_t k = std::min({n, piece, text.size() - at});
      std::memcpy(buf, text.data() + at, k);
      at += k;
      return static_cast<ptrdiff_t>(k);
    };
    nt::JsonDocument doc;
    ASSERT_EQ(nt::read_json(input, o, doc), JsonReadResult::kRead) << piece;
    EXPECT_EQ(render(doc), whole) << piece;
  }
}

TEST(JsonReader, StopsAndReportsFailedInput) {
  const std::string text = long_text();
  size_t at = 0;
  nt::JsonInput input = [&](char* buf, size_t n) -> ptrdiff_t {
    const size_t k = std::min(n, text.size() - at);
    std::memcpy(buf, text.data() + at, k);
    at += k;
    return static_cast<ptrdiff_t>(k);
  };
  nt::JsonReadOptions o;
  struct Stop {};
  int calls = 0;
  o.progress = [&] {
    // Throwing from progress ends the read, and the exception passes through read_json. The count
    // stays at 2, so progress is not called again afterwards.
    if (++calls == 2) throw Stop();
  };
  nt::JsonDocument doc;
  EXPECT_THROW(nt::read_json(input, o, doc), Stop);
  EXPECT_EQ(calls, 2);

  // A negative return reports a failed read, which has its own result, distinct from refused text.
  nt::JsonInput failing = [](char*, size_t) -> ptrdiff_t { return -1; };
  nt::JsonDocument other;
  EXPECT_EQ(nt::read_json(failing, {}, other), JsonReadResult::kInputFailed);
}

TEST(JsonReader, ReleasedChunksLeaveTheRestReadable) {
  const std::string text = long_text();
  nt::JsonDocument doc;
  ASSERT_EQ(nt::read_json(text.data(), text.size(), vertex_options(), doc), JsonReadResult::kRead);
  const size_t held = doc.tape.bytes_held();
  JsonTape::Position last = doc.root_members.back().second;
  // Frees chunks in front of this position. Earlier positions must not be read after this, but the
  // record at last stays whole.
  doc.tape.release_before(last);
  EXPECT_LT(doc.tape.bytes_held(), held);
  const JsonTape::Record r = doc.tape.read(last);
  EXPECT_EQ(r.kind, JsonTape::kString);
  EXPECT_EQ(r.value, size_t{3} << 20);
}

}  // namespace
