// mesh_vectors: our radio message writers and readers, for the schema check
// in tests/ui/mesh-schema.test.mjs, which holds them against the published
// Meshtastic protobuf schema.
//   mesh_vectors write          our ToRadio messages, one hex line each
//   mesh_vectors read < lines   each hex FromRadio line decoded, as JSON
#include <boost/json.hpp>

#include <iostream>
#include <string>

#include "mesh/messages.h"
#include "support/hex.h"

using namespace fh::mesh;
using fh::test::hex;
using fh::test::unhex;

namespace {

boost::json::object heardJSON(const meshHeard& h) {
  return boost::json::object{{"from", h.From},         {"to", h.To},           {"channel", h.Channel},
                             {"id", h.ID},             {"rxTime", h.RxTime},   {"snr", h.SNR},
                             {"rssi", h.RSSI},         {"kind", h.Kind},       {"text", h.Text},
                             {"lat", h.Pos.Lat},       {"lon", h.Pos.Lon},     {"alt", h.Pos.Alt},
                             {"when", h.Pos.When},     {"precision", h.Pos.Precision}, {"posOK", h.Pos.OK},
                             {"name", h.Name},         {"short", h.Short},     {"waypointID", h.WaypointID},
                             {"expire", h.Expire},     {"icon", h.Icon}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write") {
    std::cout << hex(wantConfig(123456)) << "\n"
              << hex(heartbeat()) << "\n"
              << hex(sendText("water at the hall", 2, 0x12345)) << "\n"
              << hex(sendWaypoint(777, "Well", "Clean water here", 0x1F4A7, 1800000000, 0x1234, 51.5, -0.1234567))
              << "\n";
    return 0;
  }
  if (mode == "read") {
    std::string line;
    while (std::getline(std::cin, line)) {
      auto m = readFromRadio(unhex(line));
      boost::json::object o;
      if (!m) {
        o["error"] = m.error();
      } else {
        o["kind"] = m->kind;
        o["myNode"] = m->myNode;
        o["configID"] = m->configID;
        o["packet"] = heardJSON(m->packet);
        o["node"] = heardJSON(m->node);
      }
      std::cout << boost::json::serialize(o) << "\n";
    }
    return 0;
  }
  std::cerr << "usage: mesh_vectors write|read\n";
  return 2;
}
