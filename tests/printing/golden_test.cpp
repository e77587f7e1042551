// Golden printouts: a few jobs (every block kind in every size, a dithered
// photo, a line drawing, a wide table, long words) kept as PNG files in
// tests/printing/golden that a person has looked at. A change to the
// layout shows here and in review. To accept a change on purpose:
//   FERNHOLD_UPDATE_GOLDEN=1 build/bin/printing_tests --gtest_filter='Golden*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "pictures/picture.h"
#include "printing/layout.h"

namespace fh::printing {
namespace {

// Built from the source folder given at compile time, so the tests find the pictures from
// whichever folder they are run in.
const std::string kGolden = std::string(FERNHOLD_SOURCE_DIR) + "/tests/printing/golden/";

// The texts are chosen to wrap, to be cut or to need special characters. Changing one changes the
// expected picture for every print size.
std::vector<PrintBlock> everyKind() {
  PrintBlock li1{"li", "A list item of plain words that runs on past the end of the line"};
  PrintBlock li2{"li", "2. A numbered step, one level in, long enough to wrap to a second line"};
  li2.D = 1;
  PrintBlock box{"li", "[ ] A box to tick"};
  PrintBlock head{"row"};
  head.Cells = {"Item", "Amount", "Note"};
  head.Head = true;
  PrintBlock row{"row"};
  row.Cells = {"Water", "4 litres a day", "per person, more in hot weather"};
  return {{"h1", "Safe water"},
          {"p", "Boil clear water at a rolling boil for one minute \u2192 let it cool covered. \u00BD cup of bleach is too much!"},
          {"h2", "Storing"},
          li1,
          li2,
          box,
          {"q", "Water is life; keep it clean and keep it covered, always."},
          {"h3", "Amounts"},
          head,
          row,
          {"pre", "code  | value\n12345 | 67890 and a long line that is cut at the edge of the paper"},
          {"hr", ""},
          {"p", "Pneumonoultramicroscopicsilicovolcanoconiosis-and-other-very-long-words-break."}};
}

// Draws the same picture on each call. All bytes start at 255, so the drawing has a white ground,
// and the fourth byte stays opaque as only the first three are written. The photo's colours stay
// within a byte: green, for example, reaches 159 * 3 / 2 = 238.
std::string picture(bool photo) {
  pictures::Image img;
  img.width = 240;
  img.height = 160;
  img.rgba.assign(240 * 160 * 4, 255);
  for (int y = 0; y < 160; y++)
    for (int x = 0; x < 240; x++) {
      uint8_t* p = img.at(x, y);
      if (photo) {
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y * 3 / 2);
        p[2] = static_cast<uint8_t>((x + y) / 2);
      } else if (x % 40 == 0 || y % 40 == 0 || x == y) {
        p[0] = p[1] = p[2] = 0;
      }
    }
  return pictures::encodeJPEG(img, 95).value();
}

void checkGolden(const std::string& name, const Printout& out) {
  const std::string png = pngOf(out.bitmap);
  const std::string path = kGolden + name + ".png";
  // The variable only has to be set, whatever its value. The new picture is then written without
  // being compared, so such a run says nothing about whether the layout changed.
  if (std::getenv("FERNHOLD_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << png;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as empty. ASSERT leaves only this function, so the caller
  // still goes on to the next size.
  ASSERT_FALSE(kept.empty()) << path << " is missing";
  // Decoded dots are compared rather than PNG bytes, so a file that is merely packed differently
  // still matches.
  auto a = pictures::decodeImage(kept, 1 << 24), b = pictures::decodeImage(png, 1 << 24);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_EQ(a->height, b->height) << name << ": the printout's length changed";
  // Comparing inside EXPECT_TRUE keeps a failure from printing the pixel arrays.
  EXPECT_TRUE(a->rgba == b->rgba) << name << ": the printout changed; look at it and update the golden pictures";
}

TEST(GoldenTest, EveryKindInEverySize) {
  // A newly added print size fails here until its picture has been made. No fetch function is
  // needed, as everyKind has no picture block.
  for (const auto& size : printSizes())
    checkGolden("kinds-" + size.key, layout(size.key, "Water at home", everyKind(), false, nullptr));
}

TEST(GoldenTest, PicturesDitheredAndDrawn) {
  std::vector<PrintBlock> blocks = {{"p", "A photo, dithered:"}, {"img", "", "/lib/photo.jpg"},
                                    {"p", "A line drawing, not dithered:"}, {"img", "", "/lib/drawing.jpg"}};
  // Stands in for the library: the photo's address gives the photo, and any other address the
  // drawing.
  auto fetch = [](const std::string& a) -> Result<std::string> { return picture(a == "/lib/photo.jpg"); };
  checkGolden("pictures", layout("small", "Pictures", blocks, true, fetch));
}

}  // namespace
}  // namespace fh::printing
