// gzip files made of members of about a megabyte each, every member cut at a
// line end, whose headers name the member's own length.
//
// Member layout (RFC 1952 with one extra field):
//   1f 8b 08 04 | mtime 0 (4) | xfl 0 | os 3 | XLEN 12 (2, little endian)
//   subfield 'F' 'H' | LEN 8 (2) | member length (4) | inflated length (4)
//   raw deflate data | CRC-32 (4) | inflated length (4)
// The member length counts every byte of the member, header and trailer
// included, so the next member starts right after it. Other gzip readers
// skip the extra field: such a file is one ordinary gzip stream to them.
// Ours can find every member without inflating the ones before it, so the
// members can be inflated on every core at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct libdeflate_compressor;

namespace fh {

constexpr size_t kGzipMemberHeader = 24;
constexpr uint32_t kGzipMemberMaxLength = 16 << 20;    // what a reader accepts
constexpr uint32_t kGzipMemberMaxInflated = 64 << 20;  // what a reader accepts

class GzipMembersWriter {
 public:
  // Writes to out (which the caller opens and closes) at the given
  // compression level (1-12); a member is closed at the first line end at or
  // after memberBytes of text.
  explicit GzipMembersWriter(std::FILE* out, int level = 6, size_t memberBytes = 1 << 20);
  ~GzipMembersWriter();
  GzipMembersWriter(const GzipMembersWriter&) = delete;
  GzipMembersWriter& operator=(const GzipMembersWriter&) = delete;

  // line and a line end. False once any write has failed.
  bool writeLine(std::string_view line);
  // Writes what is left as the last member (an empty member for a file with
  // no lines, so that it is still gzip). False when any write failed.
  bool finish();

 private:
  bool flush();

  std::FILE* out_;
  libdeflate_compressor* compressor_;
  size_t memberBytes_;
  std::string text_;
  std::string packed_;
  size_t members_ = 0;
  bool failed_ = false;
};

struct GzipMember {
  uint64_t offset = 0;
  uint32_t length = 0;    // header and trailer included
  uint32_t inflated = 0;  // bytes of text
};

// The member whose header (its first kGzipMemberHeader bytes) is head, at
// offset in a file of fileSize bytes; nullopt when head is not the header of
// such a member or its length runs past the file or past the limits above.
std::optional<GzipMember> readGzipMemberHeader(std::span<const unsigned char> head, uint64_t offset, uint64_t fileSize);

// Inflates a whole member (all member.length bytes) into out; false when the
// data is damaged (bad deflate data, a length or CRC-32 that does not match).
bool inflateGzipMember(std::span<const unsigned char> bytes, const GzipMember& member, std::string& out);

}  // namespace fh
