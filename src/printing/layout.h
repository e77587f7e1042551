// Print jobs drawn for a receipt printer with a 384-dot head: bitmap fonts
// of our own (built in, from the X11 misc-fixed fonts), text cleaned and
// wrapped, blocks laid out with fixed gaps, pictures scaled and dithered,
// and the same one-bit picture as a PNG preview, dot for dot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace fh::printing {

inline constexpr int kDots = 384;       // the print head
inline constexpr int kRowBytes = 48;
inline constexpr int kMaxPictureRows = 4608;
inline constexpr int kMaxJobRows = 64000;

struct PrintSize {
  std::string key, label, body, title;
  int lineGap, blockGap;
};
const std::vector<PrintSize>& printSizes();
const PrintSize& sizeByKey(std::string_view key);

struct PFont {
  int W = 0, H = 0, Asc = 0;
  std::map<int32_t, std::vector<uint32_t>> g;
  // The glyphs that draw code point c (a substitute may give several).
  std::vector<const std::vector<uint32_t>*> glyphs(char32_t c) const;
};
// Loaded once from the built-in files; a missing name stops the program.
const PFont& printFont(const std::string& name);
// Parses a font file (lines that do not fit are skipped).
PFont parseFont(std::string_view text);

// Plain-text stand-ins for characters a font may lack.
const std::map<char32_t, std::u32string>& printSubstitutes();
std::u32string printClean(std::u32string_view text, bool keepLineEnds);
int cells(std::u32string_view text);
std::vector<std::u32string> wrap(std::u32string_view text, int width);
bool isPictograph(char32_t c);
bool doseLine(std::string_view utf8);

std::u32string toU32(std::string_view utf8);
std::string toUTF8(std::u32string_view s);

class Bitmap {
 public:
  void grow(int n);
  void set(int x, int y);
  bool get(int x, int y) const;
  void hline(int y);
  void trimWhite();
  int height() const { return h_; }
  const std::vector<uint8_t>& rows() const { return rows_; }
  void drawRows(const PFont& f, const std::vector<uint32_t>& rows, int x, int y, bool bold);
  void drawLine(const PFont& f, std::u32string_view text, int x, int y, bool bold);

 private:
  std::vector<uint8_t> rows_;
  int h_ = 0;
};

struct PrintBlock {
  std::string T, X, Src, Data;
  int D = 0;
  std::vector<std::string> Cells;
  bool Head = false;
};

struct Printout {
  Bitmap bitmap;
  int lines = 0;
  std::vector<std::string> doses;
  int unprintable = 0;
};

using Fetcher = std::function<Result<std::string>(const std::string& address)>;

Printout layout(std::string_view sizeKey, std::string_view title, const std::vector<PrintBlock>& blocks, bool pictures,
                const Fetcher& fetch);

// Draws a decoded picture (RGBA) from row top; returns the row below it.
struct Picture {
  int w = 0, h = 0;
  const uint8_t* rgba = nullptr;
};
int drawPicture(Bitmap& b, const Picture& pic, int top);

// A paletted PNG: index 0 white, 1 black; at least one row.
std::string pngOf(const Bitmap& b);

}  // namespace fh::printing
