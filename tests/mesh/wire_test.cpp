/*
 * Checks the mesh wire layer and the messages built on it against exact bytes. The framing tests
 * run FrameReader and writeFrame over ScriptedPort, whose queue supplies the reads and whose list
 * keeps the writes. The message tests go both ways: writer output is compared as hex or turned
 * round by asHeard and read back, while packetWith and position build incoming packets for
 * readFromRadio. Each test makes its own port and buffers, so no state passes between tests.
 */
#include "mesh/wire.h"

#include <gtest/gtest.h>

#include <deque>

#include "mesh/messages.h"
#include "util/text.h"

namespace fh::mesh {
namespace {

// A port that hands out scripted reads and keeps what was written.
class ScriptedPort : public Port {
 public:
  std::deque<std::string> reads;
  std::vector<std::string> writes;
  Result<size_t> read(char* buf, size_t n) override {
    // Once the script is used up, a read succeeds with zero bytes. FrameReader turns that into the
    // error "EOF".
    if (reads.empty()) return size_t{0};
    std::string r = reads.front();
    reads.pop_front();
    size_t k = std::min(n, r.size());
    std::copy(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(k), buf);
    // A chunk larger than the buffer is handed out in pieces: 10 bytes read with n = 4 give 4 now,
    // and the other 6 go back to the front so the order holds.
    if (k < r.size()) reads.push_front(r.substr(k));
    return k;
  }
  Status write(std::string_view d) override {
    writes.emplace_back(d);
    return {};
  }
};

std::string frame(const std::string& payload) {
  // Two start bytes, then the payload length, high byte first: "one" gets 94 C3 00 03. A payload
  // over 65535 bytes would lose the upper bits of its length.
  return std::string("\x94\xC3", 2) + static_cast<char>(payload.size() >> 8) + static_cast<char>(payload.size() & 0xFF) + payload;
}

std::string hex(std::string_view s) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a byte like 0xFF in a signed char would shift to a negative index into d.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(WireTest, FramesComeBackThroughNoise) {
  ScriptedPort port;
  std::string big = std::string("\x94\xC3\x02\x01", 4);  // claims 513 bytes
  // The lone 94 is followed by another 94, the first byte of the split frame. A reader that threw
  // both away after the failed match would lose "three". Likewise "two" sits right behind the
  // oversized header, so only that header may be skipped, not the length it claims.
  port.reads = {"INFO | log text from the radio\r\n" + frame("one"), big + frame("two"), frame(""), "\x94"};
  // A frame split into single bytes, its start bytes over two reads.
  for (char c : frame("three")) port.reads.push_back(std::string(1, c));
  FrameReader r(port);
  // An empty payload is a good result with an empty string, so it can't be mistaken for the end,
  // which is an error.
  for (const char* want : {"one", "two", "", "three"}) {
    auto got = r.next();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, want);
  }
  auto end = r.next();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "EOF");
}

TEST(WireTest, WritingFrames) {
  ScriptedPort port;
  ASSERT_TRUE(writeFrame(port, std::string(512, 'x')).ok());
  ASSERT_EQ(port.writes.size(), 1u);
  EXPECT_EQ(port.writes[0].size(), 516u);
  // 512 is 0x0200, hence 02 00. The explicit length keeps the final zero byte, which would
  // otherwise end the literal early.
  EXPECT_EQ(port.writes[0].substr(0, 4), std::string("\x94\xC3\x02\x00", 4));
  Status s = writeFrame(port, std::string(513, 'x'));
  EXPECT_EQ(s.error(), "mesh: a packet of 513 bytes is too big to send (the limit is 512)");
  // The refused packet left nothing on the port, not even a header.
  EXPECT_EQ(port.writes.size(), 1u);
}

// A tag is the field number times 8 plus the wire type, so 2B (43) is field 5 of type 3. In the
// last case nine varint bytes already hold 63 bits, leaving room for one more: a tenth byte of 02
// overflows. Literals are split after some escapes because hex digits that follow would be read as
// part of them.
TEST(WireTest, WalkErrors) {
  static const struct {
    std::string message;
    std::string error;
  } cases[] = {
      {"\x08\x96", "mesh: a number that does not end"},
      {std::string("\x00", 1), "mesh: field number 0"},
      {"\x2B", "mesh: field 5 is of a kind this reader does not know (3)"},
      {"\x80", "mesh: a field tag that is not a number"},
      {"\x0A\x05" "ab", "mesh: a field longer than what is left"},
      {"\x0A\x80", "mesh: a length that is not a number"},
      {"\x09" "1234567", "mesh: a 64-bit field cut short"},
      {"\x0D" "123", "mesh: a 32-bit field cut short"},
      {std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x02", 11), "mesh: a number that does not end"},
  };
  for (const auto& c : cases) {
    Status s = walk(c.message, [](const Field&) -> Status { return {}; });
    // An unexpected success compares as empty text, so it fails here with the message bytes
    // printed.
    EXPECT_EQ(s.ok() ? "" : s.error(), c.error) << hex(c.message);
  }
  int calls = 0;
  EXPECT_TRUE(walk("", [&](const Field&) -> Status { calls++; return {}; }).ok());
  EXPECT_EQ(calls, 0);
  // The callback's error comes back unchanged, and walking stops there.
  Status s = walk("\x08\x01\x10\x02", [&](const Field& f) -> Status {
    // The message holds field 1 and then field 2. A count of 1 shows that the second was never
    // visited.
    calls++;
    return f.number == 1 ? Status(fail("stop here")) : Status();
  });
  EXPECT_EQ(s.error(), "stop here");
  EXPECT_EQ(calls, 1);
  // All four wire types, and the largest varint.
  std::vector<Field> got;
  // Tags 08, 11, 1A and 25 are fields 1 to 4 with wire types 0, 1, 2 and 5. A tenth varint byte of
  // 01 is the highest that fits and gives all 64 bits set.
  std::string m = std::string("\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11) + "\x11" "ABCDEFGH" "\x1A\x02hi" "\x25\xFF\xFF\xFF\xFF";
  ASSERT_TRUE(walk(m, [&](const Field& f) -> Status { got.push_back(f); return {}; }).ok());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].value, UINT64_MAX);
  // Fixed fields are little-endian, so 'A' (0x41), first on the wire, is the lowest byte.
  EXPECT_EQ(got[1].value, 0x4847464544434241u);
  EXPECT_EQ(got[2].bytes, "hi");
  EXPECT_EQ(got[3].i32(), -1);
}

TEST(WireTest, WritingFields) {
  Pbuf a;
  // Zero is still written, as is the empty nested message further down: Pbuf leaves no field out
  // for being empty. Callers decide what to omit.
  a.varint(3, 0);
  EXPECT_EQ(hex(a.b), "18 00");
  Pbuf b;
  b.fix32(2, 0xFFFFFFFF);
  EXPECT_EQ(hex(b.b), "15 FF FF FF FF");
  Pbuf c;
  c.nested(7, [](Pbuf&) {});
  EXPECT_EQ(hex(c.b), "3A 00");
}

TEST(WireTest, TextCleaning) {
  // The newline, the DEL and the space after them shrink to one space. C2 85 is a control
  // character too (U+0085), so it goes with the spaces at the end.
  EXPECT_EQ(pinText("\t hello\n\x7F world \xC2\x85 ", 240), "hello world");
  // The limit counts characters, not bytes: these six take ten bytes. A cut by bytes could split
  // the tree.
  EXPECT_EQ(pinText("caf\xC3\xA9 \xF0\x9F\x8C\xB2 tree", 6), "caf\xC3\xA9 \xF0\x9F\x8C\xB2");
  // FF can't occur in UTF-8, so it becomes the replacement character U+FFFD.
  EXPECT_EQ(pinText("bad\xFF" "byte", 240), "bad\xEF\xBF\xBD" "byte");
  EXPECT_EQ(cut("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xC3\xA9");
  EXPECT_EQ(cut("ab", 5), "ab");
}

// What the radio would pass on: the ToRadio packet as a FromRadio packet.
Result<FromRadio> asHeard(const std::string& toRadio) {
  Pbuf p;
  Status s = walk(toRadio, [&](const Field& f) -> Status {
    // The packet is field 1 on the way out and field 2 on the way in. Its bytes are copied as they
    // are, and other fields are dropped.
    if (f.number == 1) p.bytes(2, f.bytes);
    return {};
  });
  if (!s) return fail(s.error());
  return readFromRadio(p.b);
}

TEST(MessagesTest, Writers) {
  // 0A 16 opens field 1 with 22 bytes. Inside, 22 06 opens field 4, whose 12 02 68 69 is the text
  // "hi" in field 2.
  EXPECT_EQ(hex(sendText("hi", 0, 1)), "0A 16 15 FF FF FF FF 18 00 35 01 00 00 00 50 01 22 06 08 01 12 02 68 69");
  // 300 is 2 * 128 + 44, so the low seven bits go first with the continuation bit: AC, then 02.
  EXPECT_EQ(hex(wantConfig(300)), "18 AC 02");
  EXPECT_EQ(hex(heartbeat()), "3A 00");
  // A waypoint with nothing optional: fields 1, 2, 3 and 6 (the empty name too).
  std::string w = sendWaypoint(7, "", "", 0, 0, 0, 51.5, -0.1);
  auto packet = asHeard(w);
  ASSERT_TRUE(packet.ok()) << packet.error();
  std::vector<int64_t> fields;
  // Each level returns the inner walk's Status, so damage at any depth reaches s.
  Status s = walk(w, [&](const Field& top) {
    return walk(top.bytes, [&](const Field& pk) -> Status {
      if (pk.number != 4) return {};
      return walk(pk.bytes, [&](const Field& data) -> Status {
        if (data.number != 2) return {};
        return walk(data.bytes, [&](const Field& wf) -> Status { fields.push_back(wf.number); return {}; });
      });
    });
  });
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(fields, (std::vector<int64_t>{1, 2, 3, 6}));
  const meshHeard& h = packet->packet;
  EXPECT_EQ(h.Kind, 8);
  EXPECT_EQ(h.WaypointID, 7u);
  // The one id passed in serves both as the waypoint's and as the packet's.
  EXPECT_EQ(h.ID, 7u);
  EXPECT_EQ(h.To, kBroadcast);
  EXPECT_NEAR(h.Pos.Lat, 51.5, 1e-7);
  EXPECT_NEAR(h.Pos.Lon, -0.1, 1e-7);
  EXPECT_TRUE(h.Pos.OK);
  // Names and descriptions are cut by characters.
  std::string long30 = sendWaypoint(1, std::string(40, 'n'), std::string(150, 'd'), 0x1F332, 1700000000, 9, 1, 1);
  auto back = asHeard(long30);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->packet.Name, std::string(30, 'n'));
  EXPECT_EQ(back->packet.Text, std::string(100, 'd'));
  EXPECT_EQ(back->packet.Icon, 0x1F332);
  EXPECT_EQ(back->packet.Expire, 1700000000);
}

// Builds a FromRadio { packet { from, decoded { portnum, payload } } }.
std::string packetWith(int port, const std::string& payload, uint32_t from = 42) {
  Pbuf p;
  p.nested(2, [&](Pbuf& pk) {
    pk.varint(1, from);
    pk.fix32(2, kBroadcast);
    pk.varint(7, 1700000000);
    pk.fix32(8, 0x41200000);  // 10.0f
    // Widened with its sign first, so -90 becomes a ten-byte varint that reads back negative.
    pk.varint(12, static_cast<uint64_t>(int64_t{-90}));
    pk.nested(4, [&](Pbuf& d) {
      d.varint(1, static_cast<uint64_t>(port));
      d.bytes(2, payload);
    });
  });
  return p.b;
}

std::string position(std::initializer_list<std::pair<int, int64_t>> f) {
  Pbuf p;
  for (auto [n, v] : f) {
    // Latitude and longitude are fixed 32-bit signed numbers in units of 1e-7 degree: 515000000 is
    // 51.5. Going through int32_t keeps the sign bits, so -1000000 is stored as FFF0BDC0.
    if (n <= 2) p.fix32(static_cast<uint64_t>(n), static_cast<uint32_t>(static_cast<int32_t>(v)));
    else p.varint(static_cast<uint64_t>(n), static_cast<uint64_t>(v));
  }
  return p.b;
}

TEST(MessagesTest, Readers) {
  auto config = readFromRadio("\x38\x05");
  ASSERT_TRUE(config.ok());
  // The kind is the number of the field that was found: 38 is field 7.
  EXPECT_EQ(config->kind, 7);
  EXPECT_EQ(config->configID, 5u);
  // A field 8 holding zero counts as nothing received, while a one gives kind 8.
  EXPECT_EQ(readFromRadio(std::string("\x40\x00", 2))->kind, 0);
  EXPECT_EQ(readFromRadio("\x40\x01")->kind, 8);
  EXPECT_EQ(readFromRadio("\x1A\x02\x08\x2A")->myNode, 42u);

  auto text = readFromRadio(packetWith(1, "\thello\nthere "));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(text->kind, 2);
  EXPECT_EQ(text->packet.Text, "hello there");
  EXPECT_EQ(text->packet.From, 42u);
  EXPECT_EQ(text->packet.RxTime, 1700000000);
  EXPECT_EQ(text->packet.SNR, 10.0f);
  EXPECT_EQ(text->packet.RSSI, -90);

  // Refused are 0,0, a latitude one step past 90 degrees, and a missing longitude. The limits
  // themselves, 90 and -180, are accepted.
  static const struct {
    std::string pos;
    bool ok;
  } positions[] = {
      {position({{1, 515000000}, {2, -1000000}, {3, 35}, {4, 1700000000}, {23, 16}}), true},
      {position({{1, 0}, {2, 0}}), false},
      {position({{1, 900000001}, {2, 10}}), false},
      {position({{1, 515000000}}), false},
      {position({{1, 900000000}, {2, -1800000000}}), true},
  };
  for (const auto& c : positions) {
    auto p = readFromRadio(packetWith(3, c.pos));
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->packet.Pos.OK, c.ok) << hex(c.pos);
  }
  auto full = readFromRadio(packetWith(3, positions[0].pos))->packet.Pos;
  EXPECT_DOUBLE_EQ(full.Lat, 51.5);
  EXPECT_DOUBLE_EQ(full.Lon, -0.1);
  EXPECT_EQ(full.Alt, 35);
  EXPECT_EQ(full.When, 1700000000);
  EXPECT_EQ(full.Precision, 16u);
  EXPECT_DOUBLE_EQ(readFromRadio(packetWith(3, position({{1, -1}, {2, 5}})))->packet.Pos.Lat, -0.0000001);

  Pbuf node;
  node.nested(4, [](Pbuf& n) {
    n.varint(1, 99);
    n.nested(2, [](Pbuf& u) {
      u.bytes(2, "Base  Camp\n");
      u.bytes(3, "BC");
    });
    n.bytes(3, position({{1, 100000000}, {2, 200000000}}));
    n.varint(5, 1700000100);
  });
  auto entry = readFromRadio(node.b);
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(entry->kind, 4);
  EXPECT_EQ(entry->node.Kind, 4);
  EXPECT_EQ(entry->node.From, 99u);
  // Names go through the same cleaning as texts: the double space shrinks and the newline goes.
  EXPECT_EQ(entry->node.Name, "Base Camp");
  EXPECT_EQ(entry->node.Short, "BC");
  EXPECT_TRUE(entry->node.Pos.OK);
  EXPECT_EQ(entry->node.RxTime, 1700000100);

  // A waypoint with only an id and a name has no usable place.
  Pbuf wp;
  wp.varint(1, 5);
  wp.bytes(6, "Well");
  auto way = readFromRadio(packetWith(8, wp.b));
  EXPECT_EQ(way->packet.Name, "Well");
  EXPECT_FALSE(way->packet.Pos.OK);
  // A damaged inner message spoils the whole frame.
  EXPECT_EQ(readFromRadio(packetWith(3, "\x08")).error(), "mesh: a number that does not end");
}

}  // namespace
}  // namespace fh::mesh
