// The wide-area map job: the street map cut (from the newest dated world
// map), the terrain cut, the town list and wide.json. A cut finished in an
// earlier run is known by its ".done.txt" (its parts text) and skipped; an
// unfinished street cut keeps its dated address in ".url.txt" so that it
// resumes on the same world map.
#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <numeric>

#include "http/reply.h"
#include "http/server.h"
#include "maps/jobs.h"
#include "maps/places.h"
#include "maps/pmtiles.h"
#include "platform/drives.h"
#include "util/files.h"
#include "util/json.h"
#include "util/strings.h"

namespace fh::maps {

namespace {

namespace bj = boost::json;

// With the error code form a path that cannot be examined counts as absent instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The saved parts text must match exactly, so an offer with other boxes or zooms is cut again even
// though a finished file is there.
bool cutDone(const std::string& file, const std::vector<cutPart>& parts) {
  auto done = readFile(file + ".done.txt");
  return done && *done == partsText(parts) && exists(file);
}

bj::value boxJSON(const Box& b) { return bj::array{b[0], b[1], b[2], b[3]}; }

bj::value offerJSON(const wideOffer& o) {
  bj::object j;
  j["label"] = o.Label;
  if (!o.Note.empty()) j["note"] = o.Note;
  j["bbox"] = boxJSON(o.Bbox);
  j["streets"] = o.Streets;
  j["terrain"] = o.Terrain;
  j["terrain_maxzoom"] = o.TerrainMaxzoom;
  j["mb"] = o.MB;
  // An offer without tiers sends null rather than an empty array, so the page can tell the two
  // apart.
  if (o.hasTiers) {
    bj::array tiers;
    for (const auto& t : o.Tiers) {
      bj::array boxes;
      for (const auto& b : t.Boxes) boxes.push_back(boxJSON(b));
      tiers.push_back(bj::object{{"label", t.Label}, {"boxes", boxes}, {"streets_maxzoom", t.Streets},
                                 {"terrain_maxzoom", t.Terrain}});
    }
    j["tiers"] = tiers;
  } else {
    j["tiers"] = nullptr;
  }
  return j;
}

}  // namespace

// Takes mu_, so it must not be called with that lock held. Sizes come in bytes and are shown in
// millions: 2500000 becomes 2.5.
void WideJob::progress(const std::string& step, uint64_t done, uint64_t total) {
  std::lock_guard lock(mu_);
  step_ = step;
  doneMB_ = static_cast<double>(done) / 1e6;
  totalMB_ = static_cast<double>(total) / 1e6;
}

// Runs the steps in a fixed order: streets, terrain, towns, and wide.json last. A failure returns
// at once and leaves the ".done.txt" files of finished cuts, so the next run goes on from there.
Status WideJob::runWide(const Cancel& cancel, const wideOffer& offer) {
  const std::string streets = folder_ + "/wide-streets.pmtiles", terrain = folder_ + "/wide-terrain.pmtiles";
  const std::string urlFile = streets + ".url.txt";
  const std::vector<cutPart> sParts = streetParts(offer), tParts = terrainParts(offer);

  if (!cutDone(streets, sParts)) {
    progress("Finding the newest world map…", 0, 0);
    std::string url;
    // The kept address counts only while the partial file exists and the address still answers.
    // Otherwise the newest map is looked up and its address replaces the kept one.
    if (auto kept = readFile(urlFile); kept && exists(streets + ".part")) {
      std::string u(trimSpace(*kept));
      if (!u.empty() && curlHead(cancel, u)) url = u;
    }
    if (url.empty()) {
      auto newest = newestStreets(cancel, offer.Streets);
      if (!newest) return fail(newest.error());
      url = *newest;
      // Written before the cut begins, so that a cut broken off at any point finds its address
      // again.
      if (auto st = writeStateFile(urlFile, url, 0644); !st) return st;
    }
    progress("Working out which pieces are needed…", 0, 0);
    if (auto st = cutPM(cancel, url, sParts, streets,
                        [this](uint64_t d, uint64_t t) { progress("Roads, trails, creeks and names (1 of 2)", d, t); });
        !st)
      return st;
    // The done mark comes before the address is removed. If the run ends between the two, the next
    // one sees a finished cut and never reads the leftover address, which is also why a failed
    // removal is ignored.
    if (auto st = writeStateFile(streets + ".done.txt", partsText(sParts), 0644); !st) return st;
    std::error_code ec;
    std::filesystem::remove(urlFile, ec);
  }

  bj::object terrainEntry;
  // Terrain is optional: without a source or parts the entry stays empty and is left out of
  // wide.json.
  if (!offer.Terrain.empty() && !tParts.empty()) {
    if (!cutDone(terrain, tParts)) {
      progress("Working out which pieces are needed…", 0, 0);
      if (auto st = cutPM(cancel, offer.Terrain, tParts, terrain,
                          [this](uint64_t d, uint64_t t) {
                            progress("Ground heights, for the topo lines (2 of 2)", d, t);
                          });
          !st)
        return st;
      if (auto st = writeStateFile(terrain + ".done.txt", partsText(tParts), 0644); !st) return st;
    }
    // Folds pick over the parts' top zooms, starting from the first part, which exists because
    // tParts was checked above. Parts with 12 and 9 give coarsest 9 and maxzoom 12.
    auto zooms = [&](auto pick) {
      return std::accumulate(tParts.begin(), tParts.end(), tParts.front().maxZ,
                             [&](uint8_t a, const cutPart& p) { return pick(a, p.maxZ); });
    };
    terrainEntry = {{"coarsest", zooms([](uint8_t a, uint8_t b) { return std::min(a, b); })},
                    {"file", "wide-terrain.pmtiles"},
                    {"maxzoom", zooms([](uint8_t a, uint8_t b) { return std::max(a, b); })}};
  }

  uint8_t streetMax = 0;
  for (const auto& p : sParts) streetMax = std::max(streetMax, p.maxZ);
  progress("Listing the towns, for the search…", 0, 0);
  auto places = widePlaces(cancel, streets, sParts, folder_ + "/wide-places.json");
  // Only a stop ends the run here. If the town list fails for another reason, the map is still
  // finished, without its "places" entry.
  if (!places && cancel.fired()) return fail(cancel.error());

  bj::object wide;
  wide["bbox"] = boxJSON(offer.Bbox);
  wide["label"] = offer.Label;
  wide["made"] = madeStamp();
  if (places && *places > 0) wide["places"] = "wide-places.json";
  wide["streets"] = "wide-streets.pmtiles";
  if (streetMax > 0) wide["streets_maxzoom"] = streetMax;
  if (!terrainEntry.empty()) wide["terrain"] = terrainEntry;
  wide["v"] = versionStamp();
  auto text = json::encodeIndented(wide, " ");
  if (!text) return fail(text.error());
  // Written after the archives it names, since handleMapWide reports a map as present as soon as
  // this file exists.
  if (auto st = writeStateFile(folder_ + "/wide.json", *text, 0644); !st) return st;
  std::error_code ec;
  // With the map complete the marks have done their work. Left in place, they would make a later
  // start with the same parts skip its cuts instead of fetching newer data.
  std::filesystem::remove(streets + ".done.txt", ec);
  std::filesystem::remove(terrain + ".done.txt", ec);
  return {};
}

// The archives are closed only after success, when the run may have put new files under the same
// names.
void WideJob::endedLocked(const Status& result, bool stopped) {
  MapJob::endedLocked(result, stopped);
  // Lock order: the job's mutex, then the open-archive table's.
  if (result && tiles_) tiles_->closeAll();
}

// Answers every permitted request with the offer and the job's state, also after a POST. A start
// refused for lack of room is therefore reported through the state's "error", not through an HTTP
// error.
void WideJob::handleMapWide(http::ResponseWriter& w, const http::Request& r) {
  const bool local = http::isLocal(r);
  if (r.method == "POST") {
    if (!local) return http::writeError(w, 403, "only the device running the library can do this");
    const std::string what = jobAction(r);
    // Held from the test of running_ through startLocked(), so two requests at once cannot both
    // start the job.
    std::lock_guard lock(mu_);
    if (what == "stop" && running_ && cancel_) {
      cancel_->cancel();
    } else if (what == "start" && !running_) {
      if (auto offer = wideOffered(folder_)) {
        std::string refusal = roomRefusal(offer->MB, platform::diskSpace(folder_).first);
        if (!refusal.empty()) {
          error_ = refusal;
        } else {
          // Cleared here so that the reply below does not show the sizes of the previous run.
          doneMB_ = totalMB_ = 0;
          // The offer is copied into the task, which outlives this request and its local
          // variables.
          startLocked([this, o = *offer](const Cancel& c) { return runWide(c, o); });
        }
      }
    }
  }
  auto offer = wideOffered(folder_);
  bj::object state;
  {
    std::lock_guard lock(mu_);
    state = {{"running", running_}, {"step", step_}, {"doneMB", doneMB_}, {"totalMB", totalMB_}, {"error", error_}};
  }
  http::writeJSON(w, bj::object{{"offer", offer ? offerJSON(*offer) : bj::value(nullptr)},
                                {"have", exists(folder_ + "/wide.json")},
                                {"state", state},
                                {"local", local}});
}

}  // namespace fh::maps
