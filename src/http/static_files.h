// Serving a read-only tree of files: the embedded web app and the library
// folder on the drive. A folder answers its "index.html" or else a list of
// links; ".../index.html" redirects to its folder; content types come from
// the extension (else from the first bytes); byte ranges (several as
// multipart/byteranges) and conditional requests are honoured; HEAD sends
// the headers alone.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/request.h"

namespace fh::http {

struct FileInfo {
  bool isDir = false;
  uint64_t size = 0;
  int64_t mtime = 0;  // Unix seconds; 0 when the file carries no time
  std::string etag;   // quoted strong validator, or ""
  std::string modified;  // mtime as an HTTP date, "" when mtime is 0
};

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The content type recognised from a file's first bytes.
std::string_view sniffContentType(std::string_view head);

class OpenFile {
 public:
  virtual ~OpenFile() = default;
  virtual const FileInfo& info() const = 0;
  // Sends bytes [offset, offset+length) of the file's content.
  virtual bool send(ResponseWriter& w, uint64_t offset, uint64_t length) = 0;
  // Up to n bytes from the start, for recognising the content type; valid
  // until the next call or the end of the object.
  virtual std::string_view head(size_t n) = 0;
  // The content type the first bytes suggest (see sniffContentType).
  virtual std::string_view sniffedType() { return sniffContentType(head(512)); }
  // The folder's entries, sorted by name.
  virtual std::vector<DirEntry> list() = 0;
};

enum class OpenFailure { kNotFound, kForbidden, kOther };

struct OpenedFile;

class FileTree {
 public:
  virtual ~FileTree() = default;
  // name is a cleaned slash path beginning with "/". Returns nullptr and
  // sets why when the file cannot be opened.
  virtual std::unique_ptr<OpenFile> open(const std::string& name, OpenFailure& why) const = 0;
};

// The files under a folder on disk. Nothing outside the folder can be
// reached: ".." is cleaned away before opening, and a symbolic link inside
// the folder that resolves to a place outside it is treated as missing.
class DiskTree : public FileTree {
 public:
  explicit DiskTree(std::string root);
  ~DiskTree() override;
  DiskTree(const DiskTree&) = delete;
  DiskTree& operator=(const DiskTree&) = delete;
  std::unique_ptr<OpenFile> open(const std::string& name, OpenFailure& why) const override;

 private:
  int openResolved(const std::string& rel, OpenFailure& why) const;
  // The kept file for rel when the path still names it, unchanged, or nullptr.
  std::shared_ptr<const OpenedFile> cached(const std::string& rel) const;
  // Keeps a regular file just opened (the result owns fd).
  std::shared_ptr<const OpenedFile> keep(const std::string& rel, int fd, const struct ::stat& st) const;

  struct Kept {
    std::shared_ptr<const OpenedFile> file;
    std::chrono::steady_clock::time_point opened;
  };

  std::string root_;
  int rootFd_ = -1;       // the root folder, for opening beneath it in one step
  std::string realRoot_;  // the root with its links resolved, fixed at construction ("" if it did not exist)
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, Kept> kept_;  // guarded by mu_: recently opened files, by path
};

// Files held in memory (the embedded web app); folders are implied by the
// file paths. Contents must outlive the tree.
class MemoryTree : public FileTree {
 public:
  // files: paths relative to the tree's root ("index.html", "img/a.png").
  explicit MemoryTree(std::vector<std::pair<std::string, std::string_view>> files);
  std::unique_ptr<OpenFile> open(const std::string& name, OpenFailure& why) const override;

 private:
  struct Item {
    std::string path;  // with leading "/"
    std::string_view data;
    std::string etag;
  };
  std::vector<Item> items_;  // sorted by path
};

// Serves urlPath (the request's path below the tree's mount point, with a
// leading "/") from tree. Redirects are relative, so they work under any prefix.
void serveFiles(ResponseWriter& w, Request& r, const FileTree& tree, const std::string& urlPath);

// Serves one open file (the reply takes over fd and closes it) with byte
// ranges, conditional requests and HEAD; name gives the content type
// unless the handler set one.
void serveOpenFile(ResponseWriter& w, Request& r, const std::string& name, int fd);

// Serves bytes made for this request (a page with something added) as a
// file of that name and modification time: ranges and conditional requests
// apply to these bytes, whose strong validator is their own hash.
void serveBytes(ResponseWriter& w, Request& r, const std::string& name, std::string_view data, int64_t mtime);

// The content type for a file name's extension, or "" when unknown.
std::string_view contentTypeFor(std::string_view name);

}  // namespace fh::http
