// Real mounts for tests that need a read-only or a nearly full file system,
// where this machine allows mounting (tests skip otherwise).
#pragma once

#include <sys/mount.h>

#include <string>
#include <utility>

namespace fh::test {

// A folder mounted over itself read-only, or a tiny tmpfs (or another file
// system image) mounted on it; unmounted at the end.
class Mount {
 public:
  static Mount readOnly(const std::string& dir) {
    Mount m(dir);
    m.ok_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (m.ok_ && ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) m.undo();
    return m;
  }
  static Mount tiny(const std::string& dir, const std::string& size = "1m") {
    Mount m(dir);
    m.ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    return m;
  }
  Mount(Mount&& o) noexcept : dir_(std::move(o.dir_)), ok_(o.ok_) { o.ok_ = false; }
  Mount(const Mount&) = delete;
  ~Mount() { undo(); }
  bool ok() const { return ok_; }

 private:
  explicit Mount(std::string dir) : dir_(std::move(dir)) {}
  void undo() {
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
    ok_ = false;
  }
  std::string dir_;
  bool ok_ = false;
};

}  // namespace fh::test
