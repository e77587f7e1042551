/*
 * Prepares a Raspberry Pi OS boot partition so that the Pi sets itself up at its first start. One
 * handler lists the mounted roots that look like such a partition; the other checks the chosen
 * path against a new listing and hands the answers to finishPiCard. That checks the settings, puts
 * the set-up files and answers into the cairn folder, then adds either cloud-init files or a
 * first-start script, as piBootFormat decides. The kernel command line that sets this going is
 * written last, so an earlier failure leaves it as it was.
 */
#include "picard/picard.h"

#include <crypt.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <memory>

#include "assets/embedded.h"
#include "http/reply.h"
#include "platform/drives.h"
#include "util/files.h"
#include "util/random.h"
#include "util/strings.h"

namespace fh::picard {

namespace {

// A file that exists and is not a folder.
bool fileAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// count characters drawn uniformly from alphabet with the system's
// cryptographic random source.
std::string randomFrom(std::string_view alphabet, size_t count) {
  std::string out;
  // Keeps the draw even: for 31 characters the limit is 248 = 8 * 31, as bytes 248 to 255 would
  // favour the first eight. For 64 characters it is 256 and nothing is thrown back.
  const unsigned limit = 256 - 256 % alphabet.size();  // draws at or above are thrown back
  while (out.size() < count) {
    unsigned char buf[64];
    randomBytes(buf, sizeof buf);
    for (size_t i = 0; i < sizeof buf && out.size() < count; i++)
      if (buf[i] < limit) out += alphabet[buf[i] % alphabet.size()];
  }
  return out;
}

// The text of a system error message, without the step and path our
// writer puts in front of it.
std::string reasonOf(const std::string& error) {
  // The last ": " counts, since the step and path come before it; a text without one is returned
  // whole.
  size_t colon = error.rfind(": ");
  return colon == std::string::npos ? error : error.substr(colon + 2);
}

// Writes one file onto the card (rel uses "/"); the error is a sentence.
Status writeCard(const std::string& root, const std::string& rel, std::string_view data, unsigned mode = 0644) {
  Status st = writeStateFile(root + "/" + rel, data, mode);
  if (!st) return fail("Couldn't write " + rel + " on the card: " + reasonOf(st.error()));
  return st;
}

// For a double-quoted YAML string: backslashes doubled, quotes escaped.
std::string yamlQuoted(std::string_view s) {
  // Line breaks are not escaped, so callers must pass text of a single line.
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string lf(std::string_view s) {
  std::string out;
  // Drops a carriage return only directly before a line feed; a lone one stays.
  for (size_t i = 0; i < s.size(); i++)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

std::string crlf(std::string_view s) {
  std::string out;
  // Going through lf() first keeps an existing CR LF from becoming CR CR LF.
  for (char c : lf(s)) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Finds the cairn folder under either boot path, writes the unit with its paths changed to match
// and enables it. firstrunScript cuts this text at "; systemctl start", so the start has to remain
// the last command.
constexpr const char* kServiceInstall =
    "B=/boot/firmware; [ -f \"$B/cairn/cairn-firstboot.sh\" ] || B=/boot; "
    "sed \"s#/boot/firmware/cairn#$B/cairn#g\" \"$B/cairn/cairn-firstboot.service\" "
    "> /etc/systemd/system/cairn-firstboot.service; systemctl daemon-reload; "
    "systemctl enable cairn-firstboot.service; systemctl start --no-block cairn-firstboot.service";

// systemd brings back the saved radio state at each start; 0 means not blocked, so the Wi-Fi stays
// on after a restart.
constexpr const char* kWifiOn = "for f in /var/lib/systemd/rfkill/*:wlan; do echo 0 > \"$f\"; done";

}  // namespace

Status PiCardSettings::check() {
  static const RE2 kName(R"(^[A-Za-z0-9_-]{1,32}$)");
  // Spaces, quotes, dollar signs and backslashes are left out; finishPiCard writes the value
  // unquoted into settings.txt.
  static const RE2 kPass(R"(^[A-Za-z0-9_.,!@#%+=:-]{8,63}$)");
  static const RE2 kCountry(R"(^[A-Z]{2}$)");
  // Cleans the fields in place before testing them, so the caller goes on with the cleaned values:
  // " us " becomes "US".
  WifiName = std::string(trimSpace(WifiName));
  WifiPass = std::string(trimSpace(WifiPass));
  Country = std::string(trimSpace(Country));
  for (char& c : Country)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (!RE2::FullMatch(WifiName, kName))
    return fail("The Wi-Fi name can have 1 to 32 letters, numbers, - or _ (no spaces).");
  if (!RE2::FullMatch(WifiPass, kPass))
    return fail("The Wi-Fi password needs 8 to 63 letters, numbers or simple symbols (no spaces).");
  if (!RE2::FullMatch(Country, kCountry)) return fail("The country is a 2-letter code, like US.");
  return Status::Ok();
}

// Needs both text files and at least one of the firmware files, else the answer is "". Finishing a
// card doesn't change its format: the cloud-init way leaves user-data behind, and the other way
// adds none of the three names tested last.
std::string piBootFormat(const std::string& root) {
  if (!fileAt(root + "/config.txt") || !fileAt(root + "/cmdline.txt")) return "";
  bool firmware = false;
  for (const char* f :
       {"start4.elf", "start.elf", "kernel8.img", "kernel_2712.img", "bcm2711-rpi-4-b.dtb", "bcm2712-rpi-5-b.dtb"})
    firmware = firmware || fileAt(root + "/" + f);
  if (!firmware) return "";
  for (const char* f : {"user-data", "meta-data", "network-config"})
    if (fileAt(root + "/" + f)) return "cloudinit";
  return "systemd";
}

std::vector<PiCard> listPiCards(const std::vector<Root>& roots) {
  std::vector<PiCard> out;
  for (const Root& r : roots) {
    std::string format = piBootFormat(r.path);
    if (format.empty()) continue;
    // finishPiCard writes settings.txt and removes done.txt, so a card just finished here has the
    // first flag set and the second clear.
    out.push_back(
        {r.path, r.label, format, fileAt(r.path + "/cairn/settings.txt"), fileAt(r.path + "/cairn/done.txt")});
  }
  return out;
}

std::vector<Root> mountedRoots() {
  std::vector<Root> out;
  for (const platform::Drive& d : platform::cardRoots()) out.push_back({d.Path, d.Label});
  return out;
}

std::string newPiPassword() {
  // The alphabet leaves out i, l, o, 0 and 1, which are easily misread. With its two hyphens the
  // result has 14 characters, all accepted by PiCardSettings::check().
  std::string s = randomFrom("abcdefghjkmnpqrstuvwxyz23456789", 12);
  return s.substr(0, 4) + "-" + s.substr(4, 4) + "-" + s.substr(8, 4);
}

std::string newSalt() { return randomFrom("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 16); }

Result<std::string> sha512Crypt(const std::string& password, const std::string& salt) {
  // crypt_data is large, so it lives on the heap; make_unique also zeroes it, as crypt_r expects
  // before its first use.
  auto data = std::make_unique<crypt_data>();
  const std::string setting = "$6$" + salt.substr(0, 16);
  const char* hash = ::crypt_r(password.c_str(), setting.c_str(), data.get());
  // Failure can show as null or as a text starting with "*", so the first character is tested as
  // well.
  if (!hash || hash[0] != '$') return fail("the password could not be hashed");
  return std::string(hash);
}

std::string cloudInitUserData(const std::string& hash) {
  std::string s;
  s += "#cloud-config\n";
  s += "# Put here by the library installer (\"Finish a Raspberry Pi memory card\").\n";
  s += "# It names this Pi \"cairn\", makes its user, switches its Wi-Fi on and installs\n";
  s += "# the start-up job cairn/cairn-firstboot.sh; see cairn/READ-ME.txt.\n";
  s += "manage_resolv_conf: false\n\n";
  s += "hostname: \"cairn\"\nmanage_etc_hosts: true\n\n";
  s += "user:\n  name: \"cairn\"\n  shell: /bin/bash\n  lock_passwd: false\n";
  s += "  passwd: " + yamlQuoted(hash) + "\n  sudo: null\n\n";
  s += "runcmd:\n";
  s += "  - [ rfkill, unblock, wifi ]\n";
  // cloud-init runs a list item directly, without a shell, so the loop and redirection in this
  // text need sh -c.
  s += "  - [ sh, -c, " + yamlQuoted(kWifiOn) + " ]\n";
  s += "  - [ sh, -c, " + yamlQuoted(kServiceInstall) + " ]\n";
  return s;
}

std::string firstrunScript(const std::string& hash) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "# Put here by the library installer (\"Finish a Raspberry Pi memory card\").\n";
  s += "# Runs once, at the very first start: names the Pi, sets its user's password,\n";
  s += "# switches the Wi-Fi on and installs the start-up job cairn/cairn-firstboot.sh.\n";
  // A failing step doesn't stop the script, and it ends with exit 0, so systemd counts the run as
  // a success and restarts the Pi as the command line asks.
  s += "set +e\n";
  s += "B=/boot/firmware; [ -f \"$B/cairn/cairn-firstboot.sh\" ] || B=/boot\n\n";
  s += "if [ -x /usr/lib/raspberrypi-sys-mods/imager_custom ]; then\n";
  s += "  /usr/lib/raspberrypi-sys-mods/imager_custom set_hostname cairn\n";
  s += "else\n";
  s += "  echo cairn > /etc/hostname\n";
  s += "  sed -i \"s/^127\\.0\\.1\\.1.*/127.0.1.1\\tcairn/\" /etc/hosts\n";
  s += "fi\n\n";
  s += "FIRSTUSER=$(getent passwd 1000 | cut -d: -f1)\n";
  s += "if [ -x /usr/lib/userconf-pi/userconf ]; then\n";
  // The single quotes keep the shell from expanding the dollar signs in the hash.
  s += "  /usr/lib/userconf-pi/userconf 'cairn' '" + hash + "'\n";
  s += "else\n";
  // The password is set while the account still has its old name; login, home folder and group are
  // renamed after that.
  s += "  echo \"$FIRSTUSER:\"'" + hash + "' | chpasswd -e\n";
  s += "  if [ \"$FIRSTUSER\" != cairn ]; then\n";
  s += "    usermod -l cairn \"$FIRSTUSER\"\n";
  s += "    usermod -m -d /home/cairn cairn\n";
  s += "    groupmod -n cairn \"$FIRSTUSER\"\n";
  s += "  fi\n";
  s += "fi\n\n";
  s += "rfkill unblock wifi\n";
  s += std::string(kWifiOn) + "\n\n";
  // Leaves out the start command: the job is only enabled here and first runs after the restart.
  s += std::string(kServiceInstall).substr(0, std::string(kServiceInstall).find("; systemctl start")) + "\n\n";
  s += "rm -f /boot/firstrun.sh \"$B/firstrun.sh\"\n";
  // Cuts from the first " systemd.run" to the end of the line, so the script isn't run again at
  // the next start. Words placed after those that finishPiCard appends would be lost too.
  s += "sed -i 's| systemd.run.*||g' \"$B/cmdline.txt\"\n";
  s += "exit 0\n";
  return s;
}

Status finishPiCard(const std::string& root, std::chrono::system_clock::time_point now, PiCardSettings settings) {
  if (Status st = settings.check(); !st) return st;
  const std::string format = piBootFormat(root);
  if (format.empty())
    return fail(
        "That isn't a Raspberry Pi memory card (its boot part). Write Raspberry Pi OS onto it with Raspberry Pi "
        "Imager first.");
  std::error_code ec;
  std::filesystem::create_directories(root + "/cairn", ec);
  if (ec || !platform::isDir(root + "/cairn")) return fail("Couldn't write on the card: " + ec.message());

  for (const char* name : {"cairn-firstboot.sh", "cairn-firstboot.service", "READ-ME.txt"}) {
    std::string text(assets::find(std::string("picard/") + name).value_or(""));
    // The shell script and the unit need plain line feeds, as a carriage return would become part
    // of the "#!" line; the text for people gets CR LF.
    text = std::string_view(name) == "READ-ME.txt" ? crlf(text) : lf(text);
    if (Status st = writeCard(root, std::string("cairn/") + name, text); !st) return st;
  }

  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The day is in UTC, so it can differ from the local date.
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  auto yn = [](bool b) { return b ? "y" : "n"; };
  std::string answers =
      "# The answers for SETUP-Raspberry-Pi.sh, chosen in the library installer on " + std::string(day) + ".\n" +
      "# The Pi takes the Wi-Fi password out of this file once its setup has worked.\n" +
      "WIFI_NAME=" + settings.WifiName + "\nWIFI_PASS=" + settings.WifiPass + "\nCOUNTRY=" + settings.Country +
      "\nCAIRN=" + yn(settings.CAIRN) + "\nBATTERY=" + yn(settings.Battery) + "\nSCREEN=" + yn(settings.Screen) + "\n";
  if (Status st = writeCard(root, "cairn/settings.txt", answers); !st) return st;
  // An old done.txt would show the card as done although its answers are new. A file that isn't
  // there is no error.
  std::filesystem::remove(root + "/cairn/done.txt", ec);

  // The user's login password is the Wi-Fi password.
  auto hash = sha512Crypt(settings.WifiPass, newSalt());
  if (!hash) return fail("Couldn't write on the card: " + hash.error());

  auto cmdline = readFile(root + "/cmdline.txt");
  if (!cmdline) return fail("Couldn't read cmdline.txt on the card: " + reasonOf(cmdline.error()));
  static const RE2 kAdded(
      R"(\s+(ds=nocloud;i=\S+|systemd\.run=\S+|systemd\.run_success_action=\S+|systemd\.unit=kernel-command-line\.target))");
  std::string line(trimSpace(*cmdline));
  // Takes out what an earlier finish added, so repeats don't pile up: "rootwait
  // ds=nocloud;i=cairn-1" becomes "rootwait".
  RE2::GlobalReplace(&line, kAdded, "");
  std::string words;
  for (std::string_view w : fields(trimSpace(line))) {
    // With an overlay root, changes to the system are kept in memory and lost at restart, and the
    // set-up would go with them.
    if (w == "boot=overlay") continue;
    if (!words.empty()) words += ' ';
    words += w;
  }

  if (format == "cloudinit") {
    // Milliseconds make the id new for each finish, and cloud-init repeats its once-per-instance
    // steps when the id changes. meta-data and the command line have to carry the same id.
    const std::string id =
        "cairn-" +
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    if (Status st = writeCard(root, "meta-data", "instance-id: " + id + "\n"); !st) return st;
    if (Status st = writeCard(root, "user-data", cloudInitUserData(*hash)); !st) return st;
    std::filesystem::remove(root + "/firstrun.sh", ec);
    words += " ds=nocloud;i=" + id;
  } else {
    if (Status st = writeCard(root, "firstrun.sh", firstrunScript(*hash), 0755); !st) return st;
    words += " systemd.run=/boot/firstrun.sh systemd.run_success_action=reboot systemd.unit=kernel-command-line.target";
  }
  return writeCard(root, "cmdline.txt", words);
}

void PiCards::handlePiCards(http::ResponseWriter& w, http::Request& r) {
  boost::json::array cards;
  for (const PiCard& c : listPiCards(roots_ ? roots_() : std::vector<Root>{}))
    cards.push_back(boost::json::object{
        {"path", c.Path}, {"label", c.Label}, {"format", c.Format}, {"finished", c.Finished}, {"done", c.Done}});
  // The password is only a suggestion: it is new for each request, isn't kept here and takes
  // effect only if it comes back as wifiPass.
  http::writeJSON(w, boost::json::object{{"cards", std::move(cards)}, {"password", newPiPassword()}, {"os", "linux"}});
}

void PiCards::handlePiCardFinish(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return http::writeError(w, 405, "POST only");
  auto answer = [&w](Status st) {
    if (st) {
      http::writeJSON(w, boost::json::object{{"ok", true}, {"user", "cairn"}, {"address", "http://192.168.4.1:8096"}});
    } else {
      http::writeJSON(w, boost::json::object{{"ok", false}, {"error", st.error()}});
    }
  };
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return answer(fail("Bad request."));
  const boost::json::object& o = v.as_object();
  auto text = [&o](const char* key) {
    const boost::json::value* x = o.if_contains(key);
    // A missing key or a value of another type becomes an empty text, which the path test or
    // PiCardSettings::check() then refuses.
    return x && x->is_string() ? std::string(x->as_string()) : std::string();
  };
  auto flag = [&o](const char* key) {
    const boost::json::value* x = o.if_contains(key);
    return x && x->is_bool() && x->as_bool();
  };
  const std::string path = text("path");
  bool present = false;
  // Listing again catches a card pulled out since the page was shown, and limits writing to roots
  // that look like a Pi's boot partition.
  for (const PiCard& c : listPiCards(roots_ ? roots_() : std::vector<Root>{})) present = present || c.Path == path;
  if (path.empty() || !present)
    return answer(fail("That memory card isn't plugged in any more. Plug it in and press Look again."));
  PiCardSettings s{text("wifiName"), text("wifiPass"), text("country"), flag("cairn"), flag("battery"), flag("screen")};
  answer(finishPiCard(path, std::chrono::system_clock::now(), std::move(s)));
}

}  // namespace fh::picard
