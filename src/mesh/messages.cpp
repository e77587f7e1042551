/*
 * Translates between the radio's protobuf messages and plain structs, in both directions. Incoming
 * bytes go down level by level: readFromRadio() picks the kind, readMeshPacket() or readNodeInfo()
 * fills a meshHeard, and the payload readers add to that same record. Field numbers that are not
 * listed are passed over, while an error at an inner level is handed up and fails the whole
 * message. The builders work the other way, nesting the payload in a packet and the packet in the
 * outgoing message. Nothing is shared between calls.
 */
#include "mesh/messages.h"

#include "mesh/wire.h"
#include "util/text.h"

namespace fh::mesh {

namespace {

uint32_t low32(const Field& f) { return static_cast<uint32_t>(f.value); }

Status readUser(std::string_view bytes, meshHeard& h) {
  return walk(bytes, [&](const Field& f) -> Status {
    if (f.number == 2) h.Name = f.text();
    else if (f.number == 3) h.Short = f.text();
    return {};
  });
}

Status readWaypoint(std::string_view bytes, meshHeard& h) {
  return walk(bytes, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1: h.WaypointID = low32(f); break;
      // Coordinates travel as whole ten-millionths of a degree: 487654321 becomes 48.7654321.
      case 2: h.Pos.Lat = f.i32() / 1e7; break;
      case 3: h.Pos.Lon = f.i32() / 1e7; break;
      case 4: h.Expire = static_cast<int64_t>(f.value); break;
      case 6: h.Name = f.text(); break;
      case 7: h.Text = f.text(); break;
      case 8: h.Icon = static_cast<int32_t>(low32(f)); break;
      default: break;
    }
    // Worked out again after each field, so the order of the two coordinates does not matter. A
    // waypoint at exactly 0,0 counts as having no position.
    h.Pos.OK = h.Pos.Lat != 0 || h.Pos.Lon != 0;
    return {};
  });
}

}  // namespace

Status readPosition(std::string_view bytes, meshPos& p) {
  // Cleared first, so nothing from an earlier position survives when a field is absent this time.
  p = meshPos{};
  bool lat = false, lon = false;
  Status s = walk(bytes, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1: p.Lat = f.i32() / 1e7; lat = true; break;
      case 2: p.Lon = f.i32() / 1e7; lon = true; break;
      case 3: p.Alt = f.i32(); break;
      case 4: p.When = static_cast<int64_t>(low32(f)); break;
      case 23: p.Precision = low32(f); break;
      default: break;
    }
    return {};
  });
  // Both coordinates must have been sent, and 0,0 is taken as "no fix". A single zero is fine:
  // latitude 0 with longitude 10 passes.
  p.OK = lat && lon && !(p.Lat == 0 && p.Lon == 0) && p.Lat >= -90 && p.Lat <= 90 && p.Lon >= -180 && p.Lon <= 180;
  return s;
}

// The payload is only remembered during the walk and decoded afterwards, because the port number
// that tells how to read it may come second.
Status readData(std::string_view bytes, meshHeard& h) {
  uint64_t port = 0;
  std::string_view payload;
  if (Status s = walk(bytes, [&](const Field& f) -> Status {
        if (f.number == 1) port = f.value;
        else if (f.number == 2) payload = f.bytes;
        return {};
      });
      !s)
    return s;
  h.Kind = static_cast<int>(port);
  switch (port) {
    case 1: h.Text = pinText(payload, 240); return {};
    case 3: return readPosition(payload, h.Pos);
    case 4: return readUser(payload, h);
    case 8: return readWaypoint(payload, h);
    // Other ports are no error: Kind is set and the packet's sender and signal values remain
    // usable.
    default: return {};
  }
}

Result<meshHeard> readMeshPacket(std::string_view bytes) {
  meshHeard h;
  Status s = walk(bytes, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1: h.From = low32(f); break;
      case 2: h.To = low32(f); break;
      case 3: h.Channel = low32(f); break;
      // A packet without this field keeps Kind 0 and carries only its header values.
      case 4: return readData(f.bytes, h);
      case 6: h.ID = low32(f); break;
      case 7: h.RxTime = static_cast<int64_t>(low32(f)); break;
      case 8: h.SNR = f.f32(); break;
      case 12: h.RSSI = f.i32(); break;
      default: break;
    }
    return {};
  });
  if (!s) return fail(s.error());
  return h;
}

Result<meshHeard> readNodeInfo(std::string_view bytes) {
  meshHeard h;
  // A database entry has no port number, so it is given the one for node information, even when it
  // also brings a position.
  h.Kind = 4;
  Status s = walk(bytes, [&](const Field& f) -> Status {
    switch (f.number) {
      case 1: h.From = low32(f); break;
      case 2: return readUser(f.bytes, h);
      case 3: return readPosition(f.bytes, h.Pos);
      case 4: h.SNR = f.f32(); break;
      case 5: h.RxTime = static_cast<int64_t>(low32(f)); break;
      default: break;
    }
    return {};
  });
  if (!s) return fail(s.error());
  return h;
}

// The kind tells the caller which member of the result to read. A message with none of these
// fields succeeds with kind 0, which converse() ignores.
Result<FromRadio> readFromRadio(std::string_view payload) {
  FromRadio out;
  Status s = walk(payload, [&](const Field& f) -> Status {
    switch (f.number) {
      case 2: {
        out.kind = 2;
        auto p = readMeshPacket(f.bytes);
        if (!p) return fail(p.error());
        out.packet = std::move(p.value());
        return {};
      }
      case 3:
        out.kind = 3;
        return walk(f.bytes, [&](const Field& g) -> Status {
          if (g.number == 1) out.myNode = low32(g);
          return {};
        });
      case 4: {
        out.kind = 4;
        auto n = readNodeInfo(f.bytes);
        if (!n) return fail(n.error());
        out.node = std::move(n.value());
        return {};
      }
      case 7:
        out.kind = 7;
        out.configID = low32(f);
        return {};
      case 8:
        // A restart flag sent as false leaves the kind as it was, so it does not end the
        // conversation.
        if (f.value != 0) out.kind = 8;
        return {};
      default:
        return {};
    }
  });
  if (!s) return fail(s.error());
  return out;
}

// The radio returns this id when its configuration is complete, as kind 7 in readFromRadio().
std::string wantConfig(uint32_t id) {
  Pbuf p;
  p.varint(3, id);
  return p.b;
}

std::string heartbeat() {
  Pbuf p;
  // The empty inner message is the whole signal: its presence counts, and it has no fields to
  // fill.
  p.nested(7, [](Pbuf&) {});
  return p.b;
}

std::string sendText(std::string_view text, uint32_t channel, uint32_t id) {
  Pbuf p;
  p.nested(1, [&](Pbuf& packet) {
    packet.fix32(2, kBroadcast);
    packet.varint(3, channel);
    packet.fix32(6, id);
    // Field 10 asks for an acknowledgement.
    packet.boolean(10, true);
    packet.nested(4, [&](Pbuf& data) {
      // The port number, 1 for text, is what readData() switches on at the receiving end.
      data.varint(1, 1);
      data.bytes(2, text);
    });
  });
  return p.b;
}

std::string sendWaypoint(uint32_t id, std::string_view name, std::string_view description, int32_t icon,
                         int64_t expiry, uint32_t lockedTo, double lat, double lon) {
  Pbuf p;
  p.nested(1, [&](Pbuf& packet) {
    packet.fix32(2, kBroadcast);
    // The packet and the waypoint inside it share one id.
    packet.fix32(6, id);
    packet.boolean(10, true);
    packet.nested(4, [&](Pbuf& data) {
      data.varint(1, 8);
      Pbuf w;
      w.varint(1, id);
      // Degrees become ten-millionths, cut toward zero, and the signed bits are sent unchanged:
      // -33.5 gives -335000000, written as 3959967296. Longitude 180 gives 1800000000, which still
      // fits in 32 bits.
      w.fix32(2, static_cast<uint32_t>(static_cast<int32_t>(lat * 1e7)));
      w.fix32(3, static_cast<uint32_t>(static_cast<int32_t>(lon * 1e7)));
      // An expiry below 1 is left out, and readWaypoint() then reports 0. A lockedTo of 0 is left
      // out likewise.
      if (expiry >= 1) w.varint(4, static_cast<uint64_t>(expiry));
      if (lockedTo != 0) w.varint(5, lockedTo);
      w.bytes(6, cut(name, 30));
      if (!description.empty()) w.bytes(7, cut(description, 100));
      if (icon != 0) w.fix32(8, static_cast<uint32_t>(icon));
      data.bytes(2, w.b);
    });
  });
  return p.b;
}

}  // namespace fh::mesh
