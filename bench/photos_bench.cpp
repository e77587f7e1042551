// Photo previews and listings against peers measured in the same run:
//  - a 24-megapixel camera JPEG without a stored thumbnail: our preview
//    against `djpeg -scale 1/8` alone and against `vipsthumbnail -s 256`;
//  - the same picture with a stored camera thumbnail: our preview against
//    our own full decode;
//  - a folder of 50,000 pictures: the listing reply (sorted, JSON, gzip at
//    the fastest level) against `find -maxdepth 1` naming the same files.
// Prints the median of several runs and the ratios.
//   photos_bench [runs]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "photos/photos.h"
#include "pictures/picture.h"
#include "util/gzip.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeIt(int runs, const std::function<void()>& f) {
  f();  // warm the file cache
  std::vector<double> t;
  for (int i = 0; i < runs; i++) {
    auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  return median(t);
}

// Runs a program with its output thrown away; false when it fails.
bool run(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

// A camera-like picture: smooth colour with fine detail, so it compresses
// like a photograph rather than like a flat colour.
std::string cameraJPEG(int w, int h) {
  fh::pictures::Image img;
  img.width = w;
  img.height = h;
  img.rgba.resize(static_cast<size_t>(w) * h * 4);
  uint32_t seed = 12345;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      seed = seed * 1103515245 + 12345;
      const int noise = static_cast<int>((seed >> 16) & 15) - 8;
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(std::clamp(x * 255 / w + noise, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(y * 255 / h + noise, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(((x / 40 + y / 30) % 7) * 30 + noise, 0, 255));
      p[3] = 255;
    }
  return fh::pictures::encodeJPEG(img, 92).value();
}

// The same JPEG with an EXIF block holding a 160 x 120 thumbnail.
std::string withThumb(const std::string& jpg) {
  fh::pictures::Image t;
  t.width = 160;
  t.height = 120;
  t.rgba.assign(160 * 120 * 4, 128);
  const std::string thumb = fh::pictures::encodeJPEG(t, 80).value();
  std::string tiff = std::string("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0\x01\0\0\0\x1a\0\0\0\x02\0", 28);
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; i++) tiff += static_cast<char>(v >> (8 * i)); };
  tiff += std::string("\x01\x02\x04\0\x01\0\0\0", 8);
  u32(56);
  tiff += std::string("\x02\x02\x04\0\x01\0\0\0", 8);
  u32(static_cast<uint32_t>(thumb.size()));
  u32(0);
  tiff += thumb;
  const std::string app1 = std::string("Exif\0\0", 6) + tiff;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>((app1.size() + 2) >> 8);
  seg += static_cast<char>((app1.size() + 2) & 255);
  return jpg.substr(0, 2) + seg + app1 + jpg.substr(2);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 7;
  char tmpl[] = "/tmp/photos-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string big = dir + "/camera.jpg", stored = dir + "/stored.jpg";
  std::printf("Making a 6000 x 4000 picture…\n");
  const std::string jpg = cameraJPEG(6000, 4000);
  if (!write(big, jpg) || !write(stored, withThumb(jpg))) return 1;
  std::printf("picture: %.1f MB\n\n", jpg.size() / 1e6);

  auto ours = [&](const std::string& path) {
    auto t = fh::photos::makeThumb(path, {});
    if (!t) std::printf("preview failed: %s\n", t.error().c_str());
  };
  const double oursMs = timeIt(runs, [&] { ours(big); });
  const double djpegMs = timeIt(runs, [&] { run({"djpeg", "-scale", "1/8", "-outfile", "/dev/null", big}); });
  std::printf("24 MP preview: ours %.1f ms, djpeg -scale 1/8 %.1f ms: %.2fx djpeg (goal at most 1.2x)\n", oursMs, djpegMs,
              oursMs / djpegMs);
  if (run({"vipsthumbnail", "--help"})) {
    const std::string out = dir + "/vips.jpg";
    const double vipsMs = timeIt(runs, [&] { run({"vipsthumbnail", big, "-s", "256", "-o", out}); });
    std::printf("24 MP preview: vipsthumbnail %.1f ms: ours is %.2fx faster (goal at least 1.3x)\n", vipsMs, vipsMs / oursMs);
  } else {
    std::printf("vipsthumbnail is not installed (package libvips-tools): that peer is skipped\n");
  }
  // Our own full decode of the same picture (no DCT scaling), the cost the
  // stored thumbnail saves.
  const double fullMs = timeIt(runs, [&] {
    fh::pictures::FileSource in(::open(big.c_str(), O_RDONLY | O_CLOEXEC), 65536);
    fh::pictures::ImageSink sink;
    (void)fh::pictures::decode(in, sink, 1u << 26);
  });
  const double storedMs = timeIt(runs * 5, [&] { ours(stored); });
  std::printf("stored thumbnail: %.3f ms against a full decode of %.1f ms: %.0fx faster (goal at least 50x)\n\n", storedMs,
              fullMs, fullMs / storedMs);

  // 50,000 pictures in one folder.
  const std::string many = dir + "/many";
  std::filesystem::create_directories(many);
  for (int i = 0; i < 50000; i++) {
    int fd = ::creat((many + "/IMG_" + std::to_string(i) + ".JPG").c_str(), 0644);
    if (fd >= 0) ::close(fd);
  }
  size_t plain = 0, packed = 0;
  const double listMs = timeIt(runs, [&] {
    auto l = fh::photos::listPhotos(many, many);
    boost::json::array files;
    for (const auto& f : l->files)
      files.push_back(boost::json::object{{"name", f.Name}, {"size", f.Size}, {"mod", f.Mod}, {"kind", f.Kind}, {"thumb", f.Thumb}});
    const std::string body = boost::json::serialize(boost::json::object{{"files", std::move(files)}});
    plain = body.size();
    packed = fh::gzipBytes(body, 1).size();
  });
  const double findMs = timeIt(runs, [&] { run({"find", many, "-maxdepth", "1", "-name", "*.JPG"}); });
  std::printf("50,000-file folder: listing reply %.1f ms (%zu bytes, %zu gzipped), find %.1f ms: %.2fx find\n", listMs, plain,
              packed, findMs, listMs / findMs);
  std::filesystem::remove_all(dir);
  return 0;
}
