#include "search/words.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "util/html.h"
#include "util/strings.h"

namespace fh::search {

namespace {

// 152 words that never become tokens, sorted for binary search.
constexpr std::array<std::string_view, 152> kStopWords = [] {
  std::array<std::string_view, 152> w = {
      "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are", "as", "at", "be",
      "because", "been", "before", "being", "below", "between", "both", "but", "by", "can", "could", "did", "do",
      "does", "doing", "down", "during", "each", "few", "for", "from", "further", "had", "has", "have", "having", "he",
      "her", "here", "hers", "herself", "him", "himself", "his", "how", "i", "if", "in", "into", "is", "it", "its",
      "itself", "just", "me", "more", "most", "my", "myself", "no", "nor", "not", "now", "of", "off", "on", "once",
      "only", "or", "other", "our", "ours", "ourselves", "out", "over", "own", "same", "she", "should", "so", "some",
      "such", "than", "that", "the", "their", "theirs", "them", "themselves", "then", "there", "these", "they", "this",
      "those", "through", "to", "too", "under", "until", "up", "very", "was", "we", "were", "what", "when", "where",
      "which", "while", "who", "whom", "why", "will", "with", "would", "you", "your", "yours", "yourself",
      "yourselves", "also", "may", "might", "must", "shall", "get", "got", "use", "used", "using", "one", "two", "way",
      "ways", "thing", "things", "like", "make", "made", "tell", "know", "need", "want", "please", "much", "many"};
  std::sort(w.begin(), w.end());
  return w;
}();

size_t stopHash(std::string_view w) {
  auto b = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(w[i])); };
  return (w.size() * 131 + b(0) * 31 + b(w.size() - 1) * 7 + b(w.size() / 2)) & 1023;
}

bool isWordChar(utf8proc_int32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

// Byte classes for ASCII text; bytes from 0x80 are never kKeep.
enum : uint8_t { kSeparator, kKeep, kUpper, kOther };
constexpr std::array<uint8_t, 256> kAscii = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++)
    t[c] = c >= 0x80 ? kOther
           : (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? kKeep
           : (c >= 'A' && c <= 'Z')                           ? kUpper
                                                              : kSeparator;
  return t;
}();

template <class Emit>
void forEachWord(std::string_view text, Emit emit) {
  // One word buffer per thread, so that the many short calls (a word at a
  // time in snippets) allocate nothing; a nested call gets its own.
  thread_local std::string shared;
  thread_local bool inUse = false;
  std::string own;
  std::string& word = inUse ? own : shared;
  bool outer = !inUse;
  inUse = true;
  struct Release {
    bool outer;
    ~Release() {
      if (outer) inUse = false;
    }
  } release{outer};
  word.clear();
  auto finish = [&] {
    if (word.size() > 1 && !isStopWord(word)) emit(word);  // emit may change word
    word.clear();
  };
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t i = 0, n = text.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {  // ASCII fast path: whole runs of lower-case letters and digits at once
      switch (kAscii[c]) {
        case kKeep: {
          size_t j = i + 1;
          while (j < n && kAscii[p[j]] == kKeep) j++;
          word.append(text.data() + i, j - i);
          i = j;
          continue;
        }
        case kUpper:
          word += static_cast<char>(c + 32);
          break;
        default:
          finish();
      }
      i++;
      continue;
    }
    utf8proc_int32_t cp;
    auto len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {  // invalid byte: a separator, like U+FFFD
      finish();
      i++;
      continue;
    }
    i += static_cast<size_t>(len);
    cp = utf8proc_tolower(cp);
    if (isWordChar(cp)) appendUTF8(static_cast<uint32_t>(cp), word);
    else finish();
  }
  finish();
}

// The stem of a word in place: the rules only shorten a word or turn its
// last three bytes into one. (Every token passes here: the endings are
// compared byte by byte.)
void stemInPlace(std::string& w) {
  const size_t n = w.size();
  if (n < 4) return;
  const char a = w[n - 3], b = w[n - 2], c = w[n - 1];
  if (n > 4 && a == 'i' && b == 'e' && c == 's') {
    w.resize(n - 3);
    w += 'y';
  } else if (n > 5 && a == 'i' && b == 'n' && c == 'g') {
    w.resize(n - 3);
  } else if (n > 4 && b == 'e' && c == 'd') {
    w.resize(n - 2);
  } else if (c == 's' && b != 's' && b != 'u') {
    w.resize(n - 1);
  }
}

}  // namespace

bool isStopWord(std::string_view word) {
  // Every word of text passes here: a small open-addressing table keyed by
  // length and first and last bytes keeps it to one or two comparisons.
  static const auto* table = [] {
    auto* t = new std::array<std::string_view, 1024>{};
    for (auto w : kStopWords) {
      size_t h = stopHash(w);
      while (!(*t)[h].empty()) h = (h + 1) & 1023;
      (*t)[h] = w;
    }
    return t;
  }();
  if (word.size() > 10 || word.empty()) return false;  // the longest stop word has 10 bytes
  for (size_t h = stopHash(word);; h = (h + 1) & 1023) {
    const auto& e = (*table)[h];
    if (e.empty()) return false;
    if (e == word) return true;
  }
}

std::string stem(std::string_view w) {
  std::string s(w);
  stemInPlace(s);
  return s;
}

void forEachToken(std::string_view text, void (*fn)(void* ctx, std::string_view token), void* ctx) {
  forEachWord(text, [&](std::string& w) {
    stemInPlace(w);
    fn(ctx, w);
  });
}

namespace {

// Bit i of word is set where byte i of the 64 from p (n of them, at most 64)
// belongs to a word, that is, it is not an ASCII separator; bit i of other
// where it is an upper-case ASCII letter or a byte from 0x80 (a word that
// has one is not plain), and of high where it is a byte from 0x80 (a word
// that has one goes the general way). Bits from n on are clear.
inline void classify(const unsigned char* p, size_t n, uint64_t& word, uint64_t& other, uint64_t& high) {
  word = other = high = 0;
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8('a' - 1), z = _mm_set1_epi8('z' + 1), zero = _mm_set1_epi8('0' - 1),
                nine = _mm_set1_epi8('9' + 1), upA = _mm_set1_epi8('A' - 1), upZ = _mm_set1_epi8('Z' + 1);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // As signed bytes, those from 0x80 are below zero.
    const __m128i keep = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, a), _mm_cmplt_epi8(v, z)),
                                      _mm_and_si128(_mm_cmpgt_epi8(v, zero), _mm_cmplt_epi8(v, nine)));
    const __m128i odd = _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi8(v, upA), _mm_cmplt_epi8(v, upZ)),
                                     _mm_cmplt_epi8(v, _mm_setzero_si128()));
    word |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(_mm_or_si128(keep, odd)))} << i;
    other |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(odd))} << i;
    high |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(v))} << i;
  }
#elif defined(__aarch64__)
  const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  auto bits = [&](uint8x16_t m) {
    const uint8x16_t t = vandq_u8(m, weights);
    return uint64_t{vaddv_u8(vget_low_u8(t))} | uint64_t{vaddv_u8(vget_high_u8(t))} << 8;
  };
  for (; i + 16 <= n; i += 16) {
    const uint8x16_t v = vld1q_u8(p + i);
    const uint8x16_t keep = vorrq_u8(vandq_u8(vcgeq_u8(v, vdupq_n_u8('a')), vcleq_u8(v, vdupq_n_u8('z'))),
                                     vandq_u8(vcgeq_u8(v, vdupq_n_u8('0')), vcleq_u8(v, vdupq_n_u8('9'))));
    const uint8x16_t top = vcgeq_u8(v, vdupq_n_u8(0x80));
    const uint8x16_t odd = vorrq_u8(vandq_u8(vcgeq_u8(v, vdupq_n_u8('A')), vcleq_u8(v, vdupq_n_u8('Z'))), top);
    word |= bits(vorrq_u8(keep, odd)) << i;
    other |= bits(odd) << i;
    high |= bits(top) << i;
  }
#endif
  for (; i < n; i++) {
    const uint8_t k = kAscii[p[i]];
    word |= uint64_t{k != kSeparator} << i;
    other |= uint64_t{k == kUpper || k == kOther} << i;
    high |= uint64_t{k == kOther} << i;
  }
}

}  // namespace

void cutWords(std::string_view text, std::string& copy, std::vector<WordAt>& words) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // An ASCII separator always ends a word, so text between two of them (a
  // stretch) is cut on its own exactly as within the whole. The bytes are
  // classified 64 at a time; a stretch's ends are found from the bits.
  // odd: the stretch has a capital or a byte from 0x80; high: the latter.
  auto stretch = [&](size_t i, size_t j, bool odd, bool high) {
    if (!odd) {
      // Lower-case letters and digits only: the word is the run itself.
      if (j - i > 1) words.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j - i)});
      return;
    }
    if (!high) {
      // ASCII letters and digits with capitals: the word is the run in
      // lower case.
      if (j - i > 1) {
        const size_t at = copy.size();
        words.push_back({static_cast<uint32_t>(at) | WordAt::kCopied, static_cast<uint32_t>(j - i)});
        copy.resize(at + (j - i));
        char* out = copy.data() + at;
        for (size_t k = i; k < j; k++)
          out[k - i] = static_cast<char>(p[k] | (static_cast<unsigned>(p[k] - 'A') < 26u) << 5);
      }
      return;
    }
    // Other scripts: the whole stretch goes the general way.
    forEachWord(text.substr(i, j - i), [&](std::string& w) {
      words.push_back({static_cast<uint32_t>(copy.size()) | WordAt::kCopied, static_cast<uint32_t>(w.size())});
      copy.append(w);
    });
  };
  size_t open = n;        // where a stretch that goes on into the next block began, or n
  bool openOdd = false;   // that stretch has a byte that is not plain so far...
  bool openHigh = false;  // ...and one from 0x80
  for (size_t base = 0; base < n; base += 64) {
    uint64_t word, other, high;
    classify(p + base, std::min<size_t>(64, n - base), word, other, high);
    // Where stretches begin and where they end (their last byte), in this block.
    uint64_t begins = word & ~(word << 1);
    uint64_t ends = word & ~(word >> 1);
    if (base + 64 < n && (word >> 63)) ends &= ~(uint64_t{1} << 63);  // might go on: settled by the next block
    if (open != n) {
      begins &= ~uint64_t{1};  // the open stretch goes on here, if bit 0 is set
      if (!(word & 1)) {       // it ended at the block's end
        stretch(open, base, openOdd, openHigh);
        open = n;
      } else if (ends) {  // it ends at the block's first end
        const auto last = static_cast<unsigned>(std::countr_zero(ends));
        ends &= ends - 1;
        const uint64_t span = (uint64_t{2} << last) - 1;
        stretch(open, base + last + 1, openOdd || (other & span), openHigh || (high & span));
        open = n;
      } else {  // the whole block is in the stretch
        openOdd = openOdd || other;
        openHigh = openHigh || high;
        continue;
      }
    }
    while (begins) {
      const auto first = static_cast<unsigned>(std::countr_zero(begins));
      begins &= begins - 1;
      if (!ends) {  // goes on into the next block
        open = base + first;
        openOdd = (other >> first) != 0;
        openHigh = (high >> first) != 0;
        break;
      }
      const auto last = static_cast<unsigned>(std::countr_zero(ends));
      ends &= ends - 1;
      const uint64_t span = ((uint64_t{2} << last) - 1) & (~uint64_t{0} << first);
      stretch(base + first, base + last + 1, (other & span) != 0, (high & span) != 0);
    }
  }
  if (open != n) stretch(open, n, openOdd, openHigh);
}

std::vector<std::string> rawWords(std::string_view text) {
  std::vector<std::string> out;
  forEachWord(text, [&](std::string& w) { out.push_back(w); });
  return out;
}

std::vector<std::string> Tokenize(std::string_view text) {
  std::vector<std::string> out;
  forEachToken(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

// Each "/"-separated piece escaped as a URL path segment; the "/" stay.
std::string escapePath(std::string_view path) { return percentEscape(path, "/-_.~$&+:=@"); }

}  // namespace fh::search
