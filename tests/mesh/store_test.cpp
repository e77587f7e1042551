#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

#include "../http/recording_writer.h"
#include "mesh/mesh.h"
#include "support/program.h"

namespace fh::mesh {
namespace {

int64_t gNow = 1700000000;
int64_t fakeNow() { return gNow; }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meshNow = fakeNow;
    gNow = 1700000000;
  }
  void TearDown() override { meshNow = fakeNowDefault(); }
  static int64_t (*fakeNowDefault())() { return saved_; }
  static inline int64_t (*saved_)() = meshNow;
  test::TempDir dir;
};

meshHeard positionFrom(uint32_t from, double lat, double lon, int64_t when = 0, uint32_t precision = 0) {
  meshHeard h;
  h.From = from;
  h.Kind = 3;
  h.Pos = meshPos{lat, lon, 0, when, precision, true};
  return h;
}

boost::json::object reply(const std::function<void(http::RecordingWriter&)>& call) {
  http::RecordingWriter w;
  call(w);
  return boost::json::parse(w.body).as_object();
}

TEST_F(StoreTest, TracksPositionsAndLimits) {
  Store s(dir.path() + "/mesh.json");
  Link link(s);
  s.heard(positionFrom(1, 51.5, -0.1));
  gNow += 60;
  s.heard(positionFrom(1, 51.50009, -0.1));  // 10 m on: the last point's time moves
  auto track = reply([&](auto& w) { s.handleTrack(w, http::makeRequest("GET", "/api/mesh/track", "node=1")); });
  ASSERT_EQ(track.at("points").as_array().size(), 1u);
  EXPECT_EQ(track.at("points").as_array()[0].at("t"), gNow);
  s.heard(positionFrom(1, 51.5002, -0.1));  // 20 m on: a second point
  s.heard(positionFrom(1, 10, 10, gNow - 3600));  // older than the last fix: ignored
  track = reply([&](auto& w) { s.handleTrack(w, http::makeRequest("GET", "/api/mesh/track", "node=!00000001")); });
  ASSERT_EQ(track.at("points").as_array().size(), 2u);
  EXPECT_EQ(track.at("name"), "!00000001");

  // A node heard only through texts has no place on the map.
  meshHeard text;
  text.From = 2;
  text.Kind = 1;
  text.Text = "hi";
  for (int i = 0; i < 401; i++) s.heard(text);
  EXPECT_EQ(s.messageCount(), 400u);
  auto map = reply([&](auto& w) { s.handleMap(link, w, http::makeRequest("GET", "/api/mesh/map")); });
  std::set<int64_t> onMap;
  for (const auto& f : map.at("features").as_array()) onMap.insert(f.at("properties").at("num").to_number<int64_t>());
  EXPECT_EQ(onMap, (std::set<int64_t>{1}));

  // The 201st node pushes out the least recently heard one, with its track.
  for (uint32_t n = 100; n < 299; n++) {
    gNow++;
    meshHeard h;
    h.From = n;
    h.Kind = 4;
    s.heard(h);
  }
  EXPECT_EQ(s.nodeCount(), 200u);
  track = reply([&](auto& w) { s.handleTrack(w, http::makeRequest("GET", "/api/mesh/track", "node=1")); });
  EXPECT_TRUE(track.at("points").is_null());
}

TEST_F(StoreTest, WaypointsTravelAndExpire) {
  Store s(dir.path() + "/mesh.json");
  meshHeard w;
  w.From = 5;
  w.Kind = 8;
  w.WaypointID = 42;
  w.Name = "Well";
  w.Pos = meshPos{51, 1, 0, 0, 0, true};
  s.heard(w);
  Link link(s);
  auto list = reply([&](auto& r) { s.handleWaypoint(link, r, http::makeRequest("GET", "/api/mesh/waypoint")); });
  ASSERT_EQ(list.at("waypoints").as_array().size(), 1u);
  w.Expire = gNow - 1;  // a removal travelling over the mesh
  s.heard(w);
  list = reply([&](auto& r) { s.handleWaypoint(link, r, http::makeRequest("GET", "/api/mesh/waypoint")); });
  EXPECT_TRUE(list.at("waypoints").is_null());
  w.Expire = 0;
  w.Pos = meshPos{};
  s.heard(w);  // at 0,0: ignored
  list = reply([&](auto& r) { s.handleWaypoint(link, r, http::makeRequest("GET", "/api/mesh/waypoint")); });
  EXPECT_TRUE(list.at("waypoints").is_null());
}

TEST_F(StoreTest, SavesOnlyChangesAndLoadsThemBack) {
  const std::string file = dir.path() + "/mesh.json";
  {
    Store s(file);
    s.save();
    EXPECT_FALSE(std::ifstream(file).good());  // nothing changed, nothing written
    meshHeard h = positionFrom(10, 1, 2, 0, 16);
    h.Name = "Ten";
    s.heard(h);
    s.heard(positionFrom(9, 3, 4));
    s.save();
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_LT(text.str().find("\"10\""), text.str().find("\"9\""));  // keys sorted as texts
  Store back(file);
  back.load();
  // A damaged file starts an empty store and is replaced at the next save.
  std::ofstream(file + ".bad") << "{\"nodes\": [broken";
  Store damaged(file + ".bad");
  damaged.load();
  EXPECT_EQ(damaged.nodeCount(), 0u);
  damaged.heard(positionFrom(3, 5, 6));
  damaged.save();
  Store again(file + ".bad");
  again.load();
  EXPECT_EQ(again.nodeCount(), 1u);
  EXPECT_EQ(back.nodeCount(), 2u);
  EXPECT_EQ(back.nodeName(10), "Ten");
  EXPECT_EQ(back.nodeName(9), "!00000009");
}

TEST(MeshHelpersTest, Numbers) {
  EXPECT_EQ(vagueMetres(13), 2900);
  EXPECT_EQ(vagueMetres(16), 362.5);
  EXPECT_EQ(vagueMetres(10), 23200);
  EXPECT_EQ(vagueMetres(0), 0);
  EXPECT_EQ(vagueMetres(32), 0);
  auto ring = circleAround(51.5, -0.1, 2900);
  ASSERT_EQ(ring.size(), 33u);
  EXPECT_DOUBLE_EQ(ring.front().first, ring.back().first);
  EXPECT_NEAR(metresApart(51.5, -0.1, ring[8].second, ring[8].first), 2900, 30);
  EXPECT_EQ(iconText(0), "");
  EXPECT_EQ(iconText(32), "");
  EXPECT_EQ(iconText(0x1F332), "\xF0\x9F\x8C\xB2");
  static const struct {
    const char* text;
    int64_t want;  // -1: "not a node number", -2: "no node given"
  } nums[] = {{"!a1b2c3d4", 2712847316}, {"2712847316", 2712847316}, {"0", -1}, {"!", -1}, {"", -2},
              {"12abc", 12},              {"4294967296", -1},        {"!ffffffff", 4294967295}};
  for (const auto& c : nums) {
    auto n = parseNodeNum(c.text);
    if (c.want >= 0) {
      ASSERT_TRUE(n.ok()) << c.text;
      EXPECT_EQ(*n, c.want) << c.text;
    } else {
      ASSERT_FALSE(n.ok()) << c.text;
      EXPECT_EQ(n.error(), c.want == -1 ? "not a node number" : "no node given") << c.text;
    }
  }
}

TEST(MeshHelpersTest, PacketIds) {
  Store s("/nonexistent/mesh.json");
  Link link(s);
  std::vector<uint32_t> low;
  for (int i = 0; i < 4097; i++) {
    uint32_t id = link.nextID();
    EXPECT_LT(id, 0x80000000u);
    low.push_back(id & 0xFFF);
  }
  EXPECT_EQ(low[0], 1u);
  EXPECT_EQ(low[4094], 4095u);
  EXPECT_EQ(low[4095], 0u);
  EXPECT_EQ(low[4096], 1u);
  EXPECT_EQ(link.send("x").error(), "the mesh radio is not connected");
  link.set("ready", "");
  EXPECT_TRUE(link.status().contains("since"));
  link.set("looking", "gone");
  EXPECT_FALSE(link.status().contains("since"));
  EXPECT_EQ(link.status().at("error"), "gone");
}

}  // namespace
}  // namespace fh::mesh
