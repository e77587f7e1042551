/*
 * Packs text lines into separate gzip members and reads such members back one at a time, using
 * libdeflate. writeLine() gathers text until flush() writes it as one member; finish() must follow
 * the last line, since the destructor only frees the compressor and drops text still waiting. A
 * failure stays in failed_, so later calls return false too. For reading, readGzipMemberHeader()
 * checks the lengths that inflateGzipMember() then relies on.
 */
#include "util/gzip_members.h"

#include <libdeflate.h>

#include <algorithm>

namespace fh {

namespace {

void putLE32(unsigned char* p, uint32_t v) {
  // 300 is 0x12c and is stored as 2c 01 00 00, whatever the machine's byte order.
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t getLE32(const unsigned char* p) {
  // Each byte is widened to uint32_t first, because a plain byte would be promoted to int, which a
  // shift by 24 can overflow.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

constexpr unsigned char kHeaderStart[] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 3, 12, 0, 'F', 'H', 8, 0};
constexpr size_t kTrailer = 8;

}  // namespace

GzipMembersWriter::GzipMembersWriter(std::FILE* out, int level, size_t memberBytes)
    : out_(out), compressor_(libdeflate_alloc_compressor(std::clamp(level, 1, 12))), memberBytes_(memberBytes) {
  // The extra 64 KiB leaves room for the line that crosses memberBytes_, so text_ need not grow
  // for a line up to that size.
  text_.reserve(memberBytes_ + (64 << 10));
  // writeLine() and finish() test failed_ before calling flush(), so it never runs without a
  // compressor.
  failed_ = compressor_ == nullptr;
}

GzipMembersWriter::~GzipMembersWriter() {
  if (compressor_) libdeflate_free_compressor(compressor_);
}

bool GzipMembersWriter::writeLine(std::string_view line) {
  if (failed_) return false;
  text_.append(line).push_back('\n');
  if (text_.size() >= memberBytes_) return flush();
  return true;
}

bool GzipMembersWriter::flush() {
  const size_t bound = libdeflate_deflate_compress_bound(compressor_, text_.size());
  packed_.resize(kGzipMemberHeader + bound + kTrailer);
  auto* p = reinterpret_cast<unsigned char*>(packed_.data());
  const size_t n = libdeflate_deflate_compress(compressor_, text_.data(), text_.size(), p + kGzipMemberHeader, bound);
  const size_t length = kGzipMemberHeader + n + kTrailer;
  if (n == 0 || length > kGzipMemberMaxLength || text_.size() > kGzipMemberMaxInflated) {
    // Too large for a reader to take as one member: never written that way.
    failed_ = true;
    return false;
  }
  std::copy(std::begin(kHeaderStart), std::end(kHeaderStart), p);
  putLE32(p + 16, static_cast<uint32_t>(length));
  putLE32(p + 20, static_cast<uint32_t>(text_.size()));
  putLE32(p + kGzipMemberHeader + n, libdeflate_crc32(0, text_.data(), text_.size()));
  putLE32(p + kGzipMemberHeader + n + 4, static_cast<uint32_t>(text_.size()));
  if (std::fwrite(p, 1, length, out_) != length) failed_ = true;
  text_.clear();
  members_++;
  return !failed_;
}

bool GzipMembersWriter::finish() {
  if (failed_) return false;
  if (!text_.empty() || members_ == 0) flush();
  return !failed_ && std::fflush(out_) == 0;
}

std::optional<GzipMember> readGzipMemberHeader(std::span<const unsigned char> head, uint64_t offset,
                                               uint64_t fileSize) {
  if (head.size() < kGzipMemberHeader) return std::nullopt;
  // Flags other than FEXTRA, another extra field, or another method: not ours.
  if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8 || head[3] != 4) return std::nullopt;
  // Bytes 4 to 9 (time, extra flags, system) are not compared, so a member that differs only there
  // is still accepted.
  if (!std::equal(kHeaderStart + 10, kHeaderStart + 16, head.begin() + 10)) return std::nullopt;
  GzipMember m;
  m.offset = offset;
  m.length = getLE32(head.data() + 16);
  m.inflated = getLE32(head.data() + 20);
  if (m.length < kGzipMemberHeader + kTrailer || m.length > kGzipMemberMaxLength) return std::nullopt;
  // With offset known to lie within the file, the subtraction cannot wrap round, as offset +
  // m.length could.
  if (m.inflated > kGzipMemberMaxInflated || offset > fileSize || m.length > fileSize - offset) return std::nullopt;
  return m;
}

bool inflateGzipMember(std::span<const unsigned char> bytes, const GzipMember& member, std::string& out) {
  if (bytes.size() != member.length) return false;
  // readGzipMemberHeader() lets no length below 32 through, so the trailer and the subtraction
  // further down stay within bytes.
  const unsigned char* trailer = bytes.data() + member.length - kTrailer;
  if (getLE32(trailer + 4) != member.inflated) return false;
  // One decompressor per thread: they are not shared, and making one per
  // member would cost more than small members take to inflate.
  thread_local struct Owned {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Owned() {
      if (d) libdeflate_free_decompressor(d);
    }
  } owned;
  if (!owned.d) return false;
  // out is overwritten before the data has been verified, so its content counts only when true is
  // returned.
  out.resize(member.inflated);
  size_t got = 0;
  const libdeflate_result r =
      libdeflate_deflate_decompress(owned.d, bytes.data() + kGzipMemberHeader,
                                    member.length - kGzipMemberHeader - kTrailer, out.data(), out.size(), &got);
  if (r != LIBDEFLATE_SUCCESS || got != member.inflated) return false;
  return libdeflate_crc32(0, out.data(), out.size()) == getLE32(trailer);
}

}  // namespace fh
