/*
 * Reads JSON text in one forward pass and writes its values as records on a tape, with no object
 * tree in between. The Reader descends recursively through the grammar and takes its bytes from a
 * Source, which either refills a movable window from a callback or looks straight at text in
 * memory. Member names are interned in the document's key list, and arrays on the configured
 * vertex path are tried as dense doubles before the ordinary route. Refusals and input failures
 * travel as private exceptions that run turns into result codes. A refill can move the window, so
 * raw pointers into it must be taken again afterwards.
 */
#include "support/json_reader.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

namespace nt {

// ---- the tape -------------------------------------------------------------------

namespace {

constexpr size_t kChunkWords = size_t{1} << 17;  // 1 MiB

// Chunks come straight from the system so that freeing one returns its memory
// at once, whatever the allocator's thresholds.
uint64_t* map_words(size_t words) {
  // MAP_POPULATE faults the pages in during this one call, so filling the chunk later does not
  // stop for a fault on each fresh page.
  void* p = mmap(nullptr, words * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<uint64_t*>(p);
}

// The word count must be the one the chunk was mapped with. Null is what release_before leaves in
// a freed chunk, so those are skipped.
void unmap_words(uint64_t* p, size_t words) {
  if (p) munmap(p, words * sizeof(uint64_t));
}

}  // namespace

// A Chunk is a plain pointer with sizes and frees nothing itself; the tape owns the mappings. The
// source must therefore end up with no chunks, or two destructors would unmap the same memory.
JsonTape::JsonTape(JsonTape&& other) noexcept : chunks_(std::move(other.chunks_)) { other.chunks_.clear(); }

JsonTape& JsonTape::operator=(JsonTape&& other) noexcept {
  if (this != &other) {
    // The current mappings have to go before the list is overwritten, because nothing else
    // remembers their addresses.
    for (Chunk& c : chunks_) unmap_words(c.words, c.capacity);
    chunks_ = std::move(other.chunks_);
    other.chunks_.clear();
  }
  return *this;
}

JsonTape::~JsonTape() {
  for (Chunk& c : chunks_) unmap_words(c.words, c.capacity);
}

// Hands out contiguous words from the last chunk, or from a new one when the rest of it is too
// short. The unused tail is abandoned, which is what keeps a record within one chunk. A record
// larger than kChunkWords gets a chunk of exactly its own size.
uint64_t* JsonTape::room(size_t words) {
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < words) {
    Chunk c;
    c.capacity = std::max(words, kChunkWords);
    // Growing the vector before mapping means push_back cannot throw afterwards and leak the new
    // mapping.
    chunks_.reserve(chunks_.size() + 1);
    c.words = map_words(c.capacity);
    chunks_.push_back(c);
  }
  Chunk& c = chunks_.back();
  uint64_t* p = c.words + c.used;
  c.used += words;
  return p;
}

void JsonTape::add(Kind kind, uint64_t value, const void* payload, size_t payload_bytes) {
  // Payload bytes are rounded up to whole words: 5 bytes take 1 word, 9 bytes take 2, and an empty
  // payload takes none, leaving a record of just its header.
  const size_t payload_words = (payload_bytes + 7) / 8;
  uint64_t* p = room(1 + payload_words);
  // The kind takes the low 8 bits, so the value has 56 bits left for an index, length or row
  // count.
  p[0] = static_cast<uint64_t>(kind) | (value << 8);
  if (payload_words) {
    // This must come before the copy, which then overwrites all of that word but the padding.
    p[payload_words] = 0;  // the padding of the last word
    std::memcpy(p + 1, payload, payload_bytes);
  }
}

// Moves a position at the used end of a chunk to the start of the next one. A position taken with
// end() needs this when the record added after it did not fit and opened a new chunk. In the last
// chunk the position stays put, so the end of the tape remains a valid value to compare with.
void JsonTape::normalise(Position& p) const {
  while (p.chunk + 1 < chunks_.size() && p.word >= chunks_[p.chunk].used) {
    ++p.chunk;
    p.word = 0;
  }
}

// The payload size is worked out again from kind and value, so this switch must agree with what
// the reader passes to add. The position must be at a record, not at the end of the tape. The
// returned payload points into the chunk and lasts only until that chunk is released.
JsonTape::Record JsonTape::read(Position& p) const {
  normalise(p);
  const uint64_t* w = chunks_[p.chunk].words + p.word;
  Record r{static_cast<Kind>(w[0] & 0xff), w[0] >> 8, w + 1};
  size_t payload_words = 0;
  switch (r.kind) {
    case kString:
    case kSurrogateString:
      payload_words = (r.value + 7) / 8;
      break;
    case kBigInt:
    case kFloatText:
      // The extra 1 counts the terminating NUL: a token of 24 characters needs 25 bytes and so 4
      // words, not 3.
      payload_words = (r.value + 1 + 7) / 8;
      break;
    case kInt:
    case kFloat:
      payload_words = 1;
      break;
    case kVertexPairs:
    case kVertexFlat:
      payload_words = 2 * r.value;
      break;
    default:
      break;
  }
  p.word += 1 + payload_words;
  return r;
}

JsonTape::Kind JsonTape::peek(Position p) const {
  normalise(p);
  return static_cast<Kind>(chunks_[p.chunk].words[p.word] & 0xff);
}

// Freed chunks keep their place in the list, so the chunk indices in later positions stay right.
// Normalising first lets a position at the very end of a chunk release that chunk too.
void JsonTape::release_before(Position p) {
  normalise(p);
  for (size_t i = 0; i < p.chunk && i < chunks_.size(); ++i) {
    unmap_words(chunks_[i].words, chunks_[i].capacity);
    chunks_[i].words = nullptr;
    chunks_[i].capacity = 0;
  }
}

// Counts whole mappings, including abandoned tails; released chunks add nothing because their
// capacity was set to 0.
size_t JsonTape::bytes_held() const {
  size_t n = 0;
  for (const Chunk& c : chunks_) n += c.capacity * sizeof(uint64_t);
  return n;
}

// ---- the reader -----------------------------------------------------------------

namespace {

// Thrown from any depth of the descent to give up on the whole text; run catches it, so it does
// not reach the caller.
struct Refused {};
struct InputFailed {};

constexpr size_t kWindow = size_t{1} << 20;
// The largest size_t, so that the minimum of pos_ and pin_ is simply pos_ when nothing is pinned.
constexpr size_t kNoPin = static_cast<size_t>(-1);
// Float tokens up to this length go to std::from_chars; longer ones (never
// written by a float repr) are left to the host's float().
constexpr size_t kMaxFloatToken = 64;
// The largest 18-digit number, 10^18 - 1, is below 2^63, so such tokens can be accumulated without
// an overflow check. Some 19-digit numbers would fit as well, but they are kept as text.
constexpr size_t kMaxInt64Digits = 18;

// The bytes of the text: a window over the input that refills on demand,
// keeping everything from the current token (or a pinned position) on.
class Source {
 public:
  Source(const JsonInput* input, const std::function<void()>* progress) : input_(input), progress_(progress) {
    storage_.resize(kWindow);
    data_ = storage_.data();
  }
  // The text is used in place and not copied, so it must outlive the Source. With eof_ set from
  // the start, more never touches the empty storage_ or the missing callback.
  Source(const char* text, size_t n) : data_(text), end_(n), eof_(true) {}

  const char* data_;
  size_t pos_ = 0;
  size_t end_ = 0;
  size_t pin_ = kNoPin;

  // Reads more input. Indices into data_ move down by the returned shift.
  // Returns false (and shift 0) at the end of the input.
  bool more(size_t& shift) {
    shift = 0;
    if (eof_) return false;
    // Bytes before this point have been consumed and may be dropped. A pin holds back everything
    // from the pinned position on, so that the reader can return there.
    const size_t keep = std::min(pos_, pin_);
    if (keep > 0) {
      std::memmove(storage_.data(), storage_.data() + keep, end_ - keep);
      shift = keep;
      end_ -= keep;
      pos_ -= keep;
      if (pin_ != kNoPin) pin_ -= keep;
    }
    // The kept bytes fill the whole buffer, as with a token or pinned array longer than the
    // window. Doubling leaves room to read, so the callback is not asked for 0 bytes, whose answer
    // would look like the end of the input.
    if (end_ == storage_.size()) storage_.resize(2 * storage_.size());
    data_ = storage_.data();
    const ptrdiff_t got = (*input_)(storage_.data() + end_, storage_.size() - end_);
    if (got < 0) throw InputFailed();
    if (got == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(got);
    since_progress_ += static_cast<size_t>(got);
    // The counter restarts after each call, so reports come at least kWindow bytes apart. An
    // exception from the callback passes through run, which catches only its own two types.
    if (since_progress_ >= kWindow && progress_ && *progress_) {
      since_progress_ = 0;
      (*progress_)();
    }
    return true;
  }

  bool more() {
    size_t shift;
    return more(shift);
  }

  // The byte at index i (moved by any refill), or -1 past the end of the input.
  int at(size_t& i) {
    // A single refill may deliver only a few bytes, hence the loop. The caller's index is lowered
    // by the same shift as pos_, so the distance between them is unchanged.
    while (i >= end_) {
      size_t shift;
      if (!more(shift)) return -1;
      i -= shift;
    }
    return static_cast<unsigned char>(data_[i]);
  }

  // At least n bytes from pos_ on, unless the input ends first.
  bool ensure(size_t n) {
    // Requires pos_ <= end_, since the subtraction is unsigned. On false the bytes that did arrive
    // are still in the window.
    while (end_ - pos_ < n)
      if (!more()) return false;
    return true;
  }

  int peek() {
    size_t i = pos_;
    return at(i);
  }

  void skip_whitespace() {
    for (;;) {
      while (pos_ < end_) {
        const char c = data_[pos_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++pos_;
      }
      if (!more()) return;
    }
  }

 private:
  const JsonInput* input_ = nullptr;
  const std::function<void()>* progress_ = nullptr;
  std::vector<char> storage_;
  bool eof_ = false;
  size_t since_progress_ = 0;
};

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Surrogates are not rejected here: a lone D800 becomes the bytes ED A0 80, which the string
// reader then reports through its flag.
void append_utf8(std::string& s, uint32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the strict UTF-8 sequence at p (n bytes available), 0 if invalid.
size_t utf8_sequence(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 could only begin overlong forms of ASCII, so the two-byte range starts at C2.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // E0 followed by less than A0 would be an overlong form of a shorter sequence; the F0 limit
    // below does the same for four bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    // F4 8F is the prefix of the last code points up to U+10FFFF; anything higher is outside
    // Unicode.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
  return len;
}

struct NumberToken {
  size_t length;
  bool is_float;
  bool negative;
};

class Reader {
 public:
  Reader(Source& in, const JsonReadOptions& options, JsonDocument& doc) : in_(in), options_(options), doc_(doc) {}

  void document() {
    in_.skip_whitespace();
    value(0, kRoot);
    in_.skip_whitespace();
    // Only whitespace may follow the root value, so a second value or stray bytes refuse the text.
    if (in_.peek() != -1) throw Refused();
  }

 private:
  // Tells a value where it sits relative to the vertex path. It advances from kRoot through the
  // matching member, an element of its array and the matching member of that element to
  // kVertexPoints; leaving the path anywhere gives kOther for everything below.
  enum Path { kOther, kRoot, kVertexArray, kVertexElement, kVertexPoints };

  void value(size_t depth, Path path) {
    const int c = in_.peek();
    switch (c) {
      case '{':
        object(depth + 1, path);
        return;
      case '[':
        // A failed attempt puts pos_ back on the bracket and adds nothing to the tape, so the
        // ordinary array reader can start afresh.
        if (path == kVertexPoints && vertices()) return;
        array(depth + 1, path);
        return;
      case '"': {
        const bool surrogate = string();
        doc_.tape.add(surrogate ? JsonTape::kSurrogateString : JsonTape::kString, scratch_.size(), scratch_.data(),
                      scratch_.size());
        return;
      }
      case 't':
        literal("true", JsonTape::kTrue);
        return;
      case 'f':
        literal("false", JsonTape::kFalse);
        return;
      case 'n':
        literal("null", JsonTape::kNull);
        return;
      case 'N':
        literal("NaN", JsonTape::kNaN);
        return;
      case 'I':
        literal("Infinity", JsonTape::kInfinity);
        return;
      case '-':
        // The second byte decides between the constant and a number. A lone minus at the end of
        // the input goes on to number, which refuses it.
        if (in_.ensure(2) && in_.data_[in_.pos_ + 1] == 'I') {
          literal("-Infinity", JsonTape::kNegativeInfinity);
          return;
        }
        number();
        return;
      default:
        if (is_digit(c)) {
          number();
          return;
        }
        throw Refused();
    }
  }

  void enter(size_t depth) {
    // The root container has depth 1, so a limit of 200 admits 200 nested containers and refuses
    // the 201st. This also bounds the recursion of value, object and array.
    if (depth > options_.max_depth) throw Refused();
    doc_.depth = std::max(doc_.depth, depth);
  }

  void expect(char c) {
    if (in_.peek() != c) throw Refused();
    ++in_.pos_;
  }

  void object(size_t depth, Path path) {
    enter(depth);
    ++in_.pos_;
    if (path == kRoot) doc_.root_is_object = true;
    doc_.tape.add(JsonTape::kBeginObject);
    in_.skip_whitespace();
    if (in_.peek() == '}') {
      ++in_.pos_;
      doc_.tape.add(JsonTape::kEnd);
      return;
    }
    for (;;) {
      if (in_.peek() != '"') throw Refused();
      const bool surrogate = string();
      // The key must be interned before the value is read, because value reuses scratch_ where the
      // name now lies.
      const size_t key = key_index(surrogate);
      doc_.tape.add(JsonTape::kKey, key);
      in_.skip_whitespace();
      expect(':');
      in_.skip_whitespace();
      Path child = kOther;
      if (path == kRoot) {
        // Taken before the value is written, so it marks the value's first record once that
        // exists. A repeated member name gets one entry per occurrence, with the same key index.
        doc_.root_members.emplace_back(key, doc_.tape.end());
        if (doc_.keys[key] == options_.vertex_array_member) child = kVertexArray;
      } else if (path == kVertexElement && doc_.keys[key] == options_.vertex_points_member) {
        child = kVertexPoints;
      }
      value(depth, child);
      in_.skip_whitespace();
      const int c = in_.peek();
      ++in_.pos_;
      if (c == '}') break;
      if (c != ',') throw Refused();
      // After a comma the loop demands another quoted name, so a trailing comma before the brace
      // is refused.
      in_.skip_whitespace();
    }
    doc_.tape.add(JsonTape::kEnd);
  }

  void array(size_t depth, Path path) {
    enter(depth);
    ++in_.pos_;
    doc_.tape.add(JsonTape::kBeginArray);
    in_.skip_whitespace();
    if (in_.peek() == ']') {
      ++in_.pos_;
      doc_.tape.add(JsonTape::kEnd);
      return;
    }
    const Path child = path == kVertexArray ? kVertexElement : kOther;
    for (;;) {
      value(depth, child);
      in_.skip_whitespace();
      const int c = in_.peek();
      ++in_.pos_;
      if (c == ']') break;
      if (c != ',') throw Refused();
      in_.skip_whitespace();
    }
    doc_.tape.add(JsonTape::kEnd);
  }

  // Looks up the name in scratch_, giving repeated names the index of their first appearance. The
  // keys and key_has_surrogate lists grow together and are indexed alike.
  size_t key_index(bool surrogate) {
    auto found = keys_.find(scratch_);
    if (found != keys_.end()) return found->second;
    const size_t index = doc_.keys.size();
    doc_.keys.push_back(scratch_);
    doc_.key_has_surrogate.push_back(surrogate);
    keys_.emplace(scratch_, index);
    return index;
  }

  void literal(const char* word, JsonTape::Kind kind) {
    const size_t n = std::strlen(word);
    // ensure may move the window, so the address is formed only after it. Extra letters, as in
    // truex, are caught by the caller, which expects a separator or the end next.
    if (!in_.ensure(n) || std::memcmp(in_.data_ + in_.pos_, word, n) != 0) throw Refused();
    in_.pos_ += n;
    doc_.tape.add(kind);
  }

  // The string at pos_ (its opening quote), decoded into scratch_; true when
  // it holds a lone surrogate.
  bool string() {
    scratch_.clear();
    bool surrogate = false;
    ++in_.pos_;
    for (;;) {
      // Each round takes the index and data pointer again, because the refills below may have
      // moved the window.
      size_t i = in_.pos_;
      const char* d = in_.data_;
      while (i < in_.end_) {
        const unsigned char c = static_cast<unsigned char>(d[i]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++i;
      }
      scratch_.append(d + in_.pos_, i - in_.pos_);
      in_.pos_ = i;
      if (i == in_.end_) {
        // The run before this point is already in scratch_ and pos_ has passed it, so a long
        // string does not make the window grow. Input ending inside a string is refused.
        if (!in_.more()) throw Refused();
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(d[i]);
      if (c == '"') {
        ++in_.pos_;
        return surrogate;
      }
      if (c < 0x20) throw Refused();
      if (c >= 0x80) {
        // The result is ignored on purpose: a two-byte sequence may be followed by just one more
        // byte before the input ends. utf8_sequence is told how many bytes there really are.
        in_.ensure(4);
        const size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(in_.data_ + in_.pos_),
                                         in_.end_ - in_.pos_);
        if (!len) throw Refused();
        scratch_.append(in_.data_ + in_.pos_, len);
        in_.pos_ += len;
        continue;
      }
      if (!in_.ensure(2)) throw Refused();
      const char e = in_.data_[in_.pos_ + 1];
      char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u':
          break;
        default:
          throw Refused();
      }
      if (e != 'u') {
        scratch_.push_back(plain);
        in_.pos_ += 2;
        continue;
      }
      uint32_t cp = 0;
      if (!unicode_escape(&cp)) throw Refused();
      // Step past the first escape now, since unicode_escape always decodes at pos_.
      in_.pos_ += 6;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate joins a low one escaped right after it.
        uint32_t low = 0;
        // If what follows is not a low surrogate, it is left unread and the next round decodes or
        // refuses it on its own.
        if (in_.ensure(6) && in_.data_[in_.pos_] == '\\' && in_.data_[in_.pos_ + 1] == 'u' &&
            unicode_escape(&low) && low >= 0xDC00 && low <= 0xDFFF) {
          // For example D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          in_.pos_ += 6;
        }
      }
      // A joined pair is at least 0x10000 by now, so only a surrogate left alone sets the flag.
      if (cp >= 0xD800 && cp <= 0xDFFF) surrogate = true;
      append_utf8(scratch_, cp);
    }
  }

  // The code point of the \uXXXX escape at pos_.
  bool unicode_escape(uint32_t* cp) {
    if (!in_.ensure(6)) return false;
    uint32_t v = 0;
    for (size_t k = 2; k < 6; ++k) {
      const int h = hex_value(static_cast<unsigned char>(in_.data_[in_.pos_ + k]));
      if (h < 0) return false;
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    *cp = v;
    return true;
  }

  // The extent of the number token at pos_, which is left in place.
  NumberToken scan_number() {
    size_t i = in_.pos_;
    int c = in_.at(i);
    const bool negative = c == '-';
    if (negative) c = in_.at(++i);
    if (c == '0') {
      // Nothing more is taken after a leading zero, so 012 yields the token 0 and the caller then
      // refuses the 1 that follows.
      c = in_.at(++i);
    } else if (c >= '1' && c <= '9') {
      do c = in_.at(++i);
      while (is_digit(c));
    } else {
      throw Refused();
    }
    bool is_float = false;
    if (c == '.') {
      if (!is_digit(in_.at(++i))) throw Refused();
      do c = in_.at(++i);
      while (is_digit(c));
      is_float = true;
    }
    if (c == 'e' || c == 'E') {
      c = in_.at(++i);
      if (c == '+' || c == '-') c = in_.at(++i);
      if (!is_digit(c)) throw Refused();
      do c = in_.at(++i);
      while (is_digit(c));
      is_float = true;
    }
    // i and pos_ moved together through any refills, so their difference is the token length.
    return {i - in_.pos_, is_float, negative};
  }

  // A float token's double when from_chars reads it exactly as the host does.
  static bool plain_float(const char* text, size_t n, double* v) {
    if (n > kMaxFloatToken) return false;
    const std::from_chars_result r = std::from_chars(text, text + n, *v);
    // An out-of-range token such as 1e999 gives an error code and is then kept as text.
    return r.ec == std::errc() && r.ptr == text + n;
  }

  struct Number {
    JsonTape::Kind kind;  // kInt, kBigInt, kFloat or kFloatText
    size_t length;
    int64_t integer;
    double real;
  };

  // The number token at pos_, which is left in place.
  Number read_number() {
    Number n;
    if (quick_number(&n)) return n;
    const NumberToken t = scan_number();
    // Scanning may have refilled the window, so the pointer is taken only now; the token is wholly
    // inside it.
    const char* text = in_.data_ + in_.pos_;
    n.length = t.length;
    if (t.is_float) {
      n.kind = plain_float(text, t.length, &n.real) ? JsonTape::kFloat : JsonTape::kFloatText;
      return n;
    }
    // The sign does not count as a digit, neither for the configured limit nor for the int64 one.
    const size_t digits = t.length - (t.negative ? 1 : 0);
    if (options_.max_int_digits && digits > options_.max_int_digits) throw Refused();
    if (digits > kMaxInt64Digits) {
      n.kind = JsonTape::kBigInt;
      return n;
    }
    int64_t v = 0;
    for (size_t k = t.negative ? 1 : 0; k < t.length; ++k) v = v * 10 + (text[k] - '0');
    n.kind = JsonTape::kInt;
    n.integer = t.negative ? -v : v;
    return n;
  }

  // The common short tokens in one pass over bytes already in the window:
  // integers of up to 18 digits, and floats whose digits make an integer
  // below 2^53 scaled by at most 10^22, where one IEEE multiplication or
  // division is the correctly rounded result. False sends the token to the
  // general path.
  bool quick_number(Number* n) {
    static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr size_t kReach = 48;
    // Requiring more than kReach bytes makes the byte at limit itself readable, where a digit loop
    // may stop. Tokens close to the end of the window or text take the general path.
    if (in_.end_ - in_.pos_ <= kReach) return false;
    const char* const start = in_.data_ + in_.pos_;
    const char* const limit = start + kReach;
    const char* p = start;
    const bool negative = *p == '-';
    if (negative) ++p;
    uint64_t mantissa = 0;
    int digits = 0;  // of the mantissa, from its first non-zero one
    auto take = [&](char c) {
      // Leading zeros are not counted, so 0.00125 has 3 digits, mantissa 125 and exponent -5.
      if (mantissa || c != '0') {
        mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
        ++digits;
      }
    };
    if (*p == '0') {
      ++p;
    } else if (*p >= '1' && *p <= '9') {
      while (p < limit && is_digit(*p)) take(*p++);
    } else {
      return false;
    }
    int exponent = 0;
    bool is_float = false;
    if (*p == '.') {
      ++p;
      if (!is_digit(*p)) return false;
      while (p < limit && is_digit(*p)) {
        take(*p++);
        --exponent;
      }
      is_float = true;
    }
    if (*p == 'e' || *p == 'E') {
      ++p;
      const bool negative_exponent = *p == '-';
      if (*p == '-' || *p == '+') ++p;
      if (!is_digit(*p)) return false;
      int e = 0;
      const char* first = p;
      while (p < limit && is_digit(*p)) e = e * 10 + (*p++ - '0');
      if (p - first > 4) return false;
      exponent += negative_exponent ? -e : e;
      is_float = true;
    }
    // A token that reaches limit may go on beyond it. More than 18 digits may have wrapped the
    // mantissa, so its value is dropped here as well.
    if (p >= limit || digits > static_cast<int>(kMaxInt64Digits)) return false;
    n->length = static_cast<size_t>(p - start);
    if (!is_float) {
      // The refusal itself is left to read_number, which applies the same limit after the general
      // scan.
      if (options_.max_int_digits && static_cast<size_t>(digits) > options_.max_int_digits) return false;
      n->kind = JsonTape::kInt;
      n->integer = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
      return true;
    }
    n->kind = JsonTape::kFloat;
    // Zero is settled before the exponent is looked at, so 0e999 is simply 0.0, and -0.0 keeps its
    // sign.
    if (mantissa == 0) {
      n->real = negative ? -0.0 : 0.0;
      return true;
    }
    if (mantissa > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) {
      if (!plain_float(start, n->length, &n->real)) n->kind = JsonTape::kFloatText;
      return true;
    }
    const double m = static_cast<double>(mantissa);
    // 2.5e3 has mantissa 25 and exponent -1 + 3 = 2, giving 25 * 100 = 2500; 1.25 becomes 125 /
    // 100. Negative exponents divide because 10^-2 has no exact double, while 10^2 has.
    const double v = exponent < 0 ? m / kPowersOfTen[-exponent] : m * kPowersOfTen[exponent];
    n->real = negative ? -v : v;
    return true;
  }

  void number() {
    const Number n = read_number();
    const char* text = in_.data_ + in_.pos_;
    switch (n.kind) {
      case JsonTape::kInt:
        doc_.tape.add(JsonTape::kInt, 0, &n.integer, sizeof n.integer);
        break;
      case JsonTape::kFloat:
        doc_.tape.add(JsonTape::kFloat, 0, &n.real, sizeof n.real);
        break;
      default:
        add_text(n.kind, text, n.length);
    }
    // Advanced only after the token has been stored, since text points at pos_.
    in_.pos_ += n.length;
  }

  void add_text(JsonTape::Kind kind, const char* text, size_t n) {
    // Bytes in the window carry no terminator, so the copy supplies the NUL that the record
    // includes.
    scratch_.assign(text, n);
    doc_.tape.add(kind, n, scratch_.c_str(), n + 1);
  }

  // One coordinate of a vertex array: a float token or a constant.
  bool vertex_number(double* v) {
    const int c = in_.peek();
    const char* word = c == 'N' ? "NaN" : c == 'I' ? "Infinity" : nullptr;
    if (c == '-' && in_.ensure(2) && in_.data_[in_.pos_ + 1] == 'I') word = "-Infinity";
    if (word) {
      const size_t n = std::strlen(word);
      if (!in_.ensure(n) || std::memcmp(in_.data_ + in_.pos_, word, n) != 0) return false;
      in_.pos_ += n;
      *v = c == 'N' ? options_.nan : c == 'I' ? HUGE_VAL : -HUGE_VAL;
      return true;
    }
    if (c != '-' && !is_digit(c)) return false;
    const Number n = read_number();
    // An integer, or a float that had to stay text, ends the dense attempt, and the whole array is
    // then stored the ordinary way.
    if (n.kind != JsonTape::kFloat) return false;
    *v = n.real;
    in_.pos_ += n.length;
    return true;
  }

  bool vertex_pair() {
    double x, y;
    if (in_.peek() != '[') return false;
    ++in_.pos_;
    in_.skip_whitespace();
    if (!vertex_number(&x)) return false;
    in_.skip_whitespace();
    if (in_.peek() != ',') return false;
    ++in_.pos_;
    in_.skip_whitespace();
    if (!vertex_number(&y)) return false;
    in_.skip_whitespace();
    if (in_.peek() != ']') return false;
    ++in_.pos_;
    // Coordinates are added only once the pair is complete, so vertices_ holds whole rows while
    // reading pairs.
    vertices_.push_back(x);
    vertices_.push_back(y);
    return true;
  }

  // The array at pos_ as a vertex record, if it is one; otherwise pos_ is
  // put back at the array's start and false returned.
  bool vertices() {
    // The pin keeps the array's text in the window until the outcome is known. The window may
    // therefore grow to the size of the array.
    in_.pin_ = in_.pos_;
    vertices_.clear();
    ++in_.pos_;
    in_.skip_whitespace();
    // The first element fixes the layout; an array mixing pairs and bare numbers fails at the
    // first element of the other form. An empty array becomes a flat record with 0 rows.
    const bool pairs = in_.peek() == '[';
    bool ok = true;
    if (in_.peek() == ']') {
      ++in_.pos_;
    } else {
      for (;;) {
        if (pairs) {
          ok = vertex_pair();
        } else {
          double v;
          ok = vertex_number(&v);
          if (ok) vertices_.push_back(v);
        }
        if (!ok) break;
        in_.skip_whitespace();
        const int c = in_.peek();
        if (c == ']') {
          ++in_.pos_;
          break;
        }
        if (c != ',') {
          ok = false;
          break;
        }
        ++in_.pos_;
        in_.skip_whitespace();
      }
    }
    if (ok && vertices_.size() % 2) ok = false;
    if (!ok) {
      // Refills may have shifted the text, but more moved pin_ along with it, so this is still the
      // opening bracket.
      in_.pos_ = in_.pin_;
      in_.pin_ = kNoPin;
      return false;
    }
    in_.pin_ = kNoPin;
    doc_.tape.add(pairs ? JsonTape::kVertexPairs : JsonTape::kVertexFlat, vertices_.size() / 2, vertices_.data(),
                  vertices_.size() * sizeof(double));
    return true;
  }

  Source& in_;
  const JsonReadOptions& options_;
  JsonDocument& doc_;
  // Shared by strings, keys and number texts; its content lasts only until the next of these is
  // read.
  std::string scratch_;
  std::vector<double> vertices_;
  std::unordered_map<std::string, size_t> keys_;
};

// Records go into out as they are read, so after a refusal or failure it holds whatever preceded
// the stop. Other exceptions, such as std::bad_alloc, propagate.
JsonReadResult run(Source& source, const JsonReadOptions& options, JsonDocument& out) {
  try {
    Reader(source, options, out).document();
    return JsonReadResult::kRead;
  } catch (const Refused&) {
    return JsonReadResult::kRefused;
  } catch (const InputFailed&) {
    return JsonReadResult::kInputFailed;
  }
}

}  // namespace

JsonReadResult read_json(const JsonInput& input, const JsonReadOptions& options, JsonDocument& out) {
  Source source(&input, &options.progress);
  return run(source, options, out);
}

// Uses neither a window nor options.progress, as there is no input to wait for.
JsonReadResult read_json(const char* text, size_t n, const JsonReadOptions& options, JsonDocument& out) {
  Source source(text, n);
  return run(source, options, out);
}

}  // namespace nt
