/*
 * Turns the installer's inputs into checked or fixed forms without touching a running job.
 * Requests are judged by their Host and token, the page gets its token-independent words filled
 * in, and a start request becomes both the script's argument list and the saved choices, which
 * share scriptParts() so that they name the same parts. The remaining functions read back what a
 * download left in its folder.
 */
#include "installer/installer.h"

#include <boost/json.hpp>
#include <filesystem>
#include <set>

#include "util/files.h"
#include "util/json.h"
#include "util/random.h"
#include "util/strings.h"

namespace fh::installer {

namespace {

constexpr std::string_view kKnownParts[] = {"local",  "ai",     "devices", "medical", "reader",
                                            "repair", "viewer", "bigai",   "gpt4all"};

}  // namespace

bool localHost(const http::Request& r) {
  std::string host = r.headers.get("Host");
  // "host:port" (an IPv6 address is never accepted, so a colon is a port).
  if (size_t colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
    host.resize(colon);
  return host == "127.0.0.1" || host == "localhost";
}

std::string newSetupToken() {
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, so the byte 0xA7 gives "a7" and 16 bytes give 32 digits.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool guardPasses(const http::Request& r, const std::string& token) {
  // An empty token refuses every request, rather than matching an empty header.
  return localHost(r) && !token.empty() && r.headers.get("X-Setup-Token") == token;
}

std::map<std::string, std::string> areaWords(const std::string& kitFolder) {
  std::map<std::string, std::string> words = {{"LIBRARY_NAME", "the Hollowmere Library"}, {"AREA_NAME", "Local"}};
  auto env = readFile(kitFolder + "/local/region.env");
  if (!env) return words;
  for (std::string_view line : split(*env, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first "=", so a value may contain more of them. The value is kept as written,
    // without trimming or removing quotes; a later line for the same key replaces an earlier one,
    // and an empty value leaves the word as it was.
    std::string key(line.substr(0, eq)), value(line.substr(eq + 1));
    if ((key == "LIBRARY_NAME" || key == "AREA_NAME") && !value.empty()) words[key] = value;
  }
  return words;
}

std::string areaPage(std::string_view page, const std::map<std::string, std::string>& words) {
  auto word = [&words](const char* k) {
    auto it = words.find(k);
    return it == words.end() ? std::string() : it->second;
  };
  std::string area;
  json::quoteTo(word("AREA_NAME"), area);
  // Drops the surrounding quotes, because the page's placeholder already stands inside a JSON
  // string.
  area = area.substr(1, area.size() - 2);
  const std::string name = htmlEscape(word("LIBRARY_NAME"));
  std::string out(page);
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"__LIBRARY_NAME__", name}, {"__AREA_NAME__", area}}) {
    // Continues after the inserted text, so a value that contains its own placeholder cannot make
    // the loop run forever.
    for (size_t at = 0; (at = out.find(from, at)) != std::string::npos; at += to.size())
      out.replace(at, from.size(), to);
  }
  return out;
}

std::vector<std::string> scriptParts(const std::vector<std::string>& asked) {
  // "core" is missing from kKnownParts, so asking for it does not add it a second time. Unknown
  // names are dropped silently.
  std::vector<std::string> parts = {"core"};
  for (const std::string& p : asked)
    for (std::string_view known : kKnownParts)
      if (p == known) parts.push_back(p);
  return parts;
}

// With Dest "/mnt/x", Parts {"ai"}, Wiki "mini" and an empty Region the result is -Destination
// /mnt/x -Parts core,ai -WikipediaSize mini -SkipMaps. A Wiki value outside the three sizes skips
// Wikipedia, and a region with quotes or shell characters skips the maps instead of failing the
// request.
std::vector<std::string> downloadArgs(const StartRequest& s) {
  std::vector<std::string> args = {"-Destination", s.Dest, "-Parts"};
  std::string joined;
  for (const std::string& p : scriptParts(s.Parts)) joined += (joined.empty() ? "" : ",") + p;
  args.push_back(joined);
  if (s.Wiki == "maxi" || s.Wiki == "mini" || s.Wiki == "nopic") {
    args.insert(args.end(), {"-WikipediaSize", s.Wiki});
  } else {
    args.push_back("-SkipWikipedia");
  }
  const std::string region(trimSpace(s.Region));
  if (!region.empty() && region.find_first_of("\"'`$;&|<>") == std::string::npos) {
    args.insert(args.end(), {"-Region", region});
  } else {
    args.push_back("-SkipMaps");
  }
  return args;
}

std::string choicesJSON(const StartRequest& s, const std::string& started) {
  boost::json::array parts;
  for (const std::string& p : scriptParts(s.Parts)) parts.push_back(boost::json::string(p));
  boost::json::object o;  // keys in alphabetical order
  o["parts"] = std::move(parts);
  o["region"] = s.Region;
  o["reserveGB"] = s.ReserveGB;
  o["started"] = started;
  o["totalGB"] = s.TotalGB;
  o["wiki"] = s.Wiki;
  auto text = json::encodeIndented(o, "  ");
  return text ? *text + "\n" : "{}\n";
}

std::optional<std::vector<std::string>> readFailed(const std::string& folder) {
  auto text = readFile(folder + "/_failed.txt");
  if (!text) return std::nullopt;
  std::vector<std::string> items;
  std::set<std::string> seen;
  for (std::string_view raw : split(*text, '\n')) {
    // The steps build on each other: "FAILED: maps - FAILED (404) - will retry on the next run"
    // loses its ending, then its prefix, and becomes "maps (404)". Duplicates are judged on this
    // final form, so differently worded lines about one item can merge.
    std::string line(trimSpace(raw));
    constexpr std::string_view kRetry = " - will retry on the next run";
    if (line.size() >= kRetry.size() && line.compare(line.size() - kRetry.size(), kRetry.size(), kRetry) == 0)
      line.resize(line.size() - kRetry.size());
    line = std::string(trimSpace(line));
    if (line.rfind("FAILED: ", 0) == 0) line.erase(0, 8);
    if (size_t at = line.find(" - FAILED ("); at != std::string::npos) line.replace(at, 11, " (");
    if (line.empty() || !seen.insert(line).second) continue;
    items.push_back(line);
    if (items.size() == 60) break;
  }
  return items;
}

int64_t dirBytes(const std::string& folder) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  std::error_code ec;
  // A folder that cannot be opened gives 0, and an error while walking ends the loop with the
  // total so far. Links to folders are not followed.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2)) continue;
    auto size = it->is_regular_file(e2) ? it->file_size(e2) : 0;
    if (!e2) total += static_cast<int64_t>(size);
  }
  return total;
}

}  // namespace fh::installer
