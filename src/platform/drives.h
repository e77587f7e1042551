// The machine's drives: what is mounted where, how big it is, how full, and
// what kind it is. On Linux a "drive" is a mounted block device; its root is
// the mount point. GB means 2^30 bytes throughout.
//
// Functions that read the system take sysRoot, the folder that stands for
// "/" when reading /proc, /sys and /dev (tests point it at fake files);
// "" reads the real system.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <utility>
#include <vector>

namespace fh::platform {

struct Drive {
  std::string Path;     // "path": the mount point
  std::string Label;    // "label": volume label or the kind's word, then " (" path ")"
  std::string Kind;     // "kind": "removable", "fixed" or "system"
  double FreeGB = 0;    // "freeGB": free space this user may fill
  double TotalGB = 0;   // "totalGB"
  bool HasLibrary = false;  // "hasLibrary": filled by the installer
  std::string FS;       // "fs": "ext4", "FAT32", "exFAT", "NTFS", ...
};

boost::json::value toJSON(const Drive& d);

bool isDir(const std::string& path);

// Free space for this user and total size of the file system holding path;
// (0, 0) when it cannot be read.
std::pair<double, double> diskSpace(const std::string& path);

// The file-system name as users know it ("vfat" is "FAT32", "exfat"
// "exFAT", "ntfs" and "ntfs3" "NTFS", "fuse.X" as X); "" for "fuseblk",
// which does not say (drive listings ask the device database instead).
std::string fsDisplayName(const std::string& kernelName);

// One line of the mount table.
struct Mount {
  std::string device;  // "/dev/sdb1"
  std::string point;   // "/media/pi/STICK"
  std::string type;    // kernel file-system name
};
std::vector<Mount> readMounts(const std::string& sysRoot = "");

// The label and file-system name of the drive mounted at root.
std::pair<std::string, std::string> volumeInfo(const std::string& root, const std::string& sysRoot = "");

// The file-system name of the mount holding path, "" when unknown.
std::string fsTypeOf(const std::string& path, const std::string& sysRoot = "");

// Mounted drives, by mount point: removable (a removable device, or
// mounted under /media, /run/media or /mnt), fixed, or system (the root
// file system). Pseudo and network file systems never appear; drives whose
// size cannot be read are left out.
std::vector<Drive> listDrives(const std::string& sysRoot = "");

// The same drives with only Path and Label ("Memory card" when unlabelled),
// without the size test.
std::vector<Drive> cardRoots(const std::string& sysRoot = "");

}  // namespace fh::platform
