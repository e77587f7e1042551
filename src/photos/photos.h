// Family photos and home videos on the drives plugged into the computer
// that runs the library (and one extra folder named on the command line):
// the drives offered, safe paths inside them, folder listings in natural
// order, the files themselves and small previews of the pictures.
// Everything is read-only; the library's own drive is never offered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/request.h"
#include "pictures/picture.h"
#include "util/result.h"

namespace fh::photos {

struct PhotoDrive {
  std::string ID;    // "id": 12 hex digits
  std::string Name;  // "name"
  std::string Size;  // "size", left out when empty
  std::string path;  // the root folder; never sent
};

struct PhotoFolder {
  std::string Name;
  int64_t Mod = 0;
};

struct PhotoFile {
  std::string Name;
  int64_t Size = 0;
  int64_t Mod = 0;
  std::string Kind;  // "image" or "video"
  bool Thumb = false;
};

struct Listing {
  std::vector<PhotoFolder> folders;
  std::vector<PhotoFile> files;
  int other = 0;
  bool more = false;
};

inline constexpr size_t kMaxListed = 50000;
inline constexpr const char* kNotOnDrive = "not a folder or file on this drive";

// The media type of a picture or video name ("" when it is neither).
std::string_view photoType(std::string_view name);
bool thumbable(std::string_view name);
std::string sizeLabel(double gb);
bool naturalLess(std::string_view a, std::string_view b);
bool junkName(std::string_view name);
bool okPathPart(std::string_view part);
bool insidePath(std::string_view base, std::string_view path);

struct Resolved {
  std::string abs;  // links resolved
  std::string rel;  // cleaned: parts joined with "/"
};
// kNotOnDrive, or the error of resolving a path that does not exist.
Result<Resolved> photoPath(const std::string& root, const std::string& rel);

Result<Listing> listPhotos(const std::string& folder, const std::string& resolvedRoot);

// The id of a drive: 6 bytes of SHA-256 of "path|total GB with 3 decimals".
std::string driveID(const std::string& path, double totalGB);

// Where the drives come from.
struct DriveSources {
  std::vector<std::string> libraryDirs;  // folders whose drives are never offered
  std::string extraFolder;               // the option "photos", or ""
  std::string sysRoot;                   // "" for the real system; tests use fake files
};
std::vector<PhotoDrive> findPhotoDrives(const DriveSources& src);

// The library root and the program's folder, absolute with links resolved.
std::vector<std::string> libraryDirs(const std::string& root, const std::string& programFolder);

// A program-wide memory of made previews with a byte budget; failures are
// remembered as empty previews.
class ThumbCache {
 public:
  explicit ThumbCache(size_t budget = 64u << 20) : budget_(budget) {}
  bool get(const std::string& key, std::string& data);
  void put(const std::string& key, std::string data);
  size_t used() {
    std::lock_guard lock(mu_);
    return used_;
  }

 private:
  struct Entry {
    std::string key, data;
  };
  std::mutex mu_;  // guards the members below
  size_t budget_, used_ = 0;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
};

// Previews of 256 pixels at most on the long side (512 for a camera's
// stored thumbnail passed on unchanged). gone says when the asker left.
Result<std::string> makeThumb(const std::string& path, const std::function<bool()>& gone);
// The camera's stored thumbnail when it is good enough, else "".
std::string exifThumb(int orientation, const std::string& thumb, int width, int height);
pictures::Image fitAspect(const pictures::Image& thumb, int width, int height);
bool darkOutside(const pictures::Image& img, int x0, int y0, int x1, int y1);

class Photos {
 public:
  explicit Photos(DriveSources sources);
  // The drive list, scanned again when it is older than 3 s (1 s when fresh).
  std::vector<PhotoDrive> drives(bool fresh);
  bool driveByID(const std::string& id, PhotoDrive& out);
  // Tests replace the scan.
  void setScan(std::function<std::vector<PhotoDrive>()> scan);

  void handleDrives(http::ResponseWriter& w, http::Request& r);
  void handleList(http::ResponseWriter& w, http::Request& r);
  void handleFile(http::ResponseWriter& w, http::Request& r);
  void handleThumb(http::ResponseWriter& w, http::Request& r);

  ThumbCache& thumbs() { return thumbs_; }

 private:
  bool target(http::ResponseWriter& w, http::Request& r, PhotoDrive& drive, Resolved& where);

  DriveSources sources_;
  std::mutex mu_;  // guards the scan and the cached list; held across a scan
  std::function<std::vector<PhotoDrive>()> scan_;
  std::vector<PhotoDrive> cached_;
  int64_t scannedAtMs_ = 0;
  ThumbCache thumbs_;
};

bool isRaspberryPi();

}  // namespace fh::photos
