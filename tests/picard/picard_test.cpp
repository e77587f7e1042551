// Finishing a Raspberry Pi memory card, on folders laid out as a freshly
// written card's boot partition.
#include "picard/picard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>

#include "http/reply.h"
#include "platform/process.h"
#include "support/program.h"
#include "util/files.h"
#include "util/strings.h"

namespace fh::picard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool allIn(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}
constexpr std::string_view kSuggested = "abcdefghjkmnpqrstuvwxyz23456789";
constexpr std::string_view kCrypt = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// "xxxx-xxxx-xxxx" from the unambiguous letters and digits.
bool suggested(const std::string& p) {
  return p.size() == 14 && p[4] == '-' && p[9] == '-' &&
         allIn(p.substr(0, 4) + p.substr(5, 4) + p.substr(10), kSuggested);
}

// A card's boot partition as Raspberry Pi Imager leaves it.
std::string makeCard(const test::TempDir& dir, const std::string& name, bool cloudInit) {
  dir.write(name + "/config.txt", "arm_64bit=1\n");
  dir.write(name + "/cmdline.txt",
            "console=serial0,115200 console=tty1 root=PARTUUID=1234-02 rootfstype=ext4 fsck.repair=yes rootwait quiet "
            "init=/usr/lib/raspberrypi-sys-mods/firstboot\n");
  dir.write(name + "/start4.elf", "firmware");
  if (cloudInit) dir.write(name + "/user-data", "#cloud-config\n");
  return dir.path() + "/" + name;
}

PiCardSettings answers() { return {"Hollowmere-Library", "abcd-efgh-jkmn", " us ", true, true, false}; }

const auto kNow = std::chrono::system_clock::time_point(1765843200123ms);  // 2025-12-16

TEST(PiCardTest, WhatCountsAsACard) {
  test::TempDir dir;
  struct {
    std::vector<std::string> files;
    std::string format;
  } cases[] = {
      {{"config.txt", "cmdline.txt", "start4.elf"}, "systemd"},
      {{"config.txt", "cmdline.txt", "kernel_2712.img"}, "systemd"},
      {{"config.txt", "cmdline.txt", "bcm2712-rpi-5-b.dtb", "network-config"}, "cloudinit"},
      {{"config.txt", "cmdline.txt", "kernel8.img", "meta-data"}, "cloudinit"},
      {{"config.txt", "cmdline.txt"}, ""},
      {{"cmdline.txt", "start.elf"}, ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string root = dir.path() + "/card" + std::to_string(i++);
    fs::create_directories(root);
    for (const auto& f : c.files) dir.write(root.substr(dir.path().size() + 1) + "/" + f, "x");
    EXPECT_EQ(piBootFormat(root), c.format) << root;
  }
  // A folder named like the file does not count.
  fs::create_directories(dir.path() + "/folder/config.txt");
  dir.write("folder/cmdline.txt", "x");
  dir.write("folder/start4.elf", "x");
  EXPECT_EQ(piBootFormat(dir.path() + "/folder"), "");

  const std::string card = makeCard(dir, "boot", true);
  dir.write("boot/cairn/settings.txt", "x");
  auto cards = listPiCards({{dir.path() + "/folder", "Stick (/folder)"}, {card, "bootfs (" + card + ")"}});
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Path, card);
  EXPECT_EQ(cards[0].Format, "cloudinit");
  EXPECT_TRUE(cards[0].Finished);
  EXPECT_FALSE(cards[0].Done);
}

TEST(PiCardTest, AnswersAreCheckedAndTidied) {
  struct {
    PiCardSettings s;
    std::string error;
  } cases[] = {
      {{"Home Wifi", "abcdefgh", "US"}, "The Wi-Fi name can have 1 to 32 letters, numbers, - or _ (no spaces)."},
      {{std::string(33, 'a'), "abcdefgh", "US"},
       "The Wi-Fi name can have 1 to 32 letters, numbers, - or _ (no spaces)."},
      {{"Home", "short", "US"}, "The Wi-Fi password needs 8 to 63 letters, numbers or simple symbols (no spaces)."},
      {{"Home", "with \"quote\"", "US"},
       "The Wi-Fi password needs 8 to 63 letters, numbers or simple symbols (no spaces)."},
      {{"Home", std::string(64, 'p'), "US"},
       "The Wi-Fi password needs 8 to 63 letters, numbers or simple symbols (no spaces)."},
      {{"Home", "abcdefgh", "USA"}, "The country is a 2-letter code, like US."},
      {{"Home", "abcdefgh", "u1"}, "The country is a 2-letter code, like US."},
  };
  for (auto& c : cases) {
    Status st = c.s.check();
    ASSERT_FALSE(st) << c.s.WifiName << " " << c.s.WifiPass << " " << c.s.Country;
    EXPECT_EQ(st.error(), c.error);
  }
  PiCardSettings ok{"  Home_Net-2 ", " p@ss.word:1! ", " us "};
  ASSERT_TRUE(ok.check());
  EXPECT_EQ(ok.WifiName, "Home_Net-2");
  EXPECT_EQ(ok.WifiPass, "p@ss.word:1!");
  EXPECT_EQ(ok.Country, "US");
}

TEST(PiCardTest, PasswordsSaltsAndHashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string p = newPiPassword();
    EXPECT_TRUE(suggested(p)) << p;
    seen.insert(p);
    std::string salt = newSalt();
    EXPECT_TRUE(salt.size() == 16 && allIn(salt, kCrypt)) << salt;
  }
  EXPECT_EQ(seen.size(), 200u);

  // The published SHA-crypt example, and OpenSSL's own implementation as a peer.
  EXPECT_EQ(*sha512Crypt("Hello world!", "saltstring"),
            "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1");
  for (const std::string& pw : {std::string("abcd-efgh-jkmn"), std::string("p@ss.word:1!"), std::string(63, 'Z')}) {
    const std::string salt = newSalt();
    auto theirs = platform::runOutput("openssl", {"passwd", "-6", "-salt", salt, pw});
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(*sha512Crypt(pw, salt + "cut off here"), std::string(trimSpace(*theirs))) << pw;
  }
}

std::vector<std::string> cmdlineWords(const std::string& card) {
  std::vector<std::string> out;
  const std::string line = *readFile(card + "/cmdline.txt");
  for (auto w : fields(line)) out.emplace_back(w);
  return out;
}

TEST(PiCardTest, FinishingACloudInitCard) {
  test::TempDir dir;
  const std::string card = makeCard(dir, "bootfs", true);
  dir.write("bootfs/cairn/done.txt", "old");
  // Words of an earlier finish, and a read-only root, are taken out.
  dir.write("bootfs/cmdline.txt", "console=tty1 boot=overlay root=PARTUUID=1 ds=nocloud;i=cairn-1 rootwait\n");
  ASSERT_TRUE(finishPiCard(card, kNow, answers()));
  ASSERT_TRUE(finishPiCard(card, kNow, answers()));

  EXPECT_EQ(*readFile(card + "/cairn/settings.txt"),
            "# The answers for SETUP-Raspberry-Pi.sh, chosen in the library installer on 2025-12-16.\n"
            "# The Pi takes the Wi-Fi password out of this file once its setup has worked.\n"
            "WIFI_NAME=Hollowmere-Library\nWIFI_PASS=abcd-efgh-jkmn\nCOUNTRY=US\nCAIRN=y\nBATTERY=y\nSCREEN=n\n");
  EXPECT_FALSE(fs::exists(card + "/cairn/done.txt"));
  EXPECT_EQ(*readFile(card + "/meta-data"), "instance-id: cairn-1765843200123\n");
  EXPECT_EQ(cmdlineWords(card), (std::vector<std::string>{"console=tty1", "root=PARTUUID=1", "rootwait",
                                                          "ds=nocloud;i=cairn-1765843200123"}));
  EXPECT_EQ(readFile(card + "/cmdline.txt")->back(), '3') << "no line end";

  const std::string userData = *readFile(card + "/user-data");
  const std::string key = "\n  passwd: \"";
  const size_t at = userData.find(key);
  ASSERT_NE(at, std::string::npos) << userData;
  const std::string hash = userData.substr(at + key.size(), userData.find('"', at + key.size()) - at - key.size());
  ASSERT_EQ(hash.size(), 3u + 16 + 1 + 86) << hash;
  EXPECT_TRUE(hash.rfind("$6$", 0) == 0 && hash[19] == '$' && allIn(hash.substr(3, 16) + hash.substr(20), kCrypt));
  // The hash is of the Wi-Fi password: crypt it again with its own salt.
  EXPECT_EQ(*sha512Crypt("abcd-efgh-jkmn", hash.substr(3, 16)), hash);
  EXPECT_NE(userData.find("hostname: \"cairn\"\n"), std::string::npos);
  EXPECT_NE(
      userData.find("  - [ sh, -c, \"for f in /var/lib/systemd/rfkill/*:wlan; do echo 0 > \\\"$f\\\"; done\" ]\n"),
      std::string::npos);
  EXPECT_NE(userData.find("systemctl enable cairn-firstboot.service; systemctl start --no-block"), std::string::npos);

  // The embedded files: READ-ME.txt for Windows, the rest with LF only.
  const std::string readme = *readFile(card + "/cairn/READ-ME.txt");
  EXPECT_NE(readme.find("\r\n"), std::string::npos);
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), std::count(readme.begin(), readme.end(), '\r'))
      << "every line of READ-ME.txt ends in CR LF";
  for (const char* f : {"cairn/cairn-firstboot.sh", "cairn/cairn-firstboot.service", "cairn/settings.txt", "user-data",
                        "meta-data", "cmdline.txt"})
    EXPECT_EQ(readFile(card + "/" + f)->find('\r'), std::string::npos) << f;
  EXPECT_EQ(platform::runOutput("bash", {"-n", card + "/cairn/cairn-firstboot.sh"}).ok(), true);

  // The password is on the card only where the card needs it.
  for (const auto& e : fs::recursive_directory_iterator(card)) {
    if (!e.is_regular_file()) continue;
    const bool has = readFile(e.path().string())->find("abcd-efgh-jkmn") != std::string::npos;
    EXPECT_EQ(has, e.path().filename() == "settings.txt") << e.path();
  }
}

TEST(PiCardTest, FinishingAnOlderCard) {
  test::TempDir dir;
  const std::string card = makeCard(dir, "boot", false);
  ASSERT_TRUE(finishPiCard(card, kNow, answers()));
  ASSERT_TRUE(finishPiCard(card, kNow, answers()));
  auto words = cmdlineWords(card);
  EXPECT_EQ(std::count(words.begin(), words.end(), "systemd.run=/boot/firstrun.sh"), 1);
  EXPECT_EQ(words.back(), "systemd.unit=kernel-command-line.target");
  EXPECT_EQ(words[words.size() - 2], "systemd.run_success_action=reboot");
  struct stat st;
  ASSERT_EQ(::stat((card + "/firstrun.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string script = *readFile(card + "/firstrun.sh");
  EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
  EXPECT_NE(script.find("/usr/lib/userconf-pi/userconf 'cairn' '$6$"), std::string::npos);
  EXPECT_TRUE(platform::runOutput("sh", {"-n", card + "/firstrun.sh"}).ok());
  EXPECT_FALSE(fs::exists(card + "/user-data"));

  // Errors stop the finish with a sentence.
  test::TempDir other;
  other.write("x/notes.txt", "");
  Status st2 = finishPiCard(other.path() + "/x", kNow, answers());
  EXPECT_EQ(st2.error(),
            "That isn't a Raspberry Pi memory card (its boot part). Write Raspberry Pi OS onto it with Raspberry Pi "
            "Imager first.");
  PiCardSettings bad = answers();
  bad.Country = "USA";
  EXPECT_EQ(finishPiCard(card, kNow, bad).error(), "The country is a 2-letter code, like US.");
}

// The two requests, served in memory.
http::InMemoryReply call(PiCards& cards, const std::string& method, const std::string& path, const std::string& body) {
  struct H : http::Handler {
    PiCards* c;
    void serve(http::ResponseWriter& w, http::Request& r) override {
      if (r.path == "/api/setup/picards")
        c->handlePiCards(w, r);
      else
        c->handlePiCardFinish(w, r);
    }
  } h;
  h.c = &cards;
  http::Request r;
  r.method = method;
  r.path = path;
  r.body = body;
  return http::serveInMemory(h, r, 1 << 20);
}

TEST(PiCardTest, TheInstallerRequests) {
  test::TempDir dir;
  const std::string card = makeCard(dir, "bootfs", false);
  PiCards cards([&] { return std::vector<Root>{{card, "bootfs (" + card + ")"}}; });

  auto list = boost::json::parse(call(cards, "GET", "/api/setup/picards", "").body).as_object();
  ASSERT_EQ(list.at("cards").as_array().size(), 1u);
  EXPECT_EQ(list.at("cards").at(0).at("format"), "systemd");
  EXPECT_EQ(list.at("cards").at(0).at("label").as_string(), "bootfs (" + card + ")");
  EXPECT_TRUE(suggested(std::string(list.at("password").as_string())));

  auto r = call(cards, "GET", "/api/setup/picard", "");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "POST only\n");
  struct {
    std::string body;
    std::string error;
  } refusals[] = {
      {"not json", "Bad request."},
      {"[1]", "Bad request."},
      {R"({"path":"/elsewhere","wifiName":"a","wifiPass":"abcdefgh","country":"US"})",
       "That memory card isn't plugged in any more. Plug it in and press Look again."},
      {R"({"path":")" + card + R"(","wifiName":"a b","wifiPass":"abcdefgh","country":"US"})",
       "The Wi-Fi name can have 1 to 32 letters, numbers, - or _ (no spaces)."},
  };
  for (const auto& c : refusals) {
    r = call(cards, "POST", "/api/setup/picard", c.body);
    EXPECT_EQ(r.status, 200);
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(v.at("ok"), false) << c.body;
    EXPECT_EQ(v.at("error").as_string(), c.error) << c.body;
  }
  r = call(cards, "POST", "/api/setup/picard",
           R"({"path":")" + card + R"(","wifiName":"Home","wifiPass":"abcdefgh","country":"gb","cairn":true})");
  auto v = boost::json::parse(r.body).as_object();
  EXPECT_EQ(v.at("ok"), true) << r.body;
  EXPECT_EQ(v.at("user"), "cairn");
  EXPECT_EQ(v.at("address"), "http://192.168.4.1:8096");
  EXPECT_NE(readFile(card + "/cairn/settings.txt")->find("COUNTRY=GB\nCAIRN=y\nBATTERY=n\nSCREEN=n\n"),
            std::string::npos);
  list = boost::json::parse(call(cards, "GET", "/api/setup/picards", "").body).as_object();
  EXPECT_EQ(list.at("cards").at(0).at("finished"), true);
}

}  // namespace
}  // namespace fh::picard
