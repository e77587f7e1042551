// libFuzzer: any bytes as each of the program's state files (settings,
// shared pins, the mesh store, the map offers and the photo download's
// record). Every reader keeps what it can and goes on; what was read can
// be shown and saved again.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ai/settings.h"
#include "http/recording_writer.h"
#include "maps/jobs.h"
#include "maps/pins.h"
#include "mesh/mesh.h"
#include "util/files.h"

namespace {

const std::string& folder() {
  static const std::string f = [] {
    std::string d = "/dev/shm/fernhold-state-fuzz-" + std::to_string(::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string& dir = folder();

  (void)fh::writeFile(dir + "/settings.json", bytes);
  fh::platform::Device device;
  device.OS = "linux";
  device.RAMGB = 8;
  fh::ai::Settings settings(dir, device);
  settings.load(dir + "/settings.json");
  {
    std::lock_guard lock(settings.mu);
    (void)settings.resolve();
    if (!settings.save().ok()) std::abort();
  }

  (void)fh::writeFile(dir + "/map-pins.json", bytes);
  fh::maps::Pins pins(dir + "/map-pins.json");
  fh::http::RecordingWriter pw;
  pins.handlePins(pw, fh::http::makeRequest("GET", "/api/pins"));
  if (pw.status != 200) std::abort();

  (void)fh::writeFile(dir + "/mesh.json", bytes);
  fh::mesh::Store store(dir + "/mesh.json");
  store.load();
  {
    fh::mesh::Link link(store);
    fh::http::RecordingWriter mw;
    store.handleMap(link, mw, fh::http::makeRequest("GET", "/api/mesh/map"));
    if (mw.status != 200) std::abort();
    fh::mesh::meshHeard h;
    h.Kind = 1;
    h.From = 7;
    h.Text = "hello";
    store.heard(h);
    if (!store.save().ok()) std::abort();
  }

  (void)fh::writeFile(dir + "/index.json", bytes);
  if (auto wide = fh::maps::wideOffered(dir)) {
    (void)fh::maps::streetParts(*wide);
    (void)fh::maps::terrainParts(*wide);
  }
  if (auto sat = fh::maps::satOffered(dir)) {
    if (fh::maps::satTiles(*sat).size() > fh::maps::kMaxSatTiles) std::abort();
  }
  (void)fh::writeFile(dir + "/satellite.json", bytes);
  (void)fh::maps::SatJob(dir).satHave();
  return 0;
}
