/*
 * Tests the two download jobs behind the map page: the wide street and terrain map, cut from world
 * maps, and the satellite photos, collected picture by picture into an archive. Local web servers
 * stand in for the internet, with folders filled by WorldMaps and PhotoServer. Some tests call the
 * job classes directly; others start the real program, post "start", "stop" or "remove" to its
 * routes and poll until the job is idle. What a job leaves on disk between runs decides where it
 * carries on, so the tests interrupt or damage those files and count the requests that follow.
 */
#include "maps/jobs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "http/recording_writer.h"
#include "maps/archives.h"
#include "support/http_client.h"
#include "support/program.h"
#include "support/web_server.h"
#include "util/files.h"
#include "util/gzip.h"

namespace fh::maps {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A file that cannot be read comes back as "", so comparing with a known text also proves that the
// file is there.
std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : "";
}

// The date is in UTC, where a day can be taken as 86,400 seconds without regard to summer time. It
// names the dated world maps and the addresses the program is expected to try.
std::string today(int daysBack) {
  std::time_t t = std::time(nullptr) - daysBack * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// Posts {"do": what} and returns the reply's JSON.
bj::value act(int port, const std::string& route, const std::string& what) {
  // The word goes into the JSON as it is, so it must not contain quotes. The reply has to be JSON
  // too: parse throws on a plain-text refusal.
  auto r = test::request(port, "POST", route, "Content-Type: application/json\r\n", R"({"do":")" + what + "\"}");
  return bj::parse(r.body);
}

// Polls the route until its job is no longer running.
bj::value waitIdle(int port, const std::string& route, int seconds = 90) {
  // Asks ten times a second. When the time runs out, the last reply is returned although it still
  // says running, and the caller's checks on step or error then fail.
  bj::value v;
  for (int i = 0; i < seconds * 10; i++) {
    v = bj::parse(test::get(port, route).body);
    if (!v.at("state").at("running").as_bool()) break;
    std::this_thread::sleep_for(100ms);
  }
  return v;
}

// The tile data requests in a web server log: ranges not from 0 of over 1 KB
// (the directories here are smaller).
int tileSpans(const std::string& log) {
  // A log line holds method, target, version, status, bytes sent and range, separated by spaces.
  // The first read of a map is larger than 1 KB as well, but starts at byte 0 and is left out for
  // that.
  std::istringstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string method, target, version, status, range;
    long long sent = 0;
    f >> method >> target >> version >> status >> sent >> range;
    if (status == "206" && sent > 1000 && range.rfind("bytes=0-", 0) != 0) n++;
  }
  return n;
}

// Each write replaces index.json, and the offers are read from the folder anew on each call, so
// one folder serves all cases.
TEST(MapJobsTest, OffersPartsAndRoom) {
  test::TempDir dir;
  const std::string folder = dir.path();
  EXPECT_FALSE(wideOffered(folder));
  EXPECT_FALSE(satOffered(folder));
  dir.write("index.json", R"({"name":"Valley"})");
  EXPECT_FALSE(wideOffered(folder));
  // An offer needs an address for the streets, and further down a box made of numbers: "north" as
  // a bbox is refused too.
  dir.write("index.json", R"({"wide":{"label":"Region","streets":""}})");
  EXPECT_FALSE(wideOffered(folder));
  dir.write("index.json", R"({"wide":{"label":"Region","streets":"http://x/{date}","bbox":"north"}})");
  EXPECT_FALSE(wideOffered(folder));

  dir.write("index.json", R"({"wide":{"label":"Region","streets":"http://x/{date}","bbox":[1,2,3,4],"mb":10}})");
  auto plain = wideOffered(folder);
  ASSERT_TRUE(plain);
  ASSERT_EQ(streetParts(*plain).size(), 1u);
  // Without tiers the bbox becomes a single part, with z15 for streets and z12 for terrain when
  // the index names no zoom.
  EXPECT_EQ(partsText(streetParts(*plain)), "[{[1 2 3 4] 15}]");
  EXPECT_EQ(partsText(terrainParts(*plain)), "[{[1 2 3 4] 12}]");

  dir.write("index.json", R"({"wide":{"streets":"s","terrain":"t","terrain_maxzoom":9,"tiers":[
      {"label":"near","boxes":[[0,0,1,1],[2,2,3,3]],"streets_maxzoom":15,"terrain_maxzoom":0},
      {"label":"far","boxes":[[-5,-5,5,5]],"streets_maxzoom":0,"terrain_maxzoom":11}]}})");
  auto tiered = wideOffered(folder);
  ASSERT_TRUE(tiered);
  // Each box of a tier is a part of its own, and a zoom of 0 leaves the tier out of that map:
  // "near" has no terrain, "far" no streets. The tier's own zoom 11 applies, not the 9 beside the
  // tiers.
  EXPECT_EQ(partsText(streetParts(*tiered)), "[{[0 0 1 1] 15} {[2 2 3 3] 15}]");
  EXPECT_EQ(partsText(terrainParts(*tiered)), "[{[-5 -5 5 5] 11}]");

  // Photos are offered when the online zoom goes deeper than the archive on the drive, so 13 over
  // 13 is refused and 16 over 13 accepted. The deep limit is tested from two sides: z21 is refused
  // even for a tiny box, z20 because of the number of pictures.
  static const struct {
    std::string satellite;
    bool offered;
    std::string bbox = "[10,45,10.01,45.01]";
  } sats[] = {
      {R"({"file":"sat.pmtiles","maxzoom":-4,"online":"http://x/{z}/{x}/{y}","online_maxzoom":16})", false},
      // The whole world at zoom 20: far too many pictures to fetch.
      {R"({"file":"sat.pmtiles","maxzoom":13,"online":"http://x/{z}/{x}/{y}","online_maxzoom":20})", false,
       "[-180,-85,180,85]"},
      {R"({"file":"sat.pmtiles","maxzoom":13,"online":"http://x/{z}/{x}/{y}","online_maxzoom":16})", true},
      {R"({"file":"sat.pmtiles","maxzoom":13,"online":"http://x/{z}/{x}/{y}","online_maxzoom":21})", false},
      {R"({"file":"sat.pmtiles","maxzoom":13,"online":"http://x/{z}/{x}/{y}","online_maxzoom":13})", false},
      {R"({"file":"","maxzoom":13,"online":"http://x/{z}/{x}/{y}","online_maxzoom":16})", false},
      {R"({"file":"sat.pmtiles","maxzoom":13,"online":"","online_maxzoom":16})", false},
  };
  for (const auto& c : sats) {
    dir.write("index.json", R"({"name":"Valley","bbox":)" + c.bbox + R"(,"satellite":)" + c.satellite + "}");
    auto o = satOffered(folder);
    EXPECT_EQ(o.has_value(), c.offered) << c.satellite;
    if (!o) continue;
    EXPECT_EQ(o->Name, "Valley");
    EXPECT_EQ(detailName(*o), "sat-detail.pmtiles");
    auto tiles = satTiles(*o);
    ASSERT_FALSE(tiles.empty());
    // The pictures begin one level below what the drive already has, z14 after a maxzoom of 13,
    // and end at the online zoom.
    EXPECT_EQ(tiles.front().z, 14u);
    EXPECT_EQ(tiles.back().z, 16u);
  }
  // A placeholder may occur more than once; both {z} are filled in.
  EXPECT_EQ(satURL("http://x/{z}/{x}/{y}.jpg?z={z}", 3, 4, 5), "http://x/3/4/5.jpg?z=3");

  // Half a gigabyte is added as a margin: 1,024 MB is 1 GB, so 1.5 GB are asked for. Exactly that
  // much free is enough, as the next line shows.
  EXPECT_EQ(roomRefusal(1024, 1.2), "Not enough room on the drive: it needs about 1.5 GB and 1.2 GB is free.");
  EXPECT_EQ(roomRefusal(1024, 1.5), "");

  // Other devices may look, not act.
  WideJob wide(folder, nullptr);
  SatJob sat(folder);
  // Too little room: the job does not start and says why.
  dir.write("index.json", R"({"wide":{"label":"Region","streets":"http://x/{date}","mb":1e12}})");
  {
    http::RecordingWriter w;
    http::Request r = http::makeRequest("POST", "/api/mapwide");
    // A loopback address makes this the device running the library, so the request gets as far as
    // the check for room.
    r.remoteAddr = "127.0.0.1:5000";
    r.body = R"({"do":"start"})";
    wide.handleMapWide(w, r);
    auto state = bj::parse(w.body).at("state");
    EXPECT_EQ(state.at("running"), false);
    // 1e12 MB / 1,024 + 0.5 gives the number in the text. It is compared as a prefix because the
    // free space that follows depends on the machine.
    EXPECT_EQ(std::string(state.at("error").as_string()).rfind("Not enough room on the drive: it needs about 976562500.5 GB and ", 0), 0u)
        << state;
  }
  // Wrapping both handlers in the same function type lets one loop put them through the same two
  // requests.
  for (auto handle : {std::function<void(http::ResponseWriter&, const http::Request&)>(
                          [&](auto& w, const auto& r) { wide.handleMapWide(w, r); }),
                      std::function<void(http::ResponseWriter&, const http::Request&)>(
                          [&](auto& w, const auto& r) { sat.handleMapSat(w, r); })}) {
    http::RecordingWriter w;
    http::Request r = http::makeRequest("POST", "/api/mapwide");
    r.remoteAddr = "192.0.2.7:5000";
    r.body = R"({"do":"start"})";
    handle(w, r);
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "only the device running the library can do this\n");
    http::RecordingWriter look;
    // The same request from the same device, now just asking for the state, is answered, and
    // "local" tells the page that it may not act.
    r.method = "GET";
    handle(look, r);
    EXPECT_EQ(look.status, 200);
    EXPECT_EQ(bj::parse(look.body).at("local"), false);
  }
}

// A street world map of z10-12 around 11.25-11.34 E, 46.01-46.07 N whose
// z12 tiles carry a town each and 100 KB of filler, and a terrain map.
struct WorldMaps {
  // The folder the web server hands out; the two maps beside it keep each tile's bytes by id, for
  // comparing with what the program serves.
  test::TempDir root;
  std::map<uint64_t, std::string> streets, terrain;
  WorldMaps() {
    // The fixed seed gives the same tiles on each run. Random bytes hardly compress, so a z12 tile
    // stays near 100 KB after gzip and a cut takes several requests.
    std::mt19937 rng(7);
    for (unsigned z = 10; z <= 12; z++) {
      auto r = tilesIn(static_cast<uint8_t>(z), 11.0, 45.8, 11.6, 46.3);
      for (uint32_t x = r.x0; x <= r.x1; x++)
        for (uint32_t y = r.y0; y <= r.y1; y++) {
          std::string filler(z == 12 ? 100000 : 100, '\0');
          for (auto& c : filler) c = static_cast<char>(rng());
          // The town sits in the middle of its tile (2,048 of 4,096) and is named after it. The
          // filler goes into field 15, which vector tiles don't define and a protobuf reader
          // skips.
          std::string tile = test::mvt::town("Town " + std::to_string(x) + "-" + std::to_string(y), 2048, 2048) +
                             test::mvt::bytes(15, filler);
          streets[pmTileID(static_cast<uint8_t>(z), x, y)] = gzipBytes(tile);
          terrain[pmTileID(static_cast<uint8_t>(z), x, y)] = "height " + std::to_string(z) + "/" + std::to_string(x);
        }
    }
    test::ArchiveOptions o;
    o.minZ = 10;
    o.maxZ = 12;
    o.leafSize = 40;
    // Dated two days back, so the program has to look past today and yesterday before it finds a
    // map.
    root.write("streets-" + today(2) + ".pmtiles", test::makeArchive(streets, o));
    o.tileCompression = 1;
    // Stored under another name than the index will give, so the terrain is missing until a test
    // renames it.
    root.write("terrain-later.pmtiles", test::makeArchive(terrain, o));
  }
};

TEST(MapJobsTest, WideMapThroughTheProgram) {
  WorldMaps maps;
  test::WebServer web(maps.root.path());
  ASSERT_TRUE(web.ok());
  test::TempDir lib;
  const std::string data = lib.path() + "/Map/data";
  // The index needs the server's address, so it is written after the server is up. The note, zoom
  // limit and size go through the offer and the job.
  lib.write("Map/data/index.json", R"({"wide":{"label":"The valley","note":"roads and trails","bbox":[11.26,46.02,11.33,46.06],)"
                                   R"("streets":")" + web.url("streets-{date}.pmtiles") + R"(","terrain":")" +
                                       web.url("terrain.pmtiles") + R"(","terrain_maxzoom":11,"mb":1}})");
  // An older street map, already open in the tile table before the job.
  lib.write("Map/data/wide-streets.pmtiles", test::makeArchive({{pmTileID(10, 544, 364), "old"}}));
  test::Program p(test::fernholdPath(), test::libraryArgs(lib.path(), test::unusedPort()));
  int port = p.port();
  ASSERT_GT(port, 0);
  // This request makes the program open the old archive. Later, the same route must serve the new
  // file, which fails if the old one stays open.
  EXPECT_EQ(test::get(port, "/maptiles/wide-streets/10/544/364").body, "old");

  bj::value idle = bj::parse(test::get(port, "/api/mapwide").body);
  EXPECT_EQ(idle.at("offer").at("label"), "The valley");
  EXPECT_EQ(idle.at("offer").at("note"), "roads and trails");
  // A street archive alone does not count as having the wide map.
  EXPECT_EQ(idle.at("have"), false);
  EXPECT_EQ(idle.at("local"), true);
  EXPECT_EQ(idle.at("state"), bj::parse(R"({"running":false,"step":"","doneMB":0,"totalMB":0,"error":""})"));

  // The terrain map is not there yet: the street cut ends, the job stops on the terrain.
  auto started = act(port, "/api/mapwide", "start");
  EXPECT_EQ(started.at("state").at("running"), true);
  EXPECT_EQ(act(port, "/api/mapwide", "start").at("state").at("running"), true);  // the first job goes on
  // The streets come first and succeed; the terrain then fails for good after its retries, which
  // ends the job.
  auto failed = waitIdle(port, "/api/mapwide");
  std::string error(failed.at("state").at("error").as_string());
  EXPECT_EQ(error.rfind("It stopped: could not reach the world map (exit status 22", 0), 0u) << error;
  EXPECT_NE(error.find(". Check the internet connection and that the drive can be written to, then press Download "
                       "again: it carries on from where it stopped."),
            std::string::npos);
  EXPECT_EQ(failed.at("state").at("step"), "");
  // This marker holds the parts the finished street cut was made for. It lets the next start skip
  // the streets, while the remembered address is no longer needed and is gone.
  EXPECT_EQ(slurp(data + "/wide-streets.pmtiles.done.txt"), "[{[11.26 46.02 11.33 46.06] 15}]");
  EXPECT_FALSE(fs::exists(data + "/wide-streets.pmtiles.url.txt"));
  EXPECT_GT(web.requests("streets-" + today(2)), 0);
  EXPECT_EQ(web.requests("HEAD /streets-" + today(0)), 1);  // newer dates were tried first
  EXPECT_EQ(web.requests("HEAD /streets-" + today(1)), 1);
  // The search goes back day by day and stops at the first map it finds, so the third day is never
  // asked for.
  EXPECT_EQ(web.requests("HEAD /streets-" + today(3)), 0);

  // With the terrain map in place the next start skips the finished street cut.
  fs::rename(maps.root.path() + "/terrain-later.pmtiles", maps.root.path() + "/terrain.pmtiles");
  web.clearLog();
  act(port, "/api/mapwide", "start");
  auto done = waitIdle(port, "/api/mapwide");
  EXPECT_EQ(done.at("state").at("step"), "Done");
  EXPECT_EQ(done.at("state").at("error"), "");
  EXPECT_EQ(done.at("have"), true);
  // Not even a header request goes out for the streets: the marker is enough.
  EXPECT_EQ(web.requests("streets-"), 0);
  EXPECT_GT(web.requests("terrain.pmtiles"), 0);
  for (const char* gone : {"wide-streets.pmtiles.done.txt", "wide-terrain.pmtiles.done.txt", "wide-streets.pmtiles.url.txt",
                           "wide-streets.pmtiles.part", "wide-terrain.pmtiles.part.txt"})
    EXPECT_FALSE(fs::exists(data + "/" + gone)) << gone;

  auto wide = bj::parse(slurp(data + "/wide.json")).as_object();
  std::vector<std::string> keys;
  // The JSON object keeps the order of the file, so this pins the alphabetical order of the keys
  // as well as the keys themselves.
  for (const auto& kv : wide) keys.push_back(std::string(kv.key()));
  EXPECT_EQ(keys, (std::vector<std::string>{"bbox", "label", "made", "places", "streets", "streets_maxzoom", "terrain", "v"}));
  // This is the zoom that was asked for, not the z12 at which the test's world map ends.
  EXPECT_EQ(wide.at("streets_maxzoom"), 15);
  EXPECT_EQ(wide.at("terrain"), bj::parse(R"({"coarsest":11,"file":"wide-terrain.pmtiles","maxzoom":11})"));
  EXPECT_EQ(wide.at("v").as_string().size(), 14u);
  EXPECT_EQ(slurp(data + "/wide.json").substr(0, 10), "{\n \"bbox\":");
  auto places = bj::parse(slurp(data + "/wide-places.json")).as_array();
  // At z12, longitudes 11.26 and 11.33 give columns 2,176.1 and 2,176.9, the same tile, so a
  // single one of the many towns belongs to the cut.
  EXPECT_EQ(places.size(), 1u);  // the box lies in one z12 tile
  EXPECT_EQ(places[0].at(0), "Town 2176-1456");

  // The new street map is served at once, and tile for tile the same as the world map's.
  auto tile = test::get(port, "/maptiles/wide-streets/12/2176/1456");
  EXPECT_EQ(tile.status, 200);
  // Compared with the gzipped bytes of the world map: the tile is passed on as stored, without
  // being unpacked and packed again.
  EXPECT_EQ(tile.body, maps.streets[pmTileID(12, 2176, 1456)]);
  EXPECT_EQ(test::get(port, "/maptiles/wide-streets/12/2180/1456").status, 404);  // outside the box
  // The z11 tile above 2176/1456 has half its numbers, 1088/728.
  EXPECT_EQ(test::get(port, "/maptiles/wide-terrain/11/1088/728").body, maps.terrain[pmTileID(11, 1088, 728)]);
}

TEST(MapJobsTest, WideMapCarriesOnAfterACrashAndAStop) {
  WorldMaps maps;
  test::WebServer web(maps.root.path());
  ASSERT_TRUE(web.ok());
  test::TempDir lib;
  const std::string data = lib.path() + "/Map/data";
  // Served slowly, so that there is time to stop it; no terrain.
  lib.write("Map/data/index.json", R"({"wide":{"label":"Wide","bbox":[11.0,45.9,11.5,46.2],"streets":")" +
                                       web.url("slow/streets-{date}.pmtiles") + R"(","mb":1}})");
  std::string reference;
  {
    test::TempDir out;
    // The same box and zoom as the job will use, taken from the fast address. The result gives the
    // bytes to expect, and the server's log the number of requests a whole cut takes.
    ASSERT_TRUE(cutPM(Cancel(), web.url("streets-" + today(2) + ".pmtiles"), {{{11.0, 45.9, 11.5, 46.2}, 15}},
                      out.path() + "/ref.pmtiles")
                    .ok());
    reference = slurp(out.path() + "/ref.pmtiles");
  }
  const int allSpans = tileSpans(web.log());
  // With just a few pieces, a cut that carries on could not be told from one that starts over.
  ASSERT_GT(allSpans, 3);
  web.clearLog();

  // A missing part file counts as 0 bytes, so waiting can begin before the job has created it.
  auto partBytes = [&] {
    struct stat st;
    return ::stat((data + "/wide-streets.pmtiles.part").c_str(), &st) == 0 ? st.st_size : 0;
  };
  auto waitFor = [&](off_t bytes) {
    // Gives up after 500 rounds of 10 ms without failing; the checks that follow then show what
    // went wrong.
    for (int i = 0; i < 500 && partBytes() < bytes; i++) std::this_thread::sleep_for(10ms);
  };
  {
    test::Program p(test::fernholdPath(), test::libraryArgs(lib.path(), test::unusedPort()));
    int port = p.port();
    ASSERT_GT(port, 0);
    // Stopped by the user: what arrived is kept.
    act(port, "/api/mapwide", "start");
    // Stopping at a quarter of the size makes sure there is something worth keeping.
    waitFor(static_cast<off_t>(reference.size() / 4));
    act(port, "/api/mapwide", "stop");
    auto stopped = waitIdle(port, "/api/mapwide");
    EXPECT_EQ(stopped.at("state").at("error"),
              "Stopped. What has been downloaded is kept: press Download again to carry on from there.");
    EXPECT_EQ(stopped.at("state").at("step"), "");
    EXPECT_TRUE(fs::exists(data + "/wide-streets.pmtiles.part.txt"));
    // Started again, then the program dies.
    act(port, "/api/mapwide", "start");
    waitFor(static_cast<off_t>(reference.size() / 2));
    // SIGKILL cannot be caught, so the program gets no chance to tidy up or finish a write.
    // Waiting for its end makes sure the files no longer change.
    p.signal(SIGKILL);
    p.wait();
  }
  // If the cut had finished before the kill, the second half of the test would prove nothing.
  ASSERT_LT(partBytes(), static_cast<off_t>(reference.size()));
  // The full dated address is kept on disk. A continued cut must read from the same map, since
  // pieces of two maps would not fit together.
  EXPECT_EQ(slurp(data + "/wide-streets.pmtiles.url.txt"), web.url("slow/streets-" + today(2) + ".pmtiles"));

  // A new process knows nothing of the earlier job, so all it can build on is the files.
  test::Program p(test::fernholdPath(), test::libraryArgs(lib.path(), test::unusedPort()));
  int port = p.port();
  ASSERT_GT(port, 0);
  web.clearLog();
  act(port, "/api/mapwide", "start");
  EXPECT_EQ(waitIdle(port, "/api/mapwide").at("state").at("step"), "Done");
  // Byte for byte the same as a cut made in one go, in spite of a stop and a crash in between.
  EXPECT_EQ(slurp(data + "/wide-streets.pmtiles"), reference);
  // The dated address was kept (a header request, no date search), and fewer
  // pieces were fetched than a whole cut takes.
  EXPECT_EQ(web.requests("HEAD /slow/streets-" + today(0)), 0);
  EXPECT_LT(tileSpans(web.log()), allSpans);
}

// A photo server: Map/data/index.json offering z14-17 of a small area, and
// a folder of z/x/y.jpg pictures with some missing, two equal small ones,
// two equal large ones and a run of equal small ones.
struct PhotoServer {
  test::TempDir root, lib;
  satOffer offer;
  std::vector<satTile> tiles;
  std::map<uint64_t, std::string> pics;  // by tile id; absent: 404
  std::string data;

  static std::string jpeg(size_t size, char fill) {
    std::string p(size, fill);
    p[0] = '\xFF';
    p[1] = '\xD8';
    p[2] = '\xFF';
    return p;
  }

  PhotoServer() {
    offer.File = "valley-sat.pmtiles";
    offer.Maxzoom = 13;
    offer.OnlineMaxzoom = 17;
    offer.Area = {11.26, 46.02, 11.29, 46.04};
    tiles = satTiles(offer);
    // satTiles does not promise id order, and both the run and the choice of far-apart pictures
    // below need it.
    std::vector<uint64_t> ids;
    for (const auto& t : tiles) ids.push_back(t.id());
    std::sort(ids.begin(), ids.end());
    size_t n = 0;
    for (const auto& t : tiles) {
      // Counted before the skip, so the tiles numbered 9, 18, 27 and so on have no picture. The
      // count also goes into the size, which makes these pictures differ from each other.
      n++;
      if (n % 9 == 0) continue;  // the server has no picture
      pics[t.id()] = jpeg(5000 + n, static_cast<char>('a' + n % 20));
    }
    // Two equal small pictures far apart, two equal large ones, and the
    // two smallest consecutive ids with the same small picture (a run).
    pics[ids[3]] = pics[ids[ids.size() - 3]] = jpeg(3000, 's');
    // At 5,000 bytes these are above the size up to which equal pictures are stored once, the
    // 3,000 of the pair before are below it.
    pics[ids[5]] = pics[ids[ids.size() - 5]] = jpeg(5000, 'L');
    // Starting at index 8 leaves the pictures placed at 3 and 5 alone.
    for (size_t i = 8; i + 1 < ids.size(); i++)
      if (ids[i + 1] == ids[i] + 1) {
        pics[ids[i]] = pics[ids[i + 1]] = jpeg(200, 'b');
        break;
      }
    // Files are written last, after pictures were replaced or added, so that the folder and pics
    // agree.
    for (const auto& t : tiles)
      if (pics.count(t.id()))
        root.write("sat/" + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".jpg",
                   pics[t.id()]);
    data = lib.path() + "/Map/data";
  }

  // Called once the server runs, because the address contains its port. The offer is filled in
  // along with the index, so a test can use the program or call the job directly.
  void writeIndex(const std::string& online) {
    offer.Online = online;
    offer.Name = "Valley";
    lib.write("Map/data/index.json",
              R"({"name":"Valley","bbox":[11.26,46.02,11.29,46.04],"satellite":{"file":"valley-sat.pmtiles","maxzoom":13,)"
              R"("online":")" + online + R"(","online_maxzoom":17,"detail_mb":1}})");
  }
};

TEST(MapJobsTest, PhotoBatches) {
  PhotoServer photos;
  photos.root.write("sat/14/1/1.jpg", "<html>not a picture</html>");
  // A JPEG beginning alone is not enough: this one passes that check and must be refused for its 5
  // MiB.
  photos.root.write("sat/14/1/2.jpg", PhotoServer::jpeg(5 << 20, 'h'));  // too large to be a map picture
  test::WebServer web(photos.root.path());
  ASSERT_TRUE(web.ok());
  setRetryWaitUnit(10ms);
  const std::string tmpl = web.url("sat/{z}/{x}/{y}.jpg");
  test::TempDir work;

  // Twelve tiles take in the ninth, which the server does not have.
  std::vector<satTile> some(photos.tiles.begin(), photos.tiles.begin() + 12);
  auto got = satBatch(Cancel(), tmpl, some, work.path() + "/b");
  ASSERT_TRUE(got.ok()) << got.error();
  ASSERT_EQ(got->size(), 12u);
  // A missing picture comes back as an empty string in its place, not as an error. For that tile,
  // pics creates an empty entry here, which is why the two match.
  for (size_t i = 0; i < some.size(); i++) EXPECT_EQ((*got)[i], photos.pics[some[i].id()]) << i;
  // A 404 is an answer, so it is not asked for again; damaged pictures below are.
  EXPECT_EQ(web.requests(" 404 "), 1);  // the ninth tile
  EXPECT_FALSE(fs::exists(work.path() + "/b"));

  web.clearLog();
  auto damaged = satBatch(Cancel(), tmpl, {some[0], {14, 1, 1}}, work.path() + "/b");
  EXPECT_EQ(damaged.error(), "1 of 2 pictures arrived damaged or could not be read");
  // One bad picture repeats the good one with it: 4 attempts * 2 pictures = 8 requests.
  EXPECT_EQ(web.requests(), 8);  // four attempts of the whole batch
  // A "picture" far larger than any map picture is not taken.
  web.clearLog();
  auto huge = satBatch(Cancel(), tmpl, {{14, 1, 2}}, work.path() + "/b");
  EXPECT_EQ(huge.error(), "1 of 1 pictures arrived damaged or could not be read");
  auto nobody = satBatch(Cancel(), "http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/{z}/{x}/{y}",
                         {some[0], some[1]}, work.path() + "/b");
  // curl reports 000 when no HTTP answer came, here once for each of the two pictures.
  EXPECT_EQ(nobody.error(), "the photo server did not answer (000 000)");
  Cancel stopped;
  stopped.cancel();
  EXPECT_EQ(satBatch(stopped, tmpl, some, work.path() + "/b").error(), "stopped");
  setRetryWaitUnit(1000ms);
}

TEST(MapJobsTest, SatellitePhotosThroughTheProgram) {
  PhotoServer photos;
  test::WebServer web(photos.root.path());
  ASSERT_TRUE(web.ok());
  photos.writeIndex(web.url("sat/{z}/{x}/{y}.jpg"));
  test::Program p(test::fernholdPath(), test::libraryArgs(photos.lib.path(), test::unusedPort()));
  int port = p.port();
  ASSERT_GT(port, 0);

  auto idle = bj::parse(test::get(port, "/api/mapsat").body);
  EXPECT_EQ(idle.at("offer").at("name"), "Valley");
  EXPECT_EQ(idle.at("have"), false);
  EXPECT_EQ(idle.at("state"), bj::parse(R"({"running":false,"step":"","done":0,"total":0,"mb":0,"error":""})"));
  act(port, "/api/mapsat", "start");
  EXPECT_EQ(act(port, "/api/mapsat", "remove").at("state").at("running"), true);  // not while running
  auto done = waitIdle(port, "/api/mapsat");
  ASSERT_EQ(done.at("state").at("step"), "Done") << done;
  // Tiles the server had no picture for count as done too, otherwise the total would never be
  // reached.
  EXPECT_EQ(done.at("state").at("done").to_number<size_t>(), photos.tiles.size());
  EXPECT_EQ(done.at("have"), true);
  EXPECT_GT(done.at("haveMB").to_number<double>(), 0.1);
  const std::string D = photos.data + "/valley-sat-detail.pmtiles";
  for (const char* gone : {".part", ".part.idx", ".part.txt"}) EXPECT_FALSE(fs::exists(D + gone)) << gone;
  auto info = bj::parse(slurp(photos.data + "/satellite.json")).as_object();
  EXPECT_EQ(info.at("file"), "valley-sat-detail.pmtiles");
  EXPECT_EQ(info.at("minzoom"), 14);
  EXPECT_EQ(info.at("maxzoom"), 17);

  // Tile for tile what the server had, by the official reader.
  std::vector<std::string> list;
  for (const auto& t : photos.tiles) list.push_back(std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y));
  auto js = test::jsRead(D, 17, list);
  ASSERT_TRUE(js.is_object());
  for (const auto& t : photos.tiles) {
    std::string k = std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y);
    auto theirs = js.at("tiles").as_object().if_contains(k);
    // A picture the server did not have must be absent from the archive, not stored as an empty
    // tile.
    ASSERT_EQ(theirs != nullptr, photos.pics.count(t.id()) > 0) << k;
    if (theirs) {
      EXPECT_EQ(theirs->as_string(), test::hex(photos.pics[t.id()])) << k;
    }
  }
  const auto& h = js.at("header").as_object();
  EXPECT_EQ(h.at("tileType").to_number<int>(), 3);
  // Not clustered, as the tile data does not have to follow id order. It begins at 16,384, behind
  // a fixed space for the header and root directory.
  EXPECT_EQ(h.at("clustered").as_bool(), false);
  EXPECT_EQ(h.at("minZoom").to_number<int>(), 14);
  EXPECT_EQ(h.at("maxZoom").to_number<int>(), 17);
  EXPECT_EQ(h.at("tileDataOffset").to_number<int>(), 16384);
  EXPECT_EQ(h.at("numAddressedTiles").to_number<size_t>(), photos.pics.size());
  EXPECT_LT(h.at("numTileEntries").to_number<size_t>(), photos.pics.size());  // the run
  // Small equal pictures are stored once, large ones each time.
  uint64_t stored = 0;
  std::set<std::string> small;
  // Works out the expected size by the same rule: above 4,095 bytes each copy counts, otherwise
  // each content once. The two pictures of 5,000 add 10,000 bytes, the two of 3,000 just 3,000.
  for (const auto& [id, pic] : photos.pics)
    if (pic.size() > 4095) stored += pic.size();
    else if (small.insert(pic).second) stored += pic.size();
  EXPECT_EQ(h.at("tileDataLength").to_number<uint64_t>(), stored);
  EXPECT_EQ(js.at("metadata"), bj::parse(R"({"attribution":"Satellite photos: USDA NAIP, from USGS The National Map",)"
                                         R"("format":"jpg","name":"Valley satellite photos, full detail","type":"baselayer"})"));
  auto t = photos.tiles.back();
  const std::string tile = "/maptiles/valley-sat-detail/" + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" +
                           std::to_string(t.y) + ".jpg";
  // Fetching a tile also makes the program open the archive, which the checks after the removal
  // depend on.
  EXPECT_EQ(test::get(port, tile).header("content-type"), "image/jpeg");

  auto removed = act(port, "/api/mapsat", "remove");
  EXPECT_EQ(removed.at("state").at("step"), "Removed");
  EXPECT_EQ(removed.at("have"), false);
  EXPECT_FALSE(fs::exists(D));
  EXPECT_EQ(test::get(port, tile).status, 404) << "nothing is served from the removed archive";
  // Linux frees a deleted file's space when the last open handle is closed, and until then lists
  // it as "(deleted)" under the process. grep must therefore find nothing.
  EXPECT_EQ(std::system(("ls -l /proc/" + std::to_string(p.pid()) + "/fd | grep -q 'sat-detail.*deleted'").c_str()) == 0,
            false)
      << "the removed archive is closed, so its space is freed";
  EXPECT_FALSE(fs::exists(photos.data + "/satellite.json"));
}

TEST(MapJobsTest, SatelliteJobCarriesOn) {
  PhotoServer photos;
  test::WebServer web(photos.root.path());
  ASSERT_TRUE(web.ok());
  photos.writeIndex(web.url("sat/{z}/{x}/{y}.jpg"));
  // The job is used directly here, without the program, so that the test can stop it at a known
  // point and change its files.
  SatJob job(photos.data);
  const std::string D = photos.data + "/valley-sat-detail.pmtiles";
  // Scratch folders left by crashed runs.
  photos.lib.write("Map/data/.sat-Ab12Cd/3/0", "part of a picture");
  photos.lib.write("Map/data/.sat-Zz99Yy/0", "");

  // Stopped once the first batch is in.
  Cancel stop;
  // The first report with something done arrives after a batch was written, so the index file has
  // lines by then.
  Status st = job.runSat(stop, photos.offer, [&](uint64_t done, uint64_t, uint64_t) {
    if (done > 0) stop.cancel();
  });
  EXPECT_EQ(st.error(), "stopped");
  for (const auto& e : fs::directory_iterator(photos.data))
    EXPECT_FALSE(e.path().filename().string().starts_with(".sat-")) << e.path();
  // Each line holds a tile's id, its offset in the part file and its length, with length 0 for a
  // picture the server did not have.
  auto idx = slurp(D + ".part.idx");
  std::vector<std::string> lines;
  std::istringstream in(idx);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 10u);  // one batch: the first or the shorter last one
  ASSERT_LT(lines.size(), photos.tiles.size());
  // One tile's line now points past the end of the part file, and a line is garbage.
  unsigned long long id, off, ln;
  size_t bad = 0;
  while (std::sscanf(lines[bad].c_str(), "%llu %llu %llu", &id, &off, &ln) != 3 || ln == 0) bad++;
  // The tile stays the same, just the offset moves 100 MB on. The id is kept for checking below
  // that this tile is fetched again.
  lines[bad] = std::to_string(id) + " " + std::to_string(off + 100000000) + " " + std::to_string(ln);
  lines.push_back("not a line");
  // And the last line was cut short by a crash, mid-length: "… 3000" as "… 30".
  unsigned long long tornId = 0, tornOff = 0, tornLn = 0;
  // A length of at least 100 still leaves a number after losing two digits, so the torn line reads
  // like a valid one and just the missing newline gives it away.
  for (size_t i = 0; i < lines.size(); i++)
    if (i != bad && std::sscanf(lines[i].c_str(), "%llu %llu %llu", &tornId, &tornOff, &tornLn) == 3 && tornLn >= 100)
      break;
  ASSERT_GE(tornLn, 100u);
  std::string torn = std::to_string(tornId) + " " + std::to_string(tornOff) + " " + std::to_string(tornLn);
  torn.resize(torn.size() - 2);
  std::string rewritten;
  // The whole line for the torn tile is still in the list, so its picture counts as kept. If the
  // short copy were believed, the picture would come out cut off.
  for (const auto& l : lines) rewritten += l + "\n";
  rewritten += torn;
  ASSERT_TRUE(writeFile(D + ".part.idx", rewritten, 0644).ok());
  const size_t kept = lines.size() - 2;  // without the moved and the garbage line

  web.clearLog();
  ASSERT_TRUE(job.runSat(Cancel(), photos.offer, {}).ok());
  // Lines that hold up are not fetched again, and that includes those saying the server had no
  // picture.
  EXPECT_EQ(static_cast<size_t>(web.requests("GET /sat/")), photos.tiles.size() - kept);
  for (const auto& t : photos.tiles)
    if (t.id() == id) {
      EXPECT_EQ(web.requests("/sat/" + std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y) + ".jpg"), 1);
    }
  auto a = pmArchive::openPM(D);
  ASSERT_TRUE(a.ok());
  for (const auto& t : photos.tiles) {
    auto got = (*a)->tile(static_cast<uint8_t>(t.z), static_cast<uint32_t>(t.x), static_cast<uint32_t>(t.y));
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->has_value(), photos.pics.count(t.id()) > 0);
    if (got->has_value()) {
      // Checks the pictures from before the stop and those from after it alike, so a wrong offset
      // in either would show.
      EXPECT_EQ(**got, photos.pics[t.id()]);
    }
  }

  // Another zoom range starts over.
  photos.offer.OnlineMaxzoom = 16;
  web.clearLog();
  ASSERT_TRUE(job.runSat(Cancel(), photos.offer, {}).ok());
  // All tiles of the smaller range are requested, although the finished archive already holds
  // z14-16.
  EXPECT_EQ(static_cast<size_t>(web.requests("GET /sat/")), satTiles(photos.offer).size());
}

}  // namespace
}  // namespace fh::maps
