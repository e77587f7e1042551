/*
 * Turns HTML character references in a text into UTF-8 in one pass from left to right.
 * htmlUnescape copies plain characters and reads ahead at each "&". It then either writes the
 * character through appendUTF8 or, when there is no reference it knows, copies the "&" alone and
 * goes on behind it. Names are looked up in a sorted table, with 0 standing for not found.
 */
#include "util/html.h"

#include <algorithm>
#include <array>
#include <utility>

namespace fh {

void appendUTF8(uint32_t cp, std::string& out) {
  // Surrogates and values past 0x10FFFF have no UTF-8 form, so they become the replacement
  // character, as does 0.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte takes the high bits, each following byte six more: 0xE9 gives C3 A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // 0x20AC gives E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // 0x1F600 gives F0 9F 98 80.
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// The named references that turn up in guides and encyclopedia articles,
// sorted by name.
constexpr std::pair<std::string_view, uint32_t> kNamed[] = {
    {"AElig", 0xC6},   {"Aacute", 0xC1}, {"Agrave", 0xC0}, {"Alpha", 0x391},  {"Aring", 0xC5},   {"Auml", 0xC4},
    {"Beta", 0x392},   {"Ccedil", 0xC7}, {"Delta", 0x394}, {"Eacute", 0xC9},  {"Gamma", 0x393},  {"Iacute", 0xCD},
    {"Lambda", 0x39B}, {"Ntilde", 0xD1}, {"Oacute", 0xD3}, {"Omega", 0x3A9},  {"Ouml", 0xD6},    {"Pi", 0x3A0},
    {"Sigma", 0x3A3},  {"Uacute", 0xDA}, {"Uuml", 0xDC},   {"aacute", 0xE1},  {"acirc", 0xE2},   {"aelig", 0xE6},
    {"agrave", 0xE0},  {"alpha", 0x3B1}, {"amp", '&'},     {"apos", '\''},    {"aring", 0xE5},   {"asymp", 0x2248},
    {"auml", 0xE4},    {"beta", 0x3B2},  {"bull", 0x2022}, {"ccedil", 0xE7},  {"cent", 0xA2},    {"copy", 0xA9},
    {"dagger", 0x2020}, {"darr", 0x2193}, {"deg", 0xB0},   {"delta", 0x3B4},  {"divide", 0xF7},  {"eacute", 0xE9},
    {"ecirc", 0xEA},   {"egrave", 0xE8}, {"euml", 0xEB},   {"euro", 0x20AC},  {"frac12", 0xBD},  {"frac14", 0xBC},
    {"frac34", 0xBE},  {"gamma", 0x3B3}, {"ge", 0x2265},   {"gt", '>'},       {"harr", 0x2194},  {"hellip", 0x2026},
    {"iacute", 0xED},  {"icirc", 0xEE},  {"iexcl", 0xA1},  {"infin", 0x221E}, {"iquest", 0xBF},  {"iuml", 0xEF},
    {"lambda", 0x3BB}, {"laquo", 0xAB},  {"larr", 0x2190}, {"ldquo", 0x201C}, {"le", 0x2264},    {"lsaquo", 0x2039},
    {"lsquo", 0x2018}, {"lt", '<'},      {"mdash", 0x2014}, {"micro", 0xB5},  {"middot", 0xB7},  {"minus", 0x2212},
    {"mu", 0x3BC},     {"nbsp", 0xA0},   {"ndash", 0x2013}, {"ne", 0x2260},   {"not", 0xAC},     {"ntilde", 0xF1},
    {"oacute", 0xF3},  {"ocirc", 0xF4},  {"omega", 0x3C9}, {"ouml", 0xF6},    {"para", 0xB6},    {"pi", 0x3C0},
    {"plusmn", 0xB1},  {"pound", 0xA3},  {"prime", 0x2032}, {"quot", '"'},    {"raquo", 0xBB},   {"rarr", 0x2192},
    {"rdquo", 0x201D}, {"reg", 0xAE},    {"rsaquo", 0x203A}, {"rsquo", 0x2019}, {"sect", 0xA7},  {"shy", 0xAD},
    {"sigma", 0x3C3},  {"sup2", 0xB2},   {"sup3", 0xB3},   {"szlig", 0xDF},   {"theta", 0x3B8},  {"thinsp", 0x2009},
    {"times", 0xD7},   {"trade", 0x2122}, {"uacute", 0xFA}, {"uarr", 0x2191}, {"ucirc", 0xFB},   {"uuml", 0xFC},
    {"yen", 0xA5},     {"zwj", 0x200D},  {"zwnj", 0x200C},
};

uint32_t named(std::string_view name) {
  // The binary search needs kNamed in byte order, capitals before small letters; an entry out of
  // place may not be found.
  auto it = std::lower_bound(std::begin(kNamed), std::end(kNamed), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  return it != std::end(kNamed) && it->first == name ? it->second : 0;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string htmlUnescape(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {  // numeric
      j++;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) j++;
      size_t start = j;
      uint64_t cp = 0;
      while (j < s.size()) {
        char c = s[j];
        // Setting bit 0x20 folds A-F onto a-f. Letters end a decimal number: "&#65b" gives "Ab".
        int v = (c >= '0' && c <= '9') ? c - '0'
                : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                               : -1;
        if (v < 0) break;
        // Held at one past the last code point, so that a long run of digits can't overflow and
        // appendUTF8 turns the result into 0xFFFD.
        cp = std::min<uint64_t>(cp * (hex ? 16 : 10) + static_cast<uint64_t>(v), 0x110000);
        j++;
      }
      // "&#;" and "&#x" have no digits and stay as written.
      if (j == start) {
        out += s[i++];
        continue;
      }
      // The semicolon is optional for numbers.
      if (j < s.size() && s[j] == ';') j++;
      appendUTF8(cp == 0 ? 0xFFFD : static_cast<uint32_t>(cp), out);
      i = j;
      continue;
    }
    while (j < s.size() && isAlnum(s[j]) && j - i <= 32) j++;
    // At most 32 characters long, which bounds the look ahead behind a bare "&".
    std::string_view name = s.substr(i + 1, j - i - 1);
    uint32_t cp = 0;
    if (j < s.size() && s[j] == ';') {
      cp = named(name);
      if (cp) j++;
    } else if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "nbsp") {
      // These five also work without the semicolon, but only as the whole run of letters and
      // digits: "&lt b" gives "< b", while "&ltb" stays.
      cp = named(name);
    }
    if (!cp) {
      out += s[i++];
      continue;
    }
    appendUTF8(cp, out);
    // Goes on behind the reference, so its result isn't read again: "&amp;lt;" becomes "&lt;", not
    // "<".
    i = j;
  }
  return out;
}

}  // namespace fh
