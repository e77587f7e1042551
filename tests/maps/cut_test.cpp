/*
 * Exercises cutting an area out of a world map that a local web server hands over in byte ranges.
 * The tests start with the building blocks (tile ranges, the text of parts, directories, the curl
 * calls) and end with whole cuts. For those, an archive is written into a served folder, cutPM
 * makes a smaller one from it, and the result is checked with the program's own reader and the
 * JavaScript one. The server's request log shows how much was fetched, so tests clear it right
 * before the call they count. PATH and the retry wait are shared by the whole process and have to
 * be put back after a change.
 */
#include "maps/cut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "maps/archives.h"
#include "support/program.h"
#include "support/web_server.h"
#include "util/files.h"
#include "util/gzip.h"

namespace fh::maps {
namespace {

using namespace std::chrono_literals;

// The wait unit belongs to the process, not to a test, so TearDown restores one second even when a
// test changed it midway. Without that, later tests in the same run would retry at the wrong pace.
struct QuickRetries : ::testing::Test {
  void SetUp() override { setRetryWaitUnit(10ms); }
  void TearDown() override { setRetryWaitUnit(1000ms); }
};

// A file that cannot be read gives the same "" as an empty one, so a test that cares about the
// difference checks for existence separately.
std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : "";
}

// Zero stands for a missing file as well as an empty one.
uint64_t fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Every tile id of the parts, from minZ up to each part's zoom (capped at maxZ).
std::set<uint64_t> wantedIds(const std::vector<cutPart>& parts, uint8_t minZ, uint8_t maxZ) {
  // A set, because parts may overlap: a tile in two boxes counts once, which lets the size of the
  // result be compared with the number of addressed tiles in a cut's header.
  std::set<uint64_t> ids;
  for (const auto& p : parts)
    for (unsigned z = minZ; z <= std::min(p.maxZ, maxZ); z++) {
      auto r = tilesIn(static_cast<uint8_t>(z), p.box[0], p.box[1], p.box[2], p.box[3]);
      for (uint32_t x = r.x0; x <= r.x1; x++)
        for (uint32_t y = r.y0; y <= r.y1; y++) ids.insert(pmTileID(static_cast<uint8_t>(z), x, y));
    }
  // The tile ranges come from tilesIn, the function tested on its own below, so an error there
  // would not show up through this set.
  return ids;
}

struct Zxy {
  uint8_t z;
  uint32_t x, y;
};
// Inverts pmTileID by listing each tile of each level, 4^z of them at level z. For maxZ 8 that
// makes 87,381 entries, and walking the map visits them in id order.
std::map<uint64_t, Zxy> zxyOf(uint8_t maxZ) {
  std::map<uint64_t, Zxy> m;
  for (unsigned z = 0; z <= maxZ; z++)
    for (uint32_t x = 0; x < (1u << z); x++)
      for (uint32_t y = 0; y < (1u << z); y++) m[pmTileID(static_cast<uint8_t>(z), x, y)] = {static_cast<uint8_t>(z), x, y};
  return m;
}

// Boxes run west, south, east, north, while tile rows count from the north, so y0 comes from the
// box's last number. At z10, longitude 10.0 gives (10 + 180) / 360 * 1024 = 540.4, column 540, and
// 10.5 gives 541.9, column 541. A point on a tile border, like 0, 0 at z2, belongs to the tile
// east and south of it.
TEST(CutTest, TileRangesAndTheTextOfParts) {
  static const struct {
    uint8_t z;
    Box box;
    TileRange want;
  } cases[] = {
      {0, {-180, -90, 180, 90}, {0, 0, 0, 0}},
      {1, {-180, -90, 180, 90}, {0, 0, 1, 1}},  // edges clamped into the grid
      {2, {0, 0, 0, 0}, {2, 2, 2, 2}},
      {10, {10.0, 45.0, 10.5, 45.5}, {540, 366, 541, 368}},
      {14, {-122.5, 37.7, -122.3, 37.8}, {2616, 6331, 2625, 6337}},
      {3, {-500, -100, 500, 100}, {0, 0, 7, 7}},
  };
  for (const auto& c : cases) {
    auto r = tilesIn(c.z, c.box[0], c.box[1], c.box[2], c.box[3]);
    EXPECT_EQ(std::vector<uint32_t>({r.x0, r.y0, r.x1, r.y1}),
              std::vector<uint32_t>({c.want.x0, c.want.y0, c.want.x1, c.want.y1}))
        << int(c.z) << " " << boxText(c.box);
  }

  // The rows pin where the notation switches: 0.0001 stays plain and 5e-05 takes an exponent,
  // 123456 stays plain and 1e6 does not. This text becomes part of the note beside an unfinished
  // cut, so changing it would make existing notes stop matching.
  static const struct {
    double v;
    const char* text;
  } numbers[] = {{0, "0"},           {-0.5, "-0.5"},      {5e-05, "5e-05"},   {0.0001, "0.0001"},
                 {123456, "123456"}, {1e6, "1e+06"},      {1.5e7, "1.5e+07"}, {-122.41941, "-122.41941"},
                 {0.1, "0.1"},       {1e-100, "1e-100"},  {1.0 / 3, "0.3333333333333333"}};
  for (const auto& c : numbers) EXPECT_EQ(shortFloat(c.v), c.text) << c.v;
  EXPECT_EQ(partsText({{{-1.5, 2, 3, 4}, 12}, {{0, 0, 1e-5, 1}, 0}}), "[{[-1.5 2 3 4] 12} {[0 0 1e-05 1] 0}]");
  EXPECT_EQ(partsText({}), "[]");
}

// The offsets cover both encodings. The second entry starts at 10, where the first ends, and is
// written as 0; the third jumps back to 3 and is written as 4; the fourth starts at 15, not at 3 +
// 7, and is written as 16.
TEST(CutTest, DirectoriesWeWriteReadBack) {
  std::vector<pmEntry> e = {{0, 0, 10, 1}, {1, 10, 5, 1000}, {2000, 3, 7, 1}, {2001, 15, 1, 2}};
  auto back = parsePMDir(buildPMDir(e));
  ASSERT_TRUE(back.ok()) << back.error();
  ASSERT_EQ(back->size(), e.size());
  for (size_t i = 0; i < e.size(); i++) {
    EXPECT_EQ((*back)[i].id, e[i].id);
    EXPECT_EQ((*back)[i].off, e[i].off);
    EXPECT_EQ((*back)[i].ln, e[i].ln);
    EXPECT_EQ((*back)[i].run, e[i].run);
  }
  // Many entries: leaves of 4,096 and a root that fits the first 16 KiB.
  std::vector<pmEntry> many;
  // Each entry ends before the next begins (at most 949 bytes out of steps of about 1,000), so no
  // offset can use the short form and the directory stays large. Ids three apart keep the entries
  // from forming runs.
  for (uint64_t i = 0; i < 100000; i++) many.push_back({i * 3, i * 1000 + (i % 7), static_cast<uint32_t>(900 + i % 50), 1});
  Dirs d = layoutDirs(many);
  EXPECT_LE(127 + d.root.size(), 16384u);
  auto root = parsePMDir(d.root);
  ASSERT_TRUE(root.ok());
  ASSERT_EQ(root->size(), 25u);  // 100,000 / 4,096, rounded up
  // A root entry carries the first id of its leaf: the second leaf starts at entry 4,096, whose id
  // is 12,288. A run of 0 is what marks an entry as pointing to a leaf instead of a tile.
  EXPECT_EQ((*root)[1].id, 4096u * 3);
  EXPECT_EQ((*root)[0].run, 0u);
  // Leaf offsets count from the start of the leaf section, not of the file. The last leaf holds
  // what 24 full ones leave over, 100,000 - 98,304 = 1,696 entries.
  auto leaf = parsePMDir(std::string_view(d.leaves).substr((*root)[24].off, (*root)[24].ln));
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(leaf->size(), 100000u - 24 * 4096);
  EXPECT_EQ(leaf->back().id, 99999u * 3);

  // A root that does not fit with leaves of 4,096 entries: the leaves grow
  // until it does, and every entry is still there, in order.
  Dirs doubled = layoutDirs(many, 127 + 60);
  // The limit includes the 127 header bytes, so the root has 60 bytes here. Fewer than 25 root
  // entries below prove that the leaves grew, and more than one that the layout still uses
  // several.
  EXPECT_LE(127 + doubled.root.size(), 127u + 60);
  auto bigRoot = parsePMDir(doubled.root);
  ASSERT_TRUE(bigRoot.ok());
  ASSERT_GT(bigRoot->size(), 1u);
  ASSERT_LT(bigRoot->size(), 25u);
  size_t next = 0;
  for (const auto& r : *bigRoot) {
    auto l = parsePMDir(std::string_view(doubled.leaves).substr(r.off, r.ln));
    ASSERT_TRUE(l.ok());
    // Leaves hold whole multiples of 4,096 entries. The last one may be of any size, so there the
    // value is compared with itself.
    EXPECT_EQ(l->size() % 4096, next + l->size() == many.size() ? l->size() % 4096 : 0u);
    for (const auto& e : *l) EXPECT_EQ(e.id, many[next++].id);
  }
  EXPECT_EQ(next, many.size());
}

TEST_F(QuickRetries, CurlHelpers) {
  test::TempDir root;
  std::string big(40000, 'x');
  // The repeating alphabet makes a range that is off by one byte differ from the expected text,
  // which a file of equal bytes would hide.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + i % 26);
  root.write("big.bin", big);
  test::WebServer web(root.path());
  ASSERT_TRUE(web.ok());
  Cancel c;

  // Offset and length turn into an HTTP range whose last byte is included: 100 and 50 ask for
  // 100-149.
  auto r = curlRange(c, web.url("big.bin"), 100, 50);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, big.substr(100, 50));
  EXPECT_EQ(web.requests("bytes=100-149"), 1);
  web.clearLog();
  // A range header cannot ask for zero bytes, so an empty range is answered without contacting the
  // server.
  EXPECT_EQ(curlRange(c, web.url("big.bin"), 5, 0).value(), "");
  EXPECT_EQ(web.requests(), 0);

  // A server that ignores ranges: fine for the first bytes (no more is
  // kept than asked for), never for a range (no more is taken than one byte
  // past it).
  auto start = curlStart(c, web.url("norange/big.bin"), 16384);
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(*start, big.substr(0, 16384));
  web.clearLog();
  auto wrong = curlRange(c, web.url("norange/big.bin"), 0, 10);
  EXPECT_EQ(wrong.error(), "download failed (the server sent more than the 10 bytes asked for)");
  // Too much data counts as a failed attempt like any other and is retried, five requests in all;
  // curlStart on a missing file below ends after four.
  EXPECT_EQ(web.requests(), 5);

  web.clearLog();
  auto missing = curlStart(c, web.url("nothing.pmtiles"), 16384);
  ASSERT_FALSE(missing.ok());
  // Compared as a prefix, because curl's own wording follows. Exit status 22 is curl's code for an
  // HTTP error answer.
  EXPECT_EQ(missing.error().rfind("could not reach the world map (exit status 22 curl: (22)", 0), 0u) << missing.error();
  EXPECT_EQ(web.requests(" 404 "), 4);

  // Stopping ends the waits between attempts at once.
  setRetryWaitUnit(1000ms);
  // Copies of a Cancel share one state: the detached thread cancels its own copy, and the call
  // below, which holds another, sees it.
  Cancel stop;
  std::thread([stop] {
    std::this_thread::sleep_for(300ms);
    stop.cancel();
  }).detach();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(curlRange(stop, web.url("nothing.pmtiles"), 0, 10).error(), "stopped");
  // The stop comes after 300 ms, which leaves 1.2 seconds for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);

  // Copied into a string first, since the memory getenv returns may change with setenv. Curl is
  // found through PATH, so an empty search path plays a computer without it; later tests need the
  // real one back.
  std::string path = std::getenv("PATH");
  setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(curlRange(c, web.url("big.bin"), 0, 10).error(), kNoCurl);
  EXPECT_EQ(curlStart(c, web.url("big.bin"), 10).error(), kNoCurl);
  setenv("PATH", path.c_str(), 1);
}

TEST_F(QuickRetries, CutsAnAreaThatReadsBackTheSame) {
  test::TempDir root;
  // z0-8 with clustered contents, runs of sea, one shared sea content and
  // leaves of 300 entries; tiles stored as they are (compression 1).
  std::map<uint64_t, std::string> tiles;
  const auto where = zxyOf(8);
  // Ids are taken in blocks of 97, and each third block is sea: 0-96 sea, 97-290 land, 291-387
  // sea. That gives long runs beside land tiles that all differ.
  for (const auto& [id, t] : where) tiles[id] = (id / 97) % 3 == 0 ? "sea" : "land " + std::to_string(id);
  test::ArchiveOptions o;
  o.leafSize = 300;
  o.tileCompression = 1;
  o.maxZ = 8;
  o.shareContents = true;
  // makeArchive stores metadata as given, so it has to be compressed here to match the directory
  // compression the header declares.
  o.metadata = gzipBytes(R"({"name":"world"})");
  root.write("world.pmtiles", test::makeArchive(tiles, o));
  test::WebServer web(root.path());
  ASSERT_TRUE(web.ok());

  test::TempDir out;
  // The first part asks for z10, deeper than the map's z8, and the boxes share an area up to z6
  // whose tiles must be stored and counted once.
  const std::vector<cutPart> parts = {{{-10, 40, 10, 55}, 10}, {{0, 45, 20, 60}, 6}};  // overlapping
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  Status st = cutPM(Cancel(), web.url("world.pmtiles"), parts, out.path() + "/cut.pmtiles",
                    [&](uint64_t done, uint64_t total) { calls.emplace_back(done, total); });
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(std::filesystem::exists(out.path() + "/cut.pmtiles.part"));
  EXPECT_FALSE(std::filesystem::exists(out.path() + "/cut.pmtiles.part.txt"));
  ASSERT_FALSE(calls.empty());
  // Progress starts with a report of nothing done and ends with done equal to total, even though
  // wanted tiles that share content are stored once.
  EXPECT_EQ(calls.front().first, 0u);
  EXPECT_EQ(calls.back().first, calls.back().second);

  const std::set<uint64_t> want = wantedIds(parts, 0, 8);
  auto cut = pmArchive::openPM(out.path() + "/cut.pmtiles");
  ASSERT_TRUE(cut.ok()) << cut.error();
  // Goes through the whole world map rather than the wanted tiles, so a tile that slipped into the
  // cut from outside the parts is noticed too.
  for (const auto& [id, t] : where) {
    auto got = (*cut)->tile(t.z, t.x, t.y);
    ASSERT_TRUE(got.ok()) << got.error();
    if (want.count(id)) {
      ASSERT_TRUE(got->has_value()) << id;
      EXPECT_EQ(**got, tiles[id]) << id;
    } else {
      EXPECT_FALSE(got->has_value()) << id;
    }
  }

  // The official reader agrees tile for tile, on the header and on the metadata.
  std::vector<std::string> list;
  // All wanted tiles, plus each id divisible by 50, so the reader is also asked for tiles that
  // must be absent.
  for (const auto& [id, t] : where)
    if (want.count(id) || id % 50 == 0) list.push_back(std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y));
  auto js = test::jsRead(out.path() + "/cut.pmtiles", 8, list);
  ASSERT_TRUE(js.is_object());
  size_t agreed = 0;
  for (const auto& [key, idValue] : js.at("ids").as_object()) {
    uint64_t id = idValue.to_number<uint64_t>();
    auto theirs = js.at("tiles").as_object().if_contains(key);
    ASSERT_EQ(theirs != nullptr, want.count(id) > 0) << key;
    if (theirs) {
      EXPECT_EQ(theirs->as_string(), test::hex(tiles[id])) << key;
      agreed++;
    }
  }
  // Guards the loop above: if the reader had returned fewer ids, it would pass without having
  // compared everything.
  EXPECT_EQ(agreed, want.size());
  const auto& h = js.at("header").as_object();
  EXPECT_EQ(h.at("minZoom").to_number<int>(), 0);
  EXPECT_EQ(h.at("maxZoom").to_number<int>(), 8);  // the world map's deepest level limits the first part
  EXPECT_EQ(h.at("centerZoom").to_number<int>(), 8);
  // The bounds enclose both parts: west from the first, east and north from the second. The centre
  // lies halfway, (-10 + 20) / 2 = 5.
  EXPECT_EQ(h.at("minLon").to_number<double>(), -10);
  EXPECT_EQ(h.at("minLat").to_number<double>(), 40);
  EXPECT_EQ(h.at("maxLon").to_number<double>(), 20);
  EXPECT_EQ(h.at("maxLat").to_number<double>(), 60);
  EXPECT_EQ(h.at("centerLon").to_number<double>(), 5);
  EXPECT_EQ(h.at("clustered").as_bool(), true);
  EXPECT_EQ(h.at("numAddressedTiles").to_number<size_t>(), want.size());
  std::set<std::string> distinct;
  for (uint64_t id : want) distinct.insert(tiles[id]);
  EXPECT_EQ(h.at("numTileContents").to_number<size_t>(), distinct.size());  // the shared sea is stored once
  EXPECT_EQ(js.at("metadata").at("name"), "world");
}

TEST_F(QuickRetries, SpansRunsAndRefusals) {
  test::TempDir root;
  // z0 and the south-east quadrant are wanted; the two west quadrants lie
  // between them in the data and make the gap.
  auto gapped = [&](const std::string& name, size_t gap) {
    // At z1 the ids 1, 2, 3 are the north-west, south-west and south-east tiles. The unwanted 1
    // and 2 add up to exactly gap bytes between the wanted 0 and 3.
    std::map<uint64_t, std::string> t = {{0, std::string(100, 'A')},
                                         {1, std::string(32768, '1')},
                                         {2, std::string(gap - 32768, '2')},
                                         {3, std::string(100, 'B')}};
    test::ArchiveOptions o;
    o.maxZ = 1;
    o.tileCompression = 1;
    root.write(name, test::makeArchive(t, o));
  };
  // One byte decides: across a gap of 65,536 bytes the two wanted tiles come in one request,
  // across 65,537 in two.
  gapped("gap64k.pmtiles", 65536);
  gapped("gap64k1.pmtiles", 65537);
  // 1,024 tiles of z5, one content: one entry with a run.
  std::map<uint64_t, std::string> sea;
  for (uint64_t id = pmTileID(5, 0, 0); id < pmTileID(6, 0, 0); id++) sea[id] = "sea";
  test::ArchiveOptions o5;
  o5.minZ = o5.maxZ = 5;
  o5.tileCompression = 1;
  root.write("sea.pmtiles", test::makeArchive(sea, o5));
  test::ArchiveOptions flat;
  flat.dirCompression = 1;
  root.write("flat.pmtiles", test::makeArchive(sea, flat));
  std::string badRoot = test::makeArchive(sea, o5);
  // Byte 17 is the second byte of the little-endian root length at 16, so 0x50 there adds 20,480
  // bytes, more than the 16,384 that are fetched first.
  badRoot[17] = 0x50;  // a root length past the first 16 KiB
  root.write("badroot.pmtiles", badRoot);
  // A leaf directory that names itself as its own leaf.
  {
    std::string self;
    uint32_t ln = 10;
    // The entry must hold the compressed size of the directory it is in, and that size depends on
    // the entry. Encoding it again with the last size lets the two settle.
    for (int i = 0; i < 5; i++) {
      self = test::encodeDir({{0, 0, ln, 0}});
      ln = static_cast<uint32_t>(self.size());
    }
    std::string loop = test::makeArchive(sea, o5);
    std::string rootDir = test::encodeDir({{0, 0, ln, 0}});
    std::string h = loop.substr(0, 127);
    // Writes a 64-bit header field, lowest byte first, as the format wants.
    auto le = [&](size_t at, uint64_t v) {
      for (int i = 0; i < 8; i++) h[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The fields from here on are root length, metadata offset and length, leaf offset and length,
    // and tile data offset. Metadata is empty, so the leaf section starts where the metadata
    // would.
    le(16, rootDir.size());
    le(24, 127 + rootDir.size());
    le(32, 0);
    le(40, 127 + rootDir.size());
    le(48, self.size());
    le(56, 127 + rootDir.size() + self.size());
    root.write("loop.pmtiles", h + rootDir + self + "data");
  }
  test::WebServer web(root.path());
  ASSERT_TRUE(web.ok());
  test::TempDir out;
  const std::string dst = out.path() + "/c.pmtiles";
  // The box keeps one degree away from the equator and the zero meridian, so the neighbouring
  // quadrants are not touched.
  const std::vector<cutPart> southEast = {{{1, -80, 170, -1}, 1}};

  for (auto [file, spans] : {std::pair{"gap64k.pmtiles", 1}, std::pair{"gap64k1.pmtiles", 2}}) {
    web.clearLog();
    ASSERT_TRUE(cutPM(Cancel(), web.url(file), southEast, dst).ok());
    EXPECT_EQ(web.requests() - 1, spans) << file << web.log();  // after the first 16 KiB; no metadata to fetch
    auto js = test::jsRead(dst, 1);
    EXPECT_EQ(js.at("tiles").as_object().size(), 2u);
    EXPECT_EQ(js.at("metadata"), boost::json::object());  // empty metadata becomes {}
    EXPECT_EQ(gzipBytes("{}").size(), js.at("header").at("jsonMetadataLength").to_number<size_t>());
  }

  ASSERT_TRUE(cutPM(Cancel(), web.url("sea.pmtiles"), {{{-180, -85, 180, 85}, 14}}, dst).ok());
  // Reads tiles up to z0, where the cut has none, because just the header matters here.
  auto js = test::jsRead(dst, 0);
  EXPECT_EQ(js.at("header").at("numTileEntries").to_number<int>(), 1);
  EXPECT_EQ(js.at("header").at("numTileContents").to_number<int>(), 1);
  EXPECT_EQ(js.at("header").at("numAddressedTiles").to_number<int>(), 1024);
  EXPECT_EQ(js.at("header").at("minZoom").to_number<int>(), 5);
  EXPECT_EQ(js.at("header").at("centerZoom").to_number<int>(), 5);

  // Each row must end in an error. The loop archive matters most: following its leaf would never
  // reach a tile, so the reader has to give up by itself.
  static const struct {
    std::string file;
    std::vector<cutPart> parts;
    std::string error;
  } refusals[] = {
      {"flat.pmtiles", southEast, "the world map isn't in the form this program reads"},
      {"loop.pmtiles", {{{-180, -85, 180, 85}, 5}}, "bad world map"},
      {"badroot.pmtiles", southEast, "bad world map"},
      {"sea.pmtiles", {}, "no area was asked for"},
      {"sea.pmtiles", {{{0, 0, 1, 1}, 4}}, "the world map has nothing for this area"},  // above its first level
  };
  for (const auto& c : refusals) {
    Status st = cutPM(Cancel(), web.url(c.file), c.parts, dst);
    EXPECT_EQ(st.ok() ? "" : st.error(), c.error) << c.file;
  }
}

TEST_F(QuickRetries, InterruptedCutsCarryOn) {
  // 16 tiles of 2 MiB at z2: three spans of 6, 6 and 4 tiles (12 MiB cap).
  test::TempDir root;
  std::map<uint64_t, std::string> tiles;
  for (uint64_t id = pmTileID(2, 0, 0); id < pmTileID(3, 0, 0); id++) {
    std::string t(2 << 20, '\0');
    // One byte in each 4 KiB varies, and the first byte depends on the id, so no two tiles are
    // equal. Equal ones would be stored once and leave fewer spans.
    for (size_t i = 0; i < t.size(); i += 4096) t[i] = static_cast<char>(id * 7 + i / 4096);
    tiles[id] = t;
  }
  test::ArchiveOptions o;
  o.minZ = o.maxZ = 2;
  o.tileCompression = 1;
  o.metadata = gzipBytes(R"({"name":"big"})");
  root.write("big.pmtiles", test::makeArchive(tiles, o));
  test::WebServer web(root.path());
  ASSERT_TRUE(web.ok());
  test::TempDir out;
  const std::string url = web.url("big.pmtiles"), dst = out.path() + "/big.pmtiles";
  const std::vector<cutPart> world = {{{-180, -85, 180, 85}, 2}};
  const uint64_t span = 12 << 20;

  // The uninterrupted cut, keeping its note.
  std::string note;
  // The note is gone once a cut succeeds, so each progress call copies it and the last copy stays.
  ASSERT_TRUE(cutPM(Cancel(), url, world, dst, [&](uint64_t, uint64_t) { note = slurp(dst + ".part.txt"); }).ok());
  const std::string whole = slurp(dst);
  ASSERT_FALSE(note.empty());
  // The note joins the address, the parts and the size of the tile data (16 * 2 MiB = 33,554,432),
  // and ends with the number of spans. Any difference here means the part file belongs to another
  // cut.
  EXPECT_EQ(note.find(url + "|[{[-180 -85 180 85] 2}]|33554432|"), 0u) << note;
  EXPECT_EQ(note.substr(note.size() - 2), "|3");
  // What is left after the 32 MiB of tiles is the header, directory and metadata, so tile data
  // starts here.
  const uint64_t dataOff = whole.size() - (32u << 20);

  // Stopped after the first span was written: spans that are whole stay.
  web.clearLog();
  Cancel stop;
  Status st = cutPM(stop, url, world, dst, [&](uint64_t done, uint64_t) {
    if (done >= span) stop.cancel();
  });
  EXPECT_EQ(st.error(), "stopped");
  ASSERT_TRUE(std::filesystem::exists(dst + ".part"));
  EXPECT_EQ(slurp(dst + ".part.txt"), note);
  // Another span may have been written before the stop took hold, so the number kept is worked out
  // from the size of the part file.
  const uint64_t kept = (fileSize(dst + ".part") - dataOff) / span;
  web.clearLog();
  ASSERT_TRUE(cutPM(Cancel(), url, world, dst).ok());
  EXPECT_EQ(slurp(dst), whole);
  EXPECT_EQ(web.requests(" 206 "), 2 + static_cast<int>(3 - std::min<uint64_t>(kept, 3)));  // start, metadata, the rest

  // A part file that ends inside the second span: the first is kept, the
  // rest fetched; all spans present: nothing fetched.
  for (auto [size, fetched] : {std::pair{dataOff + span + 1000, 2}, std::pair{uint64_t(whole.size()), 0},
                               std::pair{dataOff - 1, 3}}) {
    // The sizes stand for one whole span plus a torn one (two fetched), a complete file (none),
    // and a file that ends before the tile data (all three).
    ASSERT_TRUE(writeFile(dst + ".part", std::string_view(whole).substr(0, size), 0666).ok());
    ASSERT_TRUE(writeFile(dst + ".part.txt", note, 0644).ok());
    web.clearLog();
    ASSERT_TRUE(cutPM(Cancel(), url, world, dst).ok());
    EXPECT_EQ(slurp(dst), whole);
    EXPECT_EQ(web.requests(" 206 ") - 2, fetched) << size;
  }

  // Another box makes another note: the cut starts over.
  ASSERT_TRUE(writeFile(dst + ".part", whole, 0666).ok());
  ASSERT_TRUE(writeFile(dst + ".part.txt", note, 0644).ok());
  web.clearLog();
  ASSERT_TRUE(cutPM(Cancel(), url, {{{-180, -85, 180, 85.05}, 2}}, dst).ok());
  EXPECT_EQ(web.requests(" 206 ") - 2, 3);
}

}  // namespace
}  // namespace fh::maps
