// What both download jobs share: reading the offers from index.json, the
// room check, the job thread and its closing messages, and the date stamps
// of the files that describe a finished download.
#include "maps/jobs.h"

#include <boost/json.hpp>

#include <cmath>
#include <cstdio>
#include <ctime>

#include "maps/cut.h"
#include "util/files.h"

namespace fh::maps {

namespace {

namespace bj = boost::json;

// Decoding helpers: a member of the wrong type makes the whole file
// undecodable (no offer); a missing member keeps the default.
struct Decoder {
  // Once false it stays false: callers decode all members first and test it once before returning
  // the offer.
  bool ok = true;

  void str(const bj::object& o, const char* key, std::string& out) {
    if (auto* v = o.if_contains(key)) {
      if (v->is_string()) out = std::string(v->get_string());
      else if (!v->is_null()) ok = false;
    }
  }
  void number(const bj::object& o, const char* key, double& out) {
    if (auto* v = o.if_contains(key)) {
      if (v->is_number()) out = v->to_number<double>();
      else if (!v->is_null()) ok = false;
    }
  }
  template <class Int>
  void integer(const bj::object& o, const char* key, Int& out) {
    if (auto* v = o.if_contains(key)) {
      if (v->is_null()) return;
      boost::system::error_code ec;
      // The error code catches numbers that Int can't hold exactly: for a uint8_t, both 300 and
      // 12.5 clear ok, and out keeps its default.
      Int n = v->is_number() ? v->to_number<Int>(ec) : Int{};
      if (!v->is_number() || ec) ok = false;
      else out = n;
    }
  }
  // Takes at most four numbers. A shorter array leaves the remaining corners as they were, and
  // further elements are ignored.
  void box(const bj::value* v, Box& out) {
    if (!v || v->is_null()) return;
    if (!v->is_array()) {
      ok = false;
      return;
    }
    const auto& a = v->get_array();
    for (size_t i = 0; i < a.size() && i < 4; i++) {
      if (!a[i].is_number()) {
        ok = false;
        return;
      }
      out[i] = a[i].to_number<double>();
    }
  }
};

// A file that can't be read, JSON that doesn't parse and a top level that isn't an object all give
// the same empty result, so callers see just "no offer".
std::optional<bj::object> readIndex(const std::string& folder) {
  auto text = readFile(folder + "/index.json");
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = bj::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace

// Structural errors, such as tiers that are not an array, end the decoding at once, while wrong
// member types are gathered in d.ok and tested at the end. The street address is required; a
// missing terrain address is accepted.
std::optional<wideOffer> wideOffered(const std::string& folder) {
  auto index = readIndex(folder);
  if (!index) return std::nullopt;
  const bj::value* w = index->if_contains("wide");
  if (!w || !w->is_object()) return std::nullopt;
  const auto& o = w->get_object();
  Decoder d;
  wideOffer offer;
  d.str(o, "label", offer.Label);
  d.str(o, "note", offer.Note);
  d.box(o.if_contains("bbox"), offer.Bbox);
  d.str(o, "streets", offer.Streets);
  d.str(o, "terrain", offer.Terrain);
  d.integer(o, "terrain_maxzoom", offer.TerrainMaxzoom);
  d.number(o, "mb", offer.MB);
  // A null "tiers" counts as absent and leaves hasTiers false, while an empty array sets it.
  // streetParts and terrainParts fall back to the single Bbox in both cases.
  if (const bj::value* tiers = o.if_contains("tiers"); tiers && !tiers->is_null()) {
    if (!tiers->is_array()) return std::nullopt;
    offer.hasTiers = true;
    for (const auto& t : tiers->get_array()) {
      if (!t.is_object()) return std::nullopt;
      wideTier tier;
      d.str(t.get_object(), "label", tier.Label);
      d.integer(t.get_object(), "streets_maxzoom", tier.Streets);
      d.integer(t.get_object(), "terrain_maxzoom", tier.Terrain);
      if (const bj::value* boxes = t.get_object().if_contains("boxes"); boxes && !boxes->is_null()) {
        if (!boxes->is_array()) return std::nullopt;
        for (const auto& b : boxes->get_array()) {
          Box box{};
          d.box(&b, box);
          tier.Boxes.push_back(box);
        }
      }
      offer.Tiers.push_back(std::move(tier));
    }
  }
  if (!d.ok || offer.Streets.empty()) return std::nullopt;
  return offer;
}

std::optional<satOffer> satOffered(const std::string& folder) {
  auto index = readIndex(folder);
  if (!index) return std::nullopt;
  const bj::value* s = index->if_contains("satellite");
  if (!s || !s->is_object()) return std::nullopt;
  Decoder d;
  satOffer offer;
  const auto& o = s->get_object();
  d.str(o, "file", offer.File);
  d.integer(o, "maxzoom", offer.Maxzoom);
  d.str(o, "online", offer.Online);
  d.integer(o, "online_maxzoom", offer.OnlineMaxzoom);
  d.number(o, "detail_mb", offer.DetailMB);
  // The name and the area come from the top level of index.json, not from its "satellite" object.
  d.str(*index, "name", offer.Name);
  d.box(index->if_contains("bbox"), offer.Area);
  // There must be at least one zoom level between the archive's own depth and the online depth.
  // The limits 0 and 20 also keep the zoom within uint8_t and the tile counts far below 64 bits.
  if (!d.ok || offer.Online.empty() || offer.File.empty() || offer.Maxzoom < 0 ||
      !(offer.Maxzoom < offer.OnlineMaxzoom) || offer.OnlineMaxzoom > 20)
    return std::nullopt;
  // An area too large to fetch picture by picture is no offer.
  uint64_t count = 0;
  // Counts only the levels to be fetched: with Maxzoom 13 and OnlineMaxzoom 16 these are 14, 15
  // and 16. Testing the sum after each level stops early on a large area.
  for (int z = offer.Maxzoom + 1; z <= offer.OnlineMaxzoom; z++) {
    auto r = tilesIn(static_cast<uint8_t>(z), offer.Area[0], offer.Area[1], offer.Area[2], offer.Area[3]);
    // A box with its edges swapped covers no tiles. Without this test the unsigned subtraction
    // below would wrap round.
    if (r.x1 < r.x0 || r.y1 < r.y0) continue;
    count += (uint64_t{r.x1} - r.x0 + 1) * (uint64_t{r.y1} - r.y0 + 1);
    if (count > kMaxSatTiles) return std::nullopt;
  }
  return offer;
}

// Gives one part per box of each tier that has streets, in tier order. A tier with two boxes and
// Streets 14 gives two parts of depth 14. widePlaces takes its zoom from the first part, so the
// order matters there.
std::vector<cutPart> streetParts(const wideOffer& o) {
  if (o.Tiers.empty()) return {{o.Bbox, 15}};
  std::vector<cutPart> parts;
  for (const auto& t : o.Tiers)
    if (t.Streets > 0)
      for (const auto& b : t.Boxes) parts.push_back({b, t.Streets});
  return parts;
}

std::vector<cutPart> terrainParts(const wideOffer& o) {
  // A TerrainMaxzoom of 0 means that no depth was given, and 12 is used in its place.
  if (o.Tiers.empty()) return {{o.Bbox, o.TerrainMaxzoom ? o.TerrainMaxzoom : uint8_t{12}}};
  std::vector<cutPart> parts;
  for (const auto& t : o.Tiers)
    if (t.Terrain > 0)
      for (const auto& b : t.Boxes) parts.push_back({b, t.Terrain});
  return parts;
}

std::string jobAction(const http::Request& r, size_t limit) {
  boost::system::error_code ec;
  // If the limit cuts through the object, the JSON left is incomplete, fails to parse and gives
  // "".
  auto body = bj::parse(std::string_view(r.body).substr(0, limit), ec);
  if (ec || !body.is_object()) return "";
  auto* d = body.get_object().if_contains("do");
  return d && d->is_string() ? std::string(d->get_string()) : "";
}

std::string roomRefusal(double mb, double freeGB) {
  // Half a GB is kept as a margin: 2048 MB needs 2.5 GB, so 2.4 GB free is refused and 2.5 GB is
  // accepted.
  const double need = mb / 1024 + 0.5;
  if (freeGB >= need) return "";
  char buf[160];
  std::snprintf(buf, sizeof buf, "Not enough room on the drive: it needs about %.1f GB and %.1f GB is free.", need,
                freeGB);
  return buf;
}

Result<std::string> newestStreets(const Cancel& cancel, const std::string& tmpl) {
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < 12; i++) {
    // UTC days have no clock changes, so each step of 86400 seconds lands on the calendar day
    // before.
    std::time_t day = now - static_cast<std::time_t>(i) * 86400;
    std::tm tm{};
    gmtime_r(&day, &tm);
    char date[16];
    std::strftime(date, sizeof date, "%Y%m%d", &tm);
    std::string url = tmpl;
    // Replaces every "{date}" in the template. The loop ends because the digits put in can't form
    // the placeholder again.
    for (size_t at; (at = url.find("{date}")) != std::string::npos;) url.replace(at, 6, date);
    if (curlHead(cancel, url)) return url;
    // Tested after a failed request, so that a stop is reported as such and the earlier days are
    // not tried.
    if (cancel.fired()) return fail(cancel.error());
  }
  return fail("could not reach the world map: is this computer on the internet?");
}

// The stamps of wide.json and satellite.json: "December 2026" (local time)
// and the UTC time as fourteen digits.
std::string madeStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // A fixed table keeps the month names English whatever the locale is, which strftime would not
  // promise.
  static const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};
  return std::string(kMonths[tm.tm_mon]) + " " + std::to_string(tm.tm_year + 1900);
}

std::string versionStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  // The fields run from year to second at fixed widths, so later stamps also sort later as text.
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

MapJob::~MapJob() { stopAndJoin(); }

// Asks the job to stop and takes the thread out under the lock, but joins after releasing it: the
// job thread locks mu_ to record its end, so joining under the lock would deadlock. Derived
// destructors must call this while their own members still exist, since run and endedLocked may
// use them. A second call finds no thread to join and does nothing.
void MapJob::stopAndJoin() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    if (cancel_) cancel_->cancel();
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void MapJob::startLocked(std::function<Status(const Cancel&)> run) {
  // A second start while a job runs is ignored, and the running job's record stays untouched.
  if (running_) return;
  // A finished job's thread has left its last critical section already.
  if (thread_.joinable()) thread_.join();
  Cancel cancel;
  // Each job gets a new Cancel, so a stop meant for an earlier job can't end this one.
  cancel_ = cancel;
  running_ = true;
  error_.clear();
  step_ = "Starting…";
  thread_ = std::thread([this, cancel, run = std::move(run)] {
    Status result;
    try {
      result = run(cancel);
    } catch (const std::exception& e) {  // a job thread must end with its record set
      result = fail(e.what());
    }
    // The record changes in one critical section, so nobody holding mu_ sees running_ false with
    // the outcome still unset.
    std::lock_guard lock(mu_);
    running_ = false;
    cancel_.reset();
    endedLocked(result, cancel.fired());
  });
}

void MapJob::endedLocked(const Status& result, bool stopped) {
  // Success is tested first: a stop that comes too late to interrupt the job still ends as "Done".
  if (result) {
    step_ = "Done";
    return;
  }
  step_.clear();
  error_ = stopped ? "Stopped. What has been downloaded is kept: press Download again to carry on from there."
                   : "It stopped: " + result.error() +
                         ". Check the internet connection and that the drive can be written to, then press "
                         "Download again: it carries on from where it stopped.";
}

}  // namespace fh::maps
