/*
 * Exercises the mesh store and its helpers inside the test process, with no radio: messages are
 * built by hand as meshHeard values, passed to heard(), and the effect is read back through
 * counts, names or the JSON the HTTP handlers write. A Link is built where a handler needs one but
 * is never started, so whatever reaches the radio is answered as not connected. StoreTest cases
 * run on a clock they move themselves through gNow. Persistence is checked by saving from one
 * Store and loading the same path into another, and one test forks a child that it kills while
 * saving.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <set>
#include <sstream>

#include "../http/recording_writer.h"
#include "mesh/mesh.h"
#include "support/program.h"
#include "util/files.h"

namespace fh::mesh {
namespace {

// Stands still unless a test moves it, so times can be compared exactly and "later" costs no
// waiting.
int64_t gNow = 1700000000;
int64_t fakeNow() { return gNow; }

// Swaps the store's clock, the global function pointer meshNow, for fakeNow during each test and
// gives each its own temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meshNow = fakeNow;
    // Tests advance gNow, so it is put back here; otherwise a test's times would depend on which
    // tests ran before it.
    gNow = 1700000000;
  }
  void TearDown() override { meshNow = fakeNowDefault(); }
  static int64_t (*fakeNowDefault())() { return saved_; }
  // Filled during static initialisation, before a SetUp can replace meshNow, so it holds the real
  // clock that TearDown puts back for tests outside this fixture.
  static inline int64_t (*saved_)() = meshNow;
  test::TempDir dir;
};

// Builds a position message (Kind 3) with altitude 0 and the position marked valid. With when left
// at 0 the store dates the point by its own clock, which is why the first track check can expect
// gNow.
meshHeard positionFrom(uint32_t from, double lat, double lon, int64_t when = 0, uint32_t precision = 0) {
  meshHeard h;
  h.From = from;
  h.Kind = 3;
  h.Pos = meshPos{lat, lon, 0, when, precision, true};
  return h;
}

// Runs one handler against a recorder and parses what it wrote. A plain-text refusal is not JSON,
// so the parse throws and the test fails instead of carrying on with an empty object.
boost::json::object reply(const std::function<void(http::RecordingWriter&)>& call) {
  http::RecordingWriter w;
  call(w);
  return boost::json::parse(w.body).as_object();
}

TEST_F(StoreTest, TracksPositionsAndLimits) {
  Store s(dir.path() + "/mesh.json");
  Link link(s);
  s.heard(positionFrom(1, 51.5, -0.1));
  // The clock must move before the second fix, or the check on "t" could not tell an updated time
  // from the first one.
  gNow += 60;
  s.heard(positionFrom(1, 51.50009, -0.1));  // 10 m on: the last point's time moves
  auto track = reply([&](auto& w) { s.handleTrack(w, http::makeRequest("GET", "/api/mesh/track", "node=1")); });
  ASSERT_EQ(track.at("points").as_array().size(), 1u);
  EXPECT_EQ(track.at("points").as_array()[0].at("t"), gNow);
  // 0.0002 degrees of latitude is about 22 m from the first fix, against 10 m for the one before.
  s.heard(positionFrom(1, 51.5002, -0.1));  // 20 m on: a second point
  s.heard(positionFrom(1, 10, 10, gNow - 3600));  // older than the last fix: ignored
  // The same node as node=1, asked for in the hexadecimal "!" form; both spellings must lead to
  // the same track.
  track = reply([&](auto& w) { s.handleTrack(w, http::makeRequest("GET", "/api/mesh/track", "node=!00000001")); });
  ASSERT_EQ(track.at("points").as_array().size(), 2u);
  // No name was ever heard for node 1, so its number as eight hex digits stands in.
  EXPECT_EQ(track.at("name"), "!00000001");

  // A node heard only through texts has no place on the map.
  meshHeard text;
  text.From = 2;
  text.Kind = 1;
  text.Text = "hi";
  // One more than the 400 messages the store keeps. The same object is passed every time, so the
  // count also shows that identical texts are not merged.
  for (int i = 0; i < 401; i++) s.heard(text);
  EXPECT_EQ(s.messageCount(), 400u);
  auto map = reply([&](auto& w) { s.handleMap(link, w, http::makeRequest("GET", "/api/mesh/map")); });
  std::set<int64_t> onMap;
  for (const auto& f : map.at("features").as_array()) onMap.insert(f.at("properties").at("num").to_number<int64_t>());
  EXPECT_EQ(onMap, (std::set<int64_t>{1}));

  // The 201st node pushes out the least recently heard one, with its track.
  for (uint32_t n = 100; n < 299; n++) {
    // Each new node is heard one second after the last, which leaves nodes 1 and 2 as the oldest.
    // The loop adds 199 nodes (100 to 298), making 201 with those two.
    gNow++;
    meshHeard h;
    h.From = n;
    h.Kind = 4;
    s.heard(h);
  }
  EXPECT_EQ(s.nodeCount(), 200u);
  track = reply([&](auto& w) { s.handleTrack(w, http::makeRequest("GET", "/api/mesh/track", "node=1")); });
  // A node without a track yields null here, not an empty array.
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
  // The ID stays 42, so this message replaces the stored waypoint; an expiry one second in the
  // past takes it off the list.
  w.Expire = gNow - 1;  // a removal travelling over the mesh
  s.heard(w);
  list = reply([&](auto& r) { s.handleWaypoint(link, r, http::makeRequest("GET", "/api/mesh/waypoint")); });
  EXPECT_TRUE(list.at("waypoints").is_null());
  // Clears the past expiry, so that the place at 0,0 is what keeps the waypoint off the list this
  // time.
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
    ASSERT_TRUE(s.save().ok());
    EXPECT_FALSE(std::ifstream(file).good());  // nothing changed, nothing written
    // Node 10 is heard before node 9 and sorts before it as text but after it as a number, which
    // lets the file show which order the keys follow.
    meshHeard h = positionFrom(10, 1, 2, 0, 16);
    h.Name = "Ten";
    s.heard(h);
    s.heard(positionFrom(9, 3, 4));
    ASSERT_TRUE(s.save().ok());
  }
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_LT(text.str().find("\"10\""), text.str().find("\"9\""));  // keys sorted as texts
  // A separate store that heard nothing itself, so the names and counts checked below can only
  // have come from the file.
  Store back(file);
  back.load();
  // A damaged file starts an empty store and is replaced at the next save.
  std::ofstream(file + ".bad") << "{\"nodes\": [broken";
  Store damaged(file + ".bad");
  damaged.load();
  EXPECT_EQ(damaged.nodeCount(), 0u);
  damaged.heard(positionFrom(3, 5, 6));
  ASSERT_TRUE(damaged.save().ok());
  Store again(file + ".bad");
  again.load();
  EXPECT_EQ(again.nodeCount(), 1u);
  EXPECT_EQ(back.nodeCount(), 2u);
  EXPECT_EQ(back.nodeName(10), "Ten");
  EXPECT_EQ(back.nodeName(9), "!00000009");
}

TEST(MeshHelpersTest, Numbers) {
  EXPECT_EQ(vagueMetres(13), 2900);
  // Each further bit of precision halves the distance: three more than 13 give 2900 / 8 = 362.5,
  // three fewer give 2900 * 8 = 23200. Both 0 and 32 bits give 0.
  EXPECT_EQ(vagueMetres(16), 362.5);
  EXPECT_EQ(vagueMetres(10), 23200);
  EXPECT_EQ(vagueMetres(0), 0);
  EXPECT_EQ(vagueMetres(32), 0);
  // The ring has 32 steps plus a closing point equal to the first. Its pairs are longitude first,
  // hence the swapped members in the metresApart call, and ring[8] lies a quarter of the way
  // round.
  auto ring = circleAround(51.5, -0.1, 2900);
  ASSERT_EQ(ring.size(), 33u);
  EXPECT_DOUBLE_EQ(ring.front().first, ring.back().first);
  EXPECT_NEAR(metresApart(51.5, -0.1, ring[8].second, ring[8].first), 2900, 30);
  EXPECT_EQ(iconText(0), "");
  EXPECT_EQ(iconText(32), "");
  EXPECT_EQ(iconText(0x1F332), "\xF0\x9F\x8C\xB2");
  // Text after "!" is read as hexadecimal, anything else as decimal up to the first other
  // character, so "12abc" gives 12. Zero is refused, and so is 4294967296, one past the largest
  // 32-bit number.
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

TEST_F(StoreTest, AValidFileWithOddValuesLoadsWhatItCan) {
  // Each is valid JSON that once ended the program at start-up.
  static const struct {
    const char* name;
    const char* file;
    // How many entries must survive the load. An odd member does not cost the entry around it: a
    // node with an impossible latitude still counts, it only loses its place on the map.
    size_t nodes, messages;
  } cases[] = {
      {"negative node number", R"({"nodes":{"7":{"num":-5,"name":"A"}}})", 1, 0},
      {"fractional message time", R"({"messages":[{"id":1,"from":7,"text":"hi","t":1.5}]})", 0, 1},
      {"numbers past their range", R"({"nodes":{"7":{"num":7,"alt":1e300,"rssi":4294967296,"snr":1e999}}})", 1, 0},
      {"text where numbers go", R"({"nodes":{"7":{"num":"7","lat":"45"}},"messages":[{"id":"x","t":"now"}]})", 1, 1},
      {"members of the wrong kind", R"({"nodes":[],"tracks":7,"messages":{},"waypoints":"none"})", 0, 0},
      {"places off the earth", R"({"nodes":{"7":{"num":7,"lat":91,"lon":0,"hasPos":true}},
                                   "tracks":{"7":[{"lat":500,"lon":1,"t":1}]},
                                   "waypoints":[{"id":1,"lat":45,"lon":-200,"name":"x"}]})", 1, 0},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    d.write("mesh.json", c.file);
    Store s(d.path() + "/mesh.json");
    s.load();
    EXPECT_EQ(s.nodeCount(), c.nodes) << c.name;
    EXPECT_EQ(s.messageCount(), c.messages) << c.name;
    Link link(s);
    // Whatever was kept can be shown and saved again.
    auto map = reply([&](auto& w) { s.handleMap(link, w, http::makeRequest("GET", "/api/mesh/map")); });
    for (const auto& f : map.at("features").as_array())
      EXPECT_NE(f.at("properties").at("kind"), "person") << c.name << ": a node off the earth is not drawn";
    // A store with no changes reports a successful save without writing, so a new position is
    // added to make the save write out what was loaded.
    s.heard(positionFrom(9, 1, 1));
    EXPECT_TRUE(s.save().ok()) << c.name;
  }
}

// A good request passes the checks and gets as far as the link, so the "not connected" answer is
// the proof that it was accepted. Channels run from 0 to 7 and may be left out.
TEST_F(StoreTest, WronglyTypedRequestsAreRefusedWithASentence) {
  Store s(dir.path() + "/mesh.json");
  Link link(s);
  static const struct {
    bool message;  // /api/mesh/messages, else /api/mesh/waypoint
    const char* body;
    const char* refusal;  // "" when the request is good (and the radio is then missing)
  } cases[] = {
      {true, R"({"text":"hi","channel":-1})", "that is not one of the radio's channels\n"},
      {true, R"({"text":"hi","channel":1.5})", "that is not one of the radio's channels\n"},
      {true, R"({"text":"hi","channel":"2"})", "that is not one of the radio's channels\n"},
      {true, R"({"text":"hi","channel":8})", "that is not one of the radio's channels\n"},
      {true, R"({"text":"hi","channel":7})", ""},
      {true, R"({"text":"hi"})", ""},
      {false, R"({"remove":4294967296})", "that is not one of the places on the map\n"},
      {false, R"({"remove":-1})", "that is not one of the places on the map\n"},
      {false, R"({"remove":12})", ""},
      {false, R"({"name":"Well","lat":"45","lon":7})", "a name and a place are both needed\n"},
      {false, R"({"name":"Well","lat":45,"lon":7,"hours":1e300})", "that is not a number of hours\n"},
      {false, R"({"name":"Well","lat":45,"lon":7,"hours":-2})", "that is not a number of hours\n"},
      {false, R"({"name":"Well","lat":45,"lon":7,"hours":"2"})", "that is not a number of hours\n"},
      {false, R"({"name":"Well","lat":45,"lon":7,"hours":24})", ""},
  };
  for (const auto& c : cases) {
    http::RecordingWriter w;
    auto r = http::makeRequest("POST", c.message ? "/api/mesh/messages" : "/api/mesh/waypoint");
    r.body = c.body;
    if (c.message) s.handleMessages(link, w, r);
    else s.handleWaypoint(link, w, r);
    // An empty refusal marks a good request; its first character is the terminating zero.
    if (*c.refusal) {
      EXPECT_EQ(w.status, 400) << c.body;
      EXPECT_EQ(w.body, c.refusal) << c.body;
    } else {
      EXPECT_EQ(w.body, "{\"ok\":false,\"error\":\"the mesh radio is not connected\"}\n") << c.body;
    }
  }
}

TEST_F(StoreTest, AFailedSaveStaysPendingUntilItWorks) {
  const std::string folder = dir.path() + "/later";
  Store s(folder + "/mesh.json");  // its folder does not exist yet
  s.heard(positionFrom(5, 10, 10));
  EXPECT_FALSE(s.save().ok());
  std::filesystem::create_directories(folder);
  // Success alone would not prove much, since a store with nothing to write also saves without
  // error; the reload below shows that the node reached the file.
  EXPECT_TRUE(s.save().ok()) << "the change was kept for the next save";
  Store back(folder + "/mesh.json");
  back.load();
  EXPECT_EQ(back.nodeCount(), 1u);
}

// Killed at random moments while messages arrive and are saved: the file
// always parses and holds at least every message acknowledged as saved.
TEST_F(StoreTest, KilledWhileSavingLosesNothingSaved) {
  const std::string file = dir.path() + "/mesh.json";
  // A constant seed repeats the same series of waits in each run, though where the child is when
  // it dies still varies.
  std::mt19937 rng(7);
  // The highest count acknowledged in any round. It carries over because all rounds share one file
  // and each child loads it before adding more.
  size_t acked = 0;
  for (int round = 0; round < 50; round++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      Store s(file);
      s.load();
      // The child never leaves this loop by itself: it ends by SIGKILL or _exit, so it cannot
      // return into the test runner or remove the parent's temporary folder.
      for (uint32_t i = 1;; i++) {
        meshHeard h;
        h.Kind = 1;
        h.From = 100 + i;
        h.ID = i;
        // The padding grows from 0 to 199 dots and starts over, so the entries being written
        // differ in length.
        h.Text = "message " + std::to_string(i) + std::string(i % 200, '.');
        s.heard(h);
        // The count is sent only after save() succeeds. A kill between the two loses an
        // acknowledgement, not a message, so the file may hold more than acked but not less.
        if (s.save().ok()) {
          size_t n = s.messageCount();
          if (::write(fds[1], &n, sizeof n) != sizeof n) _exit(1);
        }
      }
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    ::kill(pid, SIGKILL);
    // Counts sent before the kill wait in the pipe. The loop ends at end of file, which comes only
    // because the parent closed its own write end and the child's went with it.
    size_t n;
    while (::read(fds[0], &n, sizeof n) == sizeof n) acked = std::max(acked, n);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    auto text = readFile(file);
    // Allowed only while no round has acknowledged anything; after that a missing file is a
    // failure.
    if (!text.ok() && acked == 0) continue;  // killed before its first save: nothing was promised
    ASSERT_TRUE(text.ok()) << "round " << round;
    boost::system::error_code ec;
    boost::json::parse(*text, ec);
    ASSERT_FALSE(ec) << "round " << round << ": the file does not parse";
    Store back(file);
    back.load();
    ASSERT_GE(back.messageCount(), std::min<size_t>(acked, 400)) << "round " << round;
  }
}

TEST(MeshHelpersTest, PacketIds) {
  Store s("/nonexistent/mesh.json");
  Link link(s);
  std::vector<uint32_t> low;
  // The low 12 bits count up from 1, so call 4095 gives 4095, the next wraps to 0 and the last
  // gives 1 again. The ids must stay below 2^31 throughout.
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
  // Sets the states by hand, with no radio: "since" appears once the link is ready and goes when
  // it is looking again, while the error text is passed on in the status.
  link.set("ready", "");
  EXPECT_TRUE(link.status().contains("since"));
  link.set("looking", "gone");
  EXPECT_FALSE(link.status().contains("since"));
  EXPECT_EQ(link.status().at("error"), "gone");
}

}  // namespace
}  // namespace fh::mesh
