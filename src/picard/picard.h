// Finishing a Raspberry Pi memory card: a card freshly written with
// Raspberry Pi OS is found among the plugged-in drives by its boot
// partition's files, and the installer writes onto it what makes the Pi
// name itself "cairn", make its user, switch its Wi-Fi on and install a
// one-shot start-up job (shipped inside the program, "picard/" among the
// embedded files) that later finds the library drive and runs the
// library's own Pi set-up from it. Nothing here talks to the Pi.
//
// Two boot-partition formats: "cloudinit" (current Raspberry Pi OS: the
// user-data and meta-data files, "ds=nocloud" on the kernel command line)
// and "systemd" (older releases: a firstrun.sh run once through
// "systemd.run=" words on the command line).
//
// The Wi-Fi password is written only where the card needs it (settings.txt,
// and as the user's password hash); it never appears in a log line or an
// error text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "http/request.h"
#include "util/result.h"

namespace fh::picard {

struct PiCard {
  std::string Path;       // "path": the boot partition's root
  std::string Label;      // "label": its label (or "Memory card") and " (root)"
  std::string Format;     // "format": "cloudinit" or "systemd"
  bool Finished = false;  // "finished": cairn/settings.txt is there
  bool Done = false;      // "done": cairn/done.txt is there (the Pi's set-up worked)
};

struct PiCardSettings {
  std::string WifiName, WifiPass, Country;
  bool CAIRN = false, Battery = false, Screen = false;
  // Trims and upper-cases, then checks; the error is a sentence for the page.
  Status check();
};

// A drive that may hold a card: its root and label.
struct Root {
  std::string path, label;
};

// The format of the boot partition at root ("cloudinit" or "systemd"), or
// "" when it is not one.
std::string piBootFormat(const std::string& root);

// The cards among roots.
std::vector<PiCard> listPiCards(const std::vector<Root>& roots);

// A Wi-Fi password to suggest: "xxxx-xxxx-xxxx" from 31 unambiguous letters
// and digits, drawn from the system's cryptographic random source.
std::string newPiPassword();
// A crypt salt of 16 characters from "./0-9A-Za-z", drawn the same way.
std::string newSalt();

// The SHA-512 crypt hash ("$6$salt$...", 5000 rounds) of password, as
// Linux keeps it in /etc/shadow; the salt is cut to 16 characters.
Result<std::string> sha512Crypt(const std::string& password, const std::string& salt);

// The card's cloud-init "user-data" for the user's password hash.
std::string cloudInitUserData(const std::string& hash);

// The first-run script of the older format.
std::string firstrunScript(const std::string& hash);

// Writes everything onto the card at root; the error is a sentence.
Status finishPiCard(const std::string& root, std::chrono::system_clock::time_point now, PiCardSettings settings);

// The two installer requests. roots lists the drives that may hold a card.
class PiCards {
 public:
  explicit PiCards(std::function<std::vector<Root>()> roots) : roots_(std::move(roots)) {}
  void handlePiCards(http::ResponseWriter& w, http::Request& r);
  void handlePiCardFinish(http::ResponseWriter& w, http::Request& r);

 private:
  std::function<std::vector<Root>()> roots_;
};

// The drives the system has mounted, as card candidates.
std::vector<Root> mountedRoots();

}  // namespace fh::picard
