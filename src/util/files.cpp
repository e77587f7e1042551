/*
 * Reads, writes and replaces whole files through POSIX calls, and works out the paths they need.
 * The writeStateFile overloads all end in the one that takes a callback: it fills a temporary file
 * in the target's folder, syncs it, renames it over the target and then syncs the folder. That
 * order is what makes a save all or nothing. A failed read or write step comes back with its name,
 * the path and the system's reason; a Status tests true on success.
 */
#include "util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "util/strings.h"

namespace fh {

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  // Read straight into a string of the file's size (a large file is held
  // once, not grown by doubling), then on to the end in case the file grew
  // or tells no size (a pipe, a system file).
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.resize(static_cast<size_t>(st.st_size));
  size_t have = 0;
  char more[65536];
  // A regular file of 100 bytes usually takes two rounds: the first read fills out, the second
  // goes to more and returns 0, which ends the loop. Bytes beyond the size fstat gave are
  // appended, so have again equals out.size() and later reads go through more too.
  for (;;) {
    const bool into = have < out.size();
    const ssize_t n = into ? ::read(fd, out.data() + have, out.size() - have) : ::read(fd, more, sizeof more);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may change errno, so the reason is kept first.
      const int err = errno;
      ::close(fd);
      return fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    if (!into) out.append(more, static_cast<size_t>(n));
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  // If the file shrank after fstat, out ends in zero bytes that were never read; they are cut off
  // here.
  out.resize(have);
  return out;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than offered: if it takes 4 of 10, the next round offers the other
  // 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + path + ": " + std::strerror(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  Status st = writeAll(fd, data, path);
  // Some write errors show up only at close. An error from writeAll is kept in preference to this
  // one.
  if (::close(fd) != 0 && st) st = fail("close " + path + ": " + std::strerror(errno));
  return st;
}

namespace {

// Reads errno, so call it straight after the step that failed, before another call can change it.
std::string sysError(const std::string& step, const std::string& path) {
  return step + " " + path + ": " + std::strerror(errno);
}

// Follows symbolic links at path to the name of the file they lead to (which
// need not exist yet).
std::string followLinks(std::string path) {
  // The limit on hops ends a circle of links that lead to each other.
  for (int hops = 0; hops < 40; hops++) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char target[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return path;
    std::string t(target, static_cast<size_t>(n));
    // A relative target counts from the link's own folder: /a/link leading to b/c gives /a/b/c.
    path = t.front() == '/' ? t : folderOf(path) + "/" + t;
  }
  return path;
}

}  // namespace

Result<std::string> safeJoin(const std::string& root, std::string_view slashPath) {
  if (slashPath.find('\0') != std::string_view::npos) return fail("outside the library");
  std::string rel = cleanPath("/" + std::string(slashPath));
  std::string base = cleanPath(root.empty() ? "." : root);
  std::string joined = rel == "/" ? base : (base == "/" ? rel : base + rel);
  // The closing slash keeps /lib2 from passing as a path below /lib.
  const std::string below = base == "/" ? base : base + "/";
  if (joined != base && joined.compare(0, below.size(), below) != 0) return fail("outside the library");
  return joined;
}

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string absolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(path, ec);
  if (ec) return path;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(full, ec);
  return (ec ? full : resolved).string();
}

Status syncFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open", folder));
  Status st;
  // A file system that cannot sync a folder, or is read-only, answers with these two codes; they
  // count as success so that a save does not fail over them.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) st = fail(sysError("sync", folder));
  ::close(fd);
  return st;
}

Status writeStateFile(const std::string& path, std::string_view data, unsigned mode) {
  StateWrite how;
  how.mode = mode;
  return writeStateFile(path, data, how);
}

Status writeStateFile(const std::string& path, std::string_view data, const StateWrite& how) {
  const std::string target = how.followLink ? followLinks(path) : path;
  return writeStateFile(path, [&](int fd) { return writeAll(fd, data, target); }, how);
}

namespace {

// Removes target's unique temporary files (see writeStateFile) that nothing
// has written to for a while: a save in progress writes to its own all
// along, so only those of interrupted saves are that old.
void removeLeftovers(const std::string& target, const std::string& folder) {
  constexpr time_t kQuiet = 10 * 60;
  const std::string prefix = target.substr(target.rfind('/') + 1) + ".tmp-";  // (npos + 1 is 0)
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  const time_t now = ::time(nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // mkstemp puts six characters in place of the Xs, so a leftover of index has a name like
    // index.tmp-a1B2c3.
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime < kQuiet) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0)
      std::fprintf(stderr, "Removed %s/%s, left by a save that was cut short.\n", folder.c_str(), e->d_name);
  }
  ::closedir(d);
}

}  // namespace

Status writeStateFile(const std::string& path, const std::function<Status(int fd)>& write, const StateWrite& how) {
  const std::string target = how.followLink ? followLinks(path) : path;
  const std::string folder = folderOf(target);
  if (how.removeLeftovers && how.tempName.empty()) removeLeftovers(target, folder);
  std::string tmp;
  int fd = -1;
  if (how.tempName.empty()) {
    tmp = target + ".tmp-XXXXXX";
    fd = ::mkstemp(tmp.data());
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  } else {
    tmp = folder + "/" + how.tempName;
    // A fixed name is used again by the next save: O_TRUNC empties what an interrupted one left,
    // and O_NOFOLLOW makes the open fail if the name is a symbolic link.
    fd = ::open(tmp.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0666);
  }
  if (fd < 0) return fail(sysError("create a file beside", target));
  Status st = write(fd);
  // mkstemp creates the file with mode 0600 and the umask cuts the mode given to open, so the
  // wanted mode is set outright.
  if (st && ::fchmod(fd, static_cast<mode_t>(how.mode)) != 0) st = fail(sysError("chmod", tmp));
  // Without a sync before the rename, a crash could leave the target's name on a file whose data
  // never reached the disk.
  if (st && ::fsync(fd) != 0) st = fail(sysError("sync", target));
  if (::close(fd) != 0 && st) st = fail(sysError("write", target));
  if (st && ::rename(tmp.c_str(), target.c_str()) != 0) st = fail(sysError("rename", tmp));
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  return syncFolder(folder);
}

}  // namespace fh
