/*
 * Finds plugged-in drives and serves their folders, pictures and videos over HTTP, read-only.
 * findPhotoDrives() makes the drive list, which Photos caches under mu_ for a few seconds. A
 * request for a folder or file goes through target(), which turns the drive ID into a PhotoDrive
 * and the relative path into a real one by way of photoPath(); handleList() then reads the folder
 * through listPhotos(), and handleFile() opens the file and passes it on.
 */
#include "photos/photos.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include "http/reply.h"
#include "http/server.h"
#include "http/static_files.h"
#include "platform/drives.h"
#include "util/gzip.h"
#include "util/strings.h"

namespace fh::photos {

namespace {

std::string extensionOf(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: trip.2/notes has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return asciiLower(name.substr(dot));
}

std::string resolved(const std::string& p, int& err) {
  char buf[PATH_MAX];
  // realpath() follows links and needs the path to exist, so success also proves that it does. err
  // is set on both ways out, and callers test it instead of the text.
  if (!::realpath(p.c_str(), buf)) {
    err = errno;
    return "";
  }
  err = 0;
  return buf;
}

int64_t nowMs() {
  // The steady clock, because the value only measures the age of the drive list; setting the
  // system time must not make it look fresh or stale.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Decides by extension alone, in either case of letters. An empty result means neither picture nor
// video: listPhotos() counts such a file as other and handleFile() refuses it.
std::string_view photoType(std::string_view name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},        {".gif", "image/gif"},
      {".webp", "image/webp"}, {".bmp", "image/bmp"},  {".heic", "image/heic"},      {".heif", "image/heif"},
      {".mp4", "video/mp4"},  {".m4v", "video/mp4"},   {".mov", "video/quicktime"}, {".webm", "video/webm"}};
  const std::string ext = extensionOf(name);
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "";
}

bool thumbable(std::string_view name) {
  const std::string ext = extensionOf(name);
  return ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".gif";
}

std::string sizeLabel(double gb) {
  char buf[32];
  // 2000 gives 2.0 TB, 64.2 gives 64 GB and 7.5 gives 7.5 GB.
  if (gb >= 1000) std::snprintf(buf, sizeof buf, "%.1f TB", gb / 1000);
  else if (gb >= 10) std::snprintf(buf, sizeof buf, "%.0f GB", gb);
  else std::snprintf(buf, sizeof buf, "%.1f GB", gb);
  return buf;
}

// Orders names as people count, so img2 comes before img10, without regard to ASCII case.
bool naturalLess(std::string_view a0, std::string_view b0) {
  const std::string a = asciiLower(a0), b = asciiLower(b0);
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && digit(a[ie])) ie++;
      while (je < b.size() && digit(b[je])) je++;
      // Without leading zeros the longer run of digits is the larger number, and equal lengths
      // compare as text. Nothing is converted to an integer, so long runs cannot overflow.
      size_t is = i, js = j;
      while (is < ie && a[is] == '0') is++;
      while (js < je && b[js] == '0') js++;
      const size_t la = ie - is, lb = je - js;
      if (la != lb) return la < lb;
      if (int c = a.compare(is, la, b, js, lb); c != 0) return c < 0;
      i = ie;
      j = je;
      continue;
    }
    // Bytes of UTF-8 compare in code point order.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    i++;
    j++;
  }
  const bool aDone = i >= a.size(), bDone = j >= b.size();
  // Names such as IMG7 and img007 are equal up to here. Comparing the originals leaves only
  // identical names equal, so the order is the same whatever order the folder was read in.
  if (aDone && bDone) return a0 < b0;
  // One name is the beginning of the other; the shorter comes first.
  return aDone;
}

bool junkName(std::string_view name) {
  if (name.empty()) return true;
  if (name[0] == '.' || name[0] == '$' || name.starts_with("~$")) return true;
  const std::string l = asciiLower(name);
  for (const char* j : {"@eadir", "#recycle", "recycled", "recycler", "thumbs.db", "lost+found", "desktop.ini",
                        "system volume information"})
    if (l == j) return true;
  return l.size() > 6 && l.starts_with("found.0");
}

bool okPathPart(std::string_view part) {
  size_t a = part.find_first_not_of(". ");
  // Only dots and spaces, which covers the steps . and .. as well as an empty part.
  if (a == std::string_view::npos) return false;
  for (unsigned char c : part) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  if (part.back() == '.' || part.back() == ' ') return false;
  // Windows device names are refused with any extension: con.txt has the stem CON, and com1.jpg
  // has COM1. The stem is trimmed and put in capitals before the comparison.
  std::string stem(part.substr(0, part.find('.')));
  const auto b = stem.find_first_not_of(" \t\r\n"), e = stem.find_last_not_of(" \t\r\n");
  stem = b == std::string::npos ? "" : stem.substr(b, e - b + 1);
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const char* r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (stem == r) return false;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' && stem[3] <= '9')
    return false;
  return true;
}

bool insidePath(std::string_view base0, std::string_view p0) {
  const std::string base = asciiLower(base0), p = asciiLower(p0);
  if (base == p) return true;
  // The slash keeps neighbours apart: /media/usb2 starts with /media/usb but is not inside it.
  const std::string prefix = (!base.empty() && base.back() == '/') ? base : base + "/";
  return p.starts_with(prefix);
}

// Checks twice: first the parts as written, then the real path, since a link on the drive can lead
// elsewhere though its name is harmless. target() tells kNotOnDrive from the system's error texts,
// so the two must stay distinct.
Result<Resolved> photoPath(const std::string& root, const std::string& rel) {
  if (!rel.empty() && (rel[0] == '/' || rel[0] == '\\')) return fail(kNotOnDrive);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(start, end - start);
    // Doubled and trailing slashes vanish here: a//b/ gives a and b. An empty rel gives no parts
    // and so the root itself.
    if (!part.empty()) {
      if (!okPathPart(part)) return fail(kNotOnDrive);
      parts.push_back(part);
    }
    start = end + 1;
  }
  int err;
  // The root is resolved as well. Compared with a root that still held links, a proper file could
  // seem to lie outside.
  const std::string realRoot = resolved(root, err);
  if (err) return fail(std::string(std::strerror(err)));
  std::string joined = realRoot, cleaned;
  // joined is the path to look up, cleaned the tidied relative one the caller gets back; cleaned
  // keeps the name of a link, not its target.
  for (const auto& p : parts) {
    joined += (joined.back() == '/' ? "" : "/") + p;
    cleaned += (cleaned.empty() ? "" : "/") + p;
  }
  const std::string abs = resolved(joined, err);
  if (err) return fail(std::string(std::strerror(err)));
  if (!insidePath(realRoot, abs)) return fail(kNotOnDrive);
  return Resolved{abs, cleaned};
}

// folder and root should both be free of links, because link targets are resolved before they are
// compared with root.
Result<Listing> listPhotos(const std::string& folder, const std::string& root) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return fail(std::string("the folder could not be read: ") + std::strerror(errno));
  Listing out;
  size_t files = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || junkName(name)) continue;
    const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
    struct stat st;
    // lstat() describes a link itself, which is how links are noticed below. An entry that
    // vanished since readdir() is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string decides = name;  // whose extension says what a file is
    if (S_ISLNK(st.st_mode)) {
      int err;
      const std::string target = resolved(path, err);
      // A link is left out when it is broken or leads off the drive. Otherwise stat() replaces st
      // with the target's data, so the size, date and kind below are the target's.
      if (err || !insidePath(root, target) || ::stat(target.c_str(), &st) != 0) continue;
      // A link called holiday that points to a .jpg is listed as holiday, but as an image.
      decides = target;
    }
    const std::string_view type = photoType(decides);
    if (S_ISDIR(st.st_mode)) {
      out.folders.push_back({name, static_cast<int64_t>(st.st_mtime)});
    } else if (S_ISREG(st.st_mode)) {
      if (type.empty()) {
        out.other++;
      } else if (files >= kMaxListed) {
        // The limit applies to pictures and videos only; folders and the count of other files go
        // on past it.
        out.more = true;
      } else {
        files++;
        out.files.push_back({name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime),
                             type.starts_with("video/") ? "video" : "image", thumbable(decides)});
      }
    }
  }
  ::closedir(d);
  // Sorted after the limit was applied, because readdir() gives no useful order of its own.
  std::sort(out.folders.begin(), out.folders.end(), [](const auto& a, const auto& b) { return naturalLess(a.Name, b.Name); });
  std::sort(out.files.begin(), out.files.end(), [](const auto& a, const auto& b) { return naturalLess(a.Name, b.Name); });
  return out;
}

std::string driveID(const std::string& path, double totalGB) {
  char text[64];
  // Path and size together: another drive at the same mount point gets a new ID if its size
  // differs to three decimals, while the same drive keeps its ID across restarts.
  std::snprintf(text, sizeof text, "|%.3f", totalGB);
  const std::string in = path + text;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string id;
  // Six bytes of the digest make 12 hex digits.
  for (int i = 0; i < 6; i++) {
    id += hex[md[i] >> 4];
    id += hex[md[i] & 15];
  }
  return id;
}

std::vector<std::string> libraryDirs(const std::string& root, const std::string& programFolder) {
  std::vector<std::string> out;
  for (const auto& d : {root, programFolder}) {
    if (d.empty()) continue;
    std::error_code ec;
    std::string abs = std::filesystem::absolute(d, ec).lexically_normal().string();
    if (ec) continue;
    int err;
    std::string real = resolved(abs, err);
    // A folder that cannot be resolved, perhaps because it does not exist yet, is kept in its
    // absolute form so that findPhotoDrives() can still compare it.
    out.push_back(err ? abs : real);
  }
  return out;
}

std::vector<PhotoDrive> findPhotoDrives(const DriveSources& src) {
  std::vector<PhotoDrive> list;
  auto add = [&](const std::string& path, const std::string& name) {
    // The first entry for a path wins, so the extra folder keeps its own name even if it is also a
    // mounted drive.
    for (const auto& d : list)
      if (d.path == path) return;
    if (!platform::isDir(path)) return;
    const double total = platform::diskSpace(path).second;
    // A total of 0 leaves the size text empty, and driveJSON() then omits it.
    list.push_back({driveID(path, total), name, total > 0 ? sizeLabel(total) : "", path});
  };
  if (!src.extraFolder.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(src.extraFolder, ec).lexically_normal();
    if (!ec) {
      std::string p = abs.string();
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      std::string name = std::filesystem::path(p).filename().string();
      add(p, name.empty() ? p : name);
    }
  }
  for (const auto& drive : platform::cardRoots(src.sysRoot)) {
    // The mount point plays the part of the drive's letter; "/" is the system's.
    const std::string& volume = drive.Path;
    if (volume.empty() || volume == "/") continue;
    bool holdsLibrary = false;
    for (const auto& dir : src.libraryDirs)
      if (insidePath(volume, dir)) holdsLibrary = true;
    if (holdsLibrary) continue;
    std::string label = drive.Label;
    const std::string tail = "(" + volume + ")";
    // The mount point is cut off so that the bare label can be judged, then put back: Memory card
    // (/media/a) becomes USB drive (/media/a).
    if (label.size() >= tail.size() && label.ends_with(tail)) label.resize(label.size() - tail.size());
    label = std::string(trimSpace(label));
    if (label.empty() || label == "Memory card") label = "USB drive";
    add(volume, label + " " + tail);
  }
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return naturalLess(a.Name, b.Name); });
  return list;
}

bool isRaspberryPi() {
  // Read once and remembered for the life of the process. Where the file does not exist the stream
  // yields nothing and the answer is false.
  static const bool pi = [] {
    std::ifstream in("/proc/device-tree/model", std::ios::binary);
    std::string model((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return model.find("Raspberry Pi") != std::string::npos;
  }();
  return pi;
}

// ---- Drives ------------------------------------------------------------

Photos::Photos(DriveSources sources) : sources_(std::move(sources)) {
  // The function holds this, so the Photos object has to stay where it is.
  scan_ = [this] { return findPhotoDrives(sources_); };
}

void Photos::setScan(std::function<std::vector<PhotoDrive>()> scan) {
  std::lock_guard lock(mu_);
  scan_ = std::move(scan);
  // 0 means never scanned, so the next call of drives() uses the new function instead of the old
  // list.
  scannedAtMs_ = 0;
}

std::vector<PhotoDrive> Photos::drives(bool fresh) {
  std::lock_guard lock(mu_);
  const int64_t now = nowMs();
  // A list serves for 3 seconds, or for 1 when a fresh one is asked for, so eager clients cause
  // about one scan a second at most. The scan runs under mu_, so requests arriving together share
  // its result.
  if (scannedAtMs_ == 0 || now - scannedAtMs_ > 3000 || (fresh && now - scannedAtMs_ > 1000)) {
    cached_ = scan_();
    // At least 1, so that a clock still at 0 is not mistaken for never scanned.
    scannedAtMs_ = std::max<int64_t>(now, 1);
  }
  return cached_;
}

bool Photos::driveByID(const std::string& id, PhotoDrive& out) {
  if (id.empty()) return false;
  // The cached list is tried first; only a miss asks for a fresh one, which finds a drive plugged
  // in a moment ago.
  for (bool fresh : {false, true})
    for (const auto& d : drives(fresh))
      if (d.ID == id) {
        out = d;
        return true;
      }
  return false;
}

// ---- Replies ------------------------------------------------------------

namespace {

void photoError(http::ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  // Errors must not be cached, since the drive may be plugged in again a moment later.
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(boost::json::serialize(boost::json::object{{"error", message}}) + "\n");
}

boost::json::object driveJSON(const PhotoDrive& d) {
  boost::json::object o{{"id", d.ID}, {"name", d.Name}};
  if (!d.Size.empty()) o["size"] = d.Size;
  return o;
}

// A media-type parameter: a token as it is, else a quoted string, else
// (outside ASCII) the RFC 2231 form.
std::string dispositionFor(const std::string& name) {
  bool ascii = true, token = !name.empty();
  for (unsigned char c : name) {
    // Control characters count as outside ASCII here, so a line break in a file name takes the
    // last form and is never put into the header as it stands.
    if (c >= 0x80 || c < 0x20 || c == 0x7F) ascii = false;
    // cat.jpg can stand bare, while my cat.jpg has a space and needs the quotes.
    if (c <= 0x20 || c >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos)
      token = false;
  }
  if (name.empty()) return "";
  if (token) return "inline; filename=" + name;
  if (ascii) {
    std::string q = "inline; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return q + "\"";
  }
  return "inline; filename*=utf-8''" + percentEscape(name, "!#$&+-.^_`|~");
}

}  // namespace

// False means the error reply has been written and the caller must simply return. Only after true
// are both drive and where filled in.
bool Photos::target(http::ResponseWriter& w, http::Request& r, PhotoDrive& drive, Resolved& where) {
  if (r.method != "GET" && r.method != "HEAD") {
    photoError(w, 405, "Photos can only be looked at.");
    return false;
  }
  // A drive pulled out since the last scan is gone too, not just its folder.
  if (!driveByID(r.queryValue("d"), drive) || !platform::isDir(drive.path)) {
    photoError(w, 404, "That drive isn't plugged in any more.");
    return false;
  }
  auto p = photoPath(drive.path, r.queryValue("p"));
  if (!p) {
    // 400 is for a path that breaks the rules, 404 for one that could not be resolved, such as a
    // deleted file.
    if (p.error() == kNotOnDrive) photoError(w, 400, "That isn't a folder or file on the drive.");
    else photoError(w, 404, "That folder or file isn't on the drive any more.");
    return false;
  }
  where = std::move(p.value());
  return true;
}

void Photos::handleDrives(http::ResponseWriter& w, http::Request& r) {
  boost::json::array list;
  for (const auto& d : drives(true)) list.push_back(driveJSON(d));
  http::writeJSON(w, boost::json::object{
                         {"drives", std::move(list)}, {"pi", isRaspberryPi()}, {"os", "linux"}, {"local", http::isLocal(r)}});
}

void Photos::handleList(http::ResponseWriter& w, http::Request& r) {
  PhotoDrive drive;
  Resolved where;
  if (!target(w, r, drive, where)) return;
  if (!platform::isDir(where.abs)) return photoError(w, 404, "That folder isn't on the drive any more.");
  int err;
  const std::string root = resolved(drive.path, err);
  // where.abs is a real path, so the root goes in resolved too; the drive's own path serves only
  // if resolving fails.
  auto listing = listPhotos(where.abs, err ? drive.path : root);
  if (!listing) return photoError(w, 500, "The folder couldn't be read. The drive may have been unplugged.");
  boost::json::array folders, files;
  for (const auto& f : listing->folders) folders.push_back(boost::json::object{{"name", f.Name}, {"mod", f.Mod}});
  for (const auto& f : listing->files)
    files.push_back(boost::json::object{
        {"name", f.Name}, {"size", f.Size}, {"mod", f.Mod}, {"kind", f.Kind}, {"thumb", f.Thumb}});
  std::string body = boost::json::serialize(boost::json::object{{"drive", driveJSON(drive)},
                                                                {"path", where.rel},
                                                                {"folders", std::move(folders)},
                                                                {"files", std::move(files)},
                                                                {"other", listing->other},
                                                                {"more", listing->more}}) +
                     "\n";
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  if (r.headers.get("Accept-Encoding").find("gzip") != std::string::npos) {
    // Compressed before Content-Length is set, which has to count the bytes actually sent.
    body = gzipBytes(body, 1);
    w.header().set("Content-Encoding", "gzip");
    w.header().set("Vary", "Accept-Encoding");
  }
  w.header().set("Content-Length", std::to_string(body.size()));
  w.write(body);
}

void Photos::handleFile(http::ResponseWriter& w, http::Request& r) {
  PhotoDrive drive;
  Resolved where;
  if (!target(w, r, drive, where)) return;
  // Taken from the resolved path, so a link is judged by its target here just as in listPhotos().
  const std::string_view type = photoType(where.abs);
  struct stat st;
  if (type.empty() || ::stat(where.abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return photoError(w, 404, "That isn't a picture or video on the drive.");
  int fd = ::open(where.abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return photoError(w, 404, "That picture or video couldn't be opened.");
  const std::string base = std::filesystem::path(where.abs).filename().string();
  w.header().set("Content-Type", type);
  // Tells browsers to keep to the type given above and not to guess another from the content.
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Cache-Control", "private, max-age=86400");
  if (std::string cd = dispositionFor(base); !cd.empty()) w.header().set("Content-Disposition", cd);
  // Passes on the open descriptor, not the path, so what is served is the file opened above even
  // if the name changes meanwhile.
  http::serveOpenFile(w, r, base, fd);
}

}  // namespace fh::photos
