/*
 * Checks the map archive reader from the inside out: tile numbering and directory parsing first,
 * then whole archives, then the running program over HTTP. The archives are built in memory from a
 * map of tile id to bytes, written to a temporary folder and opened again, so the map is also the
 * expected answer. A second, independent reader is run over the same file to confirm ids and
 * bytes. The pin test starts the program from a copied drive and follows one list through adds,
 * removals and the saved file.
 */
#include "maps/pmtiles.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <map>

#include "maps/archives.h"
#include "support/http_client.h"
#include "support/program.h"
#include "util/gzip.h"

namespace fh::maps {
namespace {

using test::encodeDir;
using test::varint;

// Only labels the tile bytes with tileCompression; it does not pack them. The program test below
// gets the four plain bytes of "zero" back under a gzip label.
std::string makeArchive(const std::map<uint64_t, std::string>& tiles, size_t leafSize = 0, uint8_t tileType = 1,
                        uint8_t tileCompression = 2, uint8_t dirCompression = 2) {
  test::ArchiveOptions o;
  o.leafSize = leafSize;
  o.tileType = tileType;
  o.tileCompression = tileCompression;
  o.dirCompression = dirCompression;
  return test::makeArchive(tiles, o);
}

// An id is the count of tiles on all lower zooms plus the place on a Hilbert curve. Zoom 3 starts
// at 1 + 4 + 16 = 21, and on zoom 1 the curve visits 0/0, 0/1, 1/1, 1/0.
TEST(PMTilesTest, TileIds) {
  static const struct {
    uint8_t z;
    uint32_t x, y;
    uint64_t id;
  } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {1, 0, 1, 2}, {1, 1, 1, 3}, {1, 1, 0, 4}, {2, 0, 0, 5}, {3, 0, 0, 21},
               {12, 0, 0, 5592405}};
  for (const auto& c : cases) EXPECT_EQ(pmTileID(c.z, c.x, c.y), c.id) << int(c.z) << "/" << c.x << "/" << c.y;
}

TEST(PMTilesTest, DirectoriesRunsAndLeaves) {
  // Each entry is id, offset, length, run. The second starts at 0 + 10 = 10, where the first ends;
  // the third would follow on at 30, so its 100 has to be stored outright.
  auto e = parsePMDir(encodeDir({{5, 0, 10, 1}, {6, 10, 20, 3}, {20, 100, 4, 1}}));
  ASSERT_TRUE(e.ok()) << e.error();
  ASSERT_EQ(e->size(), 3u);
  EXPECT_EQ((*e)[1].off, 10u);  // written as 0: right after the previous entry
  EXPECT_EQ((*e)[2].off, 100u);
  EXPECT_EQ((*e)[1].run, 3u);
  EXPECT_FALSE(parsePMDir("not gzip").ok());
  // Promises three entries but ends after the first id.
  std::string truncated;
  varint(truncated, 3);
  varint(truncated, 1);
  EXPECT_FALSE(parsePMDir(gzipBytes(truncated)).ok());
  // A count of sixty million with no entries behind it must give an error, not a directory.
  std::string huge;
  varint(huge, 60000000);
  EXPECT_EQ(parsePMDir(gzipBytes(huge)).error(), "bad map file");

  test::TempDir dir;
  std::map<uint64_t, std::string> tiles;
  // Ids 0 to 9 stay empty, so the walk below also meets tiles that are absent. Every seventh id
  // shares the bytes "sea".
  for (uint64_t id = 10; id < 3000; id++) tiles[id] = id % 7 == 0 ? "sea" : "tile" + std::to_string(id);
  dir.write("a.pmtiles", makeArchive(tiles, 50));
  auto a = pmArchive::openPM(dir.path() + "/a.pmtiles");
  ASSERT_TRUE(a.ok()) << a.error();
  // Every tile, through the leaves, by z/x/y.
  int checked = 0;
  for (uint8_t z = 0; z <= 5; z++)
    for (uint32_t x = 0; x < (1u << z); x++)
      for (uint32_t y = 0; y < (1u << z); y++) {
        uint64_t id = pmTileID(z, x, y);
        auto t = (*a)->tile(z, x, y);
        ASSERT_TRUE(t.ok());
        if (tiles.count(id)) {
          ASSERT_TRUE(t->has_value()) << id;
          EXPECT_EQ(**t, tiles[id]);
          checked++;
        } else {
          EXPECT_FALSE(t->has_value()) << id;
        }
      }
  // Zooms 0 to 5 hold ids 0 to 1364, of which 10 to 1364 are stored, so 1355 tiles should be
  // compared.
  EXPECT_GT(checked, 1000);

  // The official JavaScript reader (npm pmtiles) finds the same bytes for
  // every tile, and the same tile ids. (It unpacks gzip tiles itself, so
  // this copy stores them as they are.)
  dir.write("plain.pmtiles", makeArchive(tiles, 50, 1, 1));
  a = pmArchive::openPM(dir.path() + "/plain.pmtiles");
  ASSERT_TRUE(a.ok()) << a.error();
  auto js = test::jsRead(dir.path() + "/plain.pmtiles", 5);
  ASSERT_TRUE(js.is_object());
  const auto& jsTiles = js.at("tiles").as_object();
  size_t agreed = 0;
  for (const auto& [key, id] : js.at("ids").as_object()) {
    unsigned z, x, y;
    ASSERT_EQ(std::sscanf(std::string(key).c_str(), "%u/%u/%u", &z, &x, &y), 3);
    EXPECT_EQ(id.to_number<uint64_t>(), pmTileID(static_cast<uint8_t>(z), x, y)) << key;
    auto ours = (*a)->tile(static_cast<uint8_t>(z), x, y);
    ASSERT_TRUE(ours.ok());
    auto theirs = jsTiles.if_contains(key);
    // Both readers must agree on absence too, not just on the bytes.
    ASSERT_EQ(ours->has_value(), theirs != nullptr) << key;
    if (!theirs) continue;
    EXPECT_EQ(test::hex(**ours), theirs->as_string()) << key;
    agreed++;
  }
  // Without this count the loop would pass even if the other reader had returned no tiles.
  EXPECT_EQ(agreed, static_cast<size_t>(checked));
  // A zoom or column outside the grid is an empty answer, not an error. Zoom 3 has columns 0 to 7,
  // so 8 is just past the edge.
  EXPECT_FALSE((*a)->tile(31, 0, 0)->has_value());
  EXPECT_FALSE((*a)->tile(3, 8, 0)->has_value());

  // An unsupported directory packing is refused when the archive is opened, before a tile is asked
  // for.
  dir.write("flat.pmtiles", makeArchive(tiles, 0, 1, 2, 1));
  EXPECT_EQ(pmArchive::openPM(dir.path() + "/flat.pmtiles").error(),
            "this map file's table of contents is packed in a way this program can't read");
  dir.write("v2.pmtiles", "PMTiles\x02");
  EXPECT_EQ(pmArchive::openPM(dir.path() + "/v2.pmtiles").error(), "not a PMTiles version 3 file");
}

TEST(PMTilesTest, TilesThroughTheProgram) {
  test::TempDir lib;
  // Tiles 1/0/1 and 1/1/1 have ids 2 and 3 and equal bytes, so they can share one entry with a run
  // of 2.
  std::map<uint64_t, std::string> tiles = {{pmTileID(1, 0, 0), "zero"}, {pmTileID(1, 0, 1), "run"},
                                           {pmTileID(1, 1, 1), "run"},  {pmTileID(2, 1, 2), "deep"}};
  lib.write("Map/data/world.pmtiles", makeArchive(tiles));
  lib.write("Map/data/pics.pmtiles", makeArchive(tiles, 0, 2, 1));
  lib.write("Map/data/odd.pmtiles", makeArchive(tiles, 0, 9, 1));
  // The cut takes three bytes off the end. The tile requested from this copy further down is
  // "deep", the one with the highest id.
  std::string broken = makeArchive(tiles);
  lib.write("Map/data/cut.pmtiles", broken.substr(0, broken.size() - 3));
  test::Program p(test::fernholdPath(), test::libraryArgs(lib.path(), test::unusedPort()));
  int port = p.port();
  ASSERT_GT(port, 0);

  test::Reply t = test::get(port, "/maptiles/world/1/0/0.pbf");
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.body, "zero");
  EXPECT_EQ(t.header("content-type"), "application/x-protobuf");
  EXPECT_EQ(t.header("content-encoding"), "gzip");
  EXPECT_EQ(t.header("cache-control"), "max-age=86400");
  // The length is that of the stored bytes, which are sent on without unpacking.
  EXPECT_EQ(t.header("content-length"), "4");
  EXPECT_EQ(test::get(port, "/maptiles/world/1/0/0").body, "zero");
  EXPECT_EQ(test::get(port, "/maptiles/world/1/1/1.pbf").body, "run");  // inside a run
  test::Reply png = test::get(port, "/maptiles/pics/2/1/2.png");
  EXPECT_EQ(png.header("content-type"), "image/png");
  EXPECT_FALSE(png.has("content-encoding"));
  EXPECT_EQ(test::get(port, "/maptiles/odd/1/0/0").header("content-type"), "application/octet-stream");
  // Tile 1/1/0 has id 4, one past the run of 2 and 3, so a run must not reach too far. Zoom 256
  // does not fit the uint8_t the reader takes, and 1/2/0 is outside a grid two tiles wide.
  for (const char* missing : {"/maptiles/world/1/1/0", "/maptiles/world/31/0/0", "/maptiles/world/1/2/0",
                              "/maptiles/world/256/0/0", "/maptiles/.world/1/0/0", "/maptiles/_w/1/0/0",
                              "/maptiles/world/1/0/0/", "/maptiles/nowhere/1/0/0", "/maptiles/world/0/0/0"}) {
    test::Reply r = test::get(port, missing);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.body, "404 page not found\n") << missing;
  }
  // Damage is reported as 500, so it can be told from a tile that is simply not there.
  test::Reply cut = test::get(port, "/maptiles/cut/2/1/2");
  EXPECT_EQ(cut.status, 500);
  EXPECT_EQ(cut.body, "the map file could not be read\n");
}

TEST(PinsTest, SharedPinsThroughTheProgram) {
  test::DriveCopy drive;
  test::Program p(drive.program(), {"-nobrowser", "-nolaunch", "-port", std::to_string(test::unusedPort())});
  int port = p.port();
  ASSERT_GT(port, 0);
  const std::string json = "Content-Type: application/json; charset=utf-8\r\n";
  auto post = [&](const std::string& body, const std::string& headers) {
    return test::request(port, "POST", "/api/pins", headers, body);
  };
  EXPECT_EQ(test::get(port, "/api/pins").body, "{\"pins\":[]}\n");
  // The body is a valid pin; the content type alone gets it refused.
  EXPECT_EQ(post(R"({"do":"add","pin":{"lat":1,"lng":2}})", "Content-Type: text/plain\r\n").body, "not from the map\n");
  EXPECT_EQ(post("{", json).body, "could not read that\n");
  // Latitude 0 with longitude 0 is refused as a pair; latitude 0 with longitude 10 is accepted
  // further down.
  EXPECT_EQ(post(R"({"do":"add","pin":{"lat":0,"lng":0}})", json).body, "that is not a place on the map\n");
  EXPECT_EQ(post(R"({"do":"move"})", json).body, "add or remove\n");
  // The raw string keeps the backslashes, so the JSON parser sees the escapes. A blank name
  // becomes "Pin", runs of white space in the note become one space, and the latitude is rounded
  // to six decimals.
  test::Reply added = post(R"({"do":"add","id":"mine","pin":{"lat":45.1234567,"lng":10,"name":" \n ","note":"a\tb\n\nc","t":5}})", json);
  ASSERT_EQ(added.status, 200) << added.body;
  auto pins = boost::json::parse(added.body).at("pins").as_array();
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0].at("name"), "Pin");
  EXPECT_EQ(pins[0].at("note"), "a b c");
  EXPECT_EQ(pins[0].at("lat").as_double(), 45.123457);
  // The id sent, "mine", is not kept: the program makes its own, and removal needs that one.
  std::string id(pins[0].at("id").as_string());
  EXPECT_EQ(id.rfind("s", 0), 0u);
  EXPECT_EQ(id.substr(id.size() - 2), "-1");
  // Names are cut to 60 characters, so 70 come back shortened.
  std::string name(70, 'e');
  auto second = boost::json::parse(post(R"({"do":"add","pin":{"lat":0,"lng":10,"name":")" + name + "\"}}", json).body);
  EXPECT_EQ(second.at("pins").as_array()[1].at("name").as_string().size(), 60u);
  auto removed = boost::json::parse(post(R"({"do":"remove","id":")" + id + "\"}", json).body);
  EXPECT_EQ(removed.at("pins").as_array().size(), 1u);
  // Removing an unknown id is no error; the reply is the list unchanged.
  EXPECT_EQ(boost::json::parse(post(R"({"do":"remove","id":"nothing"})", json).body).at("pins").as_array().size(), 1u);
  // The file beside the settings, indented by one space.
  std::string file = drive.root() + "/Fernhold/bin/map-pins.json";
  FILE* f = std::fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char head[8] = {};
  // Read while the program is still running, so a change must reach the disk without waiting for
  // exit. One pin is left at this point, which is why an object follows the bracket.
  std::fread(head, 1, 4, f);
  std::fclose(f);
  EXPECT_EQ(std::string(head, 4), "[\n {");
}

}  // namespace
}  // namespace fh::maps
