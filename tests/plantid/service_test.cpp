// The identifier: the species files and their refusals, scoring with the
// danger words, guides that mention a species, and "/api/plantid" through
// the real program with a small model, species and guides on the drive.
#include "plantid/service.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>

#include "pictures/picture.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/program.h"
#include "util/files.h"
#include "util/gzip.h"

namespace fh::plantid {
namespace {

const std::string kPython = "/usr/bin/python3";

// A float as a half (round to nearest even; the values here are small).
uint16_t toHalf(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  // Moves the exponent from the float's bias of 127 to the half's 15. For 1.0f the field is 127,
  // which gives 15, and 15 << 10 is 0x3c00.
  const int exp = static_cast<int>((x >> 23) & 0xff) - 127 + 15;
  uint32_t mant = x & 0x7fffff;
  // Too small for a normal half: the hidden leading bit is made explicit and shifted into the
  // mantissa. For 2^-24 exp is -9, the shift is 23 and the result is 0x0001. Below -10 the value
  // is less than half of that smallest step and becomes a zero with its sign.
  if (exp <= 0) {
    if (exp < -10) return static_cast<uint16_t>(sign);
    mant |= 0x800000;
    const int shift = 14 - exp;
    uint32_t h = mant >> shift;
    if ((mant >> (shift - 1)) & 1) h++;
    return static_cast<uint16_t>(sign | h);
  }
  // From 65536 on, where exp reaches 31, the value no longer fits and becomes infinity.
  if (exp >= 31) return static_cast<uint16_t>(sign | 0x7c00);
  uint32_t h = sign | static_cast<uint32_t>(exp) << 10 | mant >> 13;
  // Rounding up may carry out of a full mantissa into the exponent, and that is the right result:
  // 0x3bff plus one is 0x3c00, which is 1.0.
  if ((mant >> 12) & 1) h++;
  return static_cast<uint16_t>(h);
}

// Builds a species file: eight bytes of magic, the count at byte 8, the dimension at byte 12 and
// the half floats from byte 16, so two species take 16 + 2 * 512 * 2 = 2064 bytes. dim is only
// written into the header and does not change how many values follow, which lets a test declare a
// dimension that the data does not have.
std::string embeddingsFile(const std::vector<std::vector<float>>& species, uint32_t dim = 512) {
  std::string out = "SPEMB1xx";
  const auto n = static_cast<uint32_t>(species.size());
  out.append(reinterpret_cast<const char*>(&n), 4);
  out.append(reinterpret_cast<const char*>(&dim), 4);
  for (const auto& e : species)
    for (float v : e) {
      const uint16_t h = toHalf(v);
      out.append(reinterpret_cast<const char*>(&h), 2);
    }
  return out;
}

// A direction of 512 values of length 1, different for each seed.
std::vector<float> direction(int seed) {
  // The seed must not be 0: every sine would then be 0, and the division by the length would give
  // NaN.
  std::vector<float> v(512);
  double len = 0;
  for (int i = 0; i < 512; i++) len += std::pow(v[i] = static_cast<float>(std::sin(seed * 7.1 + i * 0.37 * seed)), 2);
  for (float& x : v) x = static_cast<float>(x / std::sqrt(len));
  return v;
}

TEST(IdentifierTest, SpeciesFilesAndTheirRefusals) {
  Kit kit;
  const std::string two = embeddingsFile({direction(1), direction(2)});
  // Lines that are comments or empty are skipped, the first line left is the column header, and
  // lines may end in CR LF. The nettle's row has a name only, and its other fields have to come
  // out empty.
  const std::string list = "# made for the tests\r\n\r\nsci\tcommon\tkingdom\tfamily\tgenus\r\n"
                           "Amanita phalloides\tDeath cap\tFungi\tAmanitaceae\tAmanita\r\n"
                           "Urtica dioica\r\n";
  ASSERT_TRUE(kit.loadSpecies(two, list));
  ASSERT_EQ(kit.species().size(), 2u);
  EXPECT_EQ(kit.species()[0].Common, "Death cap");
  EXPECT_EQ(kit.species()[1].Sci, "Urtica dioica");
  EXPECT_EQ(kit.species()[1].Genus, "");
  // The bytes ff ff ff 7f declare 2147483647 species, which would need about 2.2 TB of data, and
  // the file has to be refused for its size. The last two cases show that the header line does not
  // count as a species.
  struct {
    std::string emb, list, error;
  } cases[] = {
      {"", list, "species-emb.bin is missing or damaged"},
      {"SPEMB2" + two.substr(6), list, "species-emb.bin is missing or damaged"},
      {embeddingsFile({direction(1)}, 256), list, "species-emb.bin has the wrong size"},
      {two.substr(0, two.size() - 1), list, "species-emb.bin has the wrong size"},
      {two.substr(0, 8) + std::string("\xff\xff\xff\x7f", 4) + two.substr(12), list, "species-emb.bin has the wrong size"},
      {two, "", "species.tsv is missing"},
      {two, list + "Urtica urens\n", "species.tsv (3) and species-emb.bin (2) don't match"},
      {two, "header\nonly one\n", "species.tsv (1) and species-emb.bin (2) don't match"},
  };
  for (const auto& c : cases) {
    // A new Kit for each case, so that nothing from an earlier load can influence the next
    // refusal.
    Kit k;
    Status st = k.loadSpecies(c.emb, c.list);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error(), c.error);
  }
  // Broken UTF-8 in the list is kept as bytes, never a crash.
  Kit k;
  // The byte c3 announces a two-byte character, but 28 is an ordinary "(" and cannot continue it.
  EXPECT_TRUE(k.loadSpecies(embeddingsFile({direction(1)}), "h\nAm\xc3\x28nita\tx\n"));
  // The lookup goes by genus and is exact about letter case: "amanita" finds nothing and gives an
  // empty string.
  EXPECT_EQ(dangerOf("Amanita"), "deadly");
  EXPECT_EQ(dangerOf("Prunus"), "seeds and leaves poisonous");
  EXPECT_EQ(dangerOf("amanita"), "");
}

// A drive with the identifier's files: a model without blocks (the network
// itself is held against PyTorch elsewhere; here it only needs to be quick,
// also under the sanitizers and emulation), species whose first embedding
// is that of the test photo (so it wins), and guides.
struct Drive {
  test::DriveCopy copy;
  std::string photoJPEG, photoPNG, photoGIF;
  std::vector<float> photoEmbedding;

  // Failures are recorded with EXPECT_ because ASSERT_ cannot return from a constructor.
  // Everything has to be on the drive before a test starts the program, which settles at its start
  // whether the identifier is ready.
  Drive() {
    const std::string dir = copy.root() + "/AI-Offline/Plant-ID";
    std::filesystem::create_directories(dir);
    auto made = platform::runCollect(kPython,
                                     {std::string(FERNHOLD_SOURCE_DIR) + "/tools/plantid/model.py", "make",
                                      dir + "/bioclip-1.bin", "--layers", "0", "--heads", "12"},
                                     true);
    EXPECT_TRUE(made && made->status == 0) << (made ? made->output : made.error());
    // An older model beside it is not the one used.
    copy.dir.write("AI-Offline/Plant-ID/bioclip-0.bin", "BIOCLIP1 but not really");
    for (auto [name, into] : {std::pair{"photo.jpg", &photoJPEG}, {"photo.png", &photoPNG}, {"photo.gif", &photoGIF}}) {
      const std::string file = copy.root() + "/" + name;
      // Each format gets a run of its own, and ImageMagick's plasma is random, so the three
      // pictures are alike but not equal.
      auto c = platform::runCollect("convert", {"-size", "320x240", "plasma:green-brown", file}, true);
      EXPECT_TRUE(c && c->status == 0);
      *into = *readFile(file);
    }
    auto model = loadPIDModel(*readFile(dir + "/bioclip-1.bin"));
    EXPECT_TRUE(model) << (model ? "" : model.error());
    auto img = pictures::decodeImage(photoJPEG, 1 << 24);
    // Works from the encoded JPEG, not from the pattern, so that JPEG losses are in the embedding
    // just as they are when the program receives the same bytes.
    photoEmbedding = embedReference(*model, prepare(*model, Picture{img->width, img->height, img->rgba.data()}));
    // Embeddings and rows of species.tsv belong together by position, so the photo's embedding in
    // first place makes the photo a death cap. The six entries here need exactly six rows below.
    copy.dir.write("AI-Offline/Plant-ID/species-emb.bin",
                   embeddingsFile({photoEmbedding, direction(3), direction(4), direction(5), direction(6), direction(7)}));
    // Three plants and three fungi, the counts that the state request is checked for. Amanita
    // appears twice, so that five genera stand against six species.
    copy.dir.write("AI-Offline/Plant-ID/species.tsv",
                   "sci\tcommon\tkingdom\tfamily\tgenus\n"
                   "Amanita phalloides\tDeath cap\tFungi\tAmanitaceae\tAmanita\n"
                   "Urtica dioica\tCommon stinging nettle\tPlantae\tUrticaceae\tUrtica\n"
                   "Taraxacum officinale\tDandelion\tPlantae\tAsteraceae\tTaraxacum\n"
                   "Boletus edulis\tPorcini\tFungi\tBoletaceae\tBoletus\n"
                   "Plantago major\tBroadleaf plantain\tPlantae\tPlantaginaceae\tPlantago\n"
                   "Amanita muscaria\tFly agaric\tFungi\tAmanitaceae\tAmanita\n");
    // Guides: two passages of one section name the death cap; a book does too.
    copy.dir.write("index/docs.json",
                   R"([{"title":"Mushrooms to avoid","path":"Guides/mushrooms.html","folder":"Guides","desc":"Guide"},
                       {"title":"Field Book","path":"Books/field.pdf","folder":"Books","desc":"Book"},
                       {"title":"Weeds you can eat","path":"Guides/weeds.html","folder":"Guides","desc":"Guide"}])");
    // The field d is the position in docs.json and a the anchor within the page. For the death cap
    // the test expects one link to "deadly", although two passages there name it, then one to
    // "more", and none to the book, although its passage comes first. The passages differ in
    // letter case, so the search must not depend on it.
    copy.dir.write("index/chunks.jsonl.gz",
                   gzipBytes("{\"d\":1,\"p\":3,\"t\":\"The Death Cap is in this book.\"}\n"
                             "{\"d\":0,\"t\":\"Amanita phalloides, the death cap, kills.\",\"a\":\"deadly\"}\n"
                             "{\"d\":0,\"t\":\"Never eat a death cap.\",\"a\":\"deadly\"}\n"
                             "{\"d\":0,\"t\":\"The DEATH CAP again, elsewhere.\",\"a\":\"more\"}\n"
                             "{\"d\":2,\"t\":\"Stinging nettle soup.\",\"a\":\"nettle\"}\n"));
  }
};

TEST(IdentifierTest, PhotosThroughTheProgram) {
  Drive drive;
  test::Program p(drive.copy.program(), test::libraryArgs(drive.copy.root(), test::unusedPort()));
  const int port = p.port();
  ASSERT_GT(port, 0) << p.err();

  auto state = boost::json::parse(test::get(port, "/api/plantid").body).as_object();
  EXPECT_EQ(state["ready"], true) << state;
  EXPECT_EQ(state["species"], 6);
  EXPECT_EQ(state["plants"], 3);
  EXPECT_EQ(state["fungi"], 3);

  for (const std::string* photo : {&drive.photoJPEG, &drive.photoPNG, &drive.photoGIF}) {
    // The header says JPEG for all three photos, so the program has to recognise PNG and GIF by
    // their bytes.
    test::Reply r = test::request(port, "POST", "/api/plantid", "Content-Type: image/jpeg\r\n", *photo);
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = boost::json::parse(r.body).as_object();
    auto& top = v["top"].as_array();
    // Only the best five of the six species are returned.
    ASSERT_EQ(top.size(), 5u);
    auto& best = top[0].as_object();
    EXPECT_EQ(best["sci"], "Amanita phalloides");
    EXPECT_EQ(best["danger"], "deadly");
    EXPECT_GT(best["p"].to_number<double>(), 0.9);
    ASSERT_TRUE(best.contains("guides")) << r.body;
    EXPECT_EQ(best["guides"], boost::json::parse(R"([{"title":"Mushrooms to avoid","link":"/lib/Guides/mushrooms.html#deadly"},
                                                    {"title":"Mushrooms to avoid","link":"/lib/Guides/mushrooms.html#more"}])"));
    for (size_t i = 1; i < top.size(); i++) {
      EXPECT_LE(top[i].as_object()["p"].to_number<double>(), top[i - 1].as_object()["p"].to_number<double>());
      // Among the species a harmless one has no danger field at all, whereas the genus list below
      // carries the field with an empty string.
      if (top[i].as_object()["genus"] == "Taraxacum") {
        EXPECT_FALSE(top[i].as_object().contains("danger"));
      }
    }
    auto& genus = v["genus"].as_array();
    // Three of the five genera are returned. Which two follow Amanita depends on the photo, so the
    // loop below checks whichever turn up.
    ASSERT_EQ(genus.size(), 3u);
    EXPECT_EQ(genus[0].as_object()["genus"], "Amanita");
    EXPECT_EQ(genus[0].as_object()["danger"], "deadly");
    for (const auto& g : genus)
      if (g.as_object().at("genus") != "Amanita" && g.as_object().at("genus") != "Urtica") {
        EXPECT_EQ(g.as_object().at("danger"), "");
      }
    // The time taken differs from run to run, so only its type can be checked.
    EXPECT_TRUE(v["ms"].is_int64());
  }

  // Refusals.
  const std::string notPicture = "that isn't a picture this can read (use a JPEG or PNG photo)\n";
  // In a PNG the signature takes 8 bytes and the length and name of the first chunk another 8, so
  // width and height stand at byte 16 as big-endian numbers; 00 01 86 a0 is 100000. At four bytes
  // a pixel such a picture would take 40 GB.
  std::string huge = drive.photoPNG;  // the header claims 100000 x 100000
  const unsigned char big[8] = {0, 1, 0x86, 0xa0, 0, 1, 0x86, 0xa0};
  std::memcpy(huge.data() + 16, big, 8);
  // An empty body, text and photos cut short all have to give the same 400 and the same message.
  for (const std::string& body : {std::string("not a picture"), std::string(), drive.photoJPEG.substr(0, 200), huge,
                                  drive.photoPNG.substr(0, 100)}) {
    test::Reply r = test::request(port, "POST", "/api/plantid", "", body);
    EXPECT_EQ(r.status, 400) << body.size();
    EXPECT_EQ(r.body, notPicture);
  }
}

TEST(IdentifierTest, StatesWhenFilesAreMissingOrWrong) {
  // The cases fix the order of the checks. In the second the species file is cut short, yet the
  // missing model is reported, so presence comes before content. In the third both files are bad
  // and the species file is named first. Only with good species files, in the fourth, does the
  // model's own error appear.
  struct {
    std::function<void(test::DriveCopy&)> lay;
    std::string error;
  } cases[] = {
      {[](test::DriveCopy&) {}, "the identifier's files aren't on this drive (AI-Offline/Plant-ID): run the installer again"},
      {[](test::DriveCopy& d) { d.dir.write("AI-Offline/Plant-ID/species-emb.bin", "SPEMB1"); },
       "the identifier's picture model isn't on this drive yet: run the installer again with the internet on"},
      {[](test::DriveCopy& d) {
         d.dir.write("AI-Offline/Plant-ID/species-emb.bin", "SPEMB1");
         d.dir.write("AI-Offline/Plant-ID/bioclip-2.bin", "BIOCLIP1");
       },
       "species-emb.bin is missing or damaged"},
      {[](test::DriveCopy& d) {
         d.dir.write("AI-Offline/Plant-ID/species-emb.bin", embeddingsFile({direction(1)}));
         d.dir.write("AI-Offline/Plant-ID/species.tsv", "h\nA b\n");
         d.dir.write("AI-Offline/Plant-ID/bioclip-2.bin", "BIOCLIX1........");
       },
       "the picture model file is damaged: run the installer again"},
  };
  for (const auto& c : cases) {
    test::DriveCopy drive;
    c.lay(drive);
    test::Program p(drive.program(), test::libraryArgs(drive.root(), test::unusedPort()));
    const int port = p.port();
    ASSERT_GT(port, 0);
    auto state = boost::json::parse(test::get(port, "/api/plantid").body).as_object();
    EXPECT_EQ(state["ready"], false);
    EXPECT_EQ(state["error"].as_string(), c.error);
    // Files added later change nothing until a restart.
    drive.dir.write("AI-Offline/Plant-ID/species-emb.bin", embeddingsFile({direction(1)}));
    // The body "x" is no picture, yet the answer is 503 and not 400, so readiness is checked
    // before the photo is looked at. In the first case, reading the drive again would find the
    // species file just written and change the message to the one about the missing model.
    test::Reply post = test::request(port, "POST", "/api/plantid", "", "x");
    EXPECT_EQ(post.status, 503);
    EXPECT_EQ(post.body, c.error + "\n");
  }
}

}  // namespace
}  // namespace fh::plantid
