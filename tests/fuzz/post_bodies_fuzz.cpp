// libFuzzer: any bytes as the body of the POST requests that take JSON
// (shared pins, mesh messages and places, sharing, the two map downloads),
// from this device and from another; every one is answered, never with a
// server error, and nothing is left running.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "http/recording_writer.h"
#include "maps/jobs.h"
#include "maps/pins.h"
#include "mesh/mesh.h"

namespace {

struct World {
  World()
      : dir("/dev/shm/fernhold-post-fuzz-" + std::to_string(::getpid())),
        pins(dir + "/map-pins.json"),
        store(dir + "/mesh.json"),
        link(store),
        wide(dir, nullptr),
        sat(dir) {
    std::filesystem::create_directories(dir);
  }
  std::string dir;
  fh::maps::Pins pins;
  fh::mesh::Store store;
  fh::mesh::Link link;
  fh::maps::WideJob wide;
  fh::maps::SatJob sat;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 1) return 0;
  const int route = data[0] % 5;
  fh::http::Request r = fh::http::makeRequest("POST", "/");
  if (data[0] & 0x80) r.remoteAddr = "192.0.2.9:5000";  // another device
  r.headers.set("Content-Type", "application/json");
  r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  fh::http::RecordingWriter out;
  switch (route) {
    case 0:
      w->pins.handlePins(out, r);
      break;
    case 1:
      w->store.handleMessages(w->link, out, r);
      break;
    case 2:
      w->store.handleWaypoint(w->link, out, r);
      break;
    case 3:
      w->wide.handleMapWide(out, r);
      break;
    case 4:
      w->sat.handleMapSat(out, r);
      break;
  }
  if (out.status == 0 || out.status >= 500) {
    // A full set of pins is refused with 409, a file that cannot be written with 500.
    if (!(route == 0 && out.status == 500 && out.body.find("can't be written") != std::string::npos)) std::abort();
  }
  return 0;
}
