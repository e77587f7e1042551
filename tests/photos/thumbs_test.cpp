// Previews: camera thumbnails used, fitted or refused; decoded pictures
// shrunk, turned and laid on white; limits; the cache; and a real
// decoder (djpeg) as the peer for the colours.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "photos/photos.h"
#include "pictures/exif.h"
#include "pictures/picture.h"
#include "pictures/scale.h"
#include "support/program.h"

namespace fh::photos {
namespace {

using pictures::Image;

Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.rgba.size(); i += 4) {
    img.rgba[i] = r;
    img.rgba[i + 1] = g;
    img.rgba[i + 2] = b;
    img.rgba[i + 3] = a;
  }
  return img;
}

std::string jpeg(const Image& img, int quality = 90) { return pictures::encodeJPEG(img, quality).value(); }

// A JPEG whose frame header claims w x h but whose picture data stops at
// once: decoders fill it in grey, which is all these cases need.
std::string bigJPEG(int w, int h) {
  std::string j = jpeg(solid(16, 16, 90, 90, 90));
  for (size_t i = 2; i + 9 < j.size(); i++)
    if (static_cast<uint8_t>(j[i]) == 0xFF && static_cast<uint8_t>(j[i + 1]) == 0xC0) {
      j[i + 5] = static_cast<char>(h >> 8);
      j[i + 6] = static_cast<char>(h & 255);
      j[i + 7] = static_cast<char>(w >> 8);
      j[i + 8] = static_cast<char>(w & 255);
    }
  for (size_t i = 2; i + 4 < j.size(); i++)
    if (static_cast<uint8_t>(j[i]) == 0xFF && static_cast<uint8_t>(j[i + 1]) == 0xDA) {
      size_t len = static_cast<uint8_t>(j[i + 2]) << 8 | static_cast<uint8_t>(j[i + 3]);
      return j.substr(0, i + 2 + len);
    }
  return j;
}

// An APP1 EXIF block (little-endian) with the orientation in IFD0 and the
// stored thumbnail in IFD1, put right after the start marker.
std::string withExif(const std::string& jpg, int orientation, const std::string& thumb) {
  std::string t = "II*";
  t += '\0';
  auto u16 = [&](uint32_t v) { t += static_cast<char>(v & 255); t += static_cast<char>(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  u32(8);
  u16(1);  // IFD0: one entry
  u16(274); u16(3); u32(1); u16(static_cast<uint32_t>(orientation)); u16(0);
  u32(26);  // IFD1 follows
  u16(2);
  u16(513); u16(4); u32(1); u32(56);
  u16(514); u16(4); u32(1); u32(static_cast<uint32_t>(thumb.size()));
  u32(0);
  t += thumb;
  std::string app1 = std::string("Exif\0\0", 6) + t;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>((app1.size() + 2) >> 8);
  seg += static_cast<char>((app1.size() + 2) & 255);
  return jpg.substr(0, 2) + seg + app1 + jpg.substr(2);
}

uint32_t crc(const std::string& s) { return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size())); }
std::string chunk(const std::string& type, const std::string& data) {
  auto be = [](uint32_t v) { return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)}; };
  return be(static_cast<uint32_t>(data.size())) + type + data + be(crc(type + data));
}
// An RGBA PNG; with pixels empty, only its header (and a token IDAT).
std::string png(int w, int h, const Image* pixels) {
  auto be = [](uint32_t v) { return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)}; };
  std::string ihdr = be(static_cast<uint32_t>(w)) + be(static_cast<uint32_t>(h)) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string raw;
  if (pixels)
    for (int y = 0; y < h; y++) {
      raw += '\0';
      raw.append(reinterpret_cast<const char*>(pixels->at(0, y)), static_cast<size_t>(w) * 4);
    }
  uLongf n = compressBound(raw.size());
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(n);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

Image decoded(const std::string& bytes) { return pictures::decodeImage(bytes, 1u << 26).value(); }

struct Files {
  test::TempDir dir;
  std::string put(const std::string& name, const std::string& bytes) { return dir.write(name, bytes); }
};

TEST(ThumbsTest, StoredThumbnails) {
  Files f;
  const std::string stored = jpeg(solid(160, 120, 200, 30, 30));
  // Right shape, upright: passed on byte for byte, without a decode.
  auto same = makeThumb(f.put("a.jpg", withExif(bigJPEG(4000, 3000), 1, stored)), [] { return true; });
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(*same, stored);

  // Turned 180 degrees: decoded, turned and made again.
  auto turned = makeThumb(f.put("b.jpg", withExif(bigJPEG(4000, 3000), 3, stored)), {});
  ASSERT_TRUE(turned.ok());
  EXPECT_NE(*turned, stored);
  EXPECT_EQ(decoded(*turned).width, 160);

  // A long side of 95 is too small (the picture itself is used); 96 is enough.
  auto small = makeThumb(f.put("c.jpg", withExif(bigJPEG(4000, 3000), 1, jpeg(solid(95, 71, 1, 2, 3)))), {});
  EXPECT_EQ(decoded(*small).width, 256);
  const std::string ok96 = jpeg(solid(96, 72, 1, 2, 3));
  EXPECT_EQ(*makeThumb(f.put("d.jpg", withExif(bigJPEG(4000, 3000), 1, ok96)), {}), ok96);

  // 6000 x 4000 with a 4:3 thumbnail: the picture's shape is cut out (160 x
  // 106 from row 7) when the strips outside are dark, else squeezed to it.
  Image bars = solid(160, 120, 200, 30, 30);
  for (int y = 0; y < 120; y++)
    if (y < 7 || y >= 113)
      for (int x = 0; x < 160; x++) std::fill_n(bars.at(x, y), 3, 0);
  Image cut = decoded(*makeThumb(f.put("e.jpg", withExif(bigJPEG(6000, 4000), 1, jpeg(bars, 100))), {}));
  EXPECT_EQ(cut.width, 160);
  EXPECT_EQ(cut.height, 106);
  EXPECT_GT(cut.at(80, 0)[0], 150);  // the top row is the red inside
  Image light = bars;
  for (int y = 0; y < 120; y++)
    if (y < 7 || y >= 113)
      for (int x = 0; x < 160; x++) std::fill_n(light.at(x, y), 3, 255);
  Image squeezed = decoded(*makeThumb(f.put("f.jpg", withExif(bigJPEG(6000, 4000), 1, jpeg(light, 100))), {}));
  EXPECT_EQ(squeezed.width, 160);
  EXPECT_EQ(squeezed.height, 106);
  EXPECT_GT(squeezed.at(80, 0)[1], 150);  // the white strip is still there, squeezed
}

TEST(ThumbsTest, DecodedPictures) {
  Files f;
  // Orientation 6 without a stored thumbnail: 4000 x 3000 becomes 192 x 256.
  auto six = makeThumb(f.put("six.jpg", withExif(bigJPEG(4000, 3000), 6, "")), {});
  ASSERT_TRUE(six.ok()) << six.error();
  Image turned = decoded(*six);
  EXPECT_EQ(turned.width, 192);
  EXPECT_EQ(turned.height, 256);

  // Not enlarged.
  Image small = decoded(*makeThumb(f.put("small.jpg", jpeg(solid(100, 50, 10, 200, 10))), {}));
  EXPECT_EQ(small.width, 100);
  EXPECT_EQ(small.height, 50);

  // See-through laid on white; a GIF's first frame likewise.
  Image clear = solid(40, 30, 0, 0, 0, 0);
  for (int x = 0; x < 40; x++) std::copy_n(std::array<uint8_t, 4>{0, 0, 255, 255}.data(), 4, clear.at(x, 0));
  Image onWhite = decoded(*makeThumb(f.put("clear.png", png(40, 30, &clear)), {}));
  EXPECT_GT(onWhite.at(20, 20)[0], 245);
  EXPECT_GT(onWhite.at(20, 20)[1], 245);
  const std::string gif("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 43);
  Image dot = decoded(*makeThumb(f.put("dot.gif", gif), {}));
  EXPECT_EQ(dot.width, 1);
  EXPECT_GT(dot.at(0, 0)[2], 245);

  // A PNG named .jpg: the PNG is read, upright.
  Image real = decoded(*makeThumb(f.put("really.jpg", png(40, 30, &clear)), {}));
  EXPECT_EQ(real.width, 40);

  // The pixel limit, from the header: 7000 x 5000 fits as a JPEG (3 bytes a
  // pixel), not as a PNG (4).
  EXPECT_TRUE(makeThumb(f.put("big.jpg", bigJPEG(7000, 5000)), {}).ok());
  auto refused = makeThumb(f.put("big.png", png(7000, 5000, nullptr)), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "picture too big to shrink here");

  // Damaged pictures fail without harm.
  for (std::string bad : {std::string("\xFF\xD8\xFF\xE1\x00\x02", 6), png(10, 10, nullptr).substr(0, 40), std::string("GIF89a"),
                          std::string("plain text")})
    EXPECT_FALSE(makeThumb(f.put("bad.jpg", bad), {}).ok());

  // Somebody who left is not waited for.
  auto left = makeThumb(f.put("left.jpg", jpeg(solid(300, 200, 1, 1, 1))), [] { return true; });
  ASSERT_FALSE(left.ok());
}

TEST(ThumbsTest, ColoursMatchARealDecoder) {
  // A colourful 2048 x 1536 picture: our preview against djpeg's own 1/8
  // scaling (both 256 x 192), averaged colour by colour. The colours change
  // smoothly, since djpeg smooths sharp colour edges when it scales.
  Image img;
  img.width = 2048;
  img.height = 1536;
  img.rgba.resize(static_cast<size_t>(img.width) * img.height * 4);
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x / 8);
      p[1] = static_cast<uint8_t>(y / 6);
      p[2] = static_cast<uint8_t>((x + y) / 14);
      p[3] = 255;
    }
  Files f;
  const std::string path = f.put("colours.jpg", jpeg(img));
  Image ours = decoded(*makeThumb(path, {}));
  ASSERT_EQ(ours.width, 256);
  ASSERT_EQ(ours.height, 192);
  const std::string ppm = f.dir.path() + "/djpeg.ppm";
  ASSERT_EQ(std::system(("djpeg -scale 1/8 -ppm -outfile " + ppm + " " + path).c_str()), 0);
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int w, h, maxv;
  in >> magic >> w >> h >> maxv;
  in.get();
  ASSERT_EQ(w, 256);
  ASSERT_EQ(h, 192);
  std::string rgb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(rgb.size(), 256u * 192 * 3);
  double diff = 0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      for (int c = 0; c < 3; c++) diff += std::abs(ours.at(x, y)[c] - static_cast<uint8_t>(rgb[(y * w + x) * 3 + c]));
  EXPECT_LT(diff / (w * h * 3), 4.0);

  // The decoder's own 1/4 scaling, used on the way, stays within a small
  // distance of averaging the full-size picture.
  const std::string bytes = jpeg(img);
  pictures::MemorySource whole(bytes);
  pictures::AreaScaler full(256, 192);
  ASSERT_TRUE(pictures::decode(whole, full, 1u << 24).ok());
  Image reference = full.finish();
  double apart = 0;
  for (size_t i = 0; i < reference.rgba.size(); i++) apart += std::abs(reference.rgba[i] - ours.rgba[i]);
  EXPECT_LT(apart / reference.rgba.size(), 1.5);
}

// Pictures made by ImageMagick and tagged by exiftool; our previews held
// against ImageMagick's own box-filtered, auto-oriented reduction.
struct Ppm {
  int w = 0, h = 0;
  std::string rgb;
};
Ppm readPpm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Ppm p;
  std::string magic;
  int maxv;
  in >> magic >> p.w >> p.h >> maxv;
  in.get();
  p.rgb.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return p;
}
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST(ThumbsTest, AgainstIndependentTools) {
  Files f;
  const std::string d = f.dir.path() + "/";
  // An asymmetric 1200 x 800 picture: a red block at the top left, a
  // green stripe down the right, a blue-grey ramp elsewhere.
  std::string ppm = "P6 1200 800 255\n";
  for (int y = 0; y < 800; y++)
    for (int x = 0; x < 1200; x++) {
      const bool red = x < 300 && y < 200, green = x >= 1100;
      ppm += static_cast<char>(red ? 230 : green ? 20 : x / 6);
      ppm += static_cast<char>(red ? 20 : green ? 200 : y / 4);
      ppm += static_cast<char>(red ? 20 : green ? 40 : 120);
    }
  std::ofstream(d + "src.ppm", std::ios::binary) << ppm;
  ASSERT_EQ(sh("convert " + d + "src.ppm -quality 92 " + d + "pic.jpg"), 0) << "ImageMagick's convert is needed";
  ASSERT_EQ(sh("convert " + d + "src.ppm " + d + "pic.png"), 0);
  ASSERT_EQ(sh("convert " + d + "src.ppm " + d + "pic.gif"), 0);

  // Mean distance between our preview and ImageMagick's reduction.
  auto distance = [&](const std::string& ours, const std::string& picture, int* w = nullptr, int* h = nullptr) {
    std::ofstream(d + "ours.jpg", std::ios::binary) << ours;
    EXPECT_EQ(sh("convert " + d + "ours.jpg -depth 8 " + d + "ours.ppm"), 0);
    EXPECT_EQ(sh("convert " + picture + " -auto-orient -filter Box -resize 256x256 -depth 8 " + d + "ref.ppm"), 0);
    Ppm a = readPpm(d + "ours.ppm"), b = readPpm(d + "ref.ppm");
    if (w) *w = a.w;
    if (h) *h = a.h;
    EXPECT_EQ(a.w, b.w);
    EXPECT_EQ(a.h, b.h);
    if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 999.0;
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); i++) sum += std::abs(static_cast<uint8_t>(a.rgb[i]) - static_cast<uint8_t>(b.rgb[i]));
    return sum / a.rgb.size();
  };
  for (const char* name : {"pic.jpg", "pic.png", "pic.gif"}) {
    auto t = makeThumb(d + name, {});
    ASSERT_TRUE(t.ok()) << name << ": " << t.error();
    EXPECT_LT(distance(*t, d + name), 3.0) << name;
  }
  // All eight orientations, written by exiftool.
  for (int o = 1; o <= 8; o++) {
    const std::string pic = d + "o" + std::to_string(o) + ".jpg";
    ASSERT_EQ(sh("cp " + d + "pic.jpg " + pic + " && exiftool -n -Orientation=" + std::to_string(o) + " -overwrite_original " + pic), 0)
        << "exiftool is needed";
    auto t = makeThumb(pic, {});
    ASSERT_TRUE(t.ok());
    int w = 0, h = 0;
    EXPECT_LT(distance(*t, pic, &w, &h), 3.0) << "orientation " << o;
    EXPECT_EQ(w, o >= 5 ? 171 : 256) << "orientation " << o;
  }
  // A stored thumbnail put in by exiftool is the answer as it is.
  ASSERT_EQ(sh("convert " + d + "src.ppm -resize 160x107! -quality 80 " + d + "small.jpg"), 0);
  ASSERT_EQ(sh("cp " + d + "pic.jpg " + d + "stored.jpg && exiftool '-ThumbnailImage<=" + d + "small.jpg' -overwrite_original " +
               d + "stored.jpg"), 0);
  std::ifstream small(d + "small.jpg", std::ios::binary);
  const std::string smallBytes((std::istreambuf_iterator<char>(small)), std::istreambuf_iterator<char>());
  auto stored = makeThumb(d + "stored.jpg", {});
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, smallBytes);
}

TEST(ThumbsTest, HeadOfAJpeg) {
  // Markers: fill bytes, a second APP1 ignored, the frame size.
  std::string j = withExif(jpeg(solid(64, 48, 1, 2, 3)), 8, jpeg(solid(16, 12, 9, 9, 9)));
  auto readAt = [&](uint64_t p, size_t n, std::string& into) {
    if (p > j.size()) return false;
    into = j.substr(static_cast<size_t>(p), n);
    return into.size() == n;
  };
  auto info = pictures::readJPEGInfo(readAt, j.size());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->orientation, 8);
  EXPECT_EQ(info->width, 64);
  EXPECT_EQ(info->height, 48);
  EXPECT_EQ(info->thumb.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(pictures::readJPEGInfo(readAt, 1).error(), pictures::kNotJPEG);
  // An IFD that points at itself, and offsets past the end, end the parse quietly.
  pictures::JpegInfo loop;
  pictures::parseExif(std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x06\0\0\0\x08\0\0\0", 26), loop);
  EXPECT_EQ(loop.orientation, 6);
  pictures::parseExif(std::string("MM\0*\xff\xff\xff\xff", 8), loop);
}

TEST(ThumbsTest, CacheBudget) {
  ThumbCache c(1000);
  c.put("a", std::string(300, 'a'));
  c.put("b", std::string(300, 'b'));
  std::string out;
  ASSERT_TRUE(c.get("a", out));  // a is now the most recent
  c.put("c", std::string(300, 'c'));
  EXPECT_FALSE(c.get("b", out));
  EXPECT_TRUE(c.get("a", out));
  EXPECT_TRUE(c.get("c", out));
  c.put("huge", std::string(5000, 'h'));  // bigger than the whole budget: it stays alone
  EXPECT_TRUE(c.get("huge", out));
  EXPECT_FALSE(c.get("a", out));
  c.put("fail", "");  // a failure is remembered
  EXPECT_TRUE(c.get("fail", out));
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace fh::photos
