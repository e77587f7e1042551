/*
 * Decodes UTF-8 one code point at a time and builds the text clean-up on that. codePointAt reports
 * a length of at least one on any input, which is what lets the loops in pinText and cut finish.
 * pinText decodes and replaces first, then joins the words from fields, and cuts last so that n
 * counts cleaned characters.
 */
#include "util/text.h"

#include <cstdint>
#include <vector>

#include "util/html.h"
#include "util/strings.h"

namespace fh {

// i must be below s.size(), since b(0) is read unchecked.
uint32_t codePointAt(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    len = 2;
    return (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    uint32_t cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    // Refuses overlong forms (E0 80 80 decodes to 0) and surrogates.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      len = 3;
      return cp;
    }
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    uint32_t cp = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      len = 4;
      return cp;
    }
  }
  return 0xFFFD;
}

std::string pinText(std::string_view text, size_t n) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    uint32_t cp = codePointAt(text, i, len);
    // A U+FFFD already in the text has length 3 and is copied; length 1 marks a bad byte.
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) plain += ' ';
    else if (cp == 0xFFFD && len == 1) appendUTF8(0xFFFD, plain);
    else plain.append(text.substr(i, len));
    i += len;
  }
  std::string joined;
  for (auto w : fields(plain)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return cut(joined, n);
}

std::string cut(std::string_view text, size_t n) {
  size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    size_t len;
    codePointAt(text, i, len);
    i += len;
    count++;
  }
  return std::string(text.substr(0, i));
}

}  // namespace fh
