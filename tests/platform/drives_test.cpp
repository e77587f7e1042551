/*
 * Runs the drive and Pi lookups on small file trees written into temporary folders, whose path is
 * passed as the system root. The mount table, flags and labels come from that root, but sizes are
 * read from the mount points themselves, so a drive that should be listed needs a real folder.
 * This is what separates listDrives, which drops a place without a size, from cardRoots, which
 * keeps it. The Pi tests write one sensor or settings file at a time and also cover absent and
 * unreadable ones.
 */
#include "platform/drives.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/pi.h"
#include "support/program.h"

namespace fh::platform {
namespace {

namespace fs = std::filesystem;

// A fake system: a mount table, removable flags and volume labels under
// sys, and mount points that are real folders (so their size can be read).
struct FakeSystem {
  test::TempDir sys, places;
  std::string at(const std::string& name) const { return places.path() + "/" + name; }
  // Cuts "/dev/" off the device, so "/dev/sdb1" gives a link to "../../sdb1", which from
  // dev/disk/by-label means dev/sdb1. Nothing creates that target: the link dangles, and the label
  // has to be found all the same.
  void label(const std::string& name, const std::string& device) const {
    fs::create_directories(sys.path() + "/dev/disk/by-label");
    fs::create_symlink("../../" + device.substr(5), sys.path() + "/dev/disk/by-label/" + name);
  }
};

TEST(DrivesTest, ListsDrivesFromTheMountTable) {
  FakeSystem f;
  for (const char* d : {"media/pi/STICK", "media/pi/blank", "data", "run/media/pi/card", "media/pi/fuse",
                        "media/pi/unknown"})
    fs::create_directories(f.at(d));
  // The media folders of the fake system live under places; mount points
  // under /media are recognised by their own path, so the table uses them.
  std::string table = "sysfs /sys sysfs rw 0 0\n"
                      "proc /proc proc rw 0 0\n"
                      "/dev/vda1 / ext4 rw 0 0\n"
                      "/dev/vda1 /home ext4 rw 0 0\n"
                      "/dev/vda15 /boot/efi vfat rw 0 0\n"
                      "tmpfs /tmp tmpfs rw 0 0\n"
                      "server:/export /net nfs4 rw 0 0\n"
                      "//nas/share /mnt/nas cifs rw 0 0\n"
                      "/dev/sdb1 " + f.at("media/pi/STICK") + " vfat rw 0 0\n"
                      "/dev/sdc1 " + f.at("data") + " ntfs3 rw 0 0\n"
                      "/dev/sdd1 " + f.at("media/pi/blank") + " exfat rw 0 0\n"
                      "/dev/sde1 " + f.at("gone\\040slot") + " vfat rw 0 0\n"
                      "/dev/sr0 " + f.at("cdrom") + " iso9660 ro 0 0\n"
                      "/dev/sdf1 " + f.at("media/pi/fuse") + " fuseblk rw 0 0\n"
                      "/dev/sdg1 " + f.at("media/pi/unknown") + " fuseblk rw 0 0\n";
  // Of these 15 rows listDrives returns six. /home repeats the device of "/", and the boot
  // partition, kernel, memory, network and disc mounts are left out as well.
  f.sys.write("proc/self/mounts", table);
  // The flag belongs to the whole disk sdb while the table names the partition sdb1, so the lookup
  // has to get from one to the other.
  f.sys.write("sys/block/sdb/removable", "1\n");
  f.sys.write("sys/block/sdc/removable", "0\n");
  f.sys.write("sys/block/sdd/removable", "1\n");
  // The link name holds the four characters \x20 in place of the space, and the label must come
  // back as "MY STICK". The mount table writes a space differently, as \040.
  f.label("MY\\x20STICK", "/dev/sdb1");
  // An exFAT drive through FUSE: the device database tells its real type.
  f.sys.write("sys/class/block/sdf1/dev", "8:81\n");
  // The number 8:81 ties the two files together: sdf1 leads to it, and it names the database entry
  // b8:81. sdg1 gets neither file, so its type stays empty.
  f.sys.write("run/udev/data/b8:81", "S:disk/by-uuid/1234\nE:ID_FS_USAGE=filesystem\nE:ID_FS_TYPE=exfat\n");

  auto drives = listDrives(f.sys.path());
  // Stops the test here on a wrong count, as the lines below index the list directly.
  ASSERT_EQ(drives.size(), 6u);
  // By mount point: "/" first, then the places folder's entries.
  EXPECT_EQ(drives[0].Path, "/");
  EXPECT_EQ(drives[0].Kind, "system");
  EXPECT_EQ(drives[0].Label, "This computer (/)");
  EXPECT_EQ(drives[0].FS, "ext4");
  EXPECT_GT(drives[0].TotalGB, 0);
  EXPECT_EQ(drives[1].Path, f.at("data"));
  EXPECT_EQ(drives[1].Kind, "fixed");
  EXPECT_EQ(drives[1].Label, "Drive (" + f.at("data") + ")");
  EXPECT_EQ(drives[1].FS, "NTFS");
  // Capitals sort before small letters, so STICK comes ahead of blank, fuse and unknown.
  EXPECT_EQ(drives[2].Path, f.at("media/pi/STICK"));
  EXPECT_EQ(drives[2].Kind, "removable");
  EXPECT_EQ(drives[2].Label, "MY STICK (" + f.at("media/pi/STICK") + ")");
  EXPECT_EQ(drives[2].FS, "FAT32");
  EXPECT_EQ(drives[3].Label, "USB drive (" + f.at("media/pi/blank") + ")");
  EXPECT_EQ(drives[3].FS, "exFAT");
  EXPECT_EQ(drives[4].Path, f.at("media/pi/fuse"));
  EXPECT_EQ(drives[4].FS, "exFAT");
  EXPECT_EQ(drives[5].FS, "") << "a FUSE drive the system does not describe shows no type";

  // Card roots: the same drives, and the empty slot too.
  auto cards = cardRoots(f.sys.path());
  ASSERT_EQ(cards.size(), 7u);
  // The folder "gone slot" was never created, so it has no size and is missing from the list
  // above. Here it sorts between "data" and "media", which moves STICK from index 2 to 3.
  EXPECT_EQ(cards[2].Label, "Memory card (" + f.at("gone slot") + ")");
  EXPECT_EQ(cards[3].Label, "MY STICK (" + f.at("media/pi/STICK") + ")");

  EXPECT_EQ(volumeInfo(f.at("media/pi/STICK"), f.sys.path()),
            (std::pair<std::string, std::string>{"MY STICK", "FAT32"}));
  // Both "/" and the data folder contain this path, and the deeper mount point decides. The file
  // itself does not exist, so the answer comes from the path alone.
  EXPECT_EQ(fsTypeOf(f.at("data") + "/Library/x.pdf", f.sys.path()), "NTFS");
  EXPECT_EQ(fsTypeOf("/etc/hostname", f.sys.path()), "ext4");
}

TEST(DrivesTest, UnderMediaIsRemovable) {
  FakeSystem f;
  // No removable flags or labels are written. The machine running the test must not have folders
  // of these names, or the last check would find a size.
  f.sys.write("proc/self/mounts", "/dev/sdb1 /media/usb vfat rw 0 0\n/dev/mmcblk0p1 /mnt/card vfat rw 0 0\n");
  auto cards = cardRoots(f.sys.path());
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].Path, "/media/usb");
  EXPECT_EQ(cards[1].Path, "/mnt/card");
  EXPECT_TRUE(listDrives(f.sys.path()).empty());  // neither place exists here: no size
}

TEST(DrivesTest, SpaceAndFolders) {
  auto [freeGB, totalGB] = diskSpace("/");
  EXPECT_GT(totalGB, 0);
  EXPECT_LE(freeGB, totalGB);
  EXPECT_EQ(diskSpace("/no/such/place"), (std::pair<double, double>{0, 0}));
  EXPECT_TRUE(isDir("/"));
  EXPECT_FALSE(isDir("/etc/hostname"));
  EXPECT_FALSE(isDir("/no/such/place"));
}

TEST(PiTest, ThrottleCairnAndHealth) {
  // The value is read as hexadecimal with or without "0x": 0x50005 is 5 * 65536 + 5 = 327685, and
  // plain "50000" is 327680, not fifty thousand. Each row also uses a different place for the
  // file.
  static const struct {
    const char* file;
    const char* text;
    int64_t want;
  } throttle[] = {
      {"sys/devices/platform/soc/soc:firmware/get_throttled", "0x50005\n", 327685},
      {"sys/devices/platform/soc:firmware/get_throttled", "50000", 327680},
  };
  for (const auto& c : throttle) {
    test::TempDir root;
    root.write(c.file, c.text);
    EXPECT_EQ(piThrottled(root.path()), c.want) << c.file;
  }
  test::TempDir volt;
  volt.write("sys/class/hwmon/hwmon0/name", "cpu_thermal\n");
  volt.write("sys/class/hwmon/hwmon1/name", "rpi_volt\n");
  volt.write("sys/class/hwmon/hwmon1/in0_lcrit_alarm", "1\n");
  // The sensor is found by its name, not its number, as hwmon0 is a different one. A raised alarm
  // gives 65537, which is 0x10001: bits 0 and 16.
  EXPECT_EQ(piThrottled(volt.path()), 65537);
  volt.write("sys/class/hwmon/hwmon1/in0_lcrit_alarm", "0\n");
  EXPECT_EQ(piThrottled(volt.path()), 0);
  test::TempDir none;
  EXPECT_EQ(piThrottled(none.path()), -1);
  none.write("sys/devices/platform/soc/soc:firmware/get_throttled", "garbage");
  EXPECT_EQ(piThrottled(none.path()), -1);

  // Only a small y counts, bare or in either kind of quotes, with spaces around the line allowed.
  // In the row with two assignments the first one decides.
  static const struct {
    const char* conf;
    bool want;
  } cairn[] = {{"CAIRN='y'\n", true},          {"CAIRN=\"y\"\n", true},       {"  CAIRN=y  \n", true},
               {"CAIRN=yes\n", false},         {"CAIRN=Y\n", false},          {"CAIRN=n\nCAIRN=y\n", false},
               {"OTHER=1\n", false}};
  for (const auto& c : cairn) {
    test::TempDir root;
    root.write("etc/hollowmere-library.conf", c.conf);
    EXPECT_EQ(inCairnCan(root.path()), c.want) << c.conf;
  }
  EXPECT_FALSE(inCairnCan(none.path()));

  test::TempDir pi;
  pi.write("sys/class/thermal/thermal_zone0/temp", "48312\n");
  pi.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1500000\n");
  pi.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "1800999\n");
  pi.write("proc/meminfo", "MemTotal: 3900000 kB\nMemAvailable:    2048000 kB\nSwapTotal: 102396 kB\nSwapFree: x kB\n");
  auto h = piHealth(pi.path());
  // Temperature is rounded to a tenth, 48.312 to 48.3, while the others drop the fraction: 1800999
  // / 1000 gives 1800, and 102396 / 1024 = 99.996 gives 99.
  EXPECT_EQ(h, (std::map<std::string, double>{
                   {"tempC", 48.3}, {"cpuMHz", 1500}, {"cpuMaxMHz", 1800}, {"memFreeMB", 2000}, {"swapMB", 99}}));
  // 48.35 lies on the half and goes up to 48.4. This file has no line end, which must not matter.
  pi.write("sys/class/thermal/thermal_zone0/temp", "48350");
  EXPECT_EQ(piHealth(pi.path())["tempC"], 48.4);
  EXPECT_TRUE(piHealth(none.path()).empty());
}

}  // namespace
}  // namespace fh::platform
