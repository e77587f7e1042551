// Print layout: fonts as the script makes them, text clean-up, glyphs and
// substitutes, wrapping, every block kind's gaps, pictures, and the PNG
// preview read back by ImageMagick dot for dot.
#include "printing/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "assets/embedded.h"
#include "pictures/picture.h"
#include "support/program.h"
#include "util/base64.h"

namespace fh::printing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first row, from the top, with a black dot; -1 when none.
int firstInk(const Bitmap& b, int from = 0) {
  for (int y = from; y < b.height(); y++)
    for (int x = 0; x < kDots; x++)
      if (b.get(x, y)) return y;
  return -1;
}
int firstInkX(const Bitmap& b, int y0, int y1) {
  for (int x = 0; x < kDots; x++)
    for (int y = y0; y < y1; y++)
      if (b.get(x, y)) return x;
  return -1;
}

TEST(PrintLayoutTest, FontsAreWhatTheScriptMakes) {
  test::TempDir out;
  ASSERT_EQ(std::system(("python3 " + std::string(FERNHOLD_SOURCE_DIR) + "/tools/make-print-fonts.py " + out.path()).c_str()), 0)
      << "needs xfonts-base and pcf2bdf";
  for (const char* name : {"5x8", "6x10", "8x13", "10x20"}) {
    EXPECT_EQ(slurp(out.path() + "/" + name + ".txt"), std::string(*assets::find(std::string("printfonts/") + name + ".txt")))
        << "run tools/make-print-fonts.py and commit the result";
    const PFont& f = printFont(name);
    EXPECT_GT(f.g.size(), 300u) << name;
  }
  EXPECT_EQ(printFont("5x8").W, 5);
  EXPECT_EQ(printFont("10x20").H, 20);
  EXPECT_TRUE(printFont("10x20").g.count(0x2713));
  EXPECT_FALSE(printFont("8x13").g.count(0x2713));
  EXPECT_FALSE(printFont("6x10").g.count(0x25B6));
  // Skip rules: a short line, a bad code point; a bad row value is 0.
  PFont p = parseFont("# c\n\n3 2 2\n41 e a\n42 e\nzz e e\n43 e qq\n");
  EXPECT_EQ(p.g.size(), 2u);
  EXPECT_EQ(p.g[0x41], (std::vector<uint32_t>{7, 5}));
  EXPECT_EQ(p.g[0x43], (std::vector<uint32_t>{7, 0}));
}

TEST(PrintLayoutTest, TextCleanGlyphsAndWrapping) {
  EXPECT_EQ(toUTF8(printClean(toU32("  a\tb \x01 c \xF0\x9F\x98\x80 d\n e "), false)), "a b c d e");
  EXPECT_EQ(toUTF8(printClean(toU32("line 1  \nline 2\n\n  "), true)), "line 1  \nline 2");
  EXPECT_EQ(toUTF8(printClean(toU32("\xE2\x98\x90 box \xE2\x9C\x93 \xE2\x98\x80"), false)), "\xE2\x98\x90 box \xE2\x9C\x93");
  EXPECT_EQ(toUTF8(printClean(toU32("a\xEE\x80\x80" "b\xEF\x82\xB7"), false)), "ab\xEF\x82\xB7");  // private use: only with a stand-in

  const PFont& f = printFont("6x10");
  EXPECT_EQ(f.glyphs(0x2192).size(), 1u);  // the font's own arrow
  EXPECT_EQ(f.glyphs(0xBD).size(), 1u);    // its own ½ ...
  EXPECT_EQ(cells(U"\u00BD"), 3);          // ... counted as "1/2"
  EXPECT_EQ(f.glyphs(0x2153).size(), 3u);  // ⅓ is not in 6x10: "1/3"
  EXPECT_EQ(f.glyphs(0x200B).size(), 0u);
  EXPECT_EQ(f.glyphs(0x4E2D), f.glyphs('?'));  // a CJK ideograph
  EXPECT_TRUE(f.glyphs(0x2620).empty());       // a symbol with no stand-in

  EXPECT_EQ(wrap(U"aaaaaaaaaa bb", 4), (std::vector<std::u32string>{U"aaaa", U"aaaa", U"aa", U"bb"}));
  EXPECT_EQ(wrap(U"", 10), (std::vector<std::u32string>{U""}));
  EXPECT_EQ(wrap(U"one two three", 2), (std::vector<std::u32string>{U"one", U"two", U"thre", U"e"}));
  EXPECT_TRUE(doseLine("Give 5 ml twice a day"));
  EXPECT_TRUE(doseLine("Heat to 70 \xC2\xB0" "C"));
  EXPECT_TRUE(doseLine("2 tablets"));
  EXPECT_FALSE(doseLine("Call 112 now"));
}

TEST(PrintLayoutTest, BlocksAndGaps) {
  // Title "Hello" in "small": bold 8x13 from row 0; the paragraph at 18.
  auto p = layout("small", "Hello", {{"p", "World"}}, false, nullptr);
  EXPECT_EQ(firstInk(p.bitmap), 0 + 2);  // the glyph's first inked row
  EXPECT_EQ(p.lines, 2);
  const int para = firstInk(p.bitmap, 14);
  EXPECT_GE(para, 18);
  EXPECT_LT(para, 18 + 10);

  // A numbered list item at depth 1 in "tiny": x = 10, continuation 3 cells in.
  std::string words;
  for (int i = 0; i < 30; i++) words += " word";
  PrintBlock li{"li", "1." + words};
  li.D = 1;
  auto l = layout("tiny", "", {li}, false, nullptr);
  EXPECT_GE(l.lines, 2);
  EXPECT_GE(firstInkX(l.bitmap, 0, 8), 10);  // "1" has a blank column or two before its ink
  EXPECT_LT(firstInkX(l.bitmap, 0, 8), 10 + 5);
  EXPECT_GE(firstInkX(l.bitmap, 9, 17), 10 + 3 * 5);
  // Words alone get "- ".
  auto dash = layout("tiny", "", {{"li", "plain"}}, false, nullptr);
  EXPECT_LT(firstInkX(dash.bitmap, 0, 8), 5);  // the dash, in the first cell

  // Empty blocks: nothing at all, and a one-row white preview.
  auto none = layout("tiny", "  ", {{"p", " \x01 "}, {"h2", ""}}, false, nullptr);
  EXPECT_EQ(none.bitmap.height(), 0);
  std::string png = pngOf(none.bitmap);
  auto img = pictures::decodeImage(png, 1 << 20);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->width, 384);
  EXPECT_EQ(img->height, 1);

  // A rule is dashed; an h2 has a full line above it; unknown kinds are paragraphs.
  auto r = layout("tiny", "", {{"p", "a"}, {"hr", ""}, {"h2", "Head"}, {"zz", "odd"}}, false, nullptr);
  int dashed = -1, full = -1;
  for (int y = 0; y < r.bitmap.height(); y++) {
    int n = 0;
    for (int x = 0; x < kDots; x++) n += r.bitmap.get(x, y);
    if (n == 192 && dashed < 0) dashed = y;
    if (n == 384) full = y;
  }
  EXPECT_GT(dashed, 0);
  EXPECT_GT(full, dashed);
  EXPECT_EQ(r.lines, 3);
  // Dose lines are collected.
  EXPECT_EQ(layout("tiny", "", {{"p", "Take 2 tablets"}}, false, nullptr).doses, (std::vector<std::string>{"Take 2 tablets"}));
}

TEST(PrintLayoutTest, PicturesAndThePreview) {
  // 100 x 50 is doubled and centred at x = 92; 1000 x 20000 is 230 x 4608.
  std::vector<uint8_t> grey(100 * 50 * 4, 100);
  for (size_t i = 3; i < grey.size(); i += 4) grey[i] = 255;
  Bitmap b;
  EXPECT_EQ(drawPicture(b, Picture{100, 50, grey.data()}, 0), 100);
  EXPECT_EQ(firstInkX(b, 0, 100), 92);
  std::vector<uint8_t> tall(static_cast<size_t>(1000) * 20000 * 4, 255);
  Bitmap t;
  EXPECT_EQ(drawPicture(t, Picture{1000, 20000, tall.data()}, 0), 4608);

  // Black lines on white: no dither dots, only the lines.
  std::vector<uint8_t> lines(200 * 100 * 4, 255);
  for (int x = 0; x < 200; x++)
    for (int c = 0; c < 3; c++) lines[(50 * 200 + x) * 4 + c] = 0;
  Bitmap d;
  drawPicture(d, Picture{200, 100, lines.data()}, 0);
  int dots = 0;
  for (int y = 0; y < d.height(); y++)
    for (int x = 0; x < kDots; x++) dots += d.get(x, y);
  EXPECT_EQ(dots, 200);

  // A picture from a data address and one that cannot be had.
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 35);
  PrintBlock data;
  data.T = "img";
  data.Data = "data:image/gif;base64," + base64Encode(gif);
  PrintBlock missing;
  missing.T = "img";
  missing.Src = "/lib/none.png";
  auto pics = layout("tiny", "", {data, missing}, true, [](const std::string&) -> Result<std::string> { return fail("gone"); });
  EXPECT_EQ(pics.unprintable, 1);
  EXPECT_EQ(pics.bitmap.height(), 2);  // the 1 x 1 black dot, doubled

  // The preview, read by ImageMagick, is the bitmap dot for dot.
  auto job = layout("medium", "Dots", {{"p", "The quick brown fox"}, {"hr", ""}, data}, true, nullptr);
  test::TempDir dir;
  std::ofstream(dir.path() + "/p.png", std::ios::binary) << pngOf(job.bitmap);
  ASSERT_EQ(std::system(("convert " + dir.path() + "/p.png -depth 8 gray:" + dir.path() + "/p.gray").c_str()), 0);
  const std::string grayBytes = slurp(dir.path() + "/p.gray");
  ASSERT_EQ(grayBytes.size(), static_cast<size_t>(kDots) * job.bitmap.height());
  int mismatch = 0;
  for (int y = 0; y < job.bitmap.height(); y++)
    for (int x = 0; x < kDots; x++)
      mismatch += (static_cast<uint8_t>(grayBytes[static_cast<size_t>(y) * kDots + x]) < 128) != job.bitmap.get(x, y);
  EXPECT_EQ(mismatch, 0);
}

}  // namespace
}  // namespace fh::printing
