// The picture model: reading model files (and refusing every damaged or
// unexpected one), preparing photos as Pillow's antialiased bicubic resize
// does, and the network held against PyTorch running the same weights.
// Models are made by tools/plantid/model.py with Debian's python3-torch.
#include "plantid/model.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <algorithm>

#include "pictures/picture.h"
#include "platform/process.h"
#include "support/program.h"
#include "util/files.h"

namespace fh::plantid {
namespace {

const std::string kPython = "/usr/bin/python3";
std::string tool() { return std::string(FERNHOLD_SOURCE_DIR) + "/tools/plantid/model.py"; }

// An ASSERT_ macro returns only from the function it stands in, and needs that function to return
// void. After a failure here the calling test therefore runs on, already marked as failed.
void run(const std::vector<std::string>& args) {
  auto ran = platform::runCollect(kPython, args, true);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->status, 0) << ran->output;
}

// A small model (two blocks), made once for the whole program.
const std::string& smallModel() {
  // The directory is static like the path, so the file does not go away when the first caller is
  // done with it. It stands first because the lambda below writes into it.
  static test::TempDir dir;
  static const std::string path = [] {
    const std::string p = dir.path() + "/bioclip-small.bin";
    // The two layers and twelve heads asked for here are what ReadsTheModelAndRefusesAnythingElse
    // expects to read back, so the numbers have to change together.
    run({tool(), "make", p, "--layers", "2", "--heads", "12", "--seed", "7"});
    return p;
  }();
  return path;
}

// A file that cannot be read comes back as an empty string, which loadPIDModel refuses as damaged.
// A missing model thus shows up as a failed load in the test.
std::string bytesOf(const std::string& path) {
  auto b = readFile(path);
  return b ? *b : std::string();
}

// The model file with its header changed by edit (the data area kept).
std::string withHeader(const std::string& file, const std::function<void(boost::json::object&)>& edit) {
  // The file is eight bytes of magic, a four-byte header length n, n bytes of JSON from byte 12,
  // and the data from byte 12 + n. The length is copied out with memcpy because the buffer
  // promises no alignment for a uint32_t.
  uint32_t n;
  std::memcpy(&n, file.data() + 8, 4);
  boost::json::value h = boost::json::parse(file.substr(12, n));
  edit(h.as_object());
  const std::string head = boost::json::serialize(h);
  // An edit may change the length of the JSON, so the length field is written anew. Tensor offsets
  // count from the end of the header and stay right: if the header shrinks from 1000 to 990 bytes,
  // the data at offset 40 moves from byte 1052 to 1042 and is still found.
  const auto len = static_cast<uint32_t>(head.size());
  return "BIOCLIP1" + std::string(reinterpret_cast<const char*>(&len), 4) + head + file.substr(12 + n);
}

// The reference points into h itself, so an assignment through it edits the header that withHeader
// then writes out. It holds only while the Tensors array is left in place. A wrong name throws, so
// a mistyped case cannot pass as an unedited file.
boost::json::object& tensor(boost::json::object& h, const std::string& name) {
  for (auto& t : h["Tensors"].as_array())
    if (t.as_object()["Name"].as_string() == name) return t.as_object();
  throw std::runtime_error("no tensor " + name);
}

TEST(PictureModelTest, ReadsTheModelAndRefusesAnythingElse) {
  const std::string good = bytesOf(smallModel());
  auto m = loadPIDModel(good);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->Layers, 2);
  EXPECT_EQ(m->Heads, 12);
  EXPECT_EQ(m->LogitScale, 100.0);
  EXPECT_FLOAT_EQ(m->Mean[0], 0.48145466f);
  EXPECT_EQ(m->mat("proj").rows, 512);
  EXPECT_EQ(m->mat("conv1.weight").cols, 768);
  EXPECT_EQ(m->vec("positional_embedding").size(), 197u * 768);

  // A wrong magic, a file too short for its length field and a header length past the end count as
  // damaged. A header that can be read but describes the wrong network, or data that does not fit
  // it, counts as unexpected. Broken JSON and fields of the wrong type give messages of their own.
  const std::string damaged = "the picture model file is damaged: run the installer again";
  const std::string unexpected = "unexpected picture model";
  std::string nanScale = good;
  {
    uint32_t n;
    std::memcpy(&n, good.data() + 8, 4);
    boost::json::object h = boost::json::parse(good.substr(12, n)).as_object();
    // Overwrites the first four bytes of the data of proj with a NaN. The header stays perfect, so
    // this is refused only if the loader looks at the values too.
    const size_t at = 12 + n + static_cast<size_t>(tensor(h, "proj")["Offset"].as_int64());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::memcpy(nanScale.data() + at, &nan, 4);
  }
  std::string longHeader = good;
  // With the whole file size as header length, the header would end 12 bytes past the end of the
  // file, since it starts at byte 12.
  const uint32_t past = static_cast<uint32_t>(good.size());
  std::memcpy(longHeader.data() + 8, &past, 4);
  // The two handmade headers give their size explicitly because they contain zero bytes, which
  // would end a plain C string: 8 + 4 + 2 = 14 for "{}" and 8 + 4 + 5 = 17 for the cut-off object.
  // The shape 256 x 1536 holds as many values as 512 x 768, namely 393216, so a check of the byte
  // size alone would let it through. Seven heads do not divide a width of 768, and three layers
  // ask for a block that the file does not hold.
  struct {
    std::string bytes, error;
  } cases[] = {
      {"", damaged},
      {"BIOCLIP1", damaged},
      {good.substr(0, 11), damaged},
      {longHeader, damaged},
      {std::string("BIOCLIP1\x02\0\0\0{}", 14), unexpected},
      {std::string("BIOCLIP1\x05\0\0\0{\"a\":", 17), "incomplete JSON"},
      {withHeader(good, [](auto& h) { h["Width"] = 767; }), unexpected},
      {withHeader(good, [](auto& h) { h["width"] = "768"; h.erase("Width"); }), "json: Width is not a whole number"},
      {withHeader(good, [](auto& h) { h["Layers"] = 10000; }), unexpected},
      {withHeader(good, [](auto& h) { h["Layers"] = 3; }), unexpected},
      {withHeader(good, [](auto& h) { h["Heads"] = 0; }), unexpected},
      {withHeader(good, [](auto& h) { h["Heads"] = 7; }), unexpected},
      {withHeader(good, [](auto& h) { h["Patch"] = 14; }), unexpected},
      {withHeader(good, [](auto& h) { tensor(h, "proj")["Name"] = "projection"; }), unexpected},
      {withHeader(good, [](auto& h) { tensor(h, "conv1.weight")["Dtype"] = "f32"; }), unexpected},
      {withHeader(good, [](auto& h) { tensor(h, "proj")["Offset"] = 1 << 30; }), unexpected},
      {withHeader(good, [](auto& h) { tensor(h, "proj")["Size"] = -4; }), unexpected},
      {withHeader(good, [](auto& h) { tensor(h, "proj")["Shape"] = boost::json::array{512}; }), unexpected},
      {withHeader(good, [](auto& h) { tensor(h, "proj")["Shape"] = boost::json::array{256, 1536}; }), unexpected},
      {withHeader(good, [](auto& h) { tensor(h, "ln_pre.bias")["Size"] = 4 * 767; }), unexpected},
      {withHeader(good, [](auto& h) { h["Tensors"] = "none"; }), "json: Tensors is not a list"},
      {nanScale, unexpected},
      {good.substr(0, good.size() - 100), unexpected},
  };
  for (size_t i = 0; i < 8; i++) {
    std::string b = good;
    // Flipping this bit changes the case of a letter, "B" to "b", so the magic has to be compared
    // exactly, at every one of its eight places.
    b[i] ^= 0x20;
    auto r = loadPIDModel(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), damaged) << i;
  }
  for (const auto& c : cases) {
    auto r = loadPIDModel(c.bytes);
    ASSERT_FALSE(r) << c.error;
    // A part of the message is enough, because the text around a JSON error comes from the parser.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // Keys are matched without regard to letter case.
  auto lower = loadPIDModel(withHeader(good, [](auto& h) {
    h["heads"] = h["Heads"];
    h.erase("Heads");
    // The file itself says 100, as checked above, so a result of 50 can only have come from the
    // upper-case key.
    h["LOGIT_SCALE"] = 50;
    h.erase("logit_scale");
  }));
  ASSERT_TRUE(lower) << lower.error();
  EXPECT_EQ(lower->Heads, 12);
  EXPECT_EQ(lower->LogitScale, 50);
}

// A half has a sign bit, five exponent bits with a bias of 15 and ten mantissa bits. 0x3555 has
// exponent 13 and mantissa 341, so it is (1 + 341/1024) / 4 = 0.333251953125. 0x0001 and 0x03ff
// are the smallest and largest subnormals, 0x0400 the smallest normal number and 0x7bff the
// largest finite one. A float holds every half exactly, hence the comparison without tolerance.
TEST(PictureModelTest, HalfPrecision) {
  struct {
    uint16_t h;
    float f;
  } cases[] = {{0x0000, 0.0f},         {0x3c00, 1.0f},          {0xc000, -2.0f},           {0x7bff, 65504.0f},
               {0x3555, 0.333251953125f}, {0x0001, 5.9604645e-8f}, {0x03ff, 6.0975552e-5f}, {0x0400, 6.1035156e-5f},
               {0x8001, -5.9604645e-8f}, {0x7c00, INFINITY},      {0xfc00, -INFINITY}};
  for (const auto& c : cases) EXPECT_EQ(half(c.h), c.f) << std::hex << c.h;
  // Minus zero equals zero under ==, so its sign needs a check of its own. NaN equals nothing, not
  // even itself, and so cannot stand in the table.
  EXPECT_TRUE(std::signbit(half(0x8000)) && half(0x8000) == 0);
  EXPECT_TRUE(std::isnan(half(0x7e00)));
  EXPECT_TRUE(std::isnan(half(0xfc01)));
}

// A picture made by ImageMagick, decoded by the library's decoders.
pictures::Image picture(const test::TempDir& dir, const std::string& pattern, int w, int h, const std::string& name) {
  // ImageMagick picks the format to write from the extension in name, so the caller chooses PNG or
  // JPEG that way.
  const std::string file = dir.path() + "/" + name;
  auto made = platform::runCollect("convert", {"-size", std::to_string(w) + "x" + std::to_string(h), pattern, file}, true);
  // EXPECT_ rather than ASSERT_, which cannot be used in a function that returns a value. On
  // failure the caller gets an empty Image and has to notice it by its size.
  EXPECT_TRUE(made && made->status == 0) << (made ? made->output : made.error());
  auto bytes = readFile(file);
  auto img = pictures::decodeImage(bytes ? *bytes : "", 1 << 26);
  EXPECT_TRUE(img) << (img ? "" : img.error());
  return img ? std::move(img.value()) : pictures::Image{};
}

TEST(PictureModelTest, PreparedAsPillowResizes) {
  Model plain;  // mean 0, std 1: prepare gives v / 255
  test::TempDir dir;
  // The widths 225 to 227 need no resizing but have 1, 2 and 3 columns too many, which tests how
  // half of an odd surplus is rounded when cutting. 1 x 1 has to be enlarged, and 640 x 427 gives
  // a width of about 335.7 when the height becomes 224.
  struct {
    int w, h;
  } sizes[] = {{224, 224}, {448, 224}, {896, 448}, {300, 1000}, {1, 1}, {225, 224}, {226, 224}, {227, 224}, {640, 427}};
  for (const auto& s : sizes) {
    const std::string name = std::to_string(s.w) + "x" + std::to_string(s.h) + ".png";
    pictures::Image img = picture(dir, "plasma:fractal", s.w, s.h, name);
    ASSERT_EQ(img.width, s.w);
    const std::vector<float> ours = prepare(plain, Picture{img.width, img.height, img.rgba.data()});
    ASSERT_EQ(ours.size(), 3u * 224 * 224);
    run({tool(), "resize", dir.path() + "/" + name, dir.path() + "/pil.u8"});
    const std::string pil = *readFile(dir.path() + "/pil.u8");
    ASSERT_EQ(pil.size(), ours.size());
    size_t off = 0, worst = 0;
    for (size_t i = 0; i < ours.size(); i++) {
      // With mean 0 and std 1 the prepared value times 255 is the byte again, and rounding removes
      // the float error, so the difference is counted in whole steps.
      const long v = std::lround(ours[i] * 255.0);
      const long d = std::labs(v - static_cast<unsigned char>(pil[i]));
      worst = std::max<size_t>(worst, static_cast<size_t>(d));
      off += d != 0;
    }
    // Pillow works in fixed point: a value may differ by one step, rarely.
    EXPECT_LE(worst, 1u) << name;
    // Of the 3 x 224 x 224 = 150528 values, up to 1505 may differ.
    EXPECT_LE(off, ours.size() / 100) << name;
    if (s.w == 224 && s.h == 224) {
      EXPECT_EQ(off, 0u) << "untouched";
    }
    // This picture already has the right height, so columns are dropped but no value passes
    // through the resize filter and none may differ.
    if (s.w == 448) {
      EXPECT_EQ(off, 0u) << "only cut";
    }
  }
  // A transparent picture prepares as black.
  Model m;
  // Each channel has its own mean and std pairing, so a mixed-up channel shows: black has to give
  // -1, -0.5 and -0.0625. These numbers are exact in binary, which allows ASSERT_EQ.
  m.Mean[0] = 0.5f, m.Mean[1] = 0.25f, m.Mean[2] = 0.125f;
  m.Std[0] = 0.5f, m.Std[1] = 0.5f, m.Std[2] = 2.0f;
  std::vector<uint8_t> clear(300 * 200 * 4, 0);
  // The colour bytes are 200 and only alpha is 0. If prepare ignored alpha, the result would be a
  // light grey and not black.
  for (size_t i = 0; i < clear.size(); i += 4) clear[i] = clear[i + 1] = clear[i + 2] = 200;
  const std::vector<float> black = prepare(m, Picture{300, 200, clear.data()});
  for (int c = 0; c < 3; c++)
    for (size_t i = 0; i < 224 * 224; i += 997) ASSERT_EQ(black[c * 224 * 224 + i], (0 - m.Mean[c]) / m.Std[c]);
}

TEST(PictureModelTest, TheNetworkAgreesWithPyTorch) {
  auto m = loadPIDModel(bytesOf(smallModel()));
  ASSERT_TRUE(m) << m.error();
  test::TempDir dir;
  std::vector<float> before;
  for (const char* pattern : {"plasma:green-yellow", "gradient:brown-white", "plasma:fractal"}) {
    pictures::Image img = picture(dir, pattern, 500, 375, "photo.jpg");
    // Both networks get these same prepared values, so differences in decoding or resizing cannot
    // enter the comparison.
    const std::vector<float> prepared = prepare(*m, Picture{img.width, img.height, img.rgba.data()});
    const std::vector<float> ours = embedReference(*m, prepared);
    ASSERT_EQ(ours.size(), 512u);
    double len = 0;
    for (float v : ours) len += static_cast<double>(v) * v;
    EXPECT_NEAR(std::sqrt(len), 1.0, 1e-6);
    // Different photos, different embeddings.
    if (!before.empty()) {
      // Guards against a network that ignores its input: it would give nearly the same vector for
      // every photo.
      EXPECT_LT(dot(before.data(), ours.data(), 512), 0.9999f) << pattern;
    }
    before = ours;

    ASSERT_TRUE(writeFile(dir.path() + "/prepared.f32",
                          std::string_view(reinterpret_cast<const char*>(prepared.data()), prepared.size() * 4)));
    run({tool(), "embed", smallModel(), dir.path() + "/prepared.f32", dir.path() + "/theirs.f32"});
    const std::string theirs = *readFile(dir.path() + "/theirs.f32");
    ASSERT_EQ(theirs.size(), 512u * 4);
    // The length of the tool's vector is not taken for granted, so the dot product is divided by
    // both lengths to give a true cosine.
    double dotp = 0, a2 = 0, b2 = 0;
    for (size_t i = 0; i < 512; i++) {
      float t;
      std::memcpy(&t, theirs.data() + i * 4, 4);
      dotp += static_cast<double>(ours[i]) * t;
      a2 += static_cast<double>(ours[i]) * ours[i];
      b2 += static_cast<double>(t) * t;
    }
    EXPECT_GE(dotp / std::sqrt(a2 * b2), 0.99999) << pattern;
  }
}

// The vector kernels against the plain arithmetic, on the same photos: the
// embeddings all but equal, and the chances over a list of species (some
// close to the photo, so that they matter) within 1e-4.
TEST(PictureModelTest, EveryKernelSetGivesTheReferenceChances) {
  auto m = loadPIDModel(bytesOf(smallModel()));
  ASSERT_TRUE(m) << m.error();
  test::TempDir dir;
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0, 1);
  for (const char* pattern : {"plasma:green-yellow", "gradient:brown-white"}) {
    pictures::Image img = picture(dir, pattern, 640, 427, "photo.png");
    const std::vector<float> prepared = prepare(*m, Picture{img.width, img.height, img.rgba.data()});
    const std::vector<float> ref = embedReference(*m, prepared);
    // 300 species: most far off, a few at cosines of about 0.95 to 0.99.
    std::vector<std::vector<float>> species(300, std::vector<float>(512));
    for (size_t s = 0; s < species.size(); s++) {
      // The noise vector has a length of about spread, and ref has length 1, so the cosine is
      // about 1 / sqrt(1 + spread * spread): 0.99 for the first species with 0.15, 0.94 for the
      // eighth with 0.36. The others contain no part of ref and end up near 0.
      const float spread = s < 8 ? 0.15f + 0.03f * static_cast<float>(s) : 10.0f;
      double len = 0;
      for (size_t i = 0; i < 512; i++) {
        species[s][i] = (s < 8 ? ref[i] : 0.0f) + spread * noise(rng) / std::sqrt(512.0f);
        len += static_cast<double>(species[s][i]) * species[s][i];
      }
      for (float& v : species[s]) v = static_cast<float>(v / std::sqrt(len));
    }
    auto chances = [&](const std::vector<float>& e) {
      std::vector<double> p(species.size());
      double max = -1e30, sum = 0;
      // Scores are cosines times the logit scale of 100, so a gap of 0.01 in cosine already means
      // a factor of e in the chances. That makes them a far sharper test than the embeddings.
      // Subtracting the largest score keeps every exponent at or below 0, so exp cannot overflow.
      for (size_t s = 0; s < species.size(); s++) max = std::max(max, p[s] = dot(e.data(), species[s].data(), 512) * m->LogitScale);
      for (double& v : p) sum += v = std::exp(v - max);
      for (double& v : p) v /= sum;
      return p;
    };
    const std::vector<double> want = chances(ref);
    // If one species had nearly all the chance, or none had a noticeable share, small errors in
    // the embedding would hardly move the numbers and the comparison below would prove little.
    EXPECT_GT(*std::max_element(want.begin(), want.end()), 0.05) << "some species matter";
    EXPECT_LT(*std::max_element(want.begin(), want.end()), 0.95) << "no single species takes all";
    for (const Kernels* k : runnableKernels()) {
      const std::vector<float> fast = embed(*m, prepared, *k);
      ASSERT_EQ(fast.size(), 512u);
      EXPECT_GT(dot(fast.data(), ref.data(), 512), 0.999999f) << k->name << " " << pattern;
      const std::vector<double> got = chances(fast);
      for (size_t s = 0; s < got.size(); s++) ASSERT_NEAR(got[s], want[s], 1e-4) << k->name << " species " << s;
    }
  }
}

}  // namespace
}  // namespace fh::plantid
