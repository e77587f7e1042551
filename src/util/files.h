// Reading and writing whole (small) files.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fh {

// The file's bytes; an error "open PATH: reason" when it cannot be read.
Result<std::string> readFile(const std::string& path);

// Creates or empties path with mode and writes data, with no care for
// crashes; errors name the step and the path ("write PATH: reason"). For
// scratch files of tests and benchmarks: the program's own files go through
// writeStateFile.
Status writeFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// Replaces the whole content of path so that a crash or a full disk at any
// moment leaves either the old file or the new one, never a mix: a uniquely
// named temporary file in the same folder is written, synced, given mode,
// renamed over path, and the folder is synced. Saves running at the same
// time never share a temporary file. A symbolic link at path keeps pointing
// where it did, and the file it names gets the new content. Errors name the
// step, the path and the system's reason ("write PATH: No space left on
// device"); the old file is then untouched.
Status writeStateFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// The same writer with choices: a file whose folder is shared with the
// user's own files may want its temporary file named so that leftovers of
// interrupted saves can be told apart (tempName, a name in the same
// folder), and a link at path replaced rather than followed.
struct StateWrite {
  unsigned mode = 0644;
  bool followLink = true;
  std::string tempName;  // "" for a unique name beside the file
  // Unique temporary files of this path's earlier saves that nothing has
  // written to for ten minutes (left by a program killed while saving) are
  // removed first: for large files, which would otherwise pile up.
  bool removeLeftovers = false;
};
Status writeStateFile(const std::string& path, std::string_view data, const StateWrite& how);
// The same for a file too large to build in memory first: write puts the
// content into the temporary file (through writeAll) and says whether it worked.
Status writeStateFile(const std::string& path, const std::function<Status(int fd)>& write, const StateWrite& how);

// The folder part of a slash path: "." when there is none, "/" at the root.
std::string folderOf(const std::string& path);

// A relative path made absolute from the program's working folder (the
// part that exists with its links and ".." resolved), for paths handed to
// a child program that runs in a folder of its own. An absolute or empty
// path is returned as it is, as is any path when the working folder cannot
// be read.
std::string absolutePath(const std::string& path);

// The file path of a slash path below root, for paths that come from a
// request: the path is cleaned as if it began at "/" and joined to root,
// so ".." cannot climb above it. The error "outside the library" when the
// result is neither root itself nor below it (a NUL byte counts as outside).
Result<std::string> safeJoin(const std::string& root, std::string_view slashPath);

// Syncs a folder, so that renames and new names in it survive a crash.
Status syncFolder(const std::string& folder);

// Writes all of data to an open descriptor; path is for the error text.
Status writeAll(int fd, std::string_view data, const std::string& path);

}  // namespace fh
