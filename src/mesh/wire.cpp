/*
 * Puts payloads into frames for the serial port, finds them again in the incoming bytes, and reads
 * and writes the protobuf fields inside them. FrameReader keeps unread bytes in buf_ between
 * calls, so a frame may arrive in pieces or share a read with others. walk() hands fields to a
 * callback as views into the message, which must outlive them; Pbuf builds messages by appending
 * to b.
 */
#include "mesh/wire.h"

#include <cstring>

#include "util/text.h"
#include "util/varint.h"

namespace fh::mesh {

Status writeFrame(Port& port, std::string_view payload) {
  if (payload.size() > kMaxPayload)
    return fail("mesh: a packet of " + std::to_string(payload.size()) + " bytes is too big to send (the limit is " +
                std::to_string(kMaxPayload) + ")");
  std::string frame;
  frame.reserve(payload.size() + 4);
  frame += static_cast<char>(0x94);
  frame += static_cast<char>(0xC3);
  // The length goes high byte first: 300 bytes give 0x01 0x2C.
  frame += static_cast<char>(payload.size() >> 8);
  frame += static_cast<char>(payload.size() & 0xFF);
  frame.append(payload);
  return port.write(frame);
}

Result<std::string> FrameReader::next() {
  for (;;) {
    // Resynchronise on the start bytes; a lone 0x94 at the end stays.
    size_t i = 0;
    while (i + 1 < buf_.size() && !(static_cast<unsigned char>(buf_[i]) == 0x94 && static_cast<unsigned char>(buf_[i + 1]) == 0xC3))
      i++;
    // No start pair was found, so all but the last byte is dropped; that one may be a 0x94 whose
    // partner comes with the next read.
    if (i + 1 >= buf_.size()) i = buf_.empty() ? 0 : buf_.size() - 1;
    buf_.erase(0, i);
    if (buf_.size() >= 4 && static_cast<unsigned char>(buf_[0]) == 0x94 && static_cast<unsigned char>(buf_[1]) == 0xC3) {
      size_t n = static_cast<size_t>(static_cast<unsigned char>(buf_[2])) << 8 | static_cast<unsigned char>(buf_[3]);
      if (n > kMaxPayload) {  // noise that looks like a header
        // Drops just the false start pair, so a real frame beginning right behind it is still
        // found.
        buf_.erase(0, 2);
        continue;
      }
      if (buf_.size() >= n + 4) {
        std::string payload = buf_.substr(4, n);
        buf_.erase(0, n + 4);
        return payload;
      }
    }
    if (Status s = fill(); !s) return fail(s.error());
  }
}

Status FrameReader::fill() {
  char area[4096];
  auto n = port_.read(area, sizeof area);
  if (!n) return fail(n.error());
  if (*n == 0) return fail("EOF");
  buf_.append(area, *n);
  return {};
}

float Field::f32() const {
  // The low 32 bits are reinterpreted, not converted as a number.
  uint32_t bits = static_cast<uint32_t>(value);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

std::string Field::text() const { return pinText(bytes, 240); }

Status walk(std::string_view m, const std::function<Status(const Field&)>& fn) {
  size_t pos = 0;
  while (pos < m.size()) {
    uint64_t tag;
    if (!readVarint(m, pos, tag)) return fail("mesh: a field tag that is not a number");
    // The low three bits are the wire type, so a tag below 8 has number 0, which protobuf does not
    // allow. Tag 26 is number 3, type 2.
    if (tag < 8) return fail("mesh: field number 0");
    Field f;
    f.number = static_cast<int64_t>(tag >> 3);
    f.wire = static_cast<int>(tag & 7);
    switch (f.wire) {
      case 0:
        if (!readVarint(m, pos, f.value)) return fail("mesh: a number that does not end");
        break;
      case 1:
        if (m.size() - pos < 8) return fail("mesh: a 64-bit field cut short");
        f.value = readLittleEndian(m, pos, 8);
        pos += 8;
        break;
      case 2: {
        uint64_t len;
        if (!readVarint(m, pos, len)) return fail("mesh: a length that is not a number");
        // Compared with what is left, since pos + len could wrap around for a huge length.
        if (len > m.size() - pos) return fail("mesh: a field longer than what is left");
        f.bytes = m.substr(pos, static_cast<size_t>(len));
        pos += static_cast<size_t>(len);
        break;
      }
      case 5:
        if (m.size() - pos < 4) return fail("mesh: a 32-bit field cut short");
        f.value = readLittleEndian(m, pos, 4);
        pos += 4;
        break;
      default:
        return fail("mesh: field " + std::to_string(f.number) + " is of a kind this reader does not know (" +
                    std::to_string(f.wire) + ")");
    }
    if (Status s = fn(f); !s) return s;
  }
  return {};
}

void Pbuf::rawVarint(uint64_t v) { appendVarint(b, v); }

void Pbuf::tag(uint64_t number, int wire) { rawVarint(number << 3 | static_cast<uint64_t>(wire)); }

void Pbuf::varint(uint64_t number, uint64_t value) {
  tag(number, 0);
  rawVarint(value);
}

void Pbuf::fix32(uint64_t number, uint32_t value) {
  tag(number, 5);
  // Lowest byte first, as readLittleEndian() expects in walk().
  for (int k = 0; k < 4; k++) b += static_cast<char>((value >> (8 * k)) & 0xFF);
}

void Pbuf::bytes(uint64_t number, std::string_view data) {
  tag(number, 2);
  rawVarint(data.size());
  b.append(data);
}

void Pbuf::nested(uint64_t number, const std::function<void(Pbuf&)>& build) {
  // Built apart first, because the length has to be written ahead of the content.
  Pbuf inner;
  build(inner);
  bytes(number, inner.b);
}

}  // namespace fh::mesh
