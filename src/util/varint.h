// The integers of binary formats: unsigned LEB128 varints (as in protobuf),
// read and written, and little-endian fixed-width numbers, read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fh {

// Reads a varint of at most 10 bytes that fits 64 bits at pos and moves pos
// past it; false when it runs off the end or is too long.
inline bool readVarint(std::string_view s, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int k = 0; k < 10; k++) {
    if (pos >= s.size()) return false;
    auto byte = static_cast<unsigned char>(s[pos++]);
    if (k == 9 && byte > 1) return false;
    v |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
    if (!(byte & 0x80)) {
      out = v;
      return true;
    }
  }
  return false;
}

// Appends v as a varint.
inline void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The n-byte little-endian number at pos (the caller checks the length).
inline uint64_t readLittleEndian(std::string_view s, size_t pos, int n) {
  uint64_t v = 0;
  for (int k = n - 1; k >= 0; k--) v = v << 8 | static_cast<unsigned char>(s[pos + static_cast<size_t>(k)]);
  return v;
}

}  // namespace fh
