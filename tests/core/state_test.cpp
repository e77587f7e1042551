// The program's own files through crashes and a full disk: settings and
// shared pins are changed while the program is killed at random moments,
// and saved onto a disk with no room left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "support/http_client.h"
#include "support/program.h"
#include "util/files.h"

namespace fh::test {
namespace {

namespace fs = std::filesystem;
const std::string kJSON = "Content-Type: application/json\r\n";

std::optional<boost::json::value> parsed(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec) return std::nullopt;
  return v;
}

std::set<std::string> pinNames(const boost::json::value& pins) {
  std::set<std::string> out;
  for (const auto& p : pins.as_array()) out.insert(std::string(p.at("name").as_string()));
  return out;
}

std::string savedMode(const boost::json::value& settings) {
  for (const auto& [key, m] : settings.at("machines").as_object()) return std::string(m.at("mode").as_string());
  return "";
}

TEST(StateTest, KilledAtRandomMomentsLosesNothingAcknowledged) {
  DriveCopy drive;
  const std::string pinsFile = drive.dir.path() + "/Fernhold/bin/map-pins.json";
  std::mt19937 rng(11);
  std::set<std::string> acknowledged;  // pins whose add was answered 200
  std::set<std::string> sent;          // every pin asked for (a kill may eat the answer, not the pin)
  // The last choice answered 200 and any asked for since; "" is no choice
  // saved yet (the file is made empty at the first start).
  std::set<std::string> maybeModes = {""};
  const char* modes[] = {"off", "quick", "auto", "standard"};
  int made = 0;
  for (int round = 0; round < 50; round++) {
    Program p(drive.program(), {"-nobrowser", "-nolaunch", "-mesh", "off", "-port", std::to_string(unusedPort())});
    int port = p.port();
    ASSERT_GT(port, 0) << p.out() << p.err();
    std::atomic<bool> stop{false};
    std::thread changer([&] {
      while (!stop) {
        std::string name = "pin " + std::to_string(++made);
        sent.insert(name);
        Reply r = request(port, "POST", "/api/pins", kJSON,
                          R"({"do":"add","pin":{"lat":45,"lng":7,"name":")" + name + "\"}}");
        if (r.status == 200) acknowledged.insert(name);
        if (r.status == 0) break;
        std::string mode = modes[made % 4];
        maybeModes.insert(mode);
        r = request(port, "POST", "/api/settings", kJSON, R"({"mode":")" + mode + "\"}");
        if (r.status == 200) maybeModes = {mode};
        if (r.status == 0) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
    p.signal(SIGKILL);
    p.wait();
    stop = true;
    changer.join();

    // Killed before the first pin was kept: nothing was promised yet.
    if (!fs::exists(pinsFile) && acknowledged.empty()) continue;
    auto pins = parsed(pinsFile);
    ASSERT_TRUE(pins && pins->is_array()) << "round " << round << ": the pins file does not parse";
    std::set<std::string> kept = pinNames(*pins);
    for (const auto& name : acknowledged)
      ASSERT_TRUE(kept.count(name)) << "round " << round << ": " << name << " was acknowledged and lost";
    for (const auto& name : kept) ASSERT_TRUE(sent.count(name)) << name;
    std::string mode;
    if (auto text = readFile(drive.settingsFile()); text && !text->empty()) {
      auto settings = parsed(drive.settingsFile());
      ASSERT_TRUE(settings && settings->is_object()) << "round " << round << ": the settings file does not parse";
      mode = savedMode(*settings);
    }
    EXPECT_TRUE(maybeModes.count(mode)) << "round " << round << ": " << mode;
    // Pins are capped at 500: start over well before.
    if (kept.size() > 400) {
      fs::remove(pinsFile);
      acknowledged.clear();
      sent.clear();
    }
  }
  EXPECT_GT(acknowledged.size() + made, 50u) << "the rounds changed something";
}

// The settings folder on a tiny disk that is full: saves fail with a
// sentence, the old files stay whole, and the program keeps serving.
TEST(StateTest, AFullDiskRefusesChangesAndKeepsTheOldFiles) {
  DriveCopy drive;
  const std::string disk = drive.dir.path() + "/tiny";
  fs::create_directories(disk);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "mounting a small disk needs root: " << std::strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  // The settings and pins files live on the tiny disk, through links.
  const std::string bin = drive.dir.path() + "/Fernhold/bin";
  ASSERT_TRUE(writeFile(disk + "/settings.json", "{\"machines\":{}}\n").ok());
  ASSERT_TRUE(writeFile(disk + "/map-pins.json", "[]\n").ok());
  fs::create_symlink(disk + "/settings.json", bin + "/settings.json");
  fs::create_symlink(disk + "/map-pins.json", bin + "/map-pins.json");

  Program p(drive.program(), {"-nobrowser", "-nolaunch", "-mesh", "off", "-port", std::to_string(unusedPort())});
  int port = p.port();
  ASSERT_GT(port, 0) << p.out() << p.err();
  // While there is room, a change is saved through the link.
  Reply r = request(port, "POST", "/api/settings", kJSON, R"({"mode":"quick"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fs::is_symlink(bin + "/settings.json"));
  EXPECT_EQ(savedMode(*parsed(disk + "/settings.json")), "quick");
  r = request(port, "POST", "/api/pins", kJSON, R"({"do":"add","pin":{"lat":45,"lng":7,"name":"Spring"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string settingsBefore = *readFile(disk + "/settings.json");
  const std::string pinsBefore = *readFile(disk + "/map-pins.json");

  // Fill the disk.
  {
    std::string block(4096, 'x');
    FILE* f = std::fopen((disk + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }
  r = request(port, "POST", "/api/settings", kJSON, R"({"mode":"standard"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("could not be saved"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << r.body;
  EXPECT_NE(get(port, "/api/settings").body.find("\"mode\":\"quick\""), std::string::npos)
      << "a choice that was not kept is not used either";
  r = request(port, "POST", "/api/pins", kJSON, R"({"do":"add","pin":{"lat":46,"lng":7,"name":"Ford"}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "the library's drive can't be written to, so the pin was not kept\n");

  EXPECT_EQ(*readFile(disk + "/settings.json"), settingsBefore);
  EXPECT_EQ(*readFile(disk + "/map-pins.json"), pinsBefore);
  EXPECT_EQ(get(port, "/api/status").status, 200);
  EXPECT_EQ(pinNames(boost::json::parse(get(port, "/api/pins").body).at("pins")), std::set<std::string>{"Spring"});

  // Room again: saving works again.
  fs::remove(disk + "/filler");
  r = request(port, "POST", "/api/settings", kJSON, R"({"mode":"standard"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(savedMode(*parsed(disk + "/settings.json")), "standard");
}

}  // namespace
}  // namespace fh::test
