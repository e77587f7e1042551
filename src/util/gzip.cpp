#include "util/gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>

#include <zlib.h>

namespace fh {

std::string gzipBytes(std::string_view in, int level) {
  z_stream z{};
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
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return fail(rc == Z_BUF_ERROR ? "unexpected EOF" : std::string("gzip: ") + (z.msg ? z.msg : "invalid data"));
    }
    out.append(buf, sizeof buf - z.avail_out);
    if (out.size() > limit) {
      inflateEnd(&z);
      return fail("too large");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&z);
  return out;
}

Result<Inflated> inflateMembers(std::string_view in, size_t limit) {
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(libdeflate_alloc_decompressor(),
                                                                                  libdeflate_free_decompressor);
  if (!d) return fail("gzip: out of memory");
  // A single member says its size (mod 2^32) in its last four bytes; for
  // more members the room grows as they come.
  size_t room = in.size() * 4;
  if (in.size() >= 18) {
    uint32_t isize;
    std::memcpy(&isize, in.data() + in.size() - 4, 4);  // little-endian, as gzip and our processors have it
    room = std::max<size_t>(isize, in.size() / 2);
  }
  room = std::min(std::max<size_t>(room, 1 << 16), limit);
  Inflated out;
  out.data.reset(new char[room]);
  size_t at = 0;
  while (at < in.size()) {
    size_t used = 0, made = 0;
    libdeflate_result rc = libdeflate_gzip_decompress_ex(d.get(), in.data() + at, in.size() - at,
                                                         out.data.get() + out.size, room - out.size, &used, &made);
    if (rc == LIBDEFLATE_INSUFFICIENT_SPACE) {
      if (room >= limit) return fail("too large");
      const size_t grown = std::min(limit, std::max(room * 2, room + (in.size() - at) * 4));
      std::unique_ptr<char[]> bigger(new char[grown]);
      std::memcpy(bigger.get(), out.data.get(), out.size);
      out.data = std::move(bigger);
      room = grown;
      continue;
    }
    if (rc != LIBDEFLATE_SUCCESS) return fail("gzip: damaged data");
    at += used;
    out.size += made;
  }
  return out;
}

}  // namespace fh
