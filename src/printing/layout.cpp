/*
 * Turns a title and a list of typed blocks into a one-bit bitmap of fixed width, and encodes such
 * a bitmap as a PNG. In layout, text is cleaned, wrapped by counting character cells, and drawn
 * glyph by glyph at a running height y that the blocks push downwards. Pictures are decoded,
 * scaled and reduced to black dots at the same y. Wrapping, cleaning and drawing share one
 * substitution table, so a change there affects line breaks as well as glyphs. Fonts are parsed on
 * first use and kept for the life of the process.
 */
#include "printing/layout.h"

#include <png.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "assets/embedded.h"
#include "pictures/picture.h"
#include "util/base64.h"
#include "util/strings.h"
#include "util/text.h"

namespace fh::printing {

namespace {

// Pixels take four bytes once decoded, so a picture at this limit fills 120 MB.
constexpr uint64_t kMaxPicturePixels = 30'000'000;

// No-break spaces count as spaces too, so printClean turns them into plain ones and a line may
// break there. ASCII is settled without the Unicode table.
bool isSpace(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0) return true;
  if (c < 0x80) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Marks, symbols and punctuation are left out on purpose of the '?' rule in PFont::glyphs: those
// vanish when the font lacks them.
bool letterOrDigit(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
         cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_ND;
}

std::vector<std::u32string> words(std::u32string_view s) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : s) {
    if (isSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified content, so it is emptied before the next word.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

std::u32string toU32(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out += static_cast<char32_t>(codePointAt(s, i, len));
    // A length of zero would hold the loop on the same byte for ever, so it moves on by at least
    // one.
    i += std::max<size_t>(len, 1);
  }
  return out;
}

std::string toUTF8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    utf8proc_uint8_t buf[4];
    // The result is 0 for a value above U+10FFFF, so such a character adds nothing.
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

const std::vector<PrintSize>& printSizes() {
  static const std::vector<PrintSize> sizes = {{"tiny", "Tiny", "5x8", "6x10", 1, 3},
                                               {"small", "Small", "6x10", "8x13", 1, 4},
                                               {"medium", "Medium", "8x13", "10x20", 2, 6},
                                               {"large", "Large", "10x20", "10x20", 3, 9}};
  return sizes;
}

const PrintSize& sizeByKey(std::string_view key) {
  for (const auto& s : printSizes())
    if (s.key == key) return s;
  // An unknown key falls back to the first entry, tiny. The list is static, so the returned
  // reference stays valid.
  return printSizes().front();
}

// Expects a header of width, height and ascent, then one line per glyph: its code in hex and one
// hex number per row. Lines of another shape are skipped, so a damaged glyph is absent rather than
// fatal.
PFont parseFont(std::string_view text) {
  PFont f;
  bool header = false;
  int shift = 0;
  for (auto line : split(text, '\n')) {
    auto fs = fields(line);
    if (fs.empty() || fs[0][0] == '#') continue;
    if (!header) {
      if (fs.size() < 3) continue;
      f.W = std::atoi(std::string(fs[0]).c_str());
      f.H = std::atoi(std::string(fs[1]).c_str());
      f.Asc = std::atoi(std::string(fs[2]).c_str());
      // Rows are written left-aligned in whole hex digits, so the padding on the right has to go.
      // Width 5 rounds up to 8 and shifts by 3; width 10 rounds up to 12 and shifts by 2; width 8
      // shifts by 0.
      shift = (f.W + 3) / 4 * 4 - f.W;
      header = true;
      continue;
    }
    if (static_cast<int>(fs.size()) != f.H + 1) continue;
    char* end = nullptr;
    const std::string cp(fs[0]);
    long code = std::strtol(cp.c_str(), &end, 16);
    if (!end || *end || cp.empty()) continue;
    std::vector<uint32_t> rows;
    for (int i = 1; i <= f.H; i++) {
      const std::string v(fs[i]);
      char* e = nullptr;
      unsigned long r = std::strtoul(v.c_str(), &e, 16);
      // An unreadable row becomes blank, which keeps the rows below it at their height.
      rows.push_back((e && !*e) ? static_cast<uint32_t>(r >> shift) : 0);
    }
    f.g[static_cast<int32_t>(code)] = std::move(rows);
  }
  return f;
}

// The lock covers both lookup and parsing. The reference may be used after it is released, because
// map entries do not move when others are added and none is removed.
const PFont& printFont(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, PFont> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  auto file = assets::find("printfonts/" + name + ".txt");
  // layout passes names from printSizes, so a missing font means an incomplete build and the
  // process ends here.
  if (!file) {
    std::fprintf(stderr, "print font missing: %s\n", name.c_str());
    std::abort();
  }
  return cache.emplace(name, parseFont(*file)).first->second;
}

// Every entry changes what cells counts, and what PFont::glyphs draws when the font has no glyph
// of its own. An empty replacement makes the character vanish.
const std::map<char32_t, std::u32string>& printSubstitutes() {
  static const std::map<char32_t, std::u32string> subs = {
      {0x00A0, U" "},   {0x2002, U" "},    {0x2003, U" "},     {0x2009, U" "},     {0x202F, U" "},
      {0x200B, U""},    {0xF0B7, U"\u2022"}, {0xF0A7, U"\u2022"}, {0x25AA, U"\u2022"}, {0x25E6, U"\u2022"},
      {0x2022, U"*"},   {0x2043, U"-"},    {0x2212, U"-"},     {0x2013, U"-"},     {0x2014, U"-"},
      {0x2192, U"->"},  {0x2190, U"<-"},   {0x21D2, U"=>"},    {0x2248, U"~"},     {0x2264, U"<="},
      {0x2265, U">="},  {0x2026, U"..."},  {0x2018, U"'"},     {0x2019, U"'"},     {0x2032, U"'"},
      {0x201C, U"\""},  {0x201D, U"\""},   {0x2033, U"\""},    {0x2122, U"TM"},    {0x2153, U"1/3"},
      {0x2154, U"2/3"}, {0x215B, U"1/8"},  {0x215C, U"3/8"},   {0x215D, U"5/8"},   {0x215E, U"7/8"},
      {0x00BC, U"1/4"}, {0x00BD, U"1/2"},  {0x00BE, U"3/4"},   {0x2713, U"v"},     {0x2714, U"v"},
      {0x2717, U"x"},   {0x00D7, U"x"},    {0x2610, U"[ ]"},   {0x2611, U"[v]"},   {0x2612, U"[x]"},
  };
  return subs;
}

// Marks emoji and their helpers for removal. Joiners, variation selectors and the keycap mark are
// included, so a keycap sequence for 1 leaves just the digit.
bool isPictograph(char32_t c) {
  if (c >= 0x1F000 && c <= 0x1FAFF) return true;
  if (c >= 0xFE00 && c <= 0xFE0F) return true;
  if (c == 0x200D || c == 0x20E3) return true;
  // Ballot boxes, check marks and the cross in this range have substitutes, so they are kept.
  if (c >= 0x2600 && c <= 0x27BF)
    return !(c >= 0x2610 && c <= 0x2612) && c != 0x2713 && c != 0x2714 && c != 0x2717;
  if (c >= 0x2B00 && c <= 0x2BFF) return true;
  if (c >= 0x1F1E6 && c <= 0x1F1FF) return true;
  return c >= 0xE0000 && c <= 0xE007F;
}

// With keep, line breaks and runs of spaces survive, as preformatted text needs; without it, any
// run of white space becomes one space and both ends are trimmed.
std::u32string printClean(std::u32string_view text, bool keep) {
  const auto& subs = printSubstitutes();
  std::u32string out;
  for (char32_t c : text) {
    // Tested before isSpace, which would turn the line break into a space.
    if (c == '\n' && keep) {
      out += c;
    } else if (c == '\t') {
      out += U"  ";
    } else if (isSpace(c)) {
      out += ' ';
    } else if (isPictograph(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      continue;
    } else if (c >= 0xE000 && c <= 0xF8FF) {
      // Private-use codes have no agreed meaning, so they pass only with a substitute, such as the
      // bullet at U+F0B7.
      auto it = subs.find(c);
      if (it != subs.end() && !it->second.empty()) out += c;
    } else {
      out += c;
    }
  }
  // Just the end is trimmed here; spaces at the start are indentation.
  if (keep) {
    while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
    return out;
  }
  std::u32string joined;
  for (const auto& w : words(out)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  return joined;
}

// Tries the font's own glyph, then the substitute, then '?' for a letter or digit, and otherwise
// returns nothing. The pointers lead into this font's map, so they are good as long as the font
// is.
std::vector<const std::vector<uint32_t>*> PFont::glyphs(char32_t c) const {
  std::vector<const std::vector<uint32_t>*> out;
  if (auto it = g.find(static_cast<int32_t>(c)); it != g.end()) {
    out.push_back(&it->second);
    return out;
  }
  const auto& subs = printSubstitutes();
  if (auto s = subs.find(c); s != subs.end()) {
    // A replacement is looked up as it stands and not substituted again. Without a glyph for one
    // half, the font draws the three glyphs of "1/2".
    for (char32_t k : s->second)
      if (auto it = g.find(static_cast<int32_t>(k)); it != g.end()) out.push_back(&it->second);
    return out;
  }
  if (letterOrDigit(c))
    if (auto it = g.find('?'); it != g.end()) out.push_back(&it->second);
  return out;
}

// Width comes from the table alone, whatever the font: an ellipsis counts 3, a zero-width space 0,
// an ordinary letter 1.
int cells(std::u32string_view text) {
  const auto& subs = printSubstitutes();
  int n = 0;
  for (char32_t c : text) {
    auto it = subs.find(c);
    n += it == subs.end() ? 1 : static_cast<int>(it->second.size());
  }
  return n;
}

// Fills lines greedily, word by word, and cuts a word only when it is wider than a whole line. At
// width 10 a word of 25 letters gives lines of 10 and 10, and the last 5 stay open for the words
// after it.
std::vector<std::u32string> wrap(std::u32string_view text, int width) {
  // A minimum of four cells leaves room for the longest substitute, three cells, even in a very
  // narrow column.
  width = std::max(width, 4);
  std::vector<std::u32string> lines;
  std::u32string cur;
  int curW = 0;
  for (std::u32string word : words(text)) {
    int w = cells(word);
    while (w > width) {
      if (!cur.empty()) {
        lines.push_back(cur);
        cur.clear();
        curW = 0;
      }
      size_t k = 0;
      int used = 0;
      while (k < word.size()) {
        const int c = cells(std::u32string_view(&word[k], 1));
        // The test on k takes at least one character per piece, so the word shrinks each time and
        // the outer loop ends.
        if (used + c > width && k > 0) break;
        used += c;
        k++;
      }
      lines.push_back(word.substr(0, k));
      word = word.substr(k);
      w = cells(word);
    }
    if (!cur.empty()) {
      // The extra 1 is the joining space: at width 10, "boil" and "water" make 4 + 1 + 5 and still
      // share a line.
      if (curW + 1 + w > width) {
        lines.push_back(cur);
        cur = word;
        curW = w;
      } else {
        cur += U' ';
        cur += word;
        curW += 1 + w;
      }
    } else {
      cur = word;
      curW = w;
    }
  }
  // Empty text yields one empty line, so the result has a first element to read.
  if (!cur.empty() || lines.empty()) lines.push_back(cur);
  return lines;
}

// Looks for a number followed by a unit, in either case: "1/2 tsp" and "5 l" match, "5 loaves"
// does not. The ending also accepts a non-letter, because a word boundary does not exist between
// "%" and a space.
bool doseLine(std::string_view utf8) {
  static const RE2 re(
      "(?i)\\b\\d+(?:[.,/]\\d+)?\\s?(?:mg|mcg|µg|g|kg|ml|cc|l|tsp|tbsp|teaspoons?|tablespoons?|cups?|oz|ounces?|lbs?|"
      "pounds?|gal|gallons?|qt|quarts?|pt|pints?|drops?|tablets?|capsules?|pills?|units?|ppm|°\\s?[fc]|%)(?:\\b|$|[^a-z])");
  return RE2::PartialMatch(utf8, re);
}

// ---- The bitmap -----------------------------------------------------------

void Bitmap::grow(int n) {
  // Height never shrinks here, and added rows are white.
  if (n <= h_) return;
  rows_.resize(static_cast<size_t>(n) * kRowBytes, 0);
  h_ = n;
}

// Dots beyond the sides or above the top are dropped, while one below the bottom makes the bitmap
// taller.
void Bitmap::set(int x, int y) {
  if (x < 0 || x >= kDots || y < 0) return;
  grow(y + 1);
  // The leftmost dot is the highest bit: x = 10 lands in byte 1 with mask 0x80 >> 2, which is
  // 0x20.
  rows_[static_cast<size_t>(y) * kRowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

bool Bitmap::get(int x, int y) const {
  if (x < 0 || x >= kDots || y < 0 || y >= h_) return false;
  return rows_[static_cast<size_t>(y) * kRowBytes + x / 8] & (0x80 >> (x % 8));
}

void Bitmap::hline(int y) {
  if (y < 0) return;
  grow(y + 1);
  std::fill_n(rows_.begin() + static_cast<ptrdiff_t>(y) * kRowBytes, kRowBytes, 0xFF);
}

// White rows at the end would only feed blank paper. A bitmap with no black dot ends at height 0.
void Bitmap::trimWhite() {
  while (h_ > 0) {
    auto row = rows_.begin() + static_cast<ptrdiff_t>(h_ - 1) * kRowBytes;
    if (std::any_of(row, row + kRowBytes, [](uint8_t b) { return b != 0; })) break;
    h_--;
  }
  rows_.resize(static_cast<size_t>(h_) * kRowBytes);
}

void Bitmap::drawRows(const PFont& f, const std::vector<uint32_t>& rows, int x, int y, bool bold) {
  // The leftmost dot of a row is bit W - 1, so at width 5 column 0 tests bit 4. This relies on the
  // shift done in parseFont.
  for (int i = 0; i < f.H && i < static_cast<int>(rows.size()); i++)
    for (int j = 0; j < f.W; j++)
      if (rows[i] >> (f.W - 1 - j) & 1) {
        set(x + j, y + i);
        // Bold repeats the dot one place to the right without widening the cell, so wrapping is
        // the same for both weights.
        if (bold) set(x + j + 1, y + i);
      }
}

void Bitmap::drawLine(const PFont& f, std::u32string_view text, int x, int y, bool bold) {
  // Growing first gives a line of blanks its full height too.
  grow(y + f.H);
  for (char32_t c : text)
    for (const auto* g : f.glyphs(c)) {
      drawRows(f, *g, x, y, bold);
      // A character without glyphs takes no room, as the position moves per glyph drawn.
      x += f.W;
    }
}

// ---- Pictures ---------------------------------------------------------------

int drawPicture(Bitmap& b, const Picture& pic, int top) {
  const int w0 = pic.w, h0 = pic.h;
  if (w0 <= 0 || h0 <= 0 || !pic.rgba) return top;
  // Wide pictures shrink to the paper, those under half its width are doubled, and the rest keep
  // their size.
  int tw = w0 > kDots ? kDots : w0 < kDots / 2 ? 2 * w0 : w0;
  int th = static_cast<int>(static_cast<int64_t>(tw) * h0 / w0);
  // When the height is capped, the width is worked out again from the original size to keep the
  // proportions.
  if (th > kMaxPictureRows) {
    th = kMaxPictureRows;
    tw = static_cast<int>(static_cast<int64_t>(w0) * kMaxPictureRows / h0);
  }
  tw = std::max(tw, 1);
  th = std::max(th, 1);
  std::vector<float> v(static_cast<size_t>(tw) * th);
  int mid = 0;
  for (int ty = 0; ty < th; ty++) {
    // Each target row averages a band of source rows: from 100 rows down to 40, row 1 covers
    // source rows 2 to 4. When enlarging, the band could be empty, so y1 is at least y0 + 1.
    // Columns work the same way.
    const int y0 = static_cast<int>(static_cast<int64_t>(h0) * ty / th);
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<int64_t>(h0) * (ty + 1) / th));
    for (int tx = 0; tx < tw; tx++) {
      const int x0 = static_cast<int>(static_cast<int64_t>(w0) * tx / tw);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<int64_t>(w0) * (tx + 1) / tw));
      double sum = 0;
      for (int y = y0; y < y1 && y < h0; y++)
        for (int x = x0; x < x1 && x < w0; x++) {
          const uint8_t* p = pic.rgba + (static_cast<size_t>(y) * w0 + x) * 4;
          const double a = p[3] / 255.0;
          // Brightness is blended onto white by opacity, so a fully transparent pixel counts as
          // 255 whatever its colour.
          sum += (0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]) * a + 255 * (1 - a);
        }
      const double avg = sum / ((std::min(y1, h0) - y0) * (std::min(x1, w0) - x0));
      v[static_cast<size_t>(ty) * tw + tx] = static_cast<float>(avg);
      if (avg > 60 && avg < 195) mid++;
    }
  }
  b.grow(top + th);
  const int left = (kDots - tw) / 2;
  // Under a tenth of middle greys means line art or text, which a plain threshold keeps crisp. Of
  // 1000 dots, 99 greys take this path and 100 go on to dithering.
  if (static_cast<int64_t>(mid) * 10 < static_cast<int64_t>(tw) * th) {
    for (int y = 0; y < th; y++)
      for (int x = 0; x < tw; x++)
        if (v[static_cast<size_t>(y) * tw + x] < 140) b.set(left + x, top + y);
    return top + th;
  }
  // Offsets point right or down, to dots not yet decided in this scan order; going back would have
  // no effect.
  static const int kSpread[6][2] = {{1, 0}, {2, 0}, {-1, 1}, {0, 1}, {1, 1}, {0, 2}};
  for (int y = 0; y < th; y++)
    for (int x = 0; x < tw; x++) {
      const float val = v[static_cast<size_t>(y) * tw + x];
      const float target = val < 128 ? 0 : 255;
      if (val < 128) b.set(left + x, top + y);
      // Six neighbours get an eighth each and the remaining quarter is dropped, which strengthens
      // contrast. A value of 100 prints black and adds 12.5 to each neighbour inside the picture.
      const float err = (val - target) / 8;
      for (const auto& d : kSpread) {
        const int nx = x + d[0], ny = y + d[1];
        if (nx >= 0 && nx < tw && ny < th) v[static_cast<size_t>(ny) * tw + nx] += err;
      }
    }
  return top + th;
}


// ---- Layout ---------------------------------------------------------------

Printout layout(std::string_view sizeKey, std::string_view title, const std::vector<PrintBlock>& blocks, bool pictures,
                const Fetcher& fetch) {
  const PrintSize& size = sizeByKey(sizeKey);
  const PFont& body = printFont(size.body);
  const PFont& head = printFont(size.title);
  Printout out;
  Bitmap& b = out.bitmap;
  int y = 0;
  // At the top of the page no gap is added, so the print starts at the first row.
  auto fullGap = [&] { if (y > 0) y += size.blockGap; };
  auto halfGap = [&] { if (y > 0) y += size.blockGap / 2; };

  // Puts one text block; every kind goes through here.
  auto put = [&](const PFont& f, const std::u32string& text, int x, int hang, bool bold, bool pre) {
    const int columns = (kDots - x) / f.W;
    std::vector<std::u32string> lines;
    if (pre) {
      size_t start = 0;
      // The loop runs while start equals the size too, so a final empty line counts; after the
      // last line start is size + 1.
      while (start <= text.size()) {
        size_t end = text.find(U'\n', start);
        if (end == std::u32string::npos) end = text.size();
        std::u32string line = text.substr(start, end - start);
        while (cells(line) > columns && columns > 0) {
          // Cut after as many characters as fit.
          size_t k = 0;
          int used = 0;
          while (k < line.size() && used + cells(std::u32string_view(&line[k], 1)) <= columns) used += cells(std::u32string_view(&line[k++], 1));
          // At least one character is taken even if it does not fit, or the line would never get
          // shorter.
          if (k == 0) k = 1;
          lines.push_back(line.substr(0, k));
          line = line.substr(k);
        }
        lines.push_back(line);
        start = end + 1;
      }
    } else {
      lines = wrap(text, columns);
      // The first line uses the full width, while the rest is joined and wrapped again with room
      // for the hanging indent, so it lines up behind the marker.
      if (lines.size() > 1) {
        std::u32string rest;
        for (size_t i = 1; i < lines.size(); i++) rest += (i > 1 ? U" " : U"") + lines[i];
        const std::u32string first = lines[0];
        lines = {first};
        for (auto& l : wrap(rest, (kDots - x - hang * f.W) / f.W)) lines.push_back(std::u32string(static_cast<size_t>(hang), U' ') + l);
      }
    }
    for (const auto& line : lines) {
      const std::string utf8 = toUTF8(line);
      // Tested on the finished line, so the list, at most 50 long, holds doses as they stand on
      // paper.
      if (out.doses.size() < 50 && doseLine(utf8)) out.doses.push_back(std::string(trimSpace(utf8)));
      b.drawLine(f, line, x, y, bold);
      y += f.H + size.lineGap;
      out.lines++;
    }
  };

  const std::u32string t = printClean(toU32(title), false);
  if (!t.empty()) {
    put(head, t, 0, 0, true, false);
    fullGap();
  }
  static const RE2 numbered("^\\d+[.)] ");
  for (const auto& blk : blocks) {
    const std::string& kind = blk.T;
    // Rules, pictures and table rows do not draw from X, so an empty X must not skip them.
    const bool textKind = kind != "hr" && kind != "img" && kind != "row";
    const std::u32string text = printClean(toU32(blk.X), kind == "pre");
    if (textKind && text.empty()) continue;
    if (kind == "q") {
      const int first = y;
      put(body, text, 2 * body.W, 0, false, false);
      // The bar beside a quote spans its lines and leaves out the gap after the last one.
      for (int r = first; r < y - size.lineGap; r++) b.set(body.W / 2, r);
      halfGap();
    } else if (kind == "hr") {
      fullGap();
      for (int x = 0; x < kDots; x += 4) {
        b.set(x, y);
        b.set(x + 1, y);
      }
      y += size.blockGap + 1;
    } else if (kind == "li") {
      const int x = blk.D * 2 * body.W;
      const std::string utf8 = toUTF8(text);
      // Items that bring their own checkbox or number get no dash.
      if (utf8.starts_with("[ ] ") || utf8.starts_with("[x] ") || RE2::PartialMatch(utf8, numbered)) {
        const size_t sp = text.find(U' ');
        // The indent reaches past the first space: "12. flour" has it at 3 and hangs by 4. Longer
        // markers, such as "12345. " with 7, fall back to 2 to save width.
        int hang = sp == std::u32string::npos ? 0 : static_cast<int>(sp) + 1;
        if (hang > 5) hang = 2;
        put(body, text, x, hang, false, false);
      } else {
        put(body, U"- " + text, x, 2, false, false);
      }
    } else if (kind == "h1") {
      fullGap();
      put(head, text, 0, 0, true, false);
      halfGap();
    } else if (kind == "h2") {
      fullGap();
      b.hline(y);
      y += size.lineGap + 2;
      put(body, text, 0, 0, true, false);
      halfGap();
    } else if (kind == "h3" || kind == "h4" || kind == "h5" || kind == "h6") {
      halfGap();
      put(body, text, 0, 0, true, false);
    } else if (kind == "img") {
      if (pictures && (!blk.Src.empty() || !blk.Data.empty())) {
        // Starting as a failure means a block with neither usable inline data nor a fetcher is
        // counted as unprintable. Inline data is preferred to Src.
        Result<std::string> bytes = fail("no picture");
        if (blk.Data.size() > 10 && blk.Data.starts_with("data:image/") && blk.Data.find(";base64,") != std::string::npos)
          bytes = base64Decode(std::string_view(blk.Data).substr(blk.Data.find(";base64,") + 8));
        else if (fetch && !blk.Src.empty())
          bytes = fetch(blk.Src);
        auto img = bytes ? pictures::decodeImage(*bytes, kMaxPicturePixels) : Result<pictures::Image>(fail(bytes.error()));
        // A picture that cannot be had is counted and the rest still prints.
        if (!img) {
          out.unprintable++;
        } else {
          halfGap();
          y = drawPicture(b, Picture{img->width, img->height, img->rgba.data()}, y);
          halfGap();
        }
      }
    } else if (kind == "pre") {
      put(body, text, 0, 0, false, true);
      halfGap();
    } else if (kind == "row") {
      std::u32string joined;
      for (const auto& c : blk.Cells) {
        const std::u32string cell = printClean(toU32(c), false);
        // Empty cells are dropped with their separator: "egg", "" and "2" print as "egg | 2".
        if (cell.empty()) continue;
        if (!joined.empty()) joined += U" | ";
        joined += cell;
      }
      if (joined.empty()) continue;
      put(body, joined, 0, 2, blk.Head, false);
      if (blk.Head) {
        // The rule under a header row goes into the gap that put has already left below the text.
        b.hline(y - size.lineGap);
        y += 1;
      }
    } else {
      put(body, text, 0, 0, false, false);
      fullGap();
    }
    // The limit is checked between blocks, so the block that crosses it is still drawn whole.
    if (y > kMaxJobRows) break;
  }
  b.grow(y);
  b.trimWhite();
  return out;
}

// ---- The preview ----------------------------------------------------------

namespace {

void pngWriteData(png_structp p, png_bytep data, size_t n) {
  // The pointer is the output string handed to png_set_write_fn.
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}

struct PngWriter {
  png_structp p = nullptr;
  png_infop info = nullptr;
  PngWriter() {
    p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (p) info = png_create_info_struct(p);
  }
  ~PngWriter() { png_destroy_write_struct(&p, &info); }
};

// libpng reports an error by jumping back to the setjmp below, which then returns false. The
// writer and the output string belong to the caller, so they outlive the jump and are still
// destroyed properly.
bool writePng(PngWriter& w, const Bitmap& b, std::string& out) {
  if (!w.p || !w.info) return false;
  if (setjmp(png_jmpbuf(w.p))) return false;
  // PNG does not allow a height of 0, so an empty bitmap becomes a single white row.
  const int h = std::max(b.height(), 1);
  png_set_write_fn(w.p, &out, pngWriteData, pngFlush);
  png_set_IHDR(w.p, w.info, kDots, static_cast<png_uint_32>(h), 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Index 0 is white and 1 is black, matching the bitmap's bits, and PNG also puts the leftmost
  // pixel in the highest bit. Rows can therefore be written without conversion.
  png_color palette[2] = {{255, 255, 255}, {0, 0, 0}};
  png_set_PLTE(w.p, w.info, palette, 2);
  png_write_info(w.p, w.info);
  static const uint8_t white[kRowBytes] = {};
  for (int y = 0; y < h; y++) {
    const uint8_t* row = y < b.height() ? b.rows().data() + static_cast<size_t>(y) * kRowBytes : white;
    png_write_row(w.p, const_cast<png_bytep>(row));
  }
  png_write_end(w.p, nullptr);
  return true;
}

}  // namespace

std::string pngOf(const Bitmap& b) {
  std::string out;
  PngWriter w;
  // Whatever was written before a failure is discarded, so the caller gets a finished PNG or "".
  if (!writePng(w, b, out)) return "";
  return out;
}

}  // namespace fh::printing
