/*
 * Decodes JPEG, PNG and GIF pictures row by row, and encodes finished images as grey PNG or as
 * JPEG. decode and readSize look at the first eight bytes to choose a library, then replay them in
 * front of the rest of the source. The reader struct sets the library up, and the row step calls
 * the sink's begin before handing over rows from top to bottom; ImageSink and GraySink build whole
 * images from them. libjpeg and libpng report errors by longjmp, so the header, row and writing
 * steps each set their own jump point first.
 */
#include "pictures/picture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

namespace fh::pictures {

FileSource::FileSource(int fd, size_t buffer) : fd_(fd), buf_(buffer) {}

// Refills only when the buffer is used up, so a call may give fewer than n bytes: with 100 left, a
// request for 4096 returns 100. Returns 0 at the end and -1 on a read error. pread works from
// pos_, so the descriptor's own position neither matters nor moves.
long FileSource::read(uint8_t* into, size_t n) {
  if (at_ == have_) {
    ssize_t got;
    do got = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
    while (got < 0 && errno == EINTR);
    if (got < 0) return -1;
    pos_ += static_cast<uint64_t>(got);
    at_ = 0;
    have_ = static_cast<size_t>(got);
    if (got == 0) return 0;
  }
  size_t k = std::min(n, have_ - at_);
  std::memcpy(into, buf_.data() + at_, k);
  at_ += k;
  return static_cast<long>(k);
}

// At the end k is 0, which callers take as the end of the data.
long MemorySource::read(uint8_t* into, size_t n) {
  size_t k = std::min(n, bytes_.size() - at_);
  std::memcpy(into, bytes_.data() + at_, k);
  at_ += k;
  return static_cast<long>(k);
}

// Each test checks the length first, so a file shorter than its signature comes out as unknown.
Format sniff(std::string_view h) {
  if (h.size() >= 3 && static_cast<uint8_t>(h[0]) == 0xFF && static_cast<uint8_t>(h[1]) == 0xD8 &&
      static_cast<uint8_t>(h[2]) == 0xFF)
    return Format::kJPEG;
  if (h.size() >= 8 && h.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::kPNG;
  if (h.size() >= 6 && (h.substr(0, 6) == "GIF87a" || h.substr(0, 6) == "GIF89a")) return Format::kGIF;
  return Format::kUnknown;
}

void ycbcrToRGB(int y, int cb, int cr, uint8_t* rgb) {
  // The JFIF conversion in 16.16 fixed point, rounded.
  const int y1 = y * 65536 + 32768;
  // Chroma is centred on 128, so grey has b = r = 0. For y 128, cb 128, cr 228, r is 100: red
  // comes to 268 and is clamped to 255, green is 57 and blue 128.
  const int b = cb - 128, r = cr - 128;
  auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
  rgb[0] = clamp((y1 + 91881 * r) >> 16);
  rgb[1] = clamp((y1 - 22554 * b - 46802 * r) >> 16);
  rgb[2] = clamp((y1 + 116130 * b) >> 16);
}

namespace {

constexpr size_t kChunk = 4096;

// ---- JPEG -------------------------------------------------------------

struct JpegSource {
  // Must stay the first member: the callbacks cast libjpeg's pointer to mgr back to the whole
  // JpegSource.
  jpeg_source_mgr mgr;
  ByteSource* in;
  uint8_t buf[kChunk];
};

// As with JpegSource, mgr comes first so that jpegFail can get from c->err to the jump buffer and
// the message.
struct JpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect its error handler to return. The text is formatted before the jump, and
// the function that last called setjmp on this buffer must still be running.
void jpegFail(j_common_ptr c) {
  auto* f = reinterpret_cast<JpegFailure*>(c->err);
  (*c->err->format_message)(c, f->message);
  std::longjmp(f->jump, 1);
}
// Drops warnings and trace messages, so slightly damaged data decodes without anything printed to
// stderr.
void jpegQuiet(j_common_ptr, int) {}

// Nothing to prepare: bytes_in_buffer starts at zero, so the first demand for data goes to
// srcFill.
void srcInit(j_decompress_ptr) {}
// Always delivers at least one byte and returns TRUE, so libjpeg never suspends. A read error is
// treated like the end of the file.
boolean srcFill(j_decompress_ptr d) {
  auto* s = reinterpret_cast<JpegSource*>(d->src);
  long n = s->in->read(s->buf, sizeof s->buf);
  if (n <= 0) {
    // A picture cut short: end it as the library would, so the rows that
    // are there still come (the rest grey).
    s->buf[0] = 0xFF;
    s->buf[1] = JPEG_EOI;
    n = 2;
  }
  s->mgr.next_input_byte = s->buf;
  s->mgr.bytes_in_buffer = static_cast<size_t>(n);
  return TRUE;
}
void srcSkip(j_decompress_ptr d, long n) {
  auto* s = reinterpret_cast<JpegSource*>(d->src);
  // A skip may run past the buffer, hence the refills. It ends even after the input has run out,
  // because srcFill then supplies two bytes each time.
  while (n > 0) {
    if (s->mgr.bytes_in_buffer == 0) srcFill(d);
    long k = std::min<long>(n, static_cast<long>(s->mgr.bytes_in_buffer));
    s->mgr.next_input_byte += k;
    s->mgr.bytes_in_buffer -= static_cast<size_t>(k);
    n -= k;
  }
}
void srcTerm(j_decompress_ptr) {}

// Everything libjpeg needs lives here, so nothing with a destructor is
// skipped by its error jump.
struct JpegReader {
  jpeg_decompress_struct d{};
  JpegFailure fail{};
  JpegSource src{};
  std::vector<uint8_t> row;

  // Only connects the callbacks; creating the decompressor can fail, so that waits for jpegHeader,
  // where a jump point is set. d and src point into this object, so it must stay where it was
  // built.
  explicit JpegReader(ByteSource& in) {
    d.err = jpeg_std_error(&fail.mgr);
    fail.mgr.error_exit = jpegFail;
    fail.mgr.emit_message = jpegQuiet;
    src.in = &in;
    src.mgr.init_source = srcInit;
    src.mgr.fill_input_buffer = srcFill;
    src.mgr.skip_input_data = srcSkip;
    src.mgr.resync_to_restart = jpeg_resync_to_restart;
    src.mgr.term_source = srcTerm;
  }
  // Also works when creation never happened, since d starts zeroed and libjpeg then finds nothing
  // to release.
  ~JpegReader() { jpeg_destroy_decompress(&d); }
};

Status jpegHeader(JpegReader& j) {
  if (setjmp(j.fail.jump)) return fail(std::string("damaged JPEG: ") + j.fail.message);
  jpeg_create_decompress(&j.d);
  // Creating the decompressor clears the struct except for its error manager, so the source has to
  // be set afterwards.
  j.d.src = &j.src.mgr;
  jpeg_read_header(&j.d, TRUE);
  return {};
}

// Needs a successful jpegHeader first. The jump point set there ended with that function, so a new
// one is set here.
Status jpegRows(JpegReader& j, RowSink& sink, uint64_t maxPixels, int atLeast) {
  if (setjmp(j.fail.jump)) return fail(std::string("damaged JPEG: ") + j.fail.message);
  // The limit applies to the stored size, before any scaling down, and the product is formed in 64
  // bits.
  if (static_cast<uint64_t>(j.d.image_width) * j.d.image_height > maxPixels) return fail("picture too big");
  const unsigned longSide = std::max(j.d.image_width, j.d.image_height);
  // Halves the picture, down to an eighth at most, while its long side stays at least atLeast. For
  // 4000 pixels and atLeast 1000, denom goes to 2 (2000), then 4 (1000), and stops because 500 is
  // too small. Zero or less keeps the full size.
  unsigned denom = 1;
  while (atLeast > 0 && denom < 8 && longSide / (denom * 2) >= static_cast<unsigned>(atLeast)) denom *= 2;
  j.d.scale_num = 1;
  j.d.scale_denom = denom;
  RowFormat format;
  // Rows come out in the file's own colour space, leaving the conversion to the sink; GraySink can
  // then use the Y channel as it is.
  switch (j.d.jpeg_color_space) {
    case JCS_YCbCr: j.d.out_color_space = JCS_YCbCr; format = RowFormat::kYCbCr; break;
    case JCS_GRAYSCALE: j.d.out_color_space = JCS_GRAYSCALE; format = RowFormat::kGray; break;
    case JCS_RGB: j.d.out_color_space = JCS_RGB; format = RowFormat::kRGB; break;
    default: return fail("a JPEG in CMYK colours can't be shown here");
  }
  // Each pixel takes the chroma sample it falls on.
  j.d.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&j.d);
  // The output size is the scaled one. If the sink refuses it, the reader's destructor abandons
  // the unfinished decompression.
  if (Status s = sink.begin(static_cast<int>(j.d.output_width), static_cast<int>(j.d.output_height), format); !s)
    return s;
  // The buffer belongs to the reader, so an error jump out of the loop below doesn't skip its
  // destructor.
  j.row.resize(static_cast<size_t>(j.d.output_width) * j.d.output_components);
  while (j.d.output_scanline < j.d.output_height) {
    JSAMPROW rows[1] = {j.row.data()};
    jpeg_read_scanlines(&j.d, rows, 1);
    sink.row(j.row.data());
  }
  jpeg_finish_decompress(&j.d);
  return {};
}

// ---- PNG --------------------------------------------------------------

struct PngState {
  ByteSource* in;
  char message[200];
};

// libpng wants exactly n bytes, while a source may return fewer, so this loops. png_error doesn't
// return, so a truncated file ends the decoding.
void pngRead(png_structp p, png_bytep into, size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(p));
  while (n > 0) {
    long got = st->in->read(into, n);
    if (got <= 0) png_error(p, "the file ends early");
    into += got;
    n -= static_cast<size_t>(got);
  }
}
void pngFail(png_structp p, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(p));
  // Copies the text, cut to fit, because it is read only after the jump.
  std::snprintf(st->message, sizeof st->message, "%s", msg);
  png_longjmp(p, 1);
}
void pngWarn(png_structp, png_const_charp) {}

struct PngReader {
  png_structp p = nullptr;
  png_infop info = nullptr;
  PngState st{};
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;

  // Failed allocations leave null pointers, which pngHeader reports. libpng keeps the address of
  // st, so the reader must not be moved.
  explicit PngReader(ByteSource& in) {
    st.in = &in;
    p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngFail, pngWarn);
    if (p) info = png_create_info_struct(p);
    if (p) png_set_read_fn(p, &st, pngRead);
  }
  ~PngReader() { png_destroy_read_struct(&p, &info, nullptr); }
};

Status pngHeader(PngReader& r) {
  if (!r.p || !r.info) return fail("out of memory");
  if (setjmp(png_jmpbuf(r.p))) return fail(std::string("damaged PNG: ") + r.st.message);
  // Set before the header is read, so a picture wider or higher than 1048576 pixels fails there.
  png_set_user_limits(r.p, 1u << 20, 1u << 20);
  png_read_info(r.p, r.info);
  return {};
}

Status pngRows(PngReader& r, RowSink& sink, uint64_t maxPixels) {
  if (setjmp(png_jmpbuf(r.p))) return fail(std::string("damaged PNG: ") + r.st.message);
  const png_uint_32 w = png_get_image_width(r.p, r.info), h = png_get_image_height(r.p, r.info);
  if (static_cast<uint64_t>(w) * h > maxPixels) return fail("picture too big");
  // Every kind of PNG becomes 8-bit RGBA, colour not multiplied by alpha.
  png_set_expand(r.p);
  png_set_strip_16(r.p);
  png_set_gray_to_rgb(r.p);
  // Adds an opaque alpha only where the picture has none; transparency from the file, expanded
  // above, is kept.
  png_set_add_alpha(r.p, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(r.p);
  // Applies the transformations to the stored picture info; without this the row size checked next
  // would still describe the file's own format.
  png_read_update_info(r.p, r.info);
  // The buffers below are sized at four bytes a pixel, so any other row size would overrun or
  // misread them.
  if (png_get_rowbytes(r.p, r.info) != static_cast<size_t>(w) * 4) return fail("damaged PNG: unexpected row size");
  if (Status s = sink.begin(static_cast<int>(w), static_cast<int>(h), RowFormat::kNRGBA); !s) return s;
  if (passes > 1) {
    // Interlaced: the passes fill the whole picture before any row is whole.
    r.pixels.resize(static_cast<size_t>(w) * 4 * h);
    r.rows.resize(h);
    for (png_uint_32 y = 0; y < h; y++) r.rows[y] = r.pixels.data() + static_cast<size_t>(y) * w * 4;
    png_read_image(r.p, r.rows.data());
    for (png_uint_32 y = 0; y < h; y++) sink.row(r.rows[y]);
  } else {
    // Without interlacing a single row's buffer is enough and is reused for the whole picture.
    r.pixels.resize(static_cast<size_t>(w) * 4);
    for (png_uint_32 y = 0; y < h; y++) {
      png_read_row(r.p, r.pixels.data(), nullptr);
      sink.row(r.pixels.data());
    }
  }
  return {};
}

// ---- GIF --------------------------------------------------------------

// giflib takes a short read for the end of the file, so fill it whole.
int gifRead(GifFileType* g, GifByteType* into, int n) {
  auto* in = static_cast<ByteSource*>(g->UserData);
  int got = 0;
  while (got < n) {
    long k = in->read(into + got, static_cast<size_t>(n - got));
    // An error and the end look alike here: giflib gets the short count and fails by itself.
    if (k <= 0) break;
    got += static_cast<int>(k);
  }
  return got;
}

struct GifReader {
  GifFileType* g = nullptr;
  // Opening already reads the GIF's header through in, which must outlive the reader. On failure g
  // is null, and the callers check for that.
  explicit GifReader(ByteSource& in) {
    int err = 0;
    g = DGifOpen(&in, gifRead, &err);
  }
  ~GifReader() {
    int err = 0;
    if (g) DGifCloseFile(g, &err);
  }
};

// Decodes the first image and ignores the later frames. Extensions ahead of it are read for its
// transparent colour. The size given to the sink is the frame's own, not that of the logical
// screen.
Status gifFrame(GifReader& r, RowSink& sink, uint64_t maxPixels) {
  GifFileType* g = r.g;
  if (!g) return fail("damaged GIF");
  // No palette index equals -1, so nothing is see-through unless an extension says so.
  int transparent = -1;
  // The bound keeps a file made of endless extension records from holding the loop.
  for (int records = 0; records < 100000; records++) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) return fail("damaged GIF");
    if (type == TERMINATE_RECORD_TYPE) return fail("a GIF without a picture");
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) return fail("damaged GIF");
      // ext[0] is the block's length; the lowest bit of ext[1] tells whether the index in ext[4]
      // counts.
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4 && (ext[1] & 1)) transparent = ext[4];
      // All data blocks of the extension must be read before the next record can be; ext becomes
      // null after the last.
      while (ext) {
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) return fail("damaged GIF");
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) return fail("damaged GIF");
    const int w = g->Image.Width, h = g->Image.Height;
    if (w <= 0 || h <= 0) return fail("damaged GIF");
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > maxPixels) return fail("picture too big");
    // The frame's own palette goes before the shared one. With neither, map is null and every
    // pixel comes out see-through.
    const ColorMapObject* map = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    // Holds the whole frame, since interlaced rows arrive out of order.
    std::vector<uint8_t> index(static_cast<size_t>(w) * h);
    if (g->Image.Interlace) {
      // With 10 rows the passes fill 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; pass++)
        for (int y = start[pass]; y < h; y += step[pass])
          if (DGifGetLine(g, index.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) return fail("damaged GIF");
    } else {
      for (int y = 0; y < h; y++)
        if (DGifGetLine(g, index.data() + static_cast<size_t>(y) * w, w) == GIF_ERROR) return fail("damaged GIF");
    }
    // Called only after every line has decoded, so a damaged frame never reaches the sink.
    if (Status s = sink.begin(w, h, RowFormat::kNRGBA); !s) return s;
    std::vector<uint8_t> row(static_cast<size_t>(w) * 4);
    for (int y = 0; y < h; y++) {
      for (int x = 0; x < w; x++) {
        const int i = index[static_cast<size_t>(y) * w + x];
        uint8_t* px = row.data() + x * 4;
        if (i == transparent || !map || i >= map->ColorCount) {
          px[0] = px[1] = px[2] = px[3] = 0;  // see-through, or beyond the palette
        } else {
          px[0] = map->Colors[i].Red;
          px[1] = map->Colors[i].Green;
          px[2] = map->Colors[i].Blue;
          px[3] = 255;
        }
      }
      sink.row(row.data());
    }
    return {};
  }
  return fail("damaged GIF");
}

// A source that hands back the bytes already looked at first.
class Replay : public ByteSource {
 public:
  // Neither the head nor the source is copied, so both must outlive this object.
  Replay(std::string_view head, ByteSource& rest) : head_(head), rest_(rest) {}
  long read(uint8_t* into, size_t n) override {
    if (at_ < head_.size()) {
      // A read never joins the head to the rest: asked for 4096 bytes after an 8-byte peek, the
      // first call returns 8 and the next goes on to the source.
      size_t k = std::min(n, head_.size() - at_);
      std::memcpy(into, head_.data() + at_, k);
      at_ += k;
      return static_cast<long>(k);
    }
    return rest_.read(into, n);
  }

 private:
  std::string_view head_;
  ByteSource& rest_;
  size_t at_ = 0;
};

// Loops over short reads, and gives a shorter string when the source ends or fails early. The
// bytes are consumed, which is why callers go on through Replay.
std::string peek(ByteSource& in, size_t n) {
  std::string head(n, '\0');
  size_t got = 0;
  while (got < n) {
    long k = in.read(reinterpret_cast<uint8_t*>(head.data()) + got, n - got);
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  head.resize(got);
  return head;
}

}  // namespace

// Reads no pixels and applies no pixel limit. The source has moved on afterwards, so decoding
// needs a fresh one.
Result<Size> readSize(ByteSource& raw) {
  const std::string head = peek(raw, 8);
  Replay in(head, raw);
  switch (sniff(head)) {
    case Format::kJPEG: {
      JpegReader j(in);
      if (Status s = jpegHeader(j); !s) return fail(s.error());
      return Size{static_cast<int>(j.d.image_width), static_cast<int>(j.d.image_height)};
    }
    case Format::kPNG: {
      PngReader r(in);
      if (Status s = pngHeader(r); !s) return fail(s.error());
      return Size{static_cast<int>(png_get_image_width(r.p, r.info)), static_cast<int>(png_get_image_height(r.p, r.info))};
    }
    case Format::kGIF: {
      GifReader r(in);
      if (!r.g) return fail("damaged GIF");
      // This is the logical screen, which may differ from the first frame's size that decode
      // reports.
      return Size{r.g->SWidth, r.g->SHeight};
    }
    default: return fail("not a picture this program can read");
  }
}

// Only JPEG uses atLeast; PNG and GIF come at full size. On an error the sink may already hold
// some rows, so its picture counts only after success.
Status decode(ByteSource& raw, RowSink& sink, uint64_t maxPixels, int atLeast) {
  const std::string head = peek(raw, 8);
  Replay in(head, raw);
  switch (sniff(head)) {
    case Format::kJPEG: {
      JpegReader j(in);
      if (Status s = jpegHeader(j); !s) return s;
      return jpegRows(j, sink, maxPixels, atLeast);
    }
    case Format::kPNG: {
      PngReader r(in);
      if (Status s = pngHeader(r); !s) return s;
      return pngRows(r, sink, maxPixels);
    }
    case Format::kGIF: {
      GifReader r(in);
      return gifFrame(r, sink, maxPixels);
    }
    default: return fail("not a picture this program can read");
  }
}

Status ImageSink::begin(int width, int height, RowFormat format) {
  image_.width = width;
  image_.height = height;
  // Zeroed pixels are fully transparent, so rows that never arrive stay see-through.
  image_.rgba.assign(static_cast<size_t>(width) * height * 4, 0);
  format_ = format;
  y_ = 0;
  return {};
}

void ImageSink::row(const uint8_t* p) {
  // Ignores surplus rows, which would otherwise be written past the end of the image.
  if (y_ >= image_.height) return;
  uint8_t* out = image_.at(0, y_++);
  for (int x = 0; x < image_.width; x++, out += 4) {
    switch (format_) {
      case RowFormat::kYCbCr: ycbcrToRGB(p[0], p[1], p[2], out); out[3] = 255; p += 3; break;
      case RowFormat::kGray: out[0] = out[1] = out[2] = p[0]; out[3] = 255; p += 1; break;
      case RowFormat::kRGB: std::memcpy(out, p, 3); out[3] = 255; p += 3; break;
      case RowFormat::kNRGBA: std::memcpy(out, p, 4); p += 4; break;
    }
  }
}

// A failure part of the way drops the rows already decoded; no partial image is returned.
Result<Image> decodeImage(std::string_view bytes, uint64_t maxPixels) {
  MemorySource in(bytes);
  ImageSink sink;
  if (Status s = decode(in, sink, maxPixels); !s) return fail(s.error());
  return sink.take();
}

namespace {

class GraySink : public RowSink {
 public:
  Status begin(int width, int height, RowFormat format) override {
    image_.width = width;
    image_.height = height;
    // Starts white, matching the white background that transparent pixels are blended onto.
    image_.px.assign(static_cast<size_t>(width) * height, 255);
    format_ = format;
    return Status::Ok();
  }
  void row(const uint8_t* in) override {
    if (y_ >= image_.height) return;
    uint8_t* out = image_.px.data() + static_cast<size_t>(y_++) * image_.width;
    for (int x = 0; x < image_.width; x++) {
      switch (format_) {
        case RowFormat::kGray:
          out[x] = in[x];
          break;
        case RowFormat::kYCbCr:
          // Y is already the brightness, so the two chroma bytes are skipped.
          out[x] = in[x * 3];
          break;
        case RowFormat::kRGB:
        case RowFormat::kNRGBA: {
          const int n = format_ == RowFormat::kRGB ? 3 : 4;
          const uint8_t* p = in + x * n;
          // The weights add up to 1000, so white stays 255; adding 500 rounds. Pure red gives
          // (76245 + 500) / 1000 = 76.
          int luma = (299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000;
          // With alpha 128, that 76 becomes (9728 + 32385 + 127) / 255 = 165. Alpha 0 gives 255
          // whatever the colour.
          if (n == 4) luma = (luma * p[3] + 255 * (255 - p[3]) + 127) / 255;  // on white
          out[x] = static_cast<uint8_t>(luma);
          break;
        }
      }
    }
  }
  GrayImage take() { return std::move(image_); }

 private:
  GrayImage image_;
  RowFormat format_ = RowFormat::kGray;
  int y_ = 0;
};

void pngAppend(png_structp p, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
}
// The output is a string, so there is nothing to flush. Passing null instead would make libpng
// fall back to its own flush, which expects a FILE.
void pngNoFlush(png_structp) {}

}  // namespace

Result<GrayImage> decodeGray(std::string_view bytes, uint64_t maxPixels) {
  MemorySource in(bytes);
  GraySink sink;
  if (Status s = decode(in, sink, maxPixels); !s) return fail(s.error());
  return sink.take();
}

Result<std::string> encodePNGGray(const GrayImage& image) {
  if (image.width <= 0 || image.height <= 0) return fail("an empty picture has no PNG");
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = p ? png_create_info_struct(p) : nullptr;
  std::string out;
  bool ok = p && info;
  // An error in the block below jumps back here and clears ok, so success and failure share one
  // cleanup.
  if (ok && setjmp(png_jmpbuf(p))) ok = false;
  if (ok) {
    png_set_write_fn(p, &out, pngAppend, pngNoFlush);
    png_set_IHDR(p, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // A low zlib level: quicker to write, at the cost of a somewhat larger file.
    png_set_compression_level(p, 3);
    png_write_info(p, info);
    for (int y = 0; y < image.height; y++) png_write_row(p, const_cast<png_bytep>(image.row(y)));
    png_write_end(p, nullptr);
  }
  png_destroy_write_struct(&p, &info);
  if (!ok) return fail("the picture could not be written as PNG");
  return out;
}

namespace {

struct JpegWriter {
  jpeg_compress_struct c{};
  JpegFailure fail{};
  // Null makes jpeg_mem_dest allocate the buffer with malloc, hence std::free and not delete in
  // the destructor.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> row;
  JpegWriter() {
    c.err = jpeg_std_error(&fail.mgr);
    fail.mgr.error_exit = jpegFail;
    fail.mgr.emit_message = jpegQuiet;
  }
  ~JpegWriter() {
    jpeg_destroy_compress(&c);
    std::free(out);
  }
};

Status jpegWrite(JpegWriter& j, const Image& image, int quality) {
  if (setjmp(j.fail.jump)) return fail(std::string("could not make a JPEG: ") + j.fail.message);
  jpeg_create_compress(&j.c);
  jpeg_mem_dest(&j.c, &j.out, &j.size);
  j.c.image_width = static_cast<JDIMENSION>(image.width);
  j.c.image_height = static_cast<JDIMENSION>(image.height);
  j.c.input_components = 3;
  j.c.in_color_space = JCS_RGB;
  // Chooses the file's colour space from in_color_space, so that must be set before, and the
  // quality after, as the defaults would replace it.
  jpeg_set_defaults(&j.c);
  jpeg_set_quality(&j.c, quality, TRUE);
  jpeg_start_compress(&j.c, TRUE);
  j.row.resize(static_cast<size_t>(image.width) * 3);
  while (j.c.next_scanline < j.c.image_height) {
    const uint8_t* src = image.at(0, static_cast<int>(j.c.next_scanline));
    // Drops the alpha byte without blending: a see-through pixel keeps whatever colour it stores.
    for (int x = 0; x < image.width; x++) std::memcpy(j.row.data() + x * 3, src + x * 4, 3);
    JSAMPROW rows[1] = {j.row.data()};
    jpeg_write_scanlines(&j.c, rows, 1);
  }
  // Writes out the remaining data and settles j.out and j.size, so neither is to be used before
  // this.
  jpeg_finish_compress(&j.c);
  return {};
}

}  // namespace

Result<std::string> encodeJPEG(const Image& image, int quality) {
  if (image.width <= 0 || image.height <= 0) return fail("no picture to make a JPEG of");
  JpegWriter j;
  if (Status s = jpegWrite(j, image, quality); !s) return fail(s.error());
  // Copied by length, as the data contains zero bytes; j frees its own buffer on return.
  return std::string(reinterpret_cast<const char*>(j.out), j.size);
}

}  // namespace fh::pictures
