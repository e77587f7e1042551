/*
 * Compresses and decompresses whole buffers in memory with zlib, sizing the output ahead in the
 * first case and growing it by pieces of up to 64 KiB in the second.
 */
#include "util/gzip.h"

#include <zlib.h>

namespace fh {

std::string gzipBytes(std::string_view in, int level) {
  z_stream z{};
  // 15 is the largest window; adding 16 asks zlib for a gzip header and trailer instead of its
  // own.
  deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Result<std::string> gunzipBytes(std::string_view in, size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail("gzip: cannot start");
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // With buf empty at each call, Z_BUF_ERROR means that the input ran out before the member
    // ended.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return fail(rc == Z_BUF_ERROR ? "unexpected EOF" : std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
    }
    out.append(buf, sizeof buf - z.avail_out);
    // Tested after each piece, so out passes limit by at most 64 KiB.
    if (out.size() > limit) {
      inflateEnd(&z);
      return fail("too large");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

}  // namespace fh
