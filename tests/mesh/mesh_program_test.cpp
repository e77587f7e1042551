// The mesh radio through the real program: the test plays the radio on the
// other side of a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "mesh/mesh.h"
#include "mesh/messages.h"
#include "mesh/wire.h"
#include "support/hex.h"
#include "support/http_client.h"
#include "support/program.h"

namespace fh::mesh {
namespace {

using Clock = std::chrono::steady_clock;

// The radio's end of the line.
class Radio : public Port {
 public:
  Radio() {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    grantpt(fd_);
    unlockpt(fd_);
    device_ = ptsname(fd_);
    // Held open so that the line does not hang up before the program opens it.
    slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~Radio() override { hangUp(); }
  const std::string& device() const { return device_; }
  void hangUp() {
    if (fd_ >= 0) ::close(fd_);
    if (slave_ >= 0) ::close(slave_);
    fd_ = slave_ = -1;
  }
  // Reads with a deadline, so a silent program fails the test instead of hanging it.
  Result<size_t> read(char* buf, size_t n) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return fail("the program sent nothing");
    ssize_t got = ::read(fd_, buf, n);
    if (got < 0) return fail(std::strerror(errno));
    return static_cast<size_t>(got);
  }
  Status write(std::string_view d) override {
    return ::write(fd_, d.data(), d.size()) == static_cast<ssize_t>(d.size()) ? Status() : Status(fail("write"));
  }
  void say(const std::string& fromRadio) { ASSERT_TRUE(writeFrame(*this, fromRadio).ok()); }

 private:
  int fd_ = -1, slave_ = -1;
  std::string device_;
};

// A port that only collects what is written.
class Capture : public Port {
 public:
  explicit Capture(std::string& out) : out_(out) {}
  Result<size_t> read(char*, size_t) override { return size_t{0}; }
  Status write(std::string_view d) override {
    out_.append(d);
    return {};
  }

 private:
  std::string& out_;
};

// The radio's messages are made, and ours read, with the published schema
// (tests/ui/mesh-radio.mjs, with node), never with our own encoder.
std::string schema(const std::string& args) {
  std::string cmd = "cd '" + std::string(FERNHOLD_SOURCE_DIR) + "/tests/ui' && node mesh-radio.mjs " + args;
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f) pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}
std::string fromSchema(const std::string& args) {
  return test::unhex(schema(args));
}
boost::json::object readWithSchema(const std::string& toRadio) {
  std::string out = schema("decode " + test::hex(toRadio));
  boost::system::error_code ec;
  auto v = boost::json::parse(out, ec);
  return ec || !v.is_object() ? boost::json::object{{"error", out}} : v.get_object();
}

// The want-config id from the first frame the program sends.
uint32_t wantedConfig(FrameReader& in) {
  auto frame = in.next();
  EXPECT_TRUE(frame.ok()) << (frame.ok() ? "" : frame.error());
  if (!frame.ok()) return 0;
  auto m = readWithSchema(*frame);
  EXPECT_EQ(m.at("case"), "wantConfigId") << boost::json::serialize(m);
  return m.contains("id") ? m.at("id").to_number<uint32_t>() : 0;
}

boost::json::object getJSON(int port, const std::string& path) {
  return boost::json::parse(test::get(port, path).body).as_object();
}

bool waitState(int port, const std::string& state, int ms = 10000) {
  for (auto end = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < end;) {
    if (getJSON(port, "/api/mesh/status").at("state") == state.c_str()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(MeshProgramTest, ALifeWithTheRadio) {
  Radio radio;
  test::DriveCopy drive;
  test::Program p(drive.program(), {"-nobrowser", "-nolaunch", "-port", std::to_string(test::unusedPort()), "-mesh",
                                    radio.device()});
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();

  // Wake-up bytes, then the want-config frame.
  std::string wake;
  while (wake.size() < 32) {
    char c;
    auto n = radio.read(&c, 1);
    ASSERT_TRUE(n.ok() && *n == 1) << "no wake-up bytes";
    wake += c;
  }
  EXPECT_EQ(wake, std::string(32, '\xC3'));
  FrameReader in(radio);
  uint32_t config = wantedConfig(in);
  ASSERT_NE(config, 0u);
  ASSERT_TRUE(waitState(port, "talking"));

  // Our node, a database entry with noise around it, then the configuration.
  radio.say(fromSchema("myinfo 4660"));
  ASSERT_TRUE(radio.write("DEBUG | radio log line\r\n").ok());
  ASSERT_TRUE(radio.write(std::string("\x94\xC3\x02\x58", 4)).ok());  // a header claiming 600 bytes
  radio.say(fromSchema("nodeinfo 153 'Hill Farm' HF 1700000000"));
  radio.say(fromSchema("config " + std::to_string(config + 1)));  // someone else's
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(getJSON(port, "/api/mesh/status").at("state"), "talking");
  radio.say(fromSchema("config " + std::to_string(config)));
  ASSERT_TRUE(waitState(port, "ready"));
  auto status = getJSON(port, "/api/mesh/status");
  EXPECT_EQ(status.at("nodeNum"), 0x1234);
  EXPECT_EQ(status.at("node"), "!00001234");
  EXPECT_EQ(status.at("device"), radio.device().c_str());
  EXPECT_TRUE(status.contains("since"));

  // A text, sent one byte at a time, and a position of reduced precision.
  std::string text;
  Capture capture(text);
  ASSERT_TRUE(writeFrame(capture, fromSchema("text 153 'hello\tthere\n'")).ok());
  for (char c : text) ASSERT_TRUE(radio.write(std::string(1, c)).ok());
  radio.say(fromSchema("position 153 515000000 -1000000 13"));
  radio.say(fromSchema("waypoint 153 31 515050000 -1010000 'Footbridge'"));
  for (int i = 0; i < 100 && getJSON(port, "/api/mesh/map").at("features").as_array().size() < 3; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto messages = getJSON(port, "/api/mesh/messages");
  ASSERT_FALSE(messages.at("messages").is_null());
  const auto& first = messages.at("messages").as_array()[0].as_object();
  EXPECT_EQ(first.at("text"), "hello there");
  EXPECT_EQ(first.at("name"), "Hill Farm");
  EXPECT_EQ(messages.at("sending"), "ready");
  auto map = getJSON(port, "/api/mesh/map");
  std::vector<std::string> kinds;
  for (const auto& f : map.at("features").as_array())
    kinds.emplace_back(f.at("properties").at("kind").as_string());
  EXPECT_EQ(kinds, (std::vector<std::string>{"vague", "person", "waypoint"}));
  EXPECT_EQ(map.at("features").as_array()[1].at("properties").at("vague").to_number<double>(), 2900);

  auto theirs = getJSON(port, "/api/mesh/waypoint").at("waypoints").as_array();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].at("name"), "Footbridge");
  EXPECT_EQ(theirs[0].at("by"), "Hill Farm");
  EXPECT_EQ(theirs[0].at("id"), 31);

  // A text sent from the library reaches the radio as a whole ToRadio packet.
  test::Reply sent = test::request(port, "POST", "/api/mesh/messages", "Content-Type: application/json\r\n",
                                   R"({"text":"  water at the hall  ","channel":2})");
  auto reply = boost::json::parse(sent.body).as_object();
  ASSERT_EQ(reply.at("ok"), true) << sent.body;
  auto out = in.next();
  ASSERT_TRUE(out.ok());
  auto sentPacket = readWithSchema(*out);
  EXPECT_EQ(sentPacket.at("text"), "water at the hall") << boost::json::serialize(sentPacket);
  EXPECT_EQ(sentPacket.at("channel"), 2);
  EXPECT_EQ(sentPacket.at("to"), 4294967295u);
  EXPECT_EQ(sentPacket.at("wantAck"), true);
  uint32_t id = sentPacket.at("id").to_number<uint32_t>();
  EXPECT_EQ(id, reply.at("id").to_number<uint32_t>());
  EXPECT_LT(id, 0x80000000u);
  // Two sends at once arrive as two whole frames.
  std::thread a([&] { test::request(port, "POST", "/api/mesh/messages", "", R"({"text":"first of two"})"); });
  std::thread b([&] { test::request(port, "POST", "/api/mesh/messages", "", R"({"text":"second of two"})"); });
  a.join();
  b.join();
  std::set<std::string> both;
  for (int i = 0; i < 2; i++) {
    auto f = in.next();
    ASSERT_TRUE(f.ok());
    both.insert(std::string(readWithSchema(*f).at("text").as_string()));
  }
  EXPECT_EQ(both, (std::set<std::string>{"first of two", "second of two"}));
  EXPECT_EQ(test::request(port, "POST", "/api/mesh/messages", "", R"({"text":" \t "})").body, "nothing to send\n");

  // A waypoint from the web app goes out over the radio and is stored; its
  // removal goes out as an expired waypoint.
  auto made = boost::json::parse(test::request(port, "POST", "/api/mesh/waypoint", "",
                                               R"({"name":"Water tank","lat":51.51,"lon":-0.12,"note":"full","icon":"💧","hours":2})")
                                     .body)
                  .as_object();
  ASSERT_EQ(made.at("ok"), true);
  auto wpFrame = in.next();
  ASSERT_TRUE(wpFrame.ok());
  auto wp = readWithSchema(*wpFrame).at("waypoint").as_object();
  EXPECT_EQ(wp.at("name"), "Water tank");
  EXPECT_EQ(wp.at("description"), "full");
  EXPECT_EQ(wp.at("icon"), 0x1F4A7);
  EXPECT_EQ(wp.at("id").to_number<uint32_t>(), made.at("id").to_number<uint32_t>());
  EXPECT_NEAR(wp.at("latitudeI").to_number<double>(), 515100000, 1);
  auto listed = getJSON(port, "/api/mesh/waypoint").at("waypoints").as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].at("mine"), true);
  EXPECT_EQ(listed[1].at("icon"), "💧");
  std::string removeBody = "{\"remove\":" + std::to_string(made.at("id").to_number<uint32_t>()) + "}";
  EXPECT_EQ(test::request(port, "POST", "/api/mesh/waypoint", "", removeBody).body, "{\"ok\":true}\n");
  auto removal = readWithSchema(*in.next()).at("waypoint").as_object();
  EXPECT_LT(removal.at("expire").to_number<int64_t>(), std::chrono::duration_cast<std::chrono::seconds>(
                                                            std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_EQ(getJSON(port, "/api/mesh/waypoint").at("waypoints").as_array().size(), 1u);
  EXPECT_EQ(test::request(port, "POST", "/api/mesh/messages", "", "{").body, "could not read that\n");

  // The radio restarts: the link looks again and wakes it once more.
  radio.say(fromSchema("rebooted"));
  ASSERT_TRUE(waitState(port, "looking"));
  EXPECT_EQ(getJSON(port, "/api/mesh/status").at("error"), "the radio restarted");
  EXPECT_FALSE(getJSON(port, "/api/mesh/status").contains("nodeNum"));
  std::string again;
  while (again.find(std::string(32, '\xC3')) == std::string::npos) {
    char buf[256];
    auto n = radio.read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << "the link did not come back";
    again.append(buf, *n);
  }
  ASSERT_TRUE(waitState(port, "talking"));

  // The port vanishes.
  radio.hangUp();
  ASSERT_TRUE(waitState(port, "looking")) << p.err() << boost::json::serialize(getJSON(port, "/api/mesh/status"));
  auto gone = test::request(port, "POST", "/api/mesh/messages", "", R"({"text":"anyone?"})");
  EXPECT_EQ(gone.body, "{\"ok\":false,\"error\":\"the mesh radio is not connected\"}\n");
}

// In-process with short intervals: the link looks again while nothing is
// plugged in, finds the radio when it appears, and keeps it awake.
TEST(MeshLinkTest, FindsALateRadioAndSendsHeartbeats) {
  static auto* kept = new std::vector<const void*>;  // the link's thread outlives the test
  auto* dir = new test::TempDir;
  auto* store = new Store(dir->path() + "/mesh.json");
  auto* link = new Link(*store, std::chrono::milliseconds(300), std::chrono::milliseconds(50));
  kept->insert(kept->end(), {static_cast<const void*>(dir), static_cast<const void*>(store), static_cast<const void*>(link)});
  const std::string device = dir->path() + "/radio";
  link->start(device, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto looking = link->status();
  EXPECT_EQ(looking.at("state"), "looking");
  EXPECT_FALSE(looking.contains("error"));

  Radio radio;
  const auto plugged = Clock::now();
  ASSERT_EQ(symlink(radio.device().c_str(), device.c_str()), 0);
  std::string wake;
  while (wake.size() < 32) {
    char c;
    auto n = radio.read(&c, 1);
    ASSERT_TRUE(n.ok()) << "the link did not find the radio";
    wake += c;
  }
  FrameReader in(radio);
  uint32_t config = wantedConfig(in);
  radio.say(fromSchema("config " + std::to_string(config)));
  std::vector<Clock::time_point> beats;
  for (int i = 0; i < 3; i++) {
    auto beat = in.next();
    ASSERT_TRUE(beat.ok());
    beats.push_back(Clock::now());
    EXPECT_EQ(readWithSchema(*beat).at("case"), "heartbeat");
  }
  // The link wakes the radio after it is plugged in, asks for its set-up
  // 100 ms later and beats every 300 ms from then: the third beat cannot
  // arrive sooner than 1 s after plugging in (a late read only adds time).
  EXPECT_GE(beats[2] - plugged, std::chrono::milliseconds(990));
  EXPECT_EQ(link->state(), "ready");
  radio.hangUp();
  ::unlink(device.c_str());
}

TEST(MeshProgramTest, OffAndADamagedStore) {
  test::DriveCopy drive;
  drive.dir.write("Fernhold/bin/mesh.json", "{not json");
  test::Program p(drive.program(), {"-nobrowser", "-nolaunch", "-port", std::to_string(test::unusedPort()), "-mesh", "off"});
  int port = p.port();
  ASSERT_GT(port, 0);
  auto s = getJSON(port, "/api/mesh/status");
  EXPECT_EQ(s.at("state"), "off");
  EXPECT_EQ(s.at("nodes"), 0);
  EXPECT_EQ(getJSON(port, "/api/mesh/nodes").at("nodes").as_array().size(), 0u);
  EXPECT_TRUE(getJSON(port, "/api/mesh/messages").at("messages").is_null());
  EXPECT_EQ(test::get(port, "/api/mesh/track?node=0").body, "which node?\n");
  EXPECT_EQ(test::request(port, "POST", "/api/mesh/waypoint", "", R"({"name":"Well","lat":0,"lon":0})").body,
            "a name and a place are both needed\n");
}

}  // namespace
}  // namespace fh::mesh
