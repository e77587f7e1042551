// The drawings store: the library's drawing page keeps its drawings (".lcad"
// files, opaque to us) on a drive. The place is a folder "Drawings" inside
// "CAIRN-Saved": on the folder given with -saved, else on the first plugged-in
// drive that has a "CAIRN-Saved" folder, else on the library's own drive.
// The library's drive may be read-only; then drawings can be opened but
// not saved, and the replies say so plainly.
//
// Requests: "/api/cad" lists the place and its drawings; "/api/cad/file"
// with "name" reads (GET, HEAD), writes (POST, the file's bytes) or deletes
// (DELETE) one drawing. All requests run one at a time under one mutex, so
// the count limit, the free-space check and the write never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"
#include "util/result.h"

namespace fh::drawings {

inline constexpr uint64_t kMaxDrawingBytes = 67108864;  // 64 MB a drawing
inline constexpr size_t kMaxDrawings = 2000;            // a folder, counted when a new name is written
inline constexpr uint64_t kKeepFree = 16777216;         // left free beyond the drawing
inline constexpr size_t kMinDrawingBytes = 22;          // fewer is an empty drawing

struct DrawingFile {
  std::string Name;
  int64_t Size = 0;
  int64_t Modified = 0;  // seconds since 1970
};

// Where drawings are kept.
struct Place {
  std::string folder;
  std::string where;  // "this computer", "the drive “NAME”", "the library drive"
  bool writable = false;
  bool found = false;
};

// A plugged-in drive: its name as shown and its root folder.
struct Drive {
  std::string name;
  std::string path;
};

// Whether a new file can be made in folder, or in its nearest existing
// parent when it does not exist yet (tried with a file made and removed).
bool canWriteIn(const std::string& folder);

// The drawings in folder, newest first; an unreadable folder has none.
std::vector<DrawingFile> listDrawings(const std::string& folder);

// Writes body as the drawing target: through a temporary file
// ".saving-<nanoseconds>.tmp" beside it, synced and renamed over it (the
// older drawing of that name stays whole on any failure), the folder synced
// after. Leftover temporary files older than a minute are removed first.
// Errors: "the file was empty" below 22 bytes, else the system's.
Status writeDrawing(const std::string& target, std::string_view body);

class Drawings {
 public:
  // saved: the option's folder ("" when not given); root: the library
  // root ("" when unknown); drives: the plugged-in drives, freshly listed.
  Drawings(std::string saved, std::string root, std::function<std::vector<Drive>()> drives)
      : saved_(std::move(saved)), root_(std::move(root)), drives_(std::move(drives)) {}

  Place drawingsPlace() const;

  void handleCAD(http::ResponseWriter& w, http::Request& r);
  void handleCADFile(http::ResponseWriter& w, http::Request& r);

 private:
  const std::string saved_, root_;
  const std::function<std::vector<Drive>()> drives_;
  std::mutex mu_;  // one request at a time, from finding the place to the answer
};

}  // namespace fh::drawings
