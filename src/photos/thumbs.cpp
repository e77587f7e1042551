// Previews of pictures: from the camera's stored thumbnail when it is good
// enough, else decoded (two at a time, program-wide) and averaged down.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "http/reply.h"
#include "photos/photos.h"
#include "pictures/exif.h"
#include "pictures/scale.h"

namespace fh::photos {

namespace {

constexpr int kThumbSide = 256;
// Measured on the longer side: a stored thumbnail below 96 is ignored, and one above 512 is
// decoded and shrunk instead of being passed on.
constexpr int kStoredMin = 96, kStoredMax = 512;
// At 3 bytes a pixel for a JPEG name this allows 41943040 pixels, at 4 bytes for other names
// 31457280.
constexpr uint64_t kMaxPixelBytes = 125829120;  // 120 MiB
constexpr int kQuality = 75;
// Charged for each cache entry on top of its key and data, so remembered failures with empty data
// use up budget too.
constexpr size_t kEntryOverhead = 64;

// At most two full decodes at once across the program.
class Slots {
 public:
  // Waits for a place; false when gone() says the asker left first.
  bool take(const std::function<bool()>& gone) {
    std::unique_lock lock(mu_);
    while (free_ == 0) {
      if (gone && gone()) return false;
      // Nothing signals this condition when the asker leaves, so the wait ends after 50 ms at most
      // to ask gone() again. The lock is released meanwhile, which lets give() in.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    free_--;
    return true;
  }
  void give() {
    {
      std::lock_guard lock(mu_);
      free_++;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_ = 2;
};
Slots thumbSlots;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string jpegOf(const pictures::Image& img) {
  auto out = pictures::encodeJPEG(img, kQuality);
  return out ? std::move(out.value()) : std::string();
}

}  // namespace

bool ThumbCache::get(const std::string& key, std::string& data) {
  std::lock_guard lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return false;
  // Moving the node keeps its iterator valid, so byKey_ needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  data = it->second->data;
  return true;
}

void ThumbCache::put(const std::string& key, std::string data) {
  std::lock_guard lock(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    // Key and overhead were counted when the entry was added, so only the difference in data
    // changes used_.
    used_ = used_ - it->second->data.size() + data.size();
    it->second->data = std::move(data);
    lru_.splice(lru_.begin(), lru_, it->second);
  } else {
    used_ += data.size() + key.size() + kEntryOverhead;
    lru_.push_front({key, std::move(data)});
    byKey_[key] = lru_.begin();
  }
  // One entry stays in any case, so a preview larger than the whole budget is kept until another
  // key is put.
  while (used_ > budget_ && lru_.size() >= 2) {
    const Entry& last = lru_.back();
    used_ -= last.data.size() + last.key.size() + kEntryOverhead;
    // The map entry goes first, because last refers to the list node that pop_back destroys.
    byKey_.erase(last.key);
    lru_.pop_back();
  }
}

bool darkOutside(const pictures::Image& img, int x0, int y0, int x1, int y1) {
  uint64_t sum = 0, n = 0;
  for (int y = 0; y < img.height; y++)
    for (int x = 0; x < img.width; x++) {
      if (x >= x0 && x < x1 && y >= y0 && y < y1) continue;
      const uint8_t* p = img.at(x, y);
      sum += static_cast<uint64_t>(std::lround(0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]));
      n++;
    }
  // With no pixel outside the box n is 0 and the answer is false, without dividing by zero.
  // Otherwise the mean brightness, from 0 to 255, has to be below 24.
  return n > 0 && sum / n < 24;
}

// Finds the centred part of the thumbnail that has the shape W to H. If the rest is dark it counts
// as bars and is cut off; otherwise the whole thumbnail is squeezed to that part's size. A 160x120
// thumbnail of a 6000x4000 picture gives t = 160 * 4000 / 6000 = 106 rows, from y0 = 7 up to y1 =
// 113. W and H must be at least 1.
pictures::Image fitAspect(const pictures::Image& th, int W, int H) {
  const int tw = th.width, tht = th.height;
  int x0 = 0, y0 = 0, x1 = tw, y1 = tht;
  if (static_cast<int64_t>(tw) * H < static_cast<int64_t>(tht) * W) {
    const int t = std::max<int>(1, static_cast<int>(static_cast<int64_t>(tw) * H / W));
    y0 = (tht - t) / 2;
    y1 = y0 + t;
  } else {
    const int t = std::max<int>(1, static_cast<int>(static_cast<int64_t>(tht) * W / H));
    x0 = (tw - t) / 2;
    x1 = x0 + t;
  }
  if (darkOutside(th, x0, y0, x1, y1)) {
    pictures::Image cut;
    cut.width = x1 - x0;
    cut.height = y1 - y0;
    cut.rgba.resize(static_cast<size_t>(cut.width) * cut.height * 4);
    for (int y = 0; y < cut.height; y++) std::copy_n(th.at(x0, y0 + y), cut.width * 4, cut.at(0, y));
    return cut;
  }
  return pictures::scaleTo(th, x1 - x0, y1 - y0);
}

std::string exifThumb(int orientation, const std::string& thumb, int W, int H) {
  if (thumb.empty()) return "";
  pictures::MemorySource head(thumb);
  auto size = pictures::readSize(head);
  if (!size || pictures::sniff(thumb) != pictures::Format::kJPEG) return "";
  const int tw = size->width, th = size->height;
  if (std::max(tw, th) < kStoredMin || tw <= 0 || th <= 0) return "";
  // An unknown picture size (W or H below 1) counts as the right shape. 160x120 against 6000x4000
  // gives 640000 / 720000, about 11% off, so it is refitted.
  const bool wrongShape =
      W >= 1 && H >= 1 && std::abs(static_cast<double>(H) * tw / (static_cast<double>(W) * th) - 1) > 0.03;
  // Only an upright thumbnail can go out byte for byte; other orientations have to be turned in
  // the pixels below.
  if (!wrongShape && orientation <= 1 && std::max(tw, th) <= kStoredMax) return thumb;
  auto img = pictures::decodeImage(thumb, static_cast<uint64_t>(kStoredMax) * kStoredMax * 16);
  if (!img) return "";
  pictures::Image pic = std::move(img.value());
  if (wrongShape) pic = fitAspect(pic, W, H);
  return jpegOf(pictures::orientImage(pictures::shrink(pic, kThumbSide), orientation));
}

Result<std::string> makeThumb(const std::string& path, const std::function<bool()>& gone) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail("the picture could not be opened");
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return fail("the picture could not be read");
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const bool jpegName = photoType(path) == "image/jpeg";  // ".jpg" or ".jpeg", in any case

  int orientation = 1;
  if (jpegName) {
    auto readAt = [&](uint64_t p, size_t n, std::string& into) {
      into.resize(n);
      size_t got = 0;
      // pread may return fewer bytes than asked or be interrupted. At the end of the file or on an
      // error, into keeps what was read and the result is false.
      while (got < n) {
        ssize_t k = ::pread(f.fd, into.data() + got, n - got, static_cast<off_t>(p + got));
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) break;
        got += static_cast<size_t>(k);
      }
      into.resize(got);
      return got == n;
    };
    if (auto info = pictures::readJPEGInfo(readAt, size)) {
      orientation = info->orientation;
      if (std::string stored = exifThumb(orientation, info->thumb, info->width, info->height); !stored.empty())
        return stored;
    }
  }

  if (!thumbSlots.take(gone)) return fail("the asker left");
  // Declared only after take() succeeded, so each later return gives the place back and a failed
  // take() gives back nothing.
  struct Give {
    ~Give() { thumbSlots.give(); }
  } give;
  // take() doesn't ask gone() when a place is free at once, and the asker may also have left
  // during the last wait.
  if (gone && gone()) return fail("the asker left");

  pictures::FileSource header(f.fd, 4096);
  auto dims = pictures::readSize(header);
  if (!dims) return fail(dims.error());
  const uint64_t perPixel = jpegName ? 3 : 4;
  if (dims->width <= 0 || dims->height <= 0 ||
      static_cast<uint64_t>(dims->width) * static_cast<uint64_t>(dims->height) * perPixel > kMaxPixelBytes)
    return fail("picture too big to shrink here");

  pictures::FileSource body(f.fd, 65536);
  auto scaler = pictures::AreaScaler::fitting(kThumbSide);
  // A JPEG may come out of its decoder already smaller, as long as at
  // least twice the preview's side is left to average.
  if (Status s = pictures::decode(body, scaler, kMaxPixelBytes / perPixel, 2 * kThumbSide); !s) return fail(s.error());
  std::string jpeg = jpegOf(pictures::orientImage(scaler.finish(), orientation));
  if (jpeg.empty()) return fail("the preview could not be made");
  return jpeg;
}

void Photos::handleThumb(http::ResponseWriter& w, http::Request& r) {
  PhotoDrive drive;
  Resolved where;
  if (!target(w, r, drive, where)) return;
  struct stat st;
  if (::stat(where.abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !thumbable(where.abs))
    return http::writeError(w, 404, "404 page not found");
  char tail[64];
  std::snprintf(tail, sizeof tail, "|%lld|%lld", static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec);
  // Size and modification time are part of the key, so a changed file misses the cache and its old
  // preview drops out by age.
  const std::string key = drive.ID + "|" + where.rel + tail;
  std::string data;
  if (!thumbs_.get(key, data)) {
    auto gone = [&w] { return w.clientGone(); };
    auto made = makeThumb(where.abs, gone);
    // Putting an empty entry here would answer the next asker with 404 although the picture was
    // never tried.
    if (!made && gone()) return;  // nobody to answer, and nothing learnt
    data = made ? std::move(made.value()) : std::string();
    thumbs_.put(key, data);
  }
  if (data.empty()) return http::writeError(w, 404, "404 page not found");
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Cache-Control", "private, max-age=604800");
  w.header().set("Content-Length", std::to_string(data.size()));
  w.write(data);
}

}  // namespace fh::photos
