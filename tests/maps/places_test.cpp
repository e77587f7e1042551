/*
 * Checks how town names are drawn from vector tiles, in three layers that build on each other:
 * walking raw protobuf fields, turning one tile into places with a rank and a position, and
 * gathering the places of whole regions into a JSON list. Tiles are put together by hand from
 * small encoders, so each feature can break exactly one rule. The last test runs the demo map
 * generator and compares its output with the stored copy, then puts that copy through the town
 * list and the second reader.
 */
#include "maps/places.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstring>
#include <filesystem>

#include "maps/archives.h"
#include "support/program.h"
#include "util/files.h"
#include "util/gzip.h"

namespace fh::maps {
namespace {

using namespace test::mvt;

// keys: 0 name, 1 kind, 2 min_zoom; values: see each tile.
const std::vector<std::string> kKeys = {"name", "kind", "min_zoom"};

TEST(PlacesTest, ProtobufWalking) {
  std::vector<std::string> seen;
  // Gets field number, wire type, number and bytes. Length-delimited fields arrive with the number
  // 0, numeric ones with empty bytes.
  auto visit = [&](uint32_t f, uint32_t w, uint64_t n, std::string_view b) {
    seen.push_back(std::to_string(f) + ":" + std::to_string(w) + ":" + std::to_string(n) + ":" + std::string(b));
  };
  // The explicit lengths 4 and 8 are needed because the text holds zero bytes, at which a plain
  // literal would end.
  std::string fixed32 = key(4, 5) + std::string("\x01\x00\x00\x00", 4);
  std::string fixed64 = key(5, 1) + std::string("\x02\x00\x00\x00\x00\x00\x00\x01", 8);
  // Fixed values are little-endian: a 2 in the first byte and a 1 in the eighth make 2^56 + 2 =
  // 72057594037927938. Wire type 3 ends the walk, so field 7 after it is never seen.
  pbWalk(num(1, 300) + bytes(2, "hi") + fixed32 + fixed64 + key(6, 3) + num(7, 1), visit);
  EXPECT_EQ(seen, (std::vector<std::string>{"1:0:300:", "2:2:0:hi", "4:5:1:", "5:1:72057594037927938:"}));

  // The number is how many fields are visited before the walk stops. Nine 0xff bytes carry 63
  // bits, so the tenth may add only the top one: 1 is valid, 2 would overflow.
  static const struct {
    std::string msg;
    size_t fields;
  } broken[] = {
      {num(1, 1) + key(2, 4), 1},                          // end-group wire type
      {num(1, 1) + key(2, 2) + "\x05" "abc", 1},           // payload past the end
      {num(1, 1) + key(3, 5) + "ab", 1},                   // fixed value past the end
      {num(1, 1) + key(2, 0) + std::string(10, '\xff') + "\x01", 1},  // eleven bytes
      {num(1, 1) + key(2, 0) + std::string(9, '\xff') + "\x02", 1},   // tenth byte above 1
      {num(1, 1) + key(2, 0) + std::string(9, '\xff') + "\x01", 2},   // the largest varint
      {num(1, 1) + "\x80", 1},                             // a key cut short
  };
  for (const auto& c : broken) {
    seen.clear();
    pbWalk(c.msg, visit);
    EXPECT_EQ(seen.size(), c.fields) << test::hex(c.msg);
  }
  // A varint cut short at the end is dropped, and the numbers before it are kept.
  EXPECT_EQ(pbPacked(packed({1, 300, 70000}) + "\x80"), (std::vector<uint64_t>{1, 300, 70000}));
}

TEST(PlacesTest, PlacesOfATile) {
  // values: 0 "Trento", 1 "locality", 2 min_zoom 6.0 (double), 3 "Aaa",
  // 4 "water", 5 true (no usable value), 6 min_zoom -2 (zigzag), 7 "".
  std::vector<std::string> values = {text("Trento"), text("locality"), dbl(6), text("Aaa"),
                                     text("water"),  num(7, 1),        sint(-2), text("")};
  // Tags are pairs of key index and value index, so 2, 2 means min_zoom 6. In the geometry, 9 is a
  // move to one point (command 1, count 1 shifted left by 3) and 17 a move to two, which is not a
  // single place.
  std::vector<std::string> features = {
      feature({0, 0, 1, 1, 2, 2}, 1, {9, zz(1024), zz(2048)}),            // Trento, rank 6
      feature({0, 3, 1, 1}, 1, {9, zz(10), zz(20)}),                      // Aaa, rank 99
      feature({0, 3, 1, 4, 2, 6}, 1, {9, zz(0), zz(0)}),                  // kind water, rank -2
      feature({0, 0, 1, 1}, 1, {17, zz(1), zz(1), zz(2), zz(2)}),         // two points
      feature({0, 0, 1, 1}, 3, {9, zz(1), zz(1), 2, zz(5), zz(5)}),       // a polygon
      feature({0, 7, 1, 1}, 1, {9, zz(1), zz(1)}),                        // no name
      feature({0, 0, 1, 1}, 1, {9, zz(4096), zz(5)}),                     // on the right edge
      feature({0, 0, 1, 1}, 1, {9, zz(-1), zz(5)}),                       // left of the tile
      feature({0, 0, 1, 1, 0, 5}, 1, {9, zz(1), zz(1)}),                  // a later non-text name clears it
      feature({0, 0, 1, 1, 9, 1, 2, 99}, 1, {9, zz(8), zz(8)}),           // tags past the tables are skipped
      feature({0, 0}, 1, {9, zz(1)}),                                     // too few numbers
  };
  // The roads layer comes first and holds a named point that would pass as a place, so picking it
  // up would change both the count and the order.
  std::string tile = layer("roads", {feature({0, 0}, 1, {9, 2, 2})}, kKeys, values) + layer("places", features, kKeys, values);
  auto places = tilePlaces(tile);
  // Trento, Aaa, the water point and the feature with tags past the tables are left; the others
  // each break a rule.
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[0].name, "Trento");
  EXPECT_EQ(places[0].kind, "locality");
  EXPECT_EQ(places[0].rank, 6);
  // Positions are fractions of the tile: 1024 / 4096 = 0.25. The left edge at 0 belongs to the
  // tile, while 4096 would give 1 and belongs to the next one.
  EXPECT_EQ(places[0].x, 0.25);
  EXPECT_EQ(places[0].y, 0.5);
  EXPECT_EQ(places[1].rank, 99);
  EXPECT_EQ(places[2].kind, "water");
  EXPECT_EQ(places[2].rank, -2);
  EXPECT_EQ(places[3].x, 8.0 / 4096);
  // This 99 is the rank of a place without min_zoom, as for Aaa above, and not the value index 99
  // in its tags.
  EXPECT_EQ(places[3].rank, 99);
  EXPECT_TRUE(tilePlaces(layer("roads", features, kKeys, values)).empty());
  EXPECT_TRUE(tilePlaces(layer("places", {features[4]}, kKeys, values)).empty());
  // The key byte 0x1a announces field 3 with a length, so the five letters "place" are taken as a
  // layer. Bytes that make no sense give an empty list, not a failure.
  EXPECT_TRUE(tilePlaces("\x1a\x05places").empty());
}

TEST(PlacesTest, TownListOfAStreetArchive) {
  // z12 tile 2176/1456 spans 11.25-11.3379 E, 46.0122-46.0732 N.
  std::vector<std::string> values = {text("Trento"), text("locality"), dbl(6),   text("Aaa"), text("Borgo & <Sud>"),
                                     text("Lake"),   text("water"),    sint(2), text("Zed"), text("Ten")};
  std::string a = layer("places",
                        {feature({0, 0, 1, 1, 2, 2}, 1, {9, zz(1024), zz(2048)}),
                         feature({0, 3, 1, 1}, 1, {9, zz(2048), zz(2048)}),
                         feature({0, 4, 1, 1, 2, 2}, 1, {9, zz(100), zz(100)}),
                         feature({0, 0, 1, 1, 2, 2}, 1, {9, zz(1030), zz(2040)}),  // the same town again
                         feature({0, 5, 1, 6}, 1, {9, zz(5), zz(5)})},
                        kKeys, values);
  std::string b = layer("places", {feature({0, 8, 1, 1, 2, 7}, 1, {9, zz(0), zz(0)})}, kKeys, values);
  std::string ten = layer("places", {feature({0, 9, 1, 1}, 1, {9, zz(0), zz(0)})}, kKeys, values);
  // Of the four zoom 12 tiles the box touches, one cannot be unpacked and 2177/1457 is not stored.
  // Neither may stop the others from being listed.
  std::map<uint64_t, std::string> tiles = {{pmTileID(12, 2176, 1456), gzipBytes(a)},
                                           {pmTileID(12, 2177, 1456), gzipBytes(b)},
                                           {pmTileID(12, 2176, 1457), "not gzip"},
                                           {pmTileID(10, 544, 364), gzipBytes(ten)}};
  test::TempDir dir;
  dir.write("streets.pmtiles", test::makeArchive(tiles));
  const std::string out = dir.path() + "/wide-places.json";
  // West, south, east, north.
  const Box box = {11.26, 45.99, 11.34, 46.07};  // 2176-2177 by 1456-1457 at z12

  // A region that goes to zoom 15 is still read from its zoom 12 tiles. The second region ends at
  // zoom 9, where this archive has nothing.
  auto n = widePlaces(Cancel(), dir.path() + "/streets.pmtiles", {{box, 15}, {{0, 0, 1, 1}, 9}}, out);
  ASSERT_TRUE(n.ok()) << n.error();
  // Seven less two would be wrong here: six features are read, and the water and the repeated
  // Trento drop out, leaving four.
  EXPECT_EQ(*n, 4u);
  // Sorted by rank: Zed 2, Borgo and Trento 6, Aaa 99. The box picks tiles, not points, so Zed at
  // 46.0732 is listed although the box ends at 46.07. Longitude for Trento is 2176.25 / 4096 * 360
  // - 180 = 11.272, to four decimals.
  EXPECT_EQ(readFile(out).value(),
            R"([["Zed","locality",11.3379,46.0732],["Borgo \u0026 \u003cSud\u003e","locality",11.2521,46.0717],)"
            R"(["Trento","locality",11.272,46.0427],["Aaa","locality",11.2939,46.0427]])");

  // With a limit of 10 the zoom 10 tile is read instead, and the new list replaces the old file.
  n = widePlaces(Cancel(), dir.path() + "/streets.pmtiles", {{box, 10}}, out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(boost::json::parse(readFile(out).value()).at(0).at(0), "Ten");

  // With no regions the result is 0 and no file is created, so callers cannot count on the output
  // being there.
  EXPECT_EQ(widePlaces(Cancel(), dir.path() + "/streets.pmtiles", {}, dir.path() + "/none.json").value(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none.json"));
  EXPECT_FALSE(widePlaces(Cancel(), dir.path() + "/missing.pmtiles", {{box, 12}}, out).ok());
  // Cancelled before the call, so the result is the error "stopped" and not a partial count.
  Cancel stopped;
  stopped.cancel();
  EXPECT_EQ(widePlaces(stopped, dir.path() + "/streets.pmtiles", {{box, 12}}, out).error(), "stopped");
  EXPECT_FALSE(widePlaces(Cancel(), dir.path() + "/streets.pmtiles", {{box, 12}}, dir.path() + "/no/such/dir.json").ok());
}

TEST(PlacesTest, TheDemoMap) {
  // The checked-in demo map is what the generator makes now.
  test::TempDir dir;
  // The arm64 build's tool runs through the emulator its test run names.
  const char* emulator = std::getenv("FERNHOLD_TEST_EMULATOR");
  // Unset and empty are treated alike. The trailing space parts the emulator from the tool in the
  // shell command.
  const std::string run = emulator && *emulator ? std::string(emulator) + " " : "";
  ASSERT_EQ(std::system((run + FERNHOLD_DEMO_MAP + " " + dir.path() + " > /dev/null").c_str()), 0);
  const std::string demo = std::string(FERNHOLD_SOURCE_DIR) + "/demo/Map/data/";
  // Compared byte for byte, so the generator has to give the same output on each run and on each
  // platform tested.
  EXPECT_EQ(readFile(dir.path() + "/demo.pmtiles").value(), readFile(demo + "demo.pmtiles").value())
      << "run fernhold-demo-map demo/Map/data and commit the result";
  EXPECT_EQ(readFile(dir.path() + "/index.json").value(), readFile(demo + "index.json").value());
  EXPECT_EQ(readFile(dir.path() + "/places.json").value(), readFile(demo + "places.json").value());

  // Its towns, found by the town list from the vector tiles.
  auto n = widePlaces(Cancel(), demo + "demo.pmtiles", {{{11.2, 46.0, 11.4, 46.1}, 12}}, dir.path() + "/places.json");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(readFile(dir.path() + "/places.json").value(),
            R"([["Millford","locality",11.25,46.05],["Stonebridge","locality",11.3,46.02],["Eastbrook","locality",11.33,46.07]])");
  // And the official reader reads it whole.
  auto js = test::jsRead(demo + "demo.pmtiles", 4);
  ASSERT_TRUE(js.is_object());
  EXPECT_EQ(js.at("header").at("tileType"), 1);
  // Counts tile positions, so a run counts once for each tile it covers.
  EXPECT_EQ(js.at("header").at("numAddressedTiles"), 36);
  EXPECT_EQ(js.at("metadata").at("name"), "Demo valley");
}

}  // namespace
}  // namespace fh::maps
