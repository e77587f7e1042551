#include "search/chunk_line.h"

#include <boost/json.hpp>

#include <array>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace fh::search {

namespace {

bool space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// Bytes that end a quick run inside a string: the quote, the backslash,
// control characters and every byte of a multi-byte character.
constexpr std::array<bool, 256> kStop = [] {
  std::array<bool, 256> t{};
  for (int ch = 0; ch < 256; ch++) t[ch] = ch == '"' || ch == '\\' || ch < 0x20 || ch >= 0x80;
  return t;
}();

// The first byte from p on (before end) that kStop marks, or end. Passage
// text is long runs of plain ASCII: sixteen bytes are looked at at once.
const char* skipPlain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), low = _mm_set1_epi8(0x20);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, those from 0x80 are below 0x20 too.
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_cmplt_epi8(v, low));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#elif defined(__aarch64__)
  const uint8x16_t quote = vdupq_n_u8('"'), slash = vdupq_n_u8('\\'), low = vdupq_n_u8(0x20), high = vdupq_n_u8(0x80);
  for (; end - p >= 16; p += 16) {
    const uint8x16_t v = vld1q_u8(reinterpret_cast<const uint8_t*>(p));
    const uint8x16_t hit = vorrq_u8(vorrq_u8(vceqq_u8(v, quote), vceqq_u8(v, slash)),
                                    vorrq_u8(vcltq_u8(v, low), vcgeq_u8(v, high)));
    if (vmaxvq_u8(hit)) break;  // the bytes below find which
  }
#endif
  while (p < end && !kStop[static_cast<unsigned char>(*p)]) p++;
  return p;
}

class Reader {
 public:
  explicit Reader(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void skipSpace() {
    while (p_ < end_ && space(*p_)) p_++;
  }
  bool take(char ch) {
    if (p_ < end_ && *p_ == ch) {
      p_++;
      return true;
    }
    return false;
  }
  bool atEnd() const { return p_ == end_; }

  // A key without escapes.
  bool key(std::string_view& out) {
    if (!take('"')) return false;
    const char* from = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
           static_cast<unsigned char>(*p_) < 0x80)
      p_++;
    if (p_ == end_ || *p_ != '"') return false;
    // The view points into the line itself, so reading a key copies nothing.
    out = std::string_view(from, static_cast<size_t>(p_ - from));
    p_++;
    return true;
  }

  // A plain integer that fits an int: no fraction, exponent or leading zero.
  bool integer(int& out) {
    // At most ten digits are read, which an int64_t holds with ease. Ten are refused below, so
    // 1234567890 goes to the general reader although it fits an int; nine digits fit without a
    // range check.
    bool negative = take('-');
    const char* from = p_;
    int64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9' && p_ - from < 10) v = v * 10 + (*p_++ - '0');
    const auto digits = p_ - from;
    // Refuses "-", "007" and "-0", but takes a plain "0".
    if (digits == 0 || digits > 9 || (*from == '0' && (digits > 1 || negative))) return false;
    // Without this look ahead, "12.5" would set out to 12 before the line failed at the point.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    out = static_cast<int>(negative ? -v : v);
    return true;
  }

  // A string with the escapes JSON allows, but no surrogate escapes; its
  // multi-byte characters must be valid UTF-8. Its bytes are the line's
  // when it has no escapes: out is then a view into the line, else into
  // room, where it is decoded.
  bool string(std::string_view& out, std::string& room) {
    if (!take('"')) return false;
    const char* from = p_;
    for (;;) {
      p_ = skipPlain(p_, end_);
      if (p_ == end_) return false;
      const auto ch = static_cast<unsigned char>(*p_);
      if (ch == '"') {
        out = std::string_view(from, static_cast<size_t>(p_ - from));
        p_++;
        return true;
      }
      if (ch == '\\') break;
      if (ch < 0x20) return false;
      const size_t n = utf8(p_);
      if (n == 0) return false;
      p_ += n;
    }
    room.assign(from, static_cast<size_t>(p_ - from));
    for (;;) {
      const auto ch = static_cast<unsigned char>(*p_);
      if (ch == '"') {
        p_++;
        out = room;
        return true;
      }
      if (ch == '\\') {
        if (!escape(room)) return false;
      } else if (ch < 0x20) {
        return false;
      } else if (ch >= 0x80) {
        const size_t n = utf8(p_);
        if (n == 0) return false;
        room.append(p_, n);
        p_ += n;
      }
      const char* run = p_;
      p_ = skipPlain(p_, end_);
      room.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return false;
    }
  }

 private:
  bool escape(std::string& out) {
    // Needs the backslash and the letter after it; p_ still stands on the backslash here.
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    if (end_ - p_ < 4) return false;
    uint32_t cp = 0;
    for (int i = 0; i < 4; i++) {
      const char h = p_[i];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    p_ += 4;
    // Half of a surrogate pair is no character by itself, and joining two halves is left to the
    // general reader.
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // The length of the multi-byte character at at, checked as RFC 3629 has
  // it (no overlong forms, no surrogates, nothing above U+10FFFF); 0 when
  // it is not one.
  size_t utf8(const char* at) const {
    const auto* u = reinterpret_cast<const unsigned char*>(at);
    const auto left = end_ - at;
    auto cont = [&](int i) { return i < left && (u[i] & 0xC0) == 0x80; };
    if (u[0] >= 0xC2 && u[0] <= 0xDF) return cont(1) ? 2 : 0;
    if (u[0] >= 0xE0 && u[0] <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (u[0] == 0xE0 && u[1] < 0xA0) return 0;
      if (u[0] == 0xED && u[1] >= 0xA0) return 0;
      return 3;
    }
    if (u[0] >= 0xF0 && u[0] <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (u[0] == 0xF0 && u[1] < 0x90) return 0;
      if (u[0] == 0xF4 && u[1] >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  const char* p_;
  const char* end_;
};

std::string stringField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Reads an integer field; false when present but not an integer that fits.
bool intField(const boost::json::object& o, std::string_view key, int& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    out = static_cast<int>(v->get_int64());
    // The narrowed value is compared with the full one: 4294967297 narrows to 1, differs, and is
    // refused. out has been overwritten by then.
    return v->get_int64() == out;
  }
  if (v->is_uint64()) {
    out = static_cast<int>(v->get_uint64());
    return v->get_uint64() == static_cast<uint64_t>(out);
  }
  return false;
}

}  // namespace

namespace {

// The quick reading into c itself (its rooms keep their size from line to
// line); false leaves c half-filled.
bool quickInto(std::string_view line, ChunkView& c) {
  Reader r(line);
  unsigned seen = 0;
  r.skipSpace();
  if (!r.take('{')) return false;
  r.skipSpace();
  if (!r.take('}')) {
    for (;;) {
      std::string_view key;
      r.skipSpace();
      if (!r.key(key) || key.size() != 1) return false;
      r.skipSpace();
      if (!r.take(':')) return false;
      r.skipSpace();
      unsigned bit;
      bool ok;
      switch (key[0]) {
        case 'd': bit = 1, ok = r.integer(c.D); break;
        case 'p': bit = 2, ok = r.integer(c.P); break;
        case 't': bit = 4, ok = r.string(c.T, c.roomT); break;
        case 'a': bit = 8, ok = r.string(c.A, c.roomA); break;
        default: return false;
      }
      if (!ok || (seen & bit)) return false;
      seen |= bit;
      r.skipSpace();
      if (r.take('}')) break;
      if (!r.take(',')) return false;
    }
  }
  r.skipSpace();
  return r.atEnd();
}

void clear(Chunk& c) {
  c.D = c.P = 0;
  c.T.clear();
  c.A.clear();
}

void clear(ChunkView& c) {
  c.D = c.P = 0;
  c.T = c.A = {};
}

}  // namespace

bool quickChunkView(std::string_view line, ChunkView& c) {
  clear(c);
  if (quickInto(line, c)) return true;
  clear(c);
  return false;
}

bool quickChunk(std::string_view line, Chunk& c) {
  thread_local ChunkView v;
  clear(c);
  if (!quickChunkView(line, v)) return false;
  c.D = v.D;
  c.P = v.P;
  c.T.assign(v.T);
  c.A.assign(v.A);
  return true;
}

bool parseChunk(boost::json::parser& parser, std::string_view line, Chunk& c) {
  boost::system::error_code ec;
  // The parser is reused from line to line, so what an earlier line left in it, an error included,
  // has to go first.
  parser.reset();
  parser.write(line.data(), line.size(), ec);
  if (ec) return false;
  boost::json::value v = parser.release();
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  if (!intField(o, "d", c.D) || !intField(o, "p", c.P)) return false;
  // A missing or non-string "t" or "a" becomes empty here, whereas a missing or null "d" or "p"
  // keeps the number c came with.
  c.T = stringField(o, "t");
  c.A = stringField(o, "a");
  return true;
}

}  // namespace fh::search
