// Printing a long guide: layout and PNG preview of about 10,000 words with
// eight photos, against ImageMagick turning the same eight photos alone
// into 1-bit, 384-dot, dithered PNGs (run as a program, in the same run).
// Prints medians and the ratio (goal: no slower than ImageMagick).
//   print_bench [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pictures/picture.h"
#include "printing/layout.h"

namespace {

// v must not be empty; main asks for at least 3 runs. An even count gives the upper of the two
// middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
// The first call is not timed, so that cold caches do not count. Times are in milliseconds.
double timeIt(int runs, const std::function<void()>& f) {
  f();
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  return median(t);
}

// Gradients plus noise, the same bytes for the same seed. The noise is the top five bits of a
// linear congruential generator, so 0 to 31. The & 255 wraps the gradients round, which gives hard
// edges: in red, a sum of 260 becomes 4.
std::string photo(int seed) {
  fh::pictures::Image img;
  img.width = 1200;
  img.height = 900;
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  uint32_t r = static_cast<uint32_t>(seed) * 2654435761u;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) {
      r = r * 1103515245 + 12345;
      uint8_t* p = img.at(x, y);
      const int noise = static_cast<int>(r >> 27);
      p[0] = static_cast<uint8_t>((x / 5 + seed * 20 + noise) & 255);
      p[1] = static_cast<uint8_t>((y / 4 + noise) & 255);
      p[2] = static_cast<uint8_t>(((x + y) / 8) & 255);
      p[3] = 255;
    }
  return fh::pictures::encodeJPEG(img, 90).value();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/print-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::vector<std::string> photos;
  for (int i = 0; i < 8; i++) {
    photos.push_back(photo(i));
    // The same JPEG bytes are kept in memory for our layout and written to disk for ImageMagick,
    // so both sides decode identical pictures.
    std::ofstream(dir + "/p" + std::to_string(i) + ".jpg", std::ios::binary) << photos.back();
  }
  // About 10,000 words: headings, paragraphs, lists, a table, the photos.
  std::vector<fh::printing::PrintBlock> blocks;
  const std::string sentence = "Boil clear water at a rolling boil for one minute, then let it cool covered before drinking. ";
  int words = 0;
  for (int s = 0; words < 10000; s++) {
    blocks.push_back({"h2", "Section " + std::to_string(s + 1)});
    std::string para;
    for (int k = 0; k < 6; k++) para += sentence;
    blocks.push_back({"p", para});
    // Two words of heading and six copies of the 17-word sentence: 104.
    words += 6 * 17 + 2;
    blocks.push_back({"li", "Keep 4 litres a day for each person."});
    blocks.push_back({"li", "Store it in clean, closed containers."});
    words += 16;
    if (s % 12 == 0 && s / 12 < 8) blocks.push_back({"img", "", "/lib/p" + std::to_string(s / 12) + ".jpg"});
  }
  // Index 6 is the digit after "/lib/p", so "/lib/p3.jpg" gives photos[3]. This holds only while
  // the numbers have a single digit.
  auto fetch = [&](const std::string& a) -> fh::Result<std::string> { return photos[static_cast<size_t>(a[6] - '0')]; };
  size_t rows = 0, bytes = 0;
  int pictures = 0;
  const double ours = timeIt(runs, [&] {
    auto out = fh::printing::layout("small", "A long guide", blocks, true, fetch);
    // The PNG encoding belongs to the timed work, as ImageMagick also writes PNGs. The figures
    // stored below are overwritten by each run, so the report shows the last one's.
    const std::string png = fh::printing::pngOf(out.bitmap);
    rows = static_cast<size_t>(out.bitmap.height());
    bytes = png.size();
    pictures = 8 - out.unprintable;
  });
  const double magick = timeIt(runs, [&] {
    for (int i = 0; i < 8; i++) {
      // One convert process for each photo, so starting the program and its shell counts in
      // ImageMagick's time.
      const std::string cmd = "convert " + dir + "/p" + std::to_string(i) + ".jpg -resize 384x -colorspace Gray -monochrome " +
                              dir + "/o" + std::to_string(i) + ".png";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "convert failed\n");
    }
  });
  std::printf("long guide (%d words, %d photos): layout and PNG %.1f ms (%zu rows, %zu bytes of PNG)\n", words, pictures, ours,
              rows, bytes);
  std::printf("ImageMagick dithering the %d photos alone to 1-bit 384-dot PNGs: %.1f ms\n", pictures, magick);
  // Below 1.0 our whole guide took less time than the photos alone did in ImageMagick.
  std::printf("ratio: ours %.2fx ImageMagick's time (goal at most 1.0x)\n", ours / magick);
  std::filesystem::remove_all(dir);
  return 0;
}
