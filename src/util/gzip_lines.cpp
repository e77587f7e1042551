/*
 * Turns a gzip file into text lines without holding the whole file in memory. next() looks for a
 * line end in the decompressed text and calls refill() when there is none; refill() feeds file
 * bytes to zlib until some text comes out or the data ends. Damage is recorded in stop_ at once,
 * yet next() still hands out the text decompressed before it, so stop() tells why reading ended
 * only after next() has returned false.
 */
#include "util/gzip_lines.h"

#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace fh {

struct GzipLineReader::State {
  FILE* file = nullptr;
  z_stream z{};
  bool zInit = false;
  std::vector<unsigned char> in = std::vector<unsigned char>(256 * 1024);
  std::string out;  // decompressed bytes not yet returned
  size_t pos = 0;   // start of the next line in out
  size_t maxLine = 0;
  bool eof = false;  // no more decompressed data will come
};

Result<std::unique_ptr<GzipLineReader>> GzipLineReader::open(const std::string& path, size_t maxLine, uint64_t offset) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return fail("open " + path + ": " + std::strerror(errno));
  std::unique_ptr<GzipLineReader> r(new GzipLineReader());
  r->s_ = std::make_unique<State>();
  // From here on the destructor closes f at each early return; zInit keeps it from calling
  // inflateEnd on a stream that was never set up.
  r->s_->file = f;
  r->s_->maxLine = maxLine;
  unsigned char magic[2] = {0, 0};
  if (offset > static_cast<uint64_t>(INT64_MAX) || fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0)
    return fail("gzip: invalid header");
  size_t got = std::fread(magic, 1, 2, f);
  if (got < 2 || magic[0] != 0x1f || magic[1] != 0x8b) return fail("gzip: invalid header");
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return fail("gzip: invalid header");
  // 15 asks for the largest window, and the added 16 makes zlib accept gzip wrapping only.
  if (inflateInit2(&r->s_->z, 15 + 16) != Z_OK) return fail("gzip: cannot start the decompressor");
  r->s_->zInit = true;
  return r;
}

GzipLineReader::~GzipLineReader() {
  if (!s_) return;
  if (s_->zInit) inflateEnd(&s_->z);
  if (s_->file) std::fclose(s_->file);
}

// Decompresses more data into out; false when nothing more can come.
bool GzipLineReader::refill() {
  State& s = *s_;
  if (s.eof) return false;
  unsigned char buf[256 * 1024];
  for (;;) {
    if (s.z.avail_in == 0) {
      size_t n = std::fread(s.in.data(), 1, s.in.size(), s.file);
      if (n == 0) {
        s.eof = true;
        // Input ended inside a member: damaged (truncated) data.
        if (s.z.total_in != 0 && stop_ == Stop::kNone) stop_ = Stop::kDamaged;
        return false;
      }
      s.z.next_in = s.in.data();
      s.z.avail_in = static_cast<uInt>(n);
    }
    s.z.next_out = buf;
    s.z.avail_out = sizeof buf;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    size_t produced = sizeof buf - s.z.avail_out;
    s.out.append(reinterpret_cast<char*>(buf), produced);
    if (rc == Z_STREAM_END) {
      // The next member, if any, starts right after this one.
      inflateReset(&s.z);
      // A total_in of 0 marks a position between members, where running out of input is a proper
      // end and not damage.
      s.z.total_in = 0;
      if (s.z.avail_in == 0) {
        int c = std::fgetc(s.file);
        if (c == EOF) {
          s.eof = true;
          return produced > 0;
        }
        std::ungetc(c, s.file);
      }
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      s.eof = true;
      stop_ = Stop::kDamaged;
      return produced > 0;
    }
    // A round may yield no text, for example when it only used up header bytes, so the loop goes
    // on.
    if (produced > 0) return true;
  }
}

bool GzipLineReader::next(std::string_view& line) {
  State& s = *s_;
  if (stop_ == Stop::kTooLong) return false;
  size_t scanFrom = s.pos;
  for (;;) {
    size_t nl = s.out.find('\n', scanFrom);
    if (nl != std::string::npos) {
      // The limit counts a trailing "\r": with maxLine 10, ten characters followed by "\r\n" are
      // too long.
      if (nl - s.pos > s.maxLine) {
        stop_ = Stop::kTooLong;
        return false;
      }
      line = std::string_view(s.out).substr(s.pos, nl - s.pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      s.pos = nl + 1;
      return true;
    }
    if (s.out.size() - s.pos > s.maxLine) {
      stop_ = Stop::kTooLong;
      return false;
    }
    // Drop what has been returned before reading more.
    if (s.pos > 0) {
      s.out.erase(0, s.pos);
      s.pos = 0;
    }
    // The text kept so far holds no line end, so only the bytes refill() adds are searched.
    scanFrom = s.out.size();
    if (!refill()) {
      if (s.out.size() > s.pos) {  // a last line without a line end
        line = std::string_view(s.out).substr(s.pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        s.pos = s.out.size();
        return true;
      }
      // Damage that refill() has recorded must not be overwritten by an ordinary end.
      if (stop_ == Stop::kNone) stop_ = Stop::kEnd;
      return false;
    }
  }
}

}  // namespace fh
