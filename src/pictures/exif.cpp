/*
 * Walks a JPEG's marker segments from the front and stops at the frame header, which gives the
 * size. The first Exif block met on the way goes to parseExif, which takes the orientation from
 * the first TIFF directory and the thumbnail's place from the second. Once the file has begun with
 * FF D8, damage ends the walk and what was found so far is returned.
 */
#include "pictures/exif.h"

#include <algorithm>

namespace fh::pictures {

namespace {

constexpr uint64_t kHeadRead = 131072;
constexpr int kMaxMarkers = 4096;

// u16 and u32 index without a check, so has must have covered the bytes first.
struct Tiff {
  std::string_view b;
  bool little = true;
  // Subtracting instead of adding at and n keeps a huge offset from wrapping round.
  bool has(uint64_t at, uint64_t n) const { return at <= b.size() && n <= b.size() - at; }
  uint32_t u16(uint64_t at) const {
    auto x = [&](uint64_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(b[i])); };
    return little ? x(at) | x(at + 1) << 8 : x(at) << 8 | x(at + 1);
  }
  uint32_t u32(uint64_t at) const {
    return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
  }
};

// Visits the entries of the directory at o (tag, value) and returns the
// offset of the next one (0 when there is none).
template <class Visit>
uint32_t walkDir(const Tiff& t, uint64_t o, Visit visit) {
  if (o <= 7 || !t.has(o, 2)) return 0;
  const uint32_t n = t.u16(o);
  uint64_t at = o + 2;
  for (uint32_t i = 0; i < n && t.has(at, 12); i++, at += 12) {
    const uint32_t tag = t.u16(at), type = t.u16(at + 2);
    // A 16-bit value sits in the first two bytes of the four-byte field, in either byte order;
    // other types come through as 0, which the visitors' checks turn away.
    const uint32_t value = type == 3 ? t.u16(at + 8) : type == 4 ? t.u32(at + 8) : 0;
    visit(tag, value);
  }
  // With 2 entries at offset 8, the next offset lies at 8 + 2 + 24 = 34.
  const uint64_t next = o + 2 + 12ull * n;
  return t.has(next, 4) ? t.u32(next) : 0;
}

}  // namespace

void parseExif(std::string_view tiff, JpegInfo& info) {
  if (tiff.size() < 8) return;
  Tiff t{tiff};
  if (tiff.substr(0, 2) == "II") t.little = true;
  else if (tiff.substr(0, 2) == "MM") t.little = false;
  else return;
  if (t.u16(2) != 42) return;
  const uint32_t ifd1 = walkDir(t, t.u32(4), [&](uint32_t tag, uint32_t v) {
    if (tag == 274 && v >= 1 && v <= 8) info.orientation = static_cast<int>(v);
  });
  uint32_t off = 0, len = 0;
  walkDir(t, ifd1, [&](uint32_t tag, uint32_t v) {
    if (tag == 513) off = v;
    if (tag == 514) len = v;
  });
  if (off != 0 && len >= 5 && t.has(off, len) && static_cast<uint8_t>(tiff[off]) == 0xFF &&
      static_cast<uint8_t>(tiff[off + 1]) == 0xD8)
    info.thumb.assign(tiff.substr(off, len));
}

Result<JpegInfo> readJPEGInfo(const ReadAt& readAt, uint64_t fileSize) {
  JpegInfo info;
  std::string head;
  if (!readAt(0, static_cast<size_t>(std::min(fileSize, kHeadRead)), head)) head.clear();
  // A piece of the file: from the head when it lies there, else read apart.
  std::string piece;
  // The result points into piece, which the next call overwrites, so callers copy what they need
  // before taking more.
  auto take = [&](uint64_t p, size_t n) -> const std::string* {
    if (p > fileSize || n > fileSize - p) return nullptr;
    if (p + n <= head.size()) {
      piece.assign(head, static_cast<size_t>(p), n);
      return &piece;
    }
    if (!readAt(p, n, piece) || piece.size() != n) return nullptr;
    return &piece;
  };
  const std::string* soi = take(0, 2);
  if (!soi || static_cast<uint8_t>((*soi)[0]) != 0xFF || static_cast<uint8_t>((*soi)[1]) != 0xD8) return fail(kNotJPEG);
  uint64_t at = 2;
  bool exifSeen = false;
  for (int m = 0; m < kMaxMarkers; m++) {
    const std::string* mk = take(at, 2);
    if (!mk || static_cast<uint8_t>((*mk)[0]) != 0xFF) return info;
    const uint8_t code = static_cast<uint8_t>((*mk)[1]);
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
      at += 2;
      continue;
    }
    if (code == 0xD9 || code == 0xDA) return info;
    if (code == 0xFF) {
      // A fill byte: stepping by one lets the second FF begin the next marker.
      at += 1;
      continue;
    }
    const std::string* lenBytes = take(at + 2, 2);
    if (!lenBytes) return info;
    const uint32_t L = static_cast<uint32_t>(static_cast<uint8_t>((*lenBytes)[0])) << 8 | static_cast<uint8_t>((*lenBytes)[1]);
    // The length counts its own two bytes; a smaller one would make L - 2 wrap.
    if (L <= 1) return info;
    if (code == 0xE1 && !exifSeen) {
      if (const std::string* body = take(at + 4, L - 2); body && body->size() >= 7 &&
          body->compare(0, 6, std::string("Exif\0\0", 6)) == 0) {
        const std::string block = body->substr(6);
        parseExif(block, info);
        exifSeen = true;
      }
    } else if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
      if (const std::string* f = take(at + 4, 5)) {
        auto b = [&](int i) { return static_cast<int>(static_cast<uint8_t>((*f)[i])); };
        // Byte 0 is the sample precision; the height 04 38 gives 4 * 256 + 56 = 1080.
        info.height = b(1) << 8 | b(2);
        info.width = b(3) << 8 | b(4);
      }
      return info;
    }
    at += 2 + L;
  }
  return info;
}

}  // namespace fh::pictures
