#pragma once
// A streaming reader of JSON text in the grammar of the host's json module
// (RFC 8259 plus the NaN, Infinity and -Infinity tokens), producing a compact
// tape of the values instead of objects. It takes only what it can read with
// certainty: strict UTF-8, the exact number grammar, nesting up to a depth.
// Anything else (a syntax error, a byte-order mark, invalid UTF-8, an integer
// beyond the digit limit, deeper nesting) makes it refuse the whole text, so
// that the caller can hand the text to the host's own reader for the host's
// result or error.
//
// Numbers: integer tokens of up to 18 digits are stored as int64, longer ones
// as their text; float tokens (with a fraction or an exponent) as the
// correctly rounded double of std::from_chars, or as their text when they are
// long or out of range (the host's float() decides those). Strings are stored
// decoded as UTF-8; a string holding a lone surrogate escape is marked and
// stored with that surrogate encoded like any other code point.
//
// One path can be read as dense vertex data: the arrays at
// root[array_member][i][points_member] that hold only float tokens and the
// three constants, as pairs ([[x, y], ...]) or flat ([x, y, ...], an even
// count), are stored as one record of doubles. Any other value at that path
// is stored the ordinary way.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nt {

// The tape: records of 64-bit words in chunks that can be freed from the
// front while it is read. A record is a header word (kind in the low byte,
// an unsigned value in the rest) followed by its payload words; records never
// span chunks.
class JsonTape {
 public:
  enum Kind : uint8_t {
    kBeginObject,  // members follow as (kKey, value) pairs up to kEnd
    kBeginArray,   // elements follow up to kEnd
    kEnd,
    kKey,              // value: the key's index in JsonDocument::keys
    kString,           // value: byte length; payload: UTF-8 bytes
    kSurrogateString,  // the same, holding a lone surrogate
    kInt,              // payload: one int64
    kBigInt,           // value: length; payload: the token text, NUL-terminated
    kFloat,            // payload: one double
    kFloatText,        // value: length; payload: the token text, NUL-terminated
    kTrue,
    kFalse,
    kNull,
    kNaN,
    kInfinity,
    kNegativeInfinity,
    kVertexPairs,  // value: number of rows; payload: 2 * rows doubles
    kVertexFlat,   // the same, written flat in the text
  };

  struct Position {
    size_t chunk = 0;
    size_t word = 0;
  };

  struct Record {
    Kind kind;
    uint64_t value;
    const uint64_t* payload;
    const char* bytes() const { return reinterpret_cast<const char*>(payload); }
    const double* doubles() const { return reinterpret_cast<const double*>(payload); }
    int64_t integer() const { return static_cast<int64_t>(payload[0]); }
    double real() const { return doubles()[0]; }
  };

  JsonTape() = default;
  JsonTape(JsonTape&&) noexcept;
  JsonTape& operator=(JsonTape&&) noexcept;
  JsonTape(const JsonTape&) = delete;
  JsonTape& operator=(const JsonTape&) = delete;
  ~JsonTape();

  void add(Kind kind, uint64_t value = 0) { add(kind, value, nullptr, 0); }
  void add(Kind kind, uint64_t value, const void* payload, size_t payload_bytes);
  Position end() const { return chunks_.empty() ? Position{} : Position{chunks_.size() - 1, chunks_.back().used}; }
  Position begin() const { return {}; }

  // The record at p; p is moved past it (to the next record, which may be the
  // first of a following chunk).
  Record read(Position& p) const;
  Kind peek(Position p) const;
  // Frees every chunk before the one holding p; positions there become invalid.
  void release_before(Position p);
  size_t bytes_held() const;

 private:
  struct Chunk {
    uint64_t* words = nullptr;
    size_t capacity = 0;  // words
    size_t used = 0;
  };
  void normalise(Position& p) const;
  uint64_t* room(size_t words);
  std::vector<Chunk> chunks_;
};

struct JsonDocument {
  JsonTape tape;
  std::vector<std::string> keys;  // distinct member names, UTF-8
  std::vector<bool> key_has_surrogate;
  bool root_is_object = false;
  // Of an object root, each member's key index and the position of its value, in text order.
  std::vector<std::pair<size_t, JsonTape::Position>> root_members;
  size_t depth = 0;  // the deepest nesting of containers met
};

struct JsonReadOptions {
  size_t max_depth = 200;
  size_t max_int_digits = 4300;  // longer integer tokens are refused; 0: no limit
  double nan = 0.0;              // the double stored in vertex records for NaN
  std::string vertex_array_member;  // the vertex path; empty: none
  std::string vertex_points_member;
  // Called about every megabyte read; an exception it throws stops the
  // reader and propagates.
  std::function<void()> progress;
};

enum class JsonReadResult { kRead, kRefused, kInputFailed };

// Fills buf with up to n bytes; returns the count, 0 at the end, -1 on failure.
using JsonInput = std::function<ptrdiff_t(char* buf, size_t n)>;

JsonReadResult read_json(const JsonInput& input, const JsonReadOptions& options, JsonDocument& out);

// The same over text in memory.
JsonReadResult read_json(const char* text, size_t n, const JsonReadOptions& options, JsonDocument& out);

}  // namespace nt
