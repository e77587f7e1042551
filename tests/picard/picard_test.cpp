// Finishing a Raspberry Pi memory card, on folders laid out as a freshly
// written card's boot partition.
#include "picard/picard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <set>

#include "assets/embedded.h"
#include "http/reply.h"
#include "platform/process.h"
#include "support/mounts.h"
#include "support/program.h"
#include "util/files.h"
#include "util/strings.h"

namespace fh::picard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the card-finishing code on temporary folders and compares the files it leaves there byte by
// byte or by search. makeCard lays out a fresh card, answers() and kNow fix the input, and
// finishPiCard turns them into settings, a start-up job and a changed kernel command line, which
// later tests read back. The same path is then taken through the two web requests, through the
// start-up script run in bash against stub programs, through a FAT image, and on full and
// read-only mounts. The tests share no state beyond the constants and helpers here, and lean on
// outside programs such as openssl, mkpasswd, shellcheck and mtools as independent judges.
bool allIn(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}
// Leaves out i, l, o, 0 and 1, which are easily mistaken for one another when a password is copied
// by hand.
constexpr std::string_view kSuggested = "abcdefghjkmnpqrstuvwxyz23456789";
// The 64 characters of crypt's own base-64, 6 bits each. Both salts and hashes are checked against
// it.
constexpr std::string_view kCrypt = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// "xxxx-xxxx-xxxx" from the unambiguous letters and digits.
bool suggested(const std::string& p) {
  // The length is tested first, so p[4], p[9] and substr(10) are within the string. 14 is three
  // groups of 4 plus two dashes; the groups are joined without the dashes, because '-' is not in
  // kSuggested.
  return p.size() == 14 && p[4] == '-' && p[9] == '-' &&
         allIn(p.substr(0, 4) + p.substr(5, 4) + p.substr(10), kSuggested);
}

// A card's boot partition as Raspberry Pi Imager leaves it.
std::string makeCard(const test::TempDir& dir, const std::string& name, bool cloudInit) {
  // Names are relative to the temporary folder, while the value returned at the end is the full
  // path that the card functions take.
  dir.write(name + "/config.txt", "arm_64bit=1\n");
  // The last word matters to the full-card test, which takes init=... at the end as proof that
  // this file was not yet changed.
  dir.write(name + "/cmdline.txt",
            "console=serial0,115200 console=tty1 root=PARTUUID=1234-02 rootfstype=ext4 fsck.repair=yes rootwait quiet "
            "init=/usr/lib/raspberrypi-sys-mods/firstboot\n");
  dir.write(name + "/start4.elf", "firmware");
  // This one file makes the card a cloud-init card; without it piBootFormat answers "systemd".
  if (cloudInit) dir.write(name + "/user-data", "#cloud-config\n");
  return dir.path() + "/" + name;
}

// The country is lower case with spaces around it, so each finish that uses these answers must
// also tidy them to get COUNTRY=US. The three flags end up as CAIRN=y, BATTERY=y and SCREEN=n.
PiCardSettings answers() { return {"Hollowmere-Library", "abcd-efgh-jkmn", " us ", true, true, false}; }

// Midnight UTC plus 123 ms. The odd milliseconds show up in the instance id, cairn-1765843200123,
// so a value cut to whole seconds would fail the comparisons.
const auto kNow = std::chrono::system_clock::time_point(1765843200123ms);  // 2025-12-16

// A card needs config.txt, cmdline.txt and some firmware, kernel or device-tree file; the last two
// cases each lack one of these and give an empty format. A cloud-init file, here network-config or
// meta-data, then decides between the two formats.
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
    // dir.write wants a relative name, so the temporary folder's path and its slash are cut off
    // the front: <dir>/card0 becomes card0.
    for (const auto& f : c.files) dir.write(root.substr(dir.path().size() + 1) + "/" + f, "x");
    EXPECT_EQ(piBootFormat(root), c.format) << root;
  }
  // A folder named like the file does not count.
  fs::create_directories(dir.path() + "/folder/config.txt");
  dir.write("folder/cmdline.txt", "x");
  dir.write("folder/start4.elf", "x");
  EXPECT_EQ(piBootFormat(dir.path() + "/folder"), "");

  const std::string card = makeCard(dir, "boot", true);
  // Having settings.txt is what makes the card Finished, whatever its contents. Done stays false
  // because there is no done.txt.
  dir.write("boot/cairn/settings.txt", "x");
  // The first root is the folder that was just refused, so the single result shows that roots
  // which are not cards are dropped from the list.
  auto cards = listPiCards({{dir.path() + "/folder", "Stick (/folder)"}, {card, "bootfs (" + card + ")"}});
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].Path, card);
  EXPECT_EQ(cards[0].Format, "cloudinit");
  EXPECT_TRUE(cards[0].Finished);
  EXPECT_FALSE(cards[0].Done);
}

// Rows that give three values leave the flags at their defaults. The lengths sit right at the
// limits: 33 characters for a name of at most 32, and 64 for a password of at most 63, the longest
// passphrase WPA allows.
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
      // What could break settings.txt, the YAML or a shell never gets that far.
      {{"Home\nWIFI_PASS=x", "abcdefgh", "US"},
       "The Wi-Fi name can have 1 to 32 letters, numbers, - or _ (no spaces)."},
      {{"Caf\xc3\xa9", "abcdefgh", "US"}, "The Wi-Fi name can have 1 to 32 letters, numbers, - or _ (no spaces)."},
      {{"Home", "abcdefgh\nCOUNTRY=XX", "US"},
       "The Wi-Fi password needs 8 to 63 letters, numbers or simple symbols (no spaces)."},
      {{"Home", "back\\slash1", "US"},
       "The Wi-Fi password needs 8 to 63 letters, numbers or simple symbols (no spaces)."},
      {{"Home", "dollar$HOME", "US"},
       "The Wi-Fi password needs 8 to 63 letters, numbers or simple symbols (no spaces)."},
      {{"Home", "it's-a-pass", "US"},
       "The Wi-Fi password needs 8 to 63 letters, numbers or simple symbols (no spaces)."},
      {{"Home", "p\xc3\xa4ssw\xc3\xb6rd", "US"},
       "The Wi-Fi password needs 8 to 63 letters, numbers or simple symbols (no spaces)."},
  };
  // The reference is not const because check() tidies the answers in place.
  for (auto& c : cases) {
    Status st = c.s.check();
    ASSERT_FALSE(st) << c.s.WifiName << " " << c.s.WifiPass << " " << c.s.Country;
    EXPECT_EQ(st.error(), c.error);
  }
  // Spaces at the ends are trimmed before the rules apply, so they are no error here, while the
  // space inside "Home Wifi" is. The country is put in upper case as well.
  PiCardSettings ok{"  Home_Net-2 ", " p@ss.word:1! ", " us "};
  ASSERT_TRUE(ok.check());
  EXPECT_EQ(ok.WifiName, "Home_Net-2");
  EXPECT_EQ(ok.WifiPass, "p@ss.word:1!");
  EXPECT_EQ(ok.Country, "US");
}

// Checks the random makers by their shape and by not repeating, then sha512Crypt against a fixed
// value and two other programs. The dereferenced results mean that a failed hash is not reported
// as an ordinary mismatch.
TEST(PiCardTest, PasswordsSaltsAndHashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string p = newPiPassword();
    EXPECT_TRUE(suggested(p)) << p;
    seen.insert(p);
    std::string salt = newSalt();
    EXPECT_TRUE(salt.size() == 16 && allIn(salt, kCrypt)) << salt;
  }
  // With 12 characters drawn from 31 there are so many passwords that a repeat within 200 points
  // to a broken random source, not to chance.
  EXPECT_EQ(seen.size(), 200u);

  // The published SHA-crypt example, and OpenSSL's own implementation as a peer.
  EXPECT_EQ(*sha512Crypt("Hello world!", "saltstring"),
            "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1");
  // The last password has 63 characters, the longest that the settings check lets through.
  for (const std::string& pw : {std::string("abcd-efgh-jkmn"), std::string("p@ss.word:1!"), std::string(63, 'Z')}) {
    const std::string salt = newSalt();
    auto theirs = platform::runOutput("openssl", {"passwd", "-6", "-salt", salt, pw});
    ASSERT_TRUE(theirs) << theirs.error();
    // SHA-crypt uses at most 16 characters of salt. newSalt() already gives 16, so the added words
    // must make no difference to the hash. The program's output ends in a line end, which is
    // trimmed before comparing.
    EXPECT_EQ(*sha512Crypt(pw, salt + "cut off here"), std::string(trimSpace(*theirs))) << pw;
  }
  // And glibc's through mkpasswd (a different program), for a table of
  // passwords and salts: short salts, salts cut at 16, and passwords
  // beyond ASCII (the hash covers their UTF-8 bytes).
  struct {
    std::string password, salt;
  } table[] = {{"abcdefgh", "saltsalt"},
               {"p@ss.word:1!", "./0123456789ABCD"},
               {"abcd-efgh-jkmn", "abcdefghijklmnopqrstuvwxyz"},
               {"p\xc3\xa4ssw\xc3\xb6rd \xe2\x9c\x93", "Zz09Zz09"},
               {std::string(200, 'x'), "longpasswordsalt"}};
  for (const auto& t : table) {
    // Only mkpasswd is given the shortened salt; sha512Crypt below gets the whole one and must cut
    // it itself. For the 26-letter salt both have to arrive at "abcdefghijklmnop".
    auto theirs = platform::runOutput("mkpasswd", {"-m", "sha-512", "-S", t.salt.substr(0, 16), t.password});
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(*sha512Crypt(t.password, t.salt), std::string(trimSpace(*theirs))) << t.password << " " << t.salt;
  }
}

// Splits the kernel command line into words, so that tests can compare their order and count
// without caring about spacing. The file must exist, since the result of readFile is used
// unchecked.
std::vector<std::string> cmdlineWords(const std::string& card) {
  std::vector<std::string> out;
  const std::string line = *readFile(card + "/cmdline.txt");
  // Each word is copied into a string of its own, because `line` is gone once the function
  // returns.
  for (auto w : fields(line)) out.emplace_back(w);
  return out;
}

TEST(PiCardTest, FinishingACloudInitCard) {
  test::TempDir dir;
  const std::string card = makeCard(dir, "bootfs", true);
  // A done.txt from an earlier set-up has to disappear, or the newly finished card would be listed
  // as done already.
  dir.write("bootfs/cairn/done.txt", "old");
  // Words of an earlier finish, and a read-only root, are taken out.
  dir.write("bootfs/cmdline.txt", "console=tty1 boot=overlay root=PARTUUID=1 ds=nocloud;i=cairn-1 rootwait\n");
  ASSERT_TRUE(finishPiCard(card, kNow, answers()));
  // The second call must change nothing: a repeated finish may not add a second ds= word or a
  // second copy of anything else checked below.
  ASSERT_TRUE(finishPiCard(card, kNow, answers()));

  EXPECT_EQ(*readFile(card + "/cairn/settings.txt"),
            "# The answers for SETUP-Raspberry-Pi.sh, chosen in the library installer on 2025-12-16.\n"
            "# The Pi takes the Wi-Fi password out of this file once its setup has worked.\n"
            "WIFI_NAME=Hollowmere-Library\nWIFI_PASS=abcd-efgh-jkmn\nCOUNTRY=US\nCAIRN=y\nBATTERY=y\nSCREEN=n\n");
  EXPECT_FALSE(fs::exists(card + "/cairn/done.txt"));
  EXPECT_EQ(*readFile(card + "/meta-data"), "instance-id: cairn-1765843200123\n");
  // boot=overlay is gone and the old cairn-1 id is replaced by the new one at the end; the words
  // in between keep their order.
  EXPECT_EQ(cmdlineWords(card), (std::vector<std::string>{"console=tty1", "root=PARTUUID=1", "rootwait",
                                                          "ds=nocloud;i=cairn-1765843200123"}));
  // '3' is the last digit of the instance id. The kernel command line is one line, and the ds=
  // word is the last thing in it.
  EXPECT_EQ(readFile(card + "/cmdline.txt")->back(), '3') << "no line end";

  const std::string userData = *readFile(card + "/user-data");
  const std::string key = "\n  passwd: \"";
  // The hash has a random salt, so it can't be compared as a whole. It is cut out between the
  // quote that ends `key` and the next quote, and then checked in parts.
  const size_t at = userData.find(key);
  ASSERT_NE(at, std::string::npos) << userData;
  const std::string hash = userData.substr(at + key.size(), userData.find('"', at + key.size()) - at - key.size());
  // "$6$" is 3 characters, the salt 16, the next '$' 1, and the 512 bits of the hash take 86
  // characters at 6 bits each: 106 in all. hash[19] is therefore the '$' after the salt.
  ASSERT_EQ(hash.size(), 3u + 16 + 1 + 86) << hash;
  EXPECT_TRUE(hash.rfind("$6$", 0) == 0 && hash[19] == '$' && allIn(hash.substr(3, 16) + hash.substr(20), kCrypt));
  // The hash is of the Wi-Fi password: crypt it again with its own salt.
  EXPECT_EQ(*sha512Crypt("abcd-efgh-jkmn", hash.substr(3, 16)), hash);
  EXPECT_NE(userData.find("hostname: \"cairn\"\n"), std::string::npos);
  // The command stands inside a double-quoted YAML string, so the file must hold \"$f\" with its
  // backslashes; YAML removes them and the shell sees plain quotes. Writing 0 to these state files
  // leaves the Wi-Fi radio unblocked.
  EXPECT_NE(
      userData.find("  - [ sh, -c, \"for f in /var/lib/systemd/rfkill/*:wlan; do echo 0 > \\\"$f\\\"; done\" ]\n"),
      std::string::npos);
  // With --no-block systemctl queues the job and returns at once, so the first start does not wait
  // there until the whole set-up has ended.
  EXPECT_NE(userData.find("systemctl enable cairn-firstboot.service; systemctl start --no-block"), std::string::npos);

  // The embedded files: READ-ME.txt for Windows, the rest with LF only.
  const std::string readme = *readFile(card + "/cairn/READ-ME.txt");
  EXPECT_NE(readme.find("\r\n"), std::string::npos);
  // Equal counts of CR and LF, together with the pair found above, rule out a file with mixed line
  // ends.
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), std::count(readme.begin(), readme.end(), '\r'))
      << "every line of READ-ME.txt ends in CR LF";
  // A CR left in any of these would become part of a value, a command or the script's first line
  // when Linux reads it.
  for (const char* f : {"cairn/cairn-firstboot.sh", "cairn/cairn-firstboot.service", "cairn/settings.txt", "user-data",
                        "meta-data", "cmdline.txt"})
    EXPECT_EQ(readFile(card + "/" + f)->find('\r'), std::string::npos) << f;
  // bash -n parses the script without running it; shellcheck then looks for mistakes that still
  // parse.
  EXPECT_EQ(platform::runOutput("bash", {"-n", card + "/cairn/cairn-firstboot.sh"}).ok(), true);
  auto checked = platform::runCollect("shellcheck", {card + "/cairn/cairn-firstboot.sh"}, true);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->status, 0) << checked->output;

  // The password is on the card only where the card needs it.
  for (const auto& e : fs::recursive_directory_iterator(card)) {
    if (!e.is_regular_file()) continue;
    // user-data holds the hash and not the password itself, so settings.txt has to be the one file
    // where the search succeeds.
    const bool has = readFile(e.path().string())->find("abcd-efgh-jkmn") != std::string::npos;
    EXPECT_EQ(has, e.path().filename() == "settings.txt") << e.path();
  }
}

// Without cloud-init the first start is driven by systemd.run words on the kernel command line,
// which name a firstrun.sh on the card. Finishing twice checks that those words are replaced and
// not added again.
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
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const std::string script = *readFile(card + "/firstrun.sh");
  EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
  // The single quotes matter: without them the shell would expand $6 and the other parts of the
  // hash. The search stops at '$6$' because the salt after it is random.
  EXPECT_NE(script.find("/usr/lib/userconf-pi/userconf 'cairn' '$6$"), std::string::npos);
  EXPECT_TRUE(platform::runOutput("sh", {"-n", card + "/firstrun.sh"}).ok());
  // The script starts with #!/bin/sh, so it is checked as plain sh and not as bash. Notes below
  // the level of a warning don't count.
  auto checked = platform::runCollect("shellcheck", {"-s", "sh", "-S", "warning", card + "/firstrun.sh"}, true);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->status, 0) << checked->output;
  EXPECT_FALSE(fs::exists(card + "/user-data"));

  // Errors stop the finish with a sentence.
  test::TempDir other;
  // A folder without config.txt and cmdline.txt is not recognised, so the finish ends with advice
  // on how to get a real card.
  other.write("x/notes.txt", "");
  Status st2 = finishPiCard(other.path() + "/x", kNow, answers());
  EXPECT_EQ(st2.error(),
            "That isn't a Raspberry Pi memory card (its boot part). Write Raspberry Pi OS onto it with Raspberry Pi "
            "Imager first.");
  // The same card was accepted with good answers above, so the refusal can come from the country
  // alone.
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
  // The function stands in for the search for drives. It refers to `card` in this test, which must
  // outlive `cards`.
  PiCards cards([&] { return std::vector<Root>{{card, "bootfs (" + card + ")"}}; });

  auto list = boost::json::parse(call(cards, "GET", "/api/setup/picards", "").body).as_object();
  ASSERT_EQ(list.at("cards").as_array().size(), 1u);
  EXPECT_EQ(list.at("cards").at(0).at("format"), "systemd");
  EXPECT_EQ(list.at("cards").at(0).at("label").as_string(), "bootfs (" + card + ")");
  // The list also brings a suggested password, in the same form as newPiPassword() gives.
  EXPECT_TRUE(suggested(std::string(list.at("password").as_string())));

  // A finish changes the card, so a GET is turned away with a plain-text 405.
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
    // A refused finish is still HTTP 200. The page has to look at "ok" and show "error", not go by
    // the status.
    EXPECT_EQ(r.status, 200);
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(v.at("ok"), false) << c.body;
    EXPECT_EQ(v.at("error").as_string(), c.error) << c.body;
  }
  // battery and screen are left out and must count as no, and "gb" must come out as GB; the
  // settings below show all three.
  r = call(cards, "POST", "/api/setup/picard",
           R"({"path":")" + card + R"(","wifiName":"Home","wifiPass":"abcdefgh","country":"gb","cairn":true})");
  auto v = boost::json::parse(r.body).as_object();
  EXPECT_EQ(v.at("ok"), true) << r.body;
  EXPECT_EQ(v.at("user"), "cairn");
  EXPECT_EQ(v.at("address"), "http://192.168.4.1:8096");
  EXPECT_NE(readFile(card + "/cairn/settings.txt")->find("COUNTRY=GB\nCAIRN=y\nBATTERY=n\nSCREEN=n\n"),
            std::string::npos);
  // Listing again reads the card afresh, so the finish just made is seen through the same PiCards
  // object.
  list = boost::json::parse(call(cards, "GET", "/api/setup/picards", "").body).as_object();
  EXPECT_EQ(list.at("cards").at(0).at("finished"), true);
}

// The card's start-up job run once on this computer, with stand-ins for the
// programs that touch the Pi (lsblk, findmnt, mount, umount, systemctl,
// sleep) and CAIRN_ROOT standing for "/": a card finished by us, a library
// drive one folder down on sda1, a drive without a library on sdb1.
struct PiWorld {
  test::TempDir root;
  std::string card;
  explicit PiWorld(bool setupWorks) {
    const std::string r = root.path();
    card = makeCard(root, "boot/firmware", true);
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros return from the function and can't
    // be used in a constructor.
    EXPECT_TRUE(finishPiCard(card, kNow, answers()));
    root.write("sys/class/leds/ACT/trigger", "mmc0\n");
    root.write("etc/systemd/system/cairn-firstboot.service", "[Unit]\n");
    // Each line is name, file system, type and parent disk. Whole disks have no file system, hence
    // the two spaces in "sda  disk"; the partitions name their disk last, which lets the script
    // tell the start-up disk's partitions from the others.
    root.write("lsblk.txt",
               "mmcblk0  disk \nmmcblk0p1 vfat part mmcblk0\nmmcblk0p2 ext4 part mmcblk0\nsda  disk \n"
               "sda1 exfat part sda\nsdb  disk \nsdb1 ext4 part sdb\n");
    // These folders are what the partitions contain once "mounted". The script should find the
    // library on sda1, pass over sdb1, which has just a photo, and leave mmcblk0p1 alone.
    root.write("dev/mmcblk0p1/config.txt", "");
    root.write("dev/sdb1/photos/a.jpg", "");
    root.write("dev/sda1/Library/START-Linux.sh", "");
    // Writes down the arguments it was given, so the test can see how settings.txt was turned into
    // options. Its message must later turn up in the set-up log.
    root.write("dev/sda1/Library/SETUP-Raspberry-Pi.sh",
               "echo \"$@\" > \"" + r + "/setup-args.txt\"\necho 'setting the Pi up'\nexit " +
                   (setupWorks ? "0" : "1") + "\n");
    const std::string calls = r + "/calls.txt";
    // Every stub first adds its name and arguments to calls.txt and then runs its body, so the
    // tests can check what was called even where the stub does nothing more.
    auto stub = [&](const std::string& name, const std::string& body) {
      root.write("stubs/" + name, "#!/bin/bash\necho \"" + name + " $*\" >> \"" + calls + "\"\n" + body);
      ::chmod((r + "/stubs/" + name).c_str(), 0755);
    };
    // Asked for the parent (PKNAME) of a /dev/ device it answers mmcblk0, the disk the Pi started
    // from; any other question gets the whole table.
    stub("lsblk", "case \"$*\" in *PKNAME\\ /dev/*) echo mmcblk0 ;; *) cat \"" + r + "/lsblk.txt\" ;; esac\n");
    // "/" is on mmcblk0p2. Any other path counts as mounted when it is a link, as the mount stub
    // leaves it, and otherwise the stub fails as findmnt does when it finds nothing.
    stub("findmnt",
         "if [ \"$3\" = / ]; then echo /dev/mmcblk0p2; elif [ -L \"$3\" ]; then echo \"$3\"; else exit 1; fi\n");
    // A mount is a link from the mount point to the partition's folder.
    stub("mount", "rmdir \"$4\" && ln -s \"" + r + "${3}\" \"$4\"\n");
    // Puts an empty folder back in place of the link, so the same mount point can be used for the
    // next partition.
    stub("umount", "rm \"$1\" && mkdir \"$1\"\n");
    stub("systemctl", "");
    // Returns at once, so the script's waits take no time here.
    stub("sleep", "");
  }
  // The stubs come first in PATH and so win over the real programs, while everything else is found
  // in the system folders. If the script can't be started, the status is -1, which neither test
  // expects.
  platform::Ran run() {
    auto ran = platform::runCollect(
        "env", {"PATH=" + root.path() + "/stubs:/usr/bin:/bin", "CAIRN_ROOT=" + root.path(), "bash",
                card + "/cairn/cairn-firstboot.sh"},
        true);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : platform::Ran{-1, ""};
  }
  // A missing file gives a text that shows up plainly in a failed comparison. A search in it finds
  // nothing, so checks that something is gone are paired with checks that other text is still
  // there.
  std::string file(const std::string& rel) {
    auto t = readFile(root.path() + "/" + rel);
    return t ? *t : "<missing>";
  }
};

TEST(PiCardTest, TheStartUpJobSetsThePiUpFromTheLibraryDrive) {
  PiWorld pi(true);
  const std::string r = pi.root.path();
  platform::Ran ran = pi.run();
  EXPECT_EQ(ran.status, 0) << ran.output << pi.file("boot/firmware/cairn/setup-log.txt");
  // Shows the settings as options: CAIRN=y and BATTERY=y give --cairn and --battery, and SCREEN=n
  // gives --no-screen.
  EXPECT_EQ(pi.file("setup-args.txt"),
            "--yes --name Hollowmere-Library --password abcd-efgh-jkmn --country US --cairn --battery --no-screen\n");
  // The drive is first mounted read-only at the probe folder to look for the library, and mounted
  // for writing under /mnt once it has been found. The loop checks that each call was made, not
  // their order.
  const std::string calls = pi.file("calls.txt");
  for (const std::string& call :
       {"mount -o ro /dev/sda1 " + r + "/run/cairn-probe\n", "umount " + r + "/run/cairn-probe\n",
        "mount -o rw,uid=1000,gid=1000,umask=022 /dev/sda1 " + r + "/mnt/hollowmere-library\n",
        std::string("systemctl disable cairn-firstboot.service\n"), std::string("systemctl reboot\n")})
    EXPECT_NE(calls.find(call), std::string::npos) << call << " in\n" << calls;
  EXPECT_EQ(calls.find("/dev/mmcblk0p1"), std::string::npos) << "never the disk the Pi started from";
  // Done: the password is gone from the card, the job is gone, done.txt says so.
  EXPECT_EQ(pi.file("boot/firmware/cairn/settings.txt").find("WIFI_PASS"), std::string::npos);
  // The name is still there, so the password line was taken out of the file and the file itself
  // was kept. The host name in user-data below serves the same purpose.
  EXPECT_NE(pi.file("boot/firmware/cairn/settings.txt").find("WIFI_NAME=Hollowmere-Library\n"), std::string::npos);
  EXPECT_EQ(pi.file("boot/firmware/user-data").find("  passwd: "), std::string::npos);
  EXPECT_NE(pi.file("boot/firmware/user-data").find("hostname: \"cairn\""), std::string::npos);
  EXPECT_FALSE(fs::exists(r + "/etc/systemd/system/cairn-firstboot.service"));
  EXPECT_NE(pi.file("boot/firmware/cairn/done.txt").find("Join the Wi-Fi Hollowmere-Library and open http://192.168.4.1:8096"),
            std::string::npos);
  const std::string log = pi.file("boot/firmware/cairn/setup-log.txt");
  EXPECT_NE(log.find("Found the library in " + r + "/mnt/hollowmere-library/Library;"), std::string::npos) << log;
  EXPECT_NE(log.find("setting the Pi up"), std::string::npos);
  // The light's trigger reads as it did before the run, unlike after a failed set-up.
  EXPECT_EQ(pi.file("sys/class/leds/ACT/trigger"), "mmc0\n");
  // A card that says it is done is listed so.
  EXPECT_TRUE(listPiCards({{pi.card, "bootfs"}}).at(0).Done);
}

// A failed set-up must leave all that is needed for another try: the settings with their password,
// no done.txt, and the job still in place.
TEST(PiCardTest, TheStartUpJobStopsAndBlinksWhenTheSetUpFails) {
  PiWorld pi(false);
  platform::Ran ran = pi.run();
  EXPECT_EQ(ran.status, 1);
  const std::string log = pi.file("boot/firmware/cairn/setup-log.txt");
  EXPECT_NE(log.find("STOPPED: The library's set-up (SETUP-Raspberry-Pi.sh) did not work; its messages are above. It "
                     "tries again at the next start."),
            std::string::npos)
      << log;
  // The kernel's timer trigger blinks the light by itself, with delay_on in milliseconds, so it
  // goes on blinking after the script has ended.
  EXPECT_EQ(pi.file("sys/class/leds/ACT/trigger"), "timer\n");
  EXPECT_EQ(pi.file("sys/class/leds/ACT/delay_on"), "100\n");
  EXPECT_NE(pi.file("boot/firmware/cairn/settings.txt").find("WIFI_PASS=abcd-efgh-jkmn"), std::string::npos);
  EXPECT_FALSE(fs::exists(pi.card + "/cairn/done.txt"));
  // With no systemctl call at all, the job was not disabled and the Pi was not restarted.
  EXPECT_EQ(pi.file("calls.txt").find("systemctl"), std::string::npos);
}

// Drops a CR only when an LF follows it, so a lone CR stays: "a\r\nb\rc" becomes "a\nb\rc". The
// length test keeps a CR at the very end from looking past the text.
std::string lfText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}
// Goes through lfText first, so text that already has CR LF does not end up with CR CR LF.
std::string crlfText(std::string_view s) {
  std::string out;
  for (char c : lfText(s)) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// mtools on a FAT image: the card's files go in and come out as bytes.
struct FatImage {
  std::string image;
  explicit FatImage(const std::string& path) : image(path) {
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // -C creates the image file itself, and the size is in blocks of 1024 bytes, so 65536 makes 64
    // MiB.
    auto made = platform::runCollect("mkfs.vfat", {"-C", "-n", "BOOTFS", image, "65536"}, true);
    EXPECT_TRUE(made && made->status == 0) << (made ? made->output : made.error());
  }
  // Copies each entry of the folder, with its subfolders, to the top of the image. Files of the
  // same name are overwritten, which lets a test put the finished card over the fresh one; files
  // that are on the image alone stay there.
  void put(const std::string& folder) {
    for (const auto& e : fs::directory_iterator(folder)) {
      auto ran = platform::runCollect("mcopy", {"-o", "-s", "-i", image, e.path().string(), "::/"}, true);
      EXPECT_TRUE(ran && ran->status == 0) << (ran ? ran->output : ran.error());
    }
  }
  void get(const std::string& folder) {
    auto ran = platform::runCollect("mcopy", {"-o", "-s", "-n", "-i", image, "::/*", folder + "/"}, true);
    EXPECT_TRUE(ran && ran->status == 0) << (ran ? ran->output : ran.error());
  }
  // "-" as the target sends the file's bytes to standard output, so they are compared without
  // another copy on disk.
  std::string read(const std::string& rel) {
    auto ran = platform::runCollect("mcopy", {"-n", "-i", image, "::/" + rel, "-"}, false);
    return ran && ran->status == 0 ? ran->output : "<missing>";
  }
};

// Takes the card out to a folder, finishes it there and puts it back, so names and contents have
// to survive FAT in both directions.
TEST(PiCardTest, AFatCardImageThroughMtools) {
  test::TempDir dir;
  const std::string fresh = makeCard(dir, "fresh", true);
  dir.write("fresh/network-config", "version: 2\n");
  FatImage fat(dir.path() + "/card.img");
  fat.put(fresh);
  // The card as the computer sees it: its files copied off the image.
  fs::create_directories(dir.path() + "/mounted");
  fat.get(dir.path() + "/mounted");
  const std::string card = dir.path() + "/mounted";
  ASSERT_EQ(piBootFormat(card), "cloudinit");
  ASSERT_TRUE(finishPiCard(card, kNow, answers()));
  fat.put(card);
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(card)) {
    if (!e.is_regular_file()) continue;
    // The path below the card's folder is also the path on the image, such as cairn/settings.txt.
    const std::string rel = fs::relative(e.path(), card).string();
    EXPECT_EQ(fat.read(rel), *readFile(e.path().string())) << rel;
    // Counted so that the loop can't pass by finding too few files.
    files++;
  }
  EXPECT_EQ(files, 10u);  // 5 of the card's own, meta-data, and 4 in cairn
  // The embedded text is brought to the expected line ends before comparing, so the test holds
  // whichever line ends it was embedded with.
  EXPECT_EQ(fat.read("cairn/READ-ME.txt"), crlfText(*assets::find("picard/READ-ME.txt")));
  EXPECT_EQ(fat.read("cairn/cairn-firstboot.sh"), lfText(*assets::find("picard/cairn-firstboot.sh")));
}

TEST(PiCardTest, ACardThatIsFullOrLocked) {
  test::TempDir dir;
  const std::string card = dir.path() + "/card";
  fs::create_directories(card);
  // The mount comes before makeCard, because files written earlier would be hidden beneath it.
  test::Mount tiny = test::Mount::tiny(card, "64k");
  if (!tiny.ok()) GTEST_SKIP() << "this machine does not allow mounting";
  makeCard(dir, "card", true);
  // Room for the card's own files and a little more: the finish runs out.
  const std::string filler = dir.write("card/photo.jpg", std::string(44 * 1024, 'x'));
  Status full = finishPiCard(card, kNow, answers());
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().find("Couldn't write "), std::string::npos) << full.error();
  EXPECT_NE(full.error().find(" on the card: "), std::string::npos) << full.error();
  EXPECT_NE(full.error().find("No space left on device"), std::string::npos) << full.error();
  // Nothing half-written: every file there is whole, and a second finish
  // with room to spare repairs the card.
  for (const auto& e : fs::recursive_directory_iterator(card))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  // The kernel command line still ends as makeCard wrote it, so a finish that runs out of room has
  // not yet switched the card over to files that may be incomplete.
  EXPECT_EQ(cmdlineWords(card).back(), "init=/usr/lib/raspberrypi-sys-mods/firstboot") << "not changed yet";
  fs::remove(filler);
  ASSERT_TRUE(finishPiCard(card, kNow, answers()));
  EXPECT_EQ(cmdlineWords(card).back(), "ds=nocloud;i=cairn-1765843200123");
  EXPECT_EQ(*readFile(card + "/cairn/cairn-firstboot.sh"), lfText(*assets::find("picard/cairn-firstboot.sh")));

  test::TempDir other;
  // The card is filled before it is made read-only. Mounting has already worked once by this
  // point, so a failure now is an error and not a reason to skip.
  const std::string locked = makeCard(other, "locked", true);
  test::Mount ro = test::Mount::readOnly(locked);
  ASSERT_TRUE(ro.ok());
  Status st = finishPiCard(locked, kNow, answers());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().rfind("Couldn't write", 0), 0u) << st.error();
  EXPECT_NE(st.error().find("Read-only file system"), std::string::npos) << st.error();
  // The error is shown to the user, so it must not carry the Wi-Fi password.
  EXPECT_EQ(st.error().find("abcd-efgh-jkmn"), std::string::npos);
}

}  // namespace
}  // namespace fh::picard
