// The radio's messages that the library reads and writes: a few fields of
// the published Meshtastic FromRadio/ToRadio messages, by field number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fh::mesh {

inline constexpr uint32_t kBroadcast = 0xFFFFFFFF;

struct meshPos {
  double Lat = 0;
  double Lon = 0;
  int32_t Alt = 0;
  int64_t When = 0;        // Unix seconds; 0 = not given
  uint32_t Precision = 0;  // bits as sent; 0 = not given
  bool OK = false;         // both coordinates seen, not 0,0, in range
};

// One thing heard: a mesh packet or an entry of the radio's node database.
struct meshHeard {
  uint32_t From = 0;
  uint32_t To = 0;
  uint32_t Channel = 0;
  uint32_t ID = 0;
  int64_t RxTime = 0;
  float SNR = 0;
  int32_t RSSI = 0;
  int Kind = 0;  // payload port: 1 text, 3 position, 4 node information, 8 waypoint
  std::string Text;
  meshPos Pos;
  std::string Name;
  std::string Short;
  uint32_t WaypointID = 0;
  int64_t Expire = 0;
  int32_t Icon = 0;
};

// What one FromRadio message carried.
struct FromRadio {
  int kind = 0;            // 2 packet, 3 my_info, 4 node_info, 7 config complete, 8 rebooted; 0 none
  meshHeard packet;        // kind 2
  uint32_t myNode = 0;     // kind 3
  uint32_t configID = 0;   // kind 7
  meshHeard node;          // kind 4
};

Result<FromRadio> readFromRadio(std::string_view payload);
Result<meshHeard> readMeshPacket(std::string_view bytes);
Status readData(std::string_view bytes, meshHeard& h);
// The position comes back with the error when walking fails.
Status readPosition(std::string_view bytes, meshPos& p);
Result<meshHeard> readNodeInfo(std::string_view bytes);

// ToRadio messages.
std::string wantConfig(uint32_t id);
std::string heartbeat();
std::string sendText(std::string_view text, uint32_t channel, uint32_t id);
std::string sendWaypoint(uint32_t id, std::string_view name, std::string_view description, int32_t icon,
                         int64_t expiry, uint32_t lockedTo, double lat, double lon);

}  // namespace fh::mesh
