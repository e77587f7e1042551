/*
 * Answers questions about mounted drives from the kernel's mount table. readMounts parses the
 * table afresh for each request, and the lookups work on the list it returns. listDrives and
 * cardRoots get theirs through driveMounts, which filters, drops repeats and sorts. Labels,
 * removable flags and the type behind a FUSE mount come from files under sysRoot, while sizes are
 * asked of the running system at the mount point itself. A failed read shows up as an empty
 * string, a zero or a shorter list, not as an error.
 */
#include "platform/drives.h"

#include <sys/statvfs.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "util/strings.h"
#include "util/files.h"

namespace fh::platform {

namespace fs = std::filesystem;

namespace {

constexpr double kGB = 1024.0 * 1024.0 * 1024.0;

// File systems that are never a drive: kernel pseudo file systems, memory,
// images and containers, and anything reached over a network.
bool isDriveFS(const std::string& type) {
  static const std::set<std::string> kNot = {
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "securityfs", "cgroup", "cgroup2", "pstore",
      "bpf", "debugfs", "tracefs", "configfs", "fusectl", "hugetlbfs", "mqueue", "autofs", "binfmt_misc",
      "efivarfs", "rpc_pipefs", "nsfs", "overlay", "squashfs", "iso9660", "udf", "aufs", "zram",
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "9p", "ceph", "glusterfs", "fuse.sshfs", "fuse.rclone",
      "afs", "davfs", "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs"};
  // The match is exact, so each FUSE variant needs its own entry, and a type not listed counts as
  // a drive, "fuseblk" included.
  return !kNot.count(type);
}

// Mount table fields escape blanks as octal (\040).
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // The length test lets an escape end the string but leaves a cut-off one as plain text. For
    // \040 the sum is 0*64 + 4*8 + 0 = 32, a blank.
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Labels in /dev/disk/by-label escape bytes as \xHH.
std::string unescapeLabel(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Both digits are checked here because std::stoi throws on text that is not a number. \x20
    // becomes byte 32.
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(s[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string readTrimmed(const std::string& path) {
  auto text = readFile(path);
  return text ? std::string(trimSpace(*text)) : "";
}

// Mount points that are the system's own business, not drives.
bool systemPlace(const std::string& point) {
  for (std::string_view p : {"/boot", "/snap", "/var", "/proc", "/sys", "/dev", "/run", "/usr", "/etc"}) {
    // The added slash keeps "/variety" from matching "/var". Desktop mounts such as
    // /run/media/pi/STICK lie under /run but are still drives; /run/media itself is not.
    if (point == p || point.rfind(std::string(p) + "/", 0) == 0) return point.rfind("/run/media/", 0) != 0;
  }
  return false;
}

bool underMediaFolder(const std::string& point) {
  for (std::string_view p : {"/media/", "/run/media/", "/mnt/"})
    if (point.rfind(p, 0) == 0) return true;
  return point == "/mnt" || point == "/media";
}

// Whether the block device (a partition or a whole disk) is removable.
bool removableDevice(const std::string& device, const std::string& sysRoot) {
  if (device.rfind("/dev/", 0) != 0) return false;
  std::string name = device.substr(5);
  auto flag = [&](const std::string& n) { return readTrimmed(sysRoot + "/sys/block/" + n + "/removable"); };
  std::string v = flag(name);
  // An empty answer means there is no such entry directly under /sys/block, which is the case for
  // partitions. A whole disk has its answer already.
  if (v.empty()) {
    // A partition: its disk is the name without the partition number
    // (sdb1 → sdb, mmcblk0p1 → mmcblk0, nvme0n1p2 → nvme0n1).
    std::string disk = name;
    while (!disk.empty() && std::isdigit(static_cast<unsigned char>(disk.back()))) disk.pop_back();
    // The 'p' is a separator only after a digit. In sdp1 it belongs to the disk's name: "sdp" has
    // a 'd' before it and stays whole.
    if (disk.size() > 1 && disk.back() == 'p' && std::isdigit(static_cast<unsigned char>(disk[disk.size() - 2])))
      disk.pop_back();
    v = flag(disk);
  }
  return v == "1";
}

std::string labelOf(const std::string& device, const std::string& sysRoot) {
  std::error_code ec;
  const std::string dir = sysRoot + "/dev/disk/by-label";
  // With the error code given, a missing folder makes an empty loop instead of an exception, and
  // the drive counts as unlabelled.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code lec;
    fs::path target = fs::read_symlink(e.path(), lec);
    if (lec) continue;
    // Links are usually relative: "../../sdb1" joined to this folder normalises to "/dev/sdb1".
    // sysRoot is left out on purpose, since the result is compared with a device name from the
    // mount table, which does not carry it.
    if (target.is_relative()) target = fs::path("/dev/disk/by-label") / target;
    if (target.lexically_normal().string() == device) return unescapeLabel(e.path().filename().string());
  }
  return "";
}

// The drive mounts: block devices on real file systems, each device once.
std::vector<Mount> driveMounts(const std::string& sysRoot) {
  std::vector<Mount> out;
  std::set<std::string> seen;
  for (const auto& m : readMounts(sysRoot)) {
    if (m.device.rfind("/dev/", 0) != 0 || !isDriveFS(m.type) || systemPlace(m.point)) continue;
    // This comes after the filters, so a device mounted first at /var and then at /data is still
    // listed, under /data. Of several accepted mounts, the first in the table wins.
    if (!seen.insert(m.device).second) continue;
    out.push_back(m);
  }
  std::sort(out.begin(), out.end(), [](const Mount& a, const Mount& b) { return a.point < b.point; });
  return out;
}

}  // namespace

boost::json::value toJSON(const Drive& d) {
  return boost::json::object{{"path", d.Path},       {"label", d.Label},     {"kind", d.Kind},
                             {"freeGB", d.FreeGB},   {"totalGB", d.TotalGB}, {"hasLibrary", d.HasLibrary},
                             {"fs", d.FS}};
}

bool isDir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::pair<double, double> diskSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return {0, 0};
  // f_bavail leaves out the blocks reserved for root, so free space can be less than total minus
  // used. The factors become doubles before multiplying, so large disks cannot overflow an
  // integer.
  return {static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / kGB,
          static_cast<double>(st.f_blocks) * static_cast<double>(st.f_frsize) / kGB};
}

std::string fsDisplayName(const std::string& k) {
  if (k == "vfat" || k == "msdos" || k == "fat") return "FAT32";
  if (k == "exfat") return "exFAT";
  if (k == "ntfs" || k == "ntfs3") return "NTFS";
  if (k == "fuseblk") return "";  // a FUSE driver: which file system is not said
  // Drops the prefix and looks again, so "fuse.exfat" gives "exFAT", while a name without a
  // special spelling comes back as the kernel has it.
  if (k.starts_with("fuse.")) return fsDisplayName(k.substr(5));
  return k;
}

namespace {

// The file system of a mount as users know it. A FUSE mount of a block
// device (exFAT and NTFS drivers both show as "fuseblk") is looked up in
// the device database (udev's ID_FS_TYPE); "" when that does not say.
std::string mountFSName(const Mount& m, const std::string& sysRoot) {
  if (m.type != "fuseblk") return fsDisplayName(m.type);
  const std::string name = m.device.substr(m.device.rfind('/') + 1);
  // The file holds the device number as major:minor. For "8:17" the database entry read next is
  // /run/udev/data/b8:17, so the line end must be trimmed off.
  auto number = readFile(sysRoot + "/sys/class/block/" + name + "/dev");
  if (!number) return "";
  auto facts = readFile(sysRoot + "/run/udev/data/b" + std::string(trimSpace(*number)));
  if (!facts) return "";
  std::istringstream in(*facts);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("E:ID_FS_TYPE=")) {
      std::string type = line.substr(13);
      return type == "fuseblk" || type.empty() ? "" : fsDisplayName(type);
    }
  return "";
}

}  // namespace

std::vector<Mount> readMounts(const std::string& sysRoot) {
  std::vector<Mount> out;
  std::ifstream in(sysRoot + "/proc/self/mounts");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string device, point, type;
    if (!(f >> device >> point >> type)) continue;
    // Escapes are undone only after the line is split; earlier, a blank in a mount point would cut
    // it into two fields.
    out.push_back(Mount{unescapeMount(device), unescapeMount(point), type});
  }
  return out;
}

std::pair<std::string, std::string> volumeInfo(const std::string& root, const std::string& sysRoot) {
  // root must be spelt exactly as in the table: "/media/pi/STICK/" with a trailing slash finds
  // nothing.
  for (const auto& m : readMounts(sysRoot))
    if (m.point == root) return {labelOf(m.device, sysRoot), mountFSName(m, sysRoot)};
  return {"", ""};
}

std::string fsTypeOf(const std::string& path, const std::string& sysRoot) {
  std::error_code ec;
  // Resolves links in the part of the path that exists and keeps the rest, so a file not yet
  // created can be asked about.
  std::string abs = fs::weakly_canonical(fs::absolute(path, ec), ec).string();
  if (abs.empty()) return "";
  // The mount with the longest mount point holding the path (the last such
  // line when one place was mounted over another).
  const Mount* best = nullptr;
  // Kept in a variable because best points into it until the return.
  auto mounts = readMounts(sysRoot);
  for (const auto& m : mounts) {
    // "/" needs its own test, as adding a slash would give "//". For the others the slash stops
    // "/mnt/a" from claiming "/mnt/ab".
    bool holds = m.point == "/" || abs == m.point || abs.rfind(m.point + "/", 0) == 0;
    if (holds && (!best || m.point.size() >= best->point.size())) best = &m;
  }
  return best ? mountFSName(*best, sysRoot) : "";
}

std::vector<Drive> listDrives(const std::string& sysRoot) {
  std::vector<Drive> out;
  for (const auto& m : driveMounts(sysRoot)) {
    auto [freeGB, totalGB] = diskSpace(m.point);
    if (totalGB == 0) continue;
    Drive d;
    d.Path = m.point;
    // The root test comes first, so a system running from a removable card is still "system".
    d.Kind = m.point == "/" ? "system"
             : (removableDevice(m.device, sysRoot) || underMediaFolder(m.point)) ? "removable"
                                                                                : "fixed";
    std::string label = labelOf(m.device, sysRoot);
    // The fallback word depends on Kind, which must be set by now. An unlabelled stick reads "USB
    // drive (/media/pi/STICK)".
    if (label.empty()) label = d.Kind == "system" ? "This computer" : d.Kind == "removable" ? "USB drive" : "Drive";
    d.Label = label + " (" + m.point + ")";
    d.FreeGB = freeGB;
    d.TotalGB = totalGB;
    d.FS = mountFSName(m, sysRoot);
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<Drive> cardRoots(const std::string& sysRoot) {
  std::vector<Drive> out;
  for (const auto& m : driveMounts(sysRoot)) {
    Drive d;
    d.Path = m.point;
    std::string label = labelOf(m.device, sysRoot);
    d.Label = (label.empty() ? "Memory card" : label) + " (" + m.point + ")";
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace fh::platform
