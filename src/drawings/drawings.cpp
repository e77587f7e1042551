/*
 * Keeps .lcad drawings in one folder on disk and answers the requests that list, read, save and
 * delete them. Each request works out the folder afresh through drawingsPlace, so plugging in or
 * pulling out a drive changes where the next request looks. Both handlers hold mu_ from start to
 * finish, so within one Drawings object a listing, a save and a delete cannot interleave. A save
 * passes the handler's checks first and then goes to writeDrawing, which also clears up after
 * interrupted saves.
 */
#include "drawings/drawings.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "http/reply.h"
#include "http/static_files.h"
#include "platform/drives.h"
#include "util/files.h"
#include "util/strings.h"

namespace fh::drawings {

namespace {

// Bytes in a gibibyte, 1024 cubed; turns diskSpace's free figure into bytes.
constexpr double kGiB = 1073741824.0;

// The message is serialized as a JSON string, so quotes or odd characters in a drive's name cannot
// break the reply. Headers must be set before writeHeader sends them.
void cadError(http::ResponseWriter& w, int status, const std::string& message) {
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.header().set("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write("{\"ok\":false,\"error\":" + boost::json::serialize(boost::json::string(message)) + "}\n");
}

// Sixteen hex digits padded with zeros, plus the terminator, fill buf exactly: 255 gives
// "00000000000000ff". Each thread has its own generator, so no lock is needed.
std::string randomPart() {
  static thread_local std::mt19937_64 rng(std::random_device{}());
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

// The extension alone is five characters, so a longer name has something in front of it.
bool isLcad(std::string_view name) { return iendsWith(name, ".lcad") && name.size() > 5; }

// A plain file name: no folders, no hidden names, a drawing's extension.
bool plainName(const std::string& name) {
  // A NUL byte would end the path early at c_str(): the extension check would see the whole name
  // while the system opened a shorter one.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos || name.find('\0') != std::string::npos)
    return false;
  if (name == "." || name == ".." || name.front() == '.') return false;
  return iendsWith(name, ".lcad");
}

// lstat does not follow links, so a symbolic link is not a regular file here, whatever it points
// to.
bool regularFile(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Removes ".saving-*.tmp" files older than a minute: interrupted saves.
void removeLeftovers(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  // The minute's grace spares a save that another process may still be writing. At time 1000 the
  // cutoff is 940: a file from 939 goes, one from 940 stays.
  const time_t cutoff = ::time(nullptr) - 60;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The prefix has 8 characters and the suffix 4, so requiring 12 keeps the two from
    // overlapping.
    if (n.rfind(".saving-", 0) != 0 || n.size() < 12 || n.substr(n.size() - 4) != ".tmp") continue;
    const std::string path = folder + "/" + std::string(n);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < cutoff) ::unlink(path.c_str());
  }
  ::closedir(d);
}

}  // namespace

// Climbs to the nearest folder that exists, since the drawings folder may not have been made yet,
// then creates and removes a real file there. That also detects a read-only drive, which
// permission bits would not show. It creates no folders.
bool canWriteIn(const std::string& folder) {
  std::string dir = folder.empty() ? "." : folder;
  while (!platform::isDir(dir)) {
    std::string up = folderOf(dir);
    // The top has been reached without finding a folder; stopping here prevents an endless loop.
    if (up == dir) return false;
    dir = up;
  }
  const std::string probe = dir + "/.cairn-write-test-" + randomPart();
  // O_EXCL makes the open fail if the name exists, so no existing file is touched.
  int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0;
}

// A folder that cannot be opened, for instance because it is not there yet, gives an empty list.
// Newest come first; the order of equal times is unspecified.
std::vector<DrawingFile> listDrawings(const std::string& folder) {
  std::vector<DrawingFile> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.empty() || name[0] == '.' || !isLcad(name)) continue;
    struct stat st;
    if (::stat((folder + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({name, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const DrawingFile& a, const DrawingFile& b) { return a.Modified > b.Modified; });
  return out;
}

Status writeDrawing(const std::string& target, std::string_view body) {
  const std::string folder = folderOf(target);
  removeLeftovers(folder);
  if (body.size() < kMinDrawingBytes) return fail("the file was empty");
  StateWrite how;
  how.mode = 0644;
  how.followLink = false;  // a link in the drawings folder is replaced, never written through
  // Has to keep the prefix and suffix that removeLeftovers looks for. The leading dot also hides
  // an unfinished save from listDrawings.
  how.tempName = ".saving-" + std::to_string(nowNanos()) + ".tmp";
  return writeStateFile(target, body, how);
}

// Tries the configured folder, then the drives, then the library's own root. A configured folder
// is returned as found even when it cannot be written.
Place Drawings::drawingsPlace() const {
  Place p;
  if (!saved_.empty()) {
    p.folder = saved_ + "/Drawings";
    p.where = "this computer";
    p.writable = canWriteIn(p.folder);
    p.found = true;
    return p;
  }
  for (const Drive& d : drives_ ? drives_() : std::vector<Drive>{}) {
    // The first drive with this folder wins, even if it is read-only and a later one is not.
    if (!platform::isDir(d.path + "/CAIRN-Saved")) continue;
    p.folder = d.path + "/CAIRN-Saved/Drawings";
    p.where = "the drive \u201c" + d.name + "\u201d";
    p.writable = canWriteIn(p.folder);
    p.found = true;
    return p;
  }
  if (!root_.empty()) {
    p.folder = root_ + "/CAIRN-Saved/Drawings";
    p.where = "the library drive";
    if (canWriteIn(p.folder)) {
      p.writable = p.found = true;
      return p;
    }
    // A root that cannot be written still counts if it already has a drawings folder, so those
    // drawings can be opened.
    if (platform::isDir(p.folder)) {
      p.found = true;
      return p;
    }
  }
  return Place{};
}

void Drawings::handleCAD(http::ResponseWriter& w, http::Request& r) {
  std::lock_guard<std::mutex> lock(mu_);
  const Place p = drawingsPlace();
  // Having no place is an ordinary answer with a note for the user, not an error sent through
  // cadError.
  if (!p.found) {
    http::writeJSON(w,
                    boost::json::object{
                        {"ok", false},
                        {"note",
                         "This library has nowhere to keep drawings yet: its own drive is read-only. Plug in a thumb "
                         "drive that has a folder named CAIRN-Saved on it, and drawings are saved there. Until then "
                         "they are saved to the device you are using."}});
    return;
  }
  boost::json::array files;
  for (const DrawingFile& f : listDrawings(p.folder))
    files.push_back(boost::json::object{{"name", f.Name}, {"size", f.Size}, {"modified", f.Modified}});
  boost::json::object reply{{"ok", true}, {"where", p.where}, {"writable", p.writable}, {"files", std::move(files)}};
  if (!p.writable) reply["note"] = "Drawings on " + p.where + " can be opened but not saved: the drive is read-only.";
  http::writeJSON(w, reply);
}

void Drawings::handleCADFile(http::ResponseWriter& w, http::Request& r) {
  // Applied only to saves, so files put in the folder under other names can still be opened and
  // deleted. It allows 1 to 80 characters before a lower-case ".lcad".
  static const RE2 kNameRule(R"(^[A-Za-z0-9][A-Za-z0-9 _.-]{0,79}\.lcad$)");
  std::lock_guard<std::mutex> lock(mu_);
  const Place p = drawingsPlace();
  if (!p.found) return cadError(w, 404, "this library has nowhere to keep drawings");
  const std::string name = r.queryValue("name");
  if (!plainName(name)) return cadError(w, 400, "that is not a drawing's name");
  const std::string target = p.folder + "/" + name;

  if (r.method == "GET" || r.method == "HEAD") {
    // O_NOFOLLOW covers the gap after the check: if the file is swapped for a link in between, the
    // open fails.
    int fd = regularFile(target) ? ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (fd < 0) return cadError(w, 404, "that drawing is not there any more");
    w.header().set("Content-Type", "application/octet-stream");
    w.header().set("Cache-Control", "no-store");
    http::serveOpenFile(w, r, name, fd);
    return;
  }
  if (r.method == "POST") {
    // An ordinary HTML form cannot send this content type, so such a form on another page is
    // turned away.
    if (!istartsWith(r.headers.get("Content-Type"), "application/octet-stream"))
      return cadError(w, 400, "not from the drawing page");
    if (!RE2::FullMatch(name, kNameRule))
      return cadError(w, 400, "a drawing's name may have letters, numbers, spaces, - and _");
    if (!p.writable) return cadError(w, 403, p.where + " is read-only");
    const std::string declaredText = r.headers.get("Content-Length");
    // A missing length parses as 0 and passes the checks on the declared size; the body's real
    // size is tested before writing.
    const uint64_t declared = std::strtoull(declaredText.c_str(), nullptr, 10);
    if (declared > kMaxDrawingBytes) return cadError(w, 413, "that drawing is too big to keep here (64 MB at most)");
    std::error_code ec;
    std::filesystem::create_directories(p.folder, ec);
    if (!platform::isDir(p.folder)) return cadError(w, 500, "the folder for drawings could not be made on " + p.where);
    // The limit counts only for new names, so an existing drawing can still be saved over when the
    // folder is full.
    if (!regularFile(target) && listDrawings(p.folder).size() >= kMaxDrawings)
      return cadError(w, 409,
                      "there are already " + std::to_string(kMaxDrawings) + " drawings there: delete some first");
    auto [freeGB, totalGB] = platform::diskSpace(p.folder);
    // declared is already capped above, so adding kKeepFree to it stays small. The check is
    // skipped when the drive's size or the upload's length is not known.
    if (totalGB > 0 && declared > 0 && static_cast<double>(declared + kKeepFree) > freeGB * kGiB)
      return cadError(w, 507, p.where + " is full");
    // A body that was cut short is refused, as writing it would replace a good drawing with part
    // of one.
    Status st = r.bodyCut || r.body.size() > kMaxDrawingBytes ? Status(fail("the drawing is larger than 64 MB"))
                                                              : writeDrawing(target, r.body);
    if (!st) return cadError(w, 500, "the drawing could not be written to " + p.where + ": " + st.error());
    http::writeJSON(w, boost::json::object{{"ok", true}, {"name", name}});
    return;
  }
  if (r.method == "DELETE") {
    if (!p.writable) return cadError(w, 403, p.where + " is read-only");
    if (!regularFile(target)) return cadError(w, 404, "that drawing is not there any more");
    if (::unlink(target.c_str()) != 0) return cadError(w, 500, "that drawing could not be deleted");
    http::writeJSON(w, boost::json::object{{"ok", true}});
    return;
  }
  // Reached only after the place and name checks, so an unsupported method with a bad name gets
  // 400 instead.
  cadError(w, 405, "GET, POST or DELETE");
}

}  // namespace fh::drawings
