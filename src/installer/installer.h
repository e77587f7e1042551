// Installer mode (-setup): instead of the library, a point-and-click
// installer on the loopback address that downloads the library onto a
// chosen drive through the kit's installer script, and finishes Raspberry
// Pi memory cards. This header holds the installer's rules that need no
// running job: the request guard, the area words of the kit, the start
// request's script arguments, and what is read back from the destination.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"

namespace fh::installer {

// The script's library folder inside a destination.
inline constexpr std::string_view kLibraryFolder = "Mosswell";

// Whether the request's Host is exactly "127.0.0.1" or "localhost" (with or
// without a port): the installer answers nobody else, not even other names
// of this machine.
bool localHost(const http::Request& r);

// A fresh setup token: 16 bytes from the system's cryptographic random
// source as 32 lower-case hex digits.
std::string newSetupToken();

// The full guard of the installer's requests: a local Host and the token in
// "X-Setup-Token".
bool guardPasses(const http::Request& r, const std::string& token);

// "LIBRARY_NAME" and "AREA_NAME" from the kit's local/region.env, else
// "the Hollowmere Library" and "Local".
std::map<std::string, std::string> areaWords(const std::string& kitFolder);

// The installer page with the area words put in: the library name
// HTML-escaped, the area name as the inside of a JSON string.
std::string areaPage(std::string_view page, const std::map<std::string, std::string>& words);

// What the page asks to download.
struct StartRequest {
  std::string Dest;
  std::vector<std::string> Parts;
  std::string Wiki, Region;
  double TotalGB = 0, ReserveGB = 0;
};

// The parts passed on: "core" first, then the known parts in the order asked.
std::vector<std::string> scriptParts(const std::vector<std::string>& asked);

// The script's arguments for a download.
std::vector<std::string> downloadArgs(const StartRequest& s);

// "_choices.json": the request's choices, keys in alphabetical order,
// indented by two spaces; started is the local time in RFC 3339 form.
std::string choicesJSON(const StartRequest& s, const std::string& started);

// The items the script could not fetch ("_failed.txt" in folder), at most
// 60, each once; nullopt when there is no such file.
std::optional<std::vector<std::string>> readFailed(const std::string& folder);

// The bytes of every file below folder; what cannot be read is skipped.
int64_t dirBytes(const std::string& folder);

}  // namespace fh::installer
