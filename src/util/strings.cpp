/*
 * Compares, trims, splits and escapes text byte by byte, with no locale and no state kept between
 * calls. Where a function returns a string_view or a vector of them, the result points into the
 * caller's buffer, which must outlive it; the std::string results are copies. The case-blind
 * comparisons share one ASCII fold, cleanPath works on the pieces split gives, and queryEscape
 * joins split with percentEscape.
 */
#include "util/strings.h"

namespace fh {

namespace {
// Bytes of 0x80 and above pass through unchanged, so UTF-8 sequences survive the fold.
char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
}  // namespace

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerChar(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  return true;
}

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

bool iendsWith(std::string_view s, std::string_view suffix) {
  // The length test must come first: with a longer suffix the unsigned subtraction would wrap
  // round and substr would throw.
  return s.size() >= suffix.size() && iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

// Empty pieces are kept, so n separators give n + 1 pieces: "a//b" gives "a", "", "b", and ""
// gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string percentEscape(std::string_view s, std::string_view keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that c >> 4 stays within 0 to 15; a negative char would index before kHex. Byte
  // 0xE9 becomes "%E9".
  for (unsigned char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// A rooted path with no empty, "." or ".." element and no final "/": what
// cleaning would give back unchanged (most request paths).
bool alreadyClean(std::string_view p) {
  if (p.size() < 2 || p.front() != '/' || p.back() == '/') return p == "/";
  size_t start = 1;
  // Runs one past the last byte so that the final element, which no "/" follows, is checked too.
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    std::string_view el = p.substr(start, i - start);
    if (el.empty() || el == "." || el == "..") return false;
    start = i + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view p) {
  if (alreadyClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  for (std::string_view el : split(p, '/')) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Only a named element can be taken back, never a kept "..": in "a/../../b" the first ".."
      // removes "a", the second is kept, and the result is "../b". In a rooted path the surplus
      // ".." is dropped.
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        dotdots++;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// Length of the white-space character at s[i], or 0: the ASCII spaces and the
// Unicode White_Space characters, matched as UTF-8 bytes.
size_t spaceAt(std::string_view s, size_t i) {
  // Reads past the end give 0, so a sequence cut short at the end of s matches nothing.
  auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (c == 0xE2) {
    // U+2000 to U+200A, U+2028, U+2029 and U+202F; the zero-width space U+200B (last byte 0x8B)
    // stays part of a word.
    if (b(1) == 0x80) return (b(2) <= 0x8A && b(2) >= 0x80) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF ? 3 : 0;
    return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
  }
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

}  // namespace

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size() / 6 + 1);
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c > ' ' && c < 0x80) {  // the common case: an ASCII word byte
      if (start == std::string_view::npos) start = i;
      i++;
      continue;
    }
    size_t n = spaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      // Stepping one byte into a longer character is harmless: its continuation bytes lie below
      // 0xC0 and match no lead byte in spaceAt.
      if (start == std::string_view::npos) start = i;
      i++;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string queryEscape(std::string_view s) {
  // Splitting first keeps real plus signs apart from spaces: "a +b" becomes "a+%2Bb".
  auto pieces = split(s, ' ');
  std::string out;
  for (size_t i = 0; i < pieces.size(); i++) {
    if (i > 0) out += '+';
    out += percentEscape(pieces[i], "-_.~");
  }
  return out;
}

}  // namespace fh
