// The two map downloads run from the web app on the computer holding the
// library: a wide-area street and terrain map cut out of world maps, and
// the close-up satellite photos of the local area. What is offered comes
// from Map/data/index.json; each job keeps its progress in files in
// Map/data, so a stopped or broken job carries on where it stopped.
#pragma once

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/request.h"
#include "maps/cut.h"
#include "util/cancel.h"
#include "util/result.h"

namespace fh::maps {

class TileServer;

struct wideTier {
  std::string Label;
  std::vector<Box> Boxes;
  uint8_t Streets = 0;  // deepest street zoom; 0: no street part
  uint8_t Terrain = 0;  // deepest terrain zoom; 0: no terrain part
};

struct wideOffer {
  std::string Label, Note;
  Box Bbox{};
  std::string Streets;  // address template; "{date}" is a date as YYYYMMDD
  std::string Terrain;
  uint8_t TerrainMaxzoom = 0;
  double MB = 0;
  std::vector<wideTier> Tiers;
  bool hasTiers = false;  // "tiers" was given (possibly empty)
};

struct satOffer {
  std::string File;
  int Maxzoom = 0;
  std::string Online;  // "{z}", "{x}", "{y}" are replaced
  int OnlineMaxzoom = 0;
  double DetailMB = 0;
  std::string Name;
  Box Area{};
};

struct satTile {
  unsigned z = 0;
  uint64_t x = 0, y = 0;
  uint64_t id() const;
};

// The offers of folder/index.json, read anew on every call.
std::optional<wideOffer> wideOffered(const std::string& folder);
// No offer: an area of more than kMaxSatTiles pictures.
constexpr uint64_t kMaxSatTiles = 2'000'000;
std::optional<satOffer> satOffered(const std::string& folder);

// The parts of the offer: its street and terrain cuts.
std::vector<cutPart> streetParts(const wideOffer& o);
std::vector<cutPart> terrainParts(const wideOffer& o);

// The "do" of a job request's JSON body (read up to limit bytes); "" when
// the body is not such an object.
std::string jobAction(const http::Request& r, size_t limit = SIZE_MAX);

// The refusal when need MB do not fit the free GB; "" when they do.
std::string roomRefusal(double mb, double freeGB);

// The first dated street map address that answers, today (UTC) and back 11 days.
Result<std::string> newestStreets(const Cancel& cancel, const std::string& tmpl);

std::vector<satTile> satTiles(const satOffer& o);
std::string satURL(const std::string& tmpl, unsigned z, uint64_t x, uint64_t y);
// Fetches a batch of pictures with one curl into folder: one per tile in
// order, "" for a tile the server does not have.
Result<std::vector<std::string>> satBatch(const Cancel& cancel, const std::string& tmpl,
                                          const std::vector<satTile>& tiles, const std::string& folder);
// The detail archive's name for the coarse archive file.
std::string detailName(const satOffer& o);

// "December 2026" (local time) and the UTC time as fourteen digits, the
// stamps of the files describing a finished download.
std::string madeStamp();
std::string versionStamp();

// One download job with its record; one runs at a time.
class MapJob {
 public:
  virtual ~MapJob();

 protected:
  explicit MapJob(std::string folder) : folder_(std::move(folder)) {}
  // Stops a running job and waits for its thread (derived destructors call it).
  void stopAndJoin();
  // Starts run on the job thread unless one runs; under mu_.
  void startLocked(std::function<Status(const Cancel&)> run);
  // Called on the job thread at its end, under mu_.
  virtual void endedLocked(const Status& result, bool stopped);

  const std::string folder_;
  std::mutex mu_;  // guards the record below
  bool running_ = false;
  std::string step_, error_;
  std::optional<Cancel> cancel_;  // while running
  std::thread thread_;
};

class WideJob : public MapJob {
 public:
  // tiles: the open-archive table, emptied after a successful job.
  WideJob(std::string folder, std::shared_ptr<TileServer> tiles)
      : MapJob(std::move(folder)), tiles_(std::move(tiles)) {}
  ~WideJob() override { stopAndJoin(); }
  // "/api/mapwide": GET the state; POST {"do": "start"|"stop"} (local only).
  void handleMapWide(http::ResponseWriter& w, const http::Request& r);
  Status runWide(const Cancel& cancel, const wideOffer& offer);

 private:
  void progress(const std::string& step, uint64_t done, uint64_t total);
  void endedLocked(const Status& result, bool stopped) override;

  std::shared_ptr<TileServer> tiles_;
  double doneMB_ = 0, totalMB_ = 0;  // guarded by mu_
};

class SatJob : public MapJob {
 public:
  // tiles: the open-archive table, emptied when the detail archive is
  // replaced or removed (so nothing is served from a deleted file).
  explicit SatJob(std::string folder, std::shared_ptr<TileServer> tiles = nullptr)
      : MapJob(std::move(folder)), tiles_(std::move(tiles)) {}
  ~SatJob() override { stopAndJoin(); }
  // "/api/mapsat": GET the state; POST {"do": "start"|"stop"|"remove"} (local only).
  void handleMapSat(http::ResponseWriter& w, const http::Request& r);
  Status runSat(const Cancel& cancel, const satOffer& offer,
                const std::function<void(uint64_t done, uint64_t total, uint64_t bytes)>& progress);
  // Whether satellite.json names a detail archive that exists, and its MB.
  std::pair<bool, double> satHave() const;

 private:
  void endedLocked(const Status& result, bool stopped) override;

  std::shared_ptr<TileServer> tiles_;
  int64_t done_ = 0, total_ = 0;  // guarded by mu_
  double mb_ = 0;                 // guarded by mu_
};

}  // namespace fh::maps
