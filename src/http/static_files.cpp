/*
 * Turns a URL path into an HTTP answer with a file, a folder listing, a redirect or an error, from
 * a folder on disk or from bytes in memory. serveFiles opens the name through a FileTree and
 * settles redirects and index pages, and serveContent then does the rest for any OpenFile, whether
 * it is backed by a descriptor or by memory. serveContent works in a fixed order: validators,
 * preconditions, content type, ranges, headers, body. DiskTree keeps regular files open in a map
 * guarded by mu_, and replies share those descriptors through shared_ptr, so dropping an entry
 * never closes a file that a reply still uses.
 */
#include "http/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "http/byte_range.h"
#include "http/dates.h"
#include "http/mux.h"
#include "http/reply.h"
#include "util/strings.h"

namespace fh::http {

// An open file; several replies may share one (the tree keeps recently
// asked-for files open).
struct OpenedFile {
  // Takes ownership of f, which the destructor closes. Copying is deleted because two owners would
  // close the same descriptor twice.
  OpenedFile(int f, FileInfo i) : fd(f), info(std::move(i)) {}
  ~OpenedFile() { ::close(fd); }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  const int fd;
  const FileInfo info;
  // To tell whether the path still names this file, unchanged.
  dev_t dev = 0;
  // Device and inode together identify the file. Only keep() fills these fields in; folders and
  // the files of serveOpenFile leave them at 0 and are never compared.
  ino_t ino = 0;
  int64_t mtimeNs = 0;  // finer than info.mtime
  std::string head;     // the first bytes, when kept (at most kKeptHead)
  // The view points at a string literal returned by sniffContentType, so it does not depend on
  // head. It stays empty when the first bytes could not be read in full.
  std::string_view sniffed;  // the content type those bytes suggest, when kept
};

namespace {

// ---- Files on disk ------------------------------------------------------

constexpr size_t kKeptHead = 512;
// How many files are kept open at most (each holds a descriptor).
constexpr size_t kMaxKept = 256;

// Nanoseconds since the epoch, so 5 s and 7 ns give 5'000'000'007. Whole seconds would miss a file
// rewritten within the same second at the same size.
int64_t mtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class DiskFile : public OpenFile {
 public:
  // Holding a share of the file keeps its descriptor open until this reply is done, even if the
  // tree drops its own share meanwhile.
  explicit DiskFile(std::shared_ptr<const OpenedFile> f) : f_(std::move(f)) {}
  const FileInfo& info() const override { return f_->info; }
  bool send(ResponseWriter& w, uint64_t offset, uint64_t length) override {
    return w.sendFile(f_->fd, offset, length);
  }
  // Uses the type worked out when the file was kept, and falls back to the general way for files
  // that have none, such as those from serveOpenFile.
  std::string_view sniffedType() override {
    return f_->sniffed.empty() ? OpenFile::sniffedType() : f_->sniffed;
  }
  // The kept bytes are enough when n fits in them or when they are the whole file: asking for 512
  // bytes of a 100-byte file returns the 100 kept ones. Folders also have size 0 and an empty
  // head, hence the isDir test. The returned view lasts no longer than this object, and a later
  // call that reads from the file overwrites read_.
  std::string_view head(size_t n) override {
    if (n <= f_->head.size() || (f_->head.size() == f_->info.size && !f_->info.isDir))
      return std::string_view(f_->head).substr(0, n);
    read_.resize(n);
    // pread leaves the descriptor's file position alone, which matters because several replies may
    // share it. A short read gives fewer bytes, a failed one gives none.
    ssize_t got = ::pread(f_->fd, read_.data(), n, 0);
    read_.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return read_;
  }
  std::vector<DirEntry> list() override {
    std::vector<DirEntry> out;
    // closedir closes the descriptor that fdopendir was given, so it gets a duplicate and f_ keeps
    // its own. A duplicate shares the read position, so the stream is rewound first; otherwise a
    // second listing would begin where the last one stopped.
    int dfd = ::dup(f_->fd);
    if (dfd < 0) return out;
    DIR* d = ::fdopendir(dfd);
    // On failure fdopendir has not taken over the duplicate, so it must be closed here.
    if (!d) {
      ::close(dfd);
      return out;
    }
    ::rewinddir(d);
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      // Some file systems do not report the entry type, so it is looked up. Links are not
      // followed, so a link to a folder is listed as a non-folder, just as when the type is
      // reported as a link.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(n), isDir});
    }
    ::closedir(d);
    // readdir promises no order; sorting by bytes makes the listing stable.
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

 private:
  std::shared_ptr<const OpenedFile> f_;
  std::string read_;  // head() read from the file
};

// A link loop or an overlong name is reported as missing, since neither can lead to a file. Errors
// not listed here, such as running out of descriptors, end up as a 500.
OpenFailure failureFor(int err) {
  if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG) return OpenFailure::kNotFound;
  if (err == EACCES || err == EPERM) return OpenFailure::kForbidden;
  return OpenFailure::kOther;
}

// Returns "" on failure and only then sets err, so callers must test the result and not err.
std::string realPath(const std::string& p, int& err) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) {
    err = errno;
    return "";
  }
  return buf;
}

// ---- Files in memory ----------------------------------------------------

class MemoryFile : public OpenFile {
 public:
  // Only a view of the bytes is stored; whoever supplies them must keep them alive as long as this
  // object.
  MemoryFile(std::string_view data, FileInfo info) : data_(data), info_(std::move(info)) {}
  MemoryFile(std::vector<DirEntry> entries, FileInfo info) : info_(std::move(info)), entries_(std::move(entries)) {}
  const FileInfo& info() const override { return info_; }
  bool send(ResponseWriter& w, uint64_t offset, uint64_t length) override {
    return w.write(data_.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
  }
  std::string_view head(size_t n) override { return data_.substr(0, n); }
  std::vector<DirEntry> list() override { return entries_; }

 private:
  std::string_view data_;
  FileInfo info_;
  std::vector<DirEntry> entries_;
};

// The tag depends on the bytes alone, so equal content keeps its tag across restarts. The
// multiplication wraps modulo 2^64 by design of unsigned arithmetic. Two quotes, 16 digits and the
// terminator need 19 of the 24 bytes.
std::string fnvTag(std::string_view data) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[24];
  snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

// ---- Conditional requests -----------------------------------------------

enum class Cond { kNone, kTrue, kFalse };

// Splits an ETag list into its tags ("*" included) and compares them.
bool etagListMatches(std::string_view list, std::string_view etag, bool weak) {
  // Weak comparison ignores the W/ mark on both sides; strong comparison fails if either side has
  // it. For the list W/"a", "b" and the etag "a", the weak form matches and the strong form does
  // not.
  auto stripWeak = [](std::string_view t) { return t.substr(0, 2) == "W/" ? t.substr(2) : t; };
  for (std::string_view t : split(list, ',')) {
    t = trimSpace(t);
    if (t.empty()) continue;
    // This comes before the test for an empty etag, so "*" matches a file that has no tag at all.
    if (t == "*") return true;
    if (etag.empty()) continue;
    if (weak) {
      if (stripWeak(t) == stripWeak(etag)) return true;
    } else if (t.substr(0, 2) != "W/" && etag.substr(0, 2) != "W/" && t == etag) {
      return true;
    }
  }
  return false;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// In the check functions kNone means the header is absent or unusable, kTrue that its condition
// holds and kFalse that it fails. If-Match needs the strong comparison.
Cond checkIfMatch(const Request& r, std::string_view etag) {
  auto v = r.headers.find("If-Match");
  if (!v) return Cond::kNone;
  return etagListMatches(*v, etag, false) ? Cond::kTrue : Cond::kFalse;
}

// The result is reversed compared with If-Match: a matching tag means the client already has this
// content, so the condition fails.
Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  auto v = r.headers.find("If-None-Match");
  if (!v) return Cond::kNone;
  return etagListMatches(*v, etag, true) ? Cond::kFalse : Cond::kTrue;
}

// An mtime of 0 stands for an unknown time, and a date that does not parse is treated as if the
// header were absent.
Cond checkIfUnmodifiedSince(const Request& r, int64_t mtime) {
  auto v = r.headers.find("If-Unmodified-Since");
  if (!v || mtime == 0) return Cond::kNone;
  auto t = parseHTTPDate(*v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

// kFalse means not modified. With an mtime of 1000, a header date of 1000 gives kFalse and so a
// 304, while 999 gives kTrue and the full answer.
Cond checkIfModifiedSince(const Request& r, int64_t mtime) {
  if (!isGetOrHead(r)) return Cond::kNone;
  auto v = r.headers.find("If-Modified-Since");
  if (!v || mtime == 0) return Cond::kNone;
  auto t = parseHTTPDate(*v);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// The header holds either a tag, recognised by its opening quote or W/, or a date. The date must
// equal mtime exactly, and an unknown mtime or unreadable date counts as a failure: the client
// then gets the whole file rather than a piece that may not fit what it has.
Cond checkIfRange(const Request& r, std::string_view etag, int64_t mtime) {
  if (!isGetOrHead(r)) return Cond::kNone;
  auto v = r.headers.find("If-Range");
  if (!v) return Cond::kNone;
  std::string_view ir = trimSpace(*v);
  if (!ir.empty() && (ir.front() == '"' || ir.substr(0, 2) == "W/")) {
    return etagListMatches(ir, etag, false) ? Cond::kTrue : Cond::kFalse;
  }
  if (mtime == 0) return Cond::kFalse;
  auto t = parseHTTPDate(ir);
  return t && *t == mtime ? Cond::kTrue : Cond::kFalse;
}

// A 304 carries no body, so the headers describing one are removed. Last-Modified goes too when an
// ETag is there to validate by.
void writeNotModified(ResponseWriter& w) {
  w.header().erase("Content-Type");
  w.header().erase("Content-Length");
  w.header().erase("Content-Encoding");
  if (w.header().has("ETag")) w.header().erase("Last-Modified");
  w.writeHeader(304);
}

// Returns true when the request has been answered (304 or 412); otherwise
// range holds the Range header still to honour.
bool checkPreconditions(ResponseWriter& w, const Request& r, const FileInfo& info, std::string& range) {
  // The tag is read from the reply's headers, so the caller must have set ETag before calling
  // this.
  std::string etag = w.header().get("ETag");
  Cond c = checkIfMatch(r, etag);
  // If-Unmodified-Since counts only when If-Match is absent, since a tag is more exact than a date
  // in seconds.
  if (c == Cond::kNone) c = checkIfUnmodifiedSince(r, info.mtime);
  if (c == Cond::kFalse) {
    w.writeHeader(412);
    return true;
  }
  // If-Modified-Since is looked at only in the kNone case; a tag that differs settles the matter,
  // whatever the dates say.
  switch (checkIfNoneMatch(r, etag)) {
    case Cond::kFalse:
      if (isGetOrHead(r)) writeNotModified(w);
      else w.writeHeader(412);
      return true;
    case Cond::kNone:
      if (checkIfModifiedSince(r, info.mtime) == Cond::kFalse) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  range = r.headers.get("Range");
  // A failed If-Range is not an error: clearing the range makes the answer a normal 200 with the
  // whole file.
  if (!range.empty() && checkIfRange(r, etag, info.mtime) == Cond::kFalse) range.clear();
  return false;
}

// ---- Replies ------------------------------------------------------------

void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  // The location is sent relative, as given, and the query string is carried over: "docs/" with
  // the query x=1 becomes "docs/?x=1".
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", location);
  w.writeHeader(301);
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; "/" alone gives "".
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

void replyOpenFailure(ResponseWriter& w, OpenFailure why) {
  switch (why) {
    case OpenFailure::kNotFound: writeError(w, 404, "404 page not found"); return;
    case OpenFailure::kForbidden: writeError(w, 403, "403 Forbidden"); return;
    case OpenFailure::kOther: writeError(w, 500, "500 Internal Server Error"); return;
  }
}


void dirList(ResponseWriter& w, OpenFile& dir) {
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const DirEntry& e : dir.list()) {
    std::string name = e.name + (e.isDir ? "/" : "");
    std::string href = escapePath(name);
    // A name like "a:b" would read as a URL scheme; "./" keeps it a path.
    if (href.find(':') != std::string::npos && href.find(':') < href.find('/')) href = "./" + href;
    // The name is escaped twice for two readers: escapePath makes it a valid URL path, and
    // htmlEscape keeps both link and text from being read as markup.
    body += "<a href=\"" + htmlEscape(href) + "\">" + htmlEscape(name) + "</a>\n";
  }
  body += "</pre>\n";
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.write(body);
}

// 30 random bytes become 60 hex digits, which makes it very unlikely that the boundary also occurs
// in the file's data.
std::string randomBoundary() {
  static const char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; i++) {
    unsigned v = rd() & 0xFF;
    b += kHex[v >> 4];
    b += kHex[v & 15];
  }
  return b;
}

// Folders get size 0 and no etag. The date text is made once here, so replies sharing a kept file
// need not format it again. The tag is the time in seconds and the size in hex: 16 and 255 give
// "10-ff".
FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.isDir = S_ISDIR(st.st_mode);
  info.size = info.isDir ? 0 : static_cast<uint64_t>(st.st_size);
  info.mtime = static_cast<int64_t>(st.st_mtime);
  if (info.mtime != 0) info.modified = httpDate(info.mtime);
  if (!info.isDir) {
    char tag[48];
    snprintf(tag, sizeof tag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtime),
             static_cast<unsigned long long>(st.st_size));
    info.etag = tag;
  }
  return info;
}

void serveContent(ResponseWriter& w, Request& r, const std::string& name, OpenFile& f) {
  const FileInfo& info = f.info();
  if (info.mtime != 0) w.header().set("Last-Modified", info.modified.empty() ? httpDate(info.mtime) : info.modified);
  // An ETag the caller has already set wins, and the preconditions below are then checked against
  // that one.
  if (!info.etag.empty() && !w.header().has("ETag")) w.header().set("ETag", info.etag);
  std::string rangeHeader;
  if (checkPreconditions(w, r, info, rangeHeader)) return;

  std::string ctype = w.header().get("Content-Type");
  if (ctype.empty()) {
    std::string_view type = contentTypeFor(name);
    // The content is looked at only when the extension says nothing.
    if (type.empty()) type = f.sniffedType();
    w.header().set("Content-Type", type);
    ctype = type;
  }

  const uint64_t size = info.size;
  RangeParse rp = parseRanges(rangeHeader, size);
  if (rp.error != RangeError::kNone) {
    if (rp.error == RangeError::kNoOverlap) w.header().set("Content-Range", "bytes */" + std::to_string(size));
    writeError(w, 416, rp.error == RangeError::kNoOverlap ? "invalid range: failed to overlap" : "invalid range");
    return;
  }
  uint64_t total = 0;
  for (const auto& br : rp.ranges) total += br.length;
  // Ranges may overlap and so add up to more than the file: 0-99 and 0-49 of a 100-byte file total
  // 150. Clearing them leads to a plain 200.
  if (total > size) rp.ranges.clear();  // a client asking for more than the file gets the file

  int code = 200;
  uint64_t sendSize = size;
  std::vector<std::string> partHeads;
  std::string boundary;
  // The end in Content-Range is inclusive: start 0 and length 100 of 1000 bytes give "bytes
  // 0-99/1000".
  if (rp.ranges.size() == 1) {
    const ByteRange& br = rp.ranges[0];
    code = 206;
    sendSize = br.length;
    w.header().set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                        std::to_string(br.start + br.length - 1) + "/" + std::to_string(size));
  } else if (rp.ranges.size() > 1) {
    code = 206;
    boundary = randomBoundary();
    sendSize = 0;
    // The part headers are built before anything is sent because Content-Length must count them.
    // Only the first delimiter lacks the leading line break, which in later parts separates it
    // from the data before.
    for (size_t i = 0; i < rp.ranges.size(); i++) {
      const ByteRange& br = rp.ranges[i];
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary + "\r\nContent-Range: bytes " + std::to_string(br.start) + "-" +
              std::to_string(br.start + br.length - 1) + "/" + std::to_string(size) +
              "\r\nContent-Type: " + ctype + "\r\n\r\n";
      sendSize += head.size() + br.length;
      partHeads.push_back(std::move(head));
    }
    // This must be the same text as the closing delimiter written after the last part, or
    // Content-Length would be wrong.
    sendSize += std::string("\r\n--" + boundary + "--\r\n").size();
    w.header().set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(sendSize));
  w.writeHeader(code);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.method == "HEAD") return;
  if (rp.ranges.size() > 1) {
    for (size_t i = 0; i < rp.ranges.size(); i++) {
      // A failed write or send ends the reply at once; the remaining parts could not reach the
      // client in order.
      if (!w.write(partHeads[i]) || !f.send(w, rp.ranges[i].start, rp.ranges[i].length)) return;
    }
    w.write("\r\n--" + boundary + "--\r\n");
  } else if (rp.ranges.size() == 1) {
    f.send(w, rp.ranges[0].start, rp.ranges[0].length);
  } else {
    f.send(w, 0, size);
  }
}

}  // namespace

DiskTree::DiskTree(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  int err = 0;
  realRoot_ = realPath(root_, err);
  // This descriptor only anchors the lookups of open() and cached(). If the root does not exist
  // yet it stays negative, and open() goes through openResolved without keeping files.
  rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

DiskTree::~DiskTree() {
  if (rootFd_ >= 0) ::close(rootFd_);
}

// Resolves every link of the path and checks that the result lies inside
// the root. Slower than openat2, but it also accepts absolute links that
// point back into the library.
int DiskTree::openResolved(const std::string& rel, OpenFailure& why) const {
  int err = 0;
  // A root that appeared after start-up (a drive plugged in late) is resolved now.
  std::string realRoot = realRoot_.empty() ? realPath(root_, err) : realRoot_;
  if (realRoot.empty()) {
    why = failureFor(err);
    return -1;
  }
  std::string real = realPath(root_ + "/" + rel, err);
  if (real.empty()) {
    why = failureFor(err);
    return -1;
  }
  // A link that leads out of the library is as good as missing.
  bool inside = real == realRoot ||
                (real.size() > realRoot.size() && real.compare(0, realRoot.size(), realRoot) == 0 &&
                 (realRoot == "/" || real[realRoot.size()] == '/'));
  // The prefix test also needs a slash right after the root: with the root /srv/lib, the path
  // /srv/library/x starts with the same text but lies outside.
  if (!inside) {
    why = OpenFailure::kNotFound;
    return -1;
  }
  // The resolved path has no links left, so a link found at its last component was put there
  // since; O_NOFOLLOW makes the open fail and the file counts as missing.
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) why = failureFor(errno);
  return fd;
}

std::unique_ptr<OpenFile> DiskTree::open(const std::string& name, OpenFailure& why) const {
  // A NUL byte would cut the name short in the system calls, which take C strings, so another path
  // than the one asked for would be opened.
  if (name.find('\0') != std::string::npos || name.empty() || name.front() != '/') {
    why = OpenFailure::kNotFound;
    return nullptr;
  }
  std::string rel = cleanPath(name);  // rooted, so ".." cannot climb above it
  // RESOLVE_BENEATH rejects absolute paths, so the leading slash goes: "/a/b" becomes "a/b" and
  // the root itself ".".
  rel = rel == "/" ? "." : rel.substr(1);
  if (auto f = cached(rel)) return std::make_unique<DiskFile>(std::move(f));
  int fd = -1;
  if (rootFd_ >= 0) {
    // One system call that refuses to leave the root, by ".." or by a link.
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    fd = static_cast<int>(::syscall(SYS_openat2, rootFd_, rel.c_str(), &how, sizeof how));
    // Errors outside this list, such as EACCES, are final. Those in it get a second try by
    // openResolved, which then sets why.
    if (fd < 0 && errno != EXDEV && errno != ENOSYS && errno != EPERM && errno != ENOENT && errno != ELOOP) {
      why = failureFor(errno);
      return nullptr;
    }
  }
  // Links that leave the root (they may come back in), a system without
  // openat2, or a root that was not there at start-up: the slow path decides.
  if (fd < 0) fd = openResolved(rel, why);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    why = failureFor(errno);
    ::close(fd);
    return nullptr;
  }
  // Folders and other non-regular files are opened afresh each time; only regular files go into
  // kept_.
  if (!S_ISREG(st.st_mode)) return std::make_unique<DiskFile>(std::make_shared<OpenedFile>(fd, infoOf(st)));
  return std::make_unique<DiskFile>(keep(rel, fd, st));
}

// Recently opened files stay open: a file asked for again is served from
// the descriptor already open once a look along its path (no open, no
// read) shows the same file, with the same size and modification time. A
// file replaced, changed or removed since is opened again (or not found).
std::shared_ptr<const OpenedFile> DiskTree::cached(const std::string& rel) const {
  // The lock covers the map lookup only, so a slow disk does not hold up other requests. The
  // copied shared_ptr keeps the file open even if the entry is removed meanwhile.
  std::shared_ptr<const OpenedFile> f;
  {
    std::lock_guard lock(mu_);
    auto it = kept_.find(rel);
    if (it == kept_.end()) return nullptr;
    f = it->second.file;
  }
  struct stat st;
  // rootFd_ is valid here, since keep() stores nothing without it. Links are followed, so a link
  // pointed at another file shows a different inode.
  if (::fstatat(rootFd_, rel.c_str(), &st, 0) == 0 && st.st_dev == f->dev && st.st_ino == f->ino &&
      static_cast<uint64_t>(st.st_size) == f->info.size && mtimeNanos(st) == f->mtimeNs)
    return f;
  std::lock_guard lock(mu_);
  // The lock was released in between, so another thread may have stored a newer file under this
  // name; only the stale one is erased.
  if (auto it = kept_.find(rel); it != kept_.end() && it->second.file == f) kept_.erase(it);
  return nullptr;
}

std::shared_ptr<const OpenedFile> DiskTree::keep(const std::string& rel, int fd, const struct ::stat& st) const {
  auto f = std::make_shared<OpenedFile>(fd, infoOf(st));
  f->dev = st.st_dev;
  f->ino = st.st_ino;
  f->mtimeNs = mtimeNanos(st);
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kKeptHead, f->info.size));
  f->head.resize(n);
  ssize_t got = ::pread(fd, f->head.data(), n, 0);
  f->head.resize(got > 0 ? static_cast<size_t>(got) : 0);
  // After a short read the type is left empty rather than judged from partial data, and DiskFile
  // then works it out itself.
  if (f->head.size() == n) f->sniffed = sniffContentType(f->head);
  if (rootFd_ < 0) return f;  // without the root's descriptor, nothing is kept
  std::lock_guard lock(mu_);
  // Reopening a name already in the map replaces its entry and needs no room.
  if (kept_.size() >= kMaxKept && !kept_.count(rel)) {
    // Full: the least recently opened goes.
    auto oldest = std::min_element(kept_.begin(), kept_.end(),
                                   [](const auto& a, const auto& b) { return a.second.opened < b.second.opened; });
    kept_.erase(oldest);
  }
  // The time is set on opening only, not when cached() finds the file, so even a popular file can
  // be the one to go.
  kept_[rel] = Kept{f, std::chrono::steady_clock::now()};
  return f;
}

// Takes over fd and closes it on both paths: here when fstat fails, otherwise through OpenedFile
// when f goes out of scope.
void serveOpenFile(ResponseWriter& w, Request& r, const std::string& name, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    writeError(w, 500, "the file could not be read");
    return;
  }
  DiskFile f(std::make_shared<OpenedFile>(fd, infoOf(st)));
  serveContent(w, r, name, f);
}

// With an mtime of 0 no Last-Modified is sent and clients can validate by the tag alone. The bytes
// need to stay valid only during the call.
void serveBytes(ResponseWriter& w, Request& r, const std::string& name, std::string_view data, int64_t mtime) {
  FileInfo info;
  info.size = data.size();
  info.mtime = mtime;
  info.etag = fnvTag(data);
  MemoryFile f(data, std::move(info));
  serveContent(w, r, name, f);
}

// The tree stores views, so the bytes must outlive it. Each tag is computed once here, and the
// sorting is what lets open() use binary search.
MemoryTree::MemoryTree(std::vector<std::pair<std::string, std::string_view>> files) {
  for (auto& [path, data] : files) items_.push_back({"/" + path, data, fnvTag(data)});
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) { return a.path < b.path; });
}

std::unique_ptr<OpenFile> MemoryTree::open(const std::string& name, OpenFailure& why) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), name,
                             [](const Item& i, const std::string& n) { return i.path < n; });
  if (it != items_.end() && it->path == name) {
    FileInfo info;
    info.size = it->data.size();
    info.etag = it->etag;
    return std::make_unique<MemoryFile>(it->data, std::move(info));
  }
  // A folder is any prefix of stored paths.
  std::string prefix = name == "/" ? "/" : name + "/";
  std::vector<DirEntry> entries;
  // Sorted order puts all paths with this prefix side by side, so the walk can stop at the first
  // that lacks it. The slash at the prefix's end keeps "/css" from taking in "/css-old/x".
  for (auto j = std::lower_bound(items_.begin(), items_.end(), prefix,
                                 [](const Item& i, const std::string& n) { return i.path < n; });
       j != items_.end() && j->path.compare(0, prefix.size(), prefix) == 0; ++j) {
    std::string rest = j->path.substr(prefix.size());
    auto slash = rest.find('/');
    DirEntry e{slash == std::string::npos ? rest : rest.substr(0, slash), slash != std::string::npos};
    // Everything below one subfolder is adjacent too, so comparing with the last entry is enough:
    // "sub/a" and "sub/b" yield a single "sub".
    if (entries.empty() || entries.back().name != e.name) entries.push_back(e);
  }
  // The root is a folder even in an empty tree; any other name without entries does not exist.
  if (entries.empty() && name != "/") {
    why = OpenFailure::kNotFound;
    return nullptr;
  }
  FileInfo info;
  info.isDir = true;
  return std::make_unique<MemoryFile>(std::move(entries), std::move(info));
}

void serveFiles(ResponseWriter& w, Request& r, const FileTree& tree, const std::string& urlPath) {
  // url keeps its trailing slash, which the redirects below depend on, while name is the cleaned
  // path used for opening.
  std::string url = urlPath.empty() || urlPath.front() != '/' ? "/" + urlPath : urlPath;
  std::string name = cleanPath(url);
  constexpr std::string_view kIndex = "/index.html";
  if (url.size() >= kIndex.size() && url.compare(url.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    // A folder's index has one address, the folder itself: "/docs/index.html" is sent to "./",
    // which is "/docs/".
    localRedirect(w, r, "./");
    return;
  }
  OpenFailure why = OpenFailure::kNotFound;
  std::unique_ptr<OpenFile> f = tree.open(name, why);
  if (!f) {
    replyOpenFailure(w, why);
    return;
  }
  // Without the final slash a browser would resolve relative links in the page against the parent
  // folder, so "/docs" is sent to "docs/".
  if (f->info().isDir && url.back() != '/') {
    localRedirect(w, r, escapePath(baseName(url)) + "/");
    return;
  }
  // The reverse case: "/a.txt/" is sent to "../a.txt".
  if (!f->info().isDir && url.back() == '/') {
    localRedirect(w, r, "../" + escapePath(baseName(url)));
    return;
  }
  if (f->info().isDir) {
    std::string index = (name == "/" ? "" : name) + std::string(kIndex);
    OpenFailure ignored;
    // A missing or unreadable index, or a folder of that name, leaves f as it was, and the listing
    // is served instead.
    if (auto ff = tree.open(index, ignored); ff && !ff->info().isDir) {
      f = std::move(ff);
      name = index;
    }
  }
  if (f->info().isDir) {
    if (checkIfModifiedSince(r, f->info().mtime) == Cond::kFalse) {
      writeNotModified(w);
      return;
    }
    if (f->info().mtime != 0) w.header().set("Last-Modified", httpDate(f->info().mtime));
    if (r.method == "HEAD") {
      w.header().set("Content-Type", "text/html; charset=utf-8");
      w.writeHeader(200);
      return;
    }
    dirList(w, *f);
    return;
  }
  serveContent(w, r, name, *f);
}

std::string_view contentTypeFor(std::string_view name) {
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // The dot must come after the last slash: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext = asciiLower(name.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".epub", "application/epub+zip"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mkv", "video/x-matroska"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xhtml", "application/xhtml+xml"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // The table is in byte order of the extensions.
  auto it = std::lower_bound(std::begin(kTypes), std::end(kTypes), std::string_view(ext),
                             [](const auto& entry, std::string_view e) { return entry.first < e; });
  // lower_bound finds the first entry not below ext, which may be another one: ".jpx" lands on
  // ".js" and must give "".
  return it != std::end(kTypes) && it->first == ext ? it->second : "";
}

std::string_view sniffContentType(std::string_view head) {
  std::string_view s = head;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f'))
    s.remove_prefix(1);
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body", "<title", "<script", "<p", "<h1",
                               "<div", "<table", "<a", "<br", "<style", "<iframe", "<b", "<font", "<!--"}) {
    // The tag name must end there, so "<b" does not match "<base". A comment opener needs no such
    // end, only one more byte.
    if (istartsWith(s, tag) && s.size() > tag.size() &&
        (s[tag.size()] == ' ' || s[tag.size()] == '>' || tag == "<!--"))
      return "text/html; charset=utf-8";
  }
  // The signatures are compared with head and not s, since they must stand at the very start of
  // the file.
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (head.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a") return "image/gif";
  if (head.substr(0, 4) == "PK\x03\x04") return "application/zip";
  if (head.substr(0, 3) == "\x1F\x8B\x08") return "application/x-gzip";
  // Control bytes that text does not use mark the data as binary. Bytes from 0x80 up pass, so
  // UTF-8 counts as text, and so does an empty file.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1B) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace fh::http
