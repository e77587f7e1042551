// Photo drives, paths, listings and file replies, through a real server.
#include "photos/photos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <thread>

#include "../http/served.h"
#include "http/mux.h"
#include "platform/drives.h"
#include "support/http_client.h"
#include "support/program.h"
#include "pictures/picture.h"
#include "util/gzip.h"

namespace fh::photos {
namespace {

namespace fs = std::filesystem;

TEST(PhotosTest, NamesAndPathParts) {
  // Natural, case-insensitive order; equal names fall back to byte order.
  std::vector<std::string> names = {"img10b", "Photo 9", "IMG10", "photo 10", "img2", "a", "A", "007", "7b", "6"};
  std::sort(names.begin(), names.end(), [](auto& a, auto& b) { return naturalLess(a, b); });
  // Digit runs compare by value, so 007 equals 7 and comes before 7b only because it ends first.
  // "A" and "a" tie without case, and the byte order puts 0x41 before 0x61.
  EXPECT_EQ(names, (std::vector<std::string>{"6", "007", "7b", "A", "a", "img2", "IMG10", "img10b", "Photo 9", "photo 10"}));

  // Device names are refused in either case, with an extension and with spaces around them. Names
  // ending in a dot or space are refused as well, since Windows drops those endings and would open
  // another name.
  for (const char* bad : {"", ".", "..", "...", " ", "CON", "con.txt", "com1.jpg", "lpt0", "Aux ", "a.", "a ", "a:b",
                          "a\\b", "a*", "a?", "a\"", "a<", "a>", "a|", "a\x01", "a\x7f", " nul .jpg"})
    EXPECT_FALSE(okPathPart(bad)) << bad;
  // Near misses must pass: a device name counts only as the whole stem, and COM takes a single
  // digit.
  for (const char* good : {"CONX", "COM10", "a b", ".hidden", "Ünïcode", "con-tour.jpg", "x.y.z"})
    EXPECT_TRUE(okPathPart(good)) << good;

  for (const char* junk : {".DS_Store", "$RECYCLE.BIN", "~$doc.docx", "@eaDir", "#recycle", "Thumbs.db", "lost+found",
                           "desktop.ini", "System Volume Information", "FOUND.000"})
    EXPECT_TRUE(junkName(junk)) << junk;
  // "found." lacks the digits that mark a recovery folder such as FOUND.000.
  for (const char* fine : {"found.", "Photos", "recycled bin"}) EXPECT_FALSE(junkName(fine)) << fine;

  EXPECT_TRUE(insidePath("/media/Stick", "/media/stick/a"));
  EXPECT_TRUE(insidePath("/media/stick", "/media/stick"));
  // A shared prefix isn't enough; the match must end at a separator. The root, next, already ends
  // in one, so adding another would match nothing.
  EXPECT_FALSE(insidePath("/media/stick", "/media/stick2"));
  EXPECT_TRUE(insidePath("/", "/anything"));

  // Sizes under ten keep one decimal, and 1000 GB make a TB: 7.46 becomes 7.5 GB and 2000 becomes
  // 2.0 TB.
  EXPECT_EQ(sizeLabel(58.2), "58 GB");
  EXPECT_EQ(sizeLabel(7.46), "7.5 GB");
  EXPECT_EQ(sizeLabel(2000), "2.0 TB");
  EXPECT_EQ(photoType("clip.MOV"), "video/quicktime");
  EXPECT_EQ(photoType("a.heic"), "image/heic");
  // An empty type means the file is neither a picture nor a video.
  EXPECT_EQ(photoType("notes.txt"), "");
  EXPECT_TRUE(thumbable("x.JPeG"));
  EXPECT_FALSE(thumbable("x.webp"));
  // The extension is taken from the last path part, so a folder called dir.jpg doesn't make its
  // contents pictures.
  EXPECT_FALSE(thumbable("dir.jpg/file"));
}

// The drive scan over a fake mount table: the library's drive, the
// program's and the system's are never offered; names and ids.
TEST(PhotosTest, DrivesFromTheMountTable) {
  // sys stands in for the root that holds proc and dev, places holds the mount points, and extra
  // is a folder offered without being in the mount table.
  test::TempDir sys, places, extra;
  // media/card gets no line in the table below, so a bare folder beside the mounted ones must not
  // be offered.
  for (const char* d : {"media/stick", "media/blank", "media/card", "media/library", "media/disk10", "media/disk9"})
    fs::create_directories(places.path() + "/" + d);
  auto at = [&](const std::string& d) { return places.path() + "/" + d; };
  sys.write("proc/self/mounts", "/dev/vda1 / ext4 rw 0 0\n"
                                "/dev/sdb1 " + at("media/stick") + " vfat rw 0 0\n"
                                "/dev/sdc1 " + at("media/blank") + " vfat rw 0 0\n"
                                "/dev/sdd1 " + at("media/library") + " exfat rw 0 0\n"
                                "/dev/sde1 " + at("media/disk10") + " vfat rw 0 0\n"
                                "/dev/sdf1 " + at("media/disk9") + " vfat rw 0 0\n");
  fs::create_directories(sys.path() + "/dev/disk/by-label");
  // Labels are links named after the label, with a space written as \x20. Their targets don't
  // exist under sys, so the device name has to come from the link itself.
  for (auto [label, dev] : {std::pair{"Holiday", "sdb1"}, {"Disk\\x2010", "sde1"}, {"Disk\\x209", "sdf1"}})
    fs::create_symlink(std::string("../../") + dev, sys.path() + "/dev/disk/by-label/" + label);
  fs::create_directories(at("media/library/Fernhold/bin"));

  // The extra path ends in a slash, yet its drive must still be named after the last folder.
  DriveSources src{libraryDirs(at("media/library"), at("media/library/Fernhold/bin")), extra.path() + "/", sys.path()};
  auto drives = findPhotoDrives(src);
  std::vector<std::string> names;
  for (const auto& d : drives) names.push_back(d.Name);
  const std::string extraName = fs::path(extra.path()).filename().string();
  std::vector<std::string> want = {"Disk 9 (" + at("media/disk9") + ")", "Disk 10 (" + at("media/disk10") + ")",
                                   "Holiday (" + at("media/stick") + ")", "USB drive (" + at("media/blank") + ")",
                                   extraName};
  // The temporary folder's name changes from run to run, so its place in the list can't be written
  // down. Sorting the expected names by the same rule settles it.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return naturalLess(a, b); });
  EXPECT_EQ(names, want);
  for (const auto& d : drives) {
    EXPECT_EQ(d.ID.size(), 12u);
    // The id depends only on the path and the second figure from diskSpace, so it can be worked
    // out again from a listed drive.
    EXPECT_EQ(d.ID, driveID(d.path, fh::platform::diskSpace(d.path).second));
    EXPECT_FALSE(d.Size.empty());
  }
  // The same drive at the same place keeps its id; another size is another id.
  EXPECT_EQ(driveID("/media/x", 58.25), driveID("/media/x", 58.25));
  EXPECT_NE(driveID("/media/x", 58.25), driveID("/media/x", 29.1));
}

// A real FAT file system on a loop device, where this machine lets us
// mount one (root, loop devices and the kernel's vfat): it is offered as a
// drive, its pictures listed.
TEST(PhotosTest, ALoopMountedFatDrive) {
  test::TempDir work;
  const std::string image = work.path() + "/stick.img", point = work.path() + "/stick";
  fs::create_directories(point);
  const std::string make = "truncate -s 16M " + image + " && mkfs.vfat -n HOLIDAY " + image + " >/dev/null 2>&1";
  // Missing tools or rights skip the test instead of failing it.
  if (std::system(make.c_str()) != 0) GTEST_SKIP() << "mkfs.vfat (dosfstools) is not installed";
  if (std::system(("mount -o loop " + image + " " + point + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "this machine does not let the tests mount a FAT image";
  // Unmounts on every way out, including a failed ASSERT, which returns early. It is declared
  // after work and so destroyed before it: the image is detached before the temporary folder is
  // removed.
  struct Unmount {
    std::string point;
    ~Unmount() { (void)std::system(("umount " + point).c_str()); }
  } unmount{point};
  // The picture is written after mounting, so it lands on the FAT volume and not in the folder
  // beneath it.
  ASSERT_EQ(std::system(("mkdir -p " + point + "/DCIM && printf x > " + point + "/DCIM/IMG_0001.JPG").c_str()), 0);
  DriveSources src{libraryDirs(work.path() + "/elsewhere", work.path() + "/elsewhere"), "", ""};
  PhotoDrive found;
  // The machine may have other drives plugged in, so the image is picked out by its mount point.
  // If it is absent, found keeps its empty ID.
  for (const auto& d : findPhotoDrives(src))
    if (d.path == point) found = d;
  ASSERT_FALSE(found.ID.empty()) << "the mounted image was not offered";
  // Whether the label is found depends on the machine having a label link for the loop device, so
  // the general name is accepted too.
  EXPECT_TRUE(found.Name == "HOLIDAY (" + point + ")" || found.Name == "USB drive (" + point + ")") << found.Name;
  auto l = listPhotos(point + "/DCIM", point);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->files.size(), 1u);
  EXPECT_EQ(l->files[0].Name, "IMG_0001.JPG");
}

// A server on a real port with one made-up drive. The scan and the routes capture this, so the
// object must stay where it was built.
struct PhotoServer {
  test::TempDir drive, outside;
  Photos photos{DriveSources{}};
  http::Mux mux;
  std::unique_ptr<http::Served> served;
  std::string id = "0123456789ab";

  PhotoServer() {
    // Replaces the scan of the machine's drives, so tests see this one drive whatever is plugged
    // in.
    photos.setScan([this] { return std::vector<PhotoDrive>{{id, "Stick (/media/stick)", "58 GB", drive.path()}}; });
    mux.handle("/api/photos/drives", [this](http::ResponseWriter& w, http::Request& r) { photos.handleDrives(w, r); });
    mux.handle("/api/photos/list", [this](http::ResponseWriter& w, http::Request& r) { photos.handleList(w, r); });
    mux.handle("/api/photos/file", [this](http::ResponseWriter& w, http::Request& r) { photos.handleFile(w, r); });
    mux.handle("/api/photos/thumb", [this](http::ResponseWriter& w, http::Request& r) { photos.handleThumb(w, r); });
    // Started last, when the scan and the routes are in place.
    served = std::make_unique<http::Served>(mux);
  }
  // p goes into the address as given, so callers must percent-encode spaces and other special
  // characters. Extra headers need their own line endings.
  test::Reply get(const std::string& what, const std::string& p, const std::string& headers = "") {
    return test::get(served->port(), "/api/photos/" + what + "?d=" + id + "&p=" + p, headers);
  }
};

std::string errorOf(const test::Reply& r) {
  // Throws when the body isn't JSON with a text under "error", so use it only on replies expected
  // to be errors.
  return std::string(boost::json::parse(r.body).at("error").as_string());
}

TEST(PhotosTest, ListingsAndTheirLimits) {
  PhotoServer s;
  s.drive.write("Holiday/IMG_10.jpg", "x");
  s.drive.write("Holiday/img2.JPG", "x");
  s.drive.write("Holiday/clip.mov", "x");
  s.drive.write("Holiday/notes.txt", "x");
  s.drive.write("Holiday/desktop.ini", "x");
  s.drive.write("Holiday/.hidden.jpg", "x");
  s.drive.write("Holiday/Day 10/a.png", "x");
  s.drive.write("Holiday/Day 9/a.png", "x");
  s.outside.write("secret.jpg", "canary");
  // Links that lead off the drive must vanish from the listing without being counted, whether they
  // point at a file or a folder. The third link stays on the drive and is listed like a file.
  fs::create_symlink(s.outside.path() + "/secret.jpg", s.drive.path() + "/Holiday/away.jpg");
  fs::create_symlink(s.outside.path(), s.drive.path() + "/Holiday/away");
  fs::create_symlink(s.drive.path() + "/Holiday/img2.JPG", s.drive.path() + "/Holiday/again.jpg");

  auto r = s.get("list", "Holiday//");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = boost::json::parse(r.body).as_object();
  // The trailing slashes are gone from the path that is sent back.
  EXPECT_EQ(v.at("path"), "Holiday");
  EXPECT_EQ(v.at("drive").at("name"), "Stick (/media/stick)");
  // The folder where the drive is mounted isn't handed to the browser as a field of its own.
  EXPECT_FALSE(v.at("drive").as_object().contains("path"));
  std::vector<std::string> files, folders;
  for (auto& f : v.at("files").as_array()) files.push_back(std::string(f.at("name").as_string()));
  for (auto& f : v.at("folders").as_array()) folders.push_back(std::string(f.at("name").as_string()));
  EXPECT_EQ(files, (std::vector<std::string>{"again.jpg", "clip.mov", "img2.JPG", "IMG_10.jpg"}));
  EXPECT_EQ(folders, (std::vector<std::string>{"Day 9", "Day 10"}));
  EXPECT_EQ(v.at("other"), 1);  // notes.txt; desktop.ini and .hidden.jpg are not counted
  EXPECT_EQ(v.at("files").as_array()[1].at("kind"), "video");
  EXPECT_EQ(v.at("files").as_array()[1].at("thumb"), false);
  EXPECT_EQ(v.at("more"), false);
  EXPECT_EQ(r.header("cache-control"), "no-store");

  // Compressed when the client takes it.
  auto gz = s.get("list", "Holiday", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(gz.header("vary"), "Accept-Encoding");
  // "Holiday" and "Holiday//" are the same folder, so the unpacked body must equal the plain reply
  // byte for byte.
  EXPECT_EQ(gunzipBytes(gz.body).value(), r.body);

  // One picture more than the cap.
  fs::create_directories(s.drive.path() + "/many");
  // The <= makes kMaxListed + 1 files. They can be empty, because a listing doesn't need a
  // readable picture.
  for (size_t i = 0; i <= kMaxListed; i++) {
    int fd = ::creat((s.drive.path() + "/many/p" + std::to_string(i) + ".jpg").c_str(), 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto many = boost::json::parse(s.get("list", "many").body).as_object();
  EXPECT_EQ(many.at("files").as_array().size(), kMaxListed);
  // Exactly the cap is returned, and more tells the page that something was left out.
  EXPECT_EQ(many.at("more"), true);
}

TEST(PhotosTest, RefusedPathsAndErrors) {
  PhotoServer s;
  s.drive.write("a/b.jpg", "picture");
  s.outside.write("secret.jpg", "canary");
  fs::create_symlink(s.outside.path() + "/secret.jpg", s.drive.path() + "/away.jpg");
  fs::create_symlink(s.outside.path(), s.drive.path() + "/awaydir");
  struct Case {
    std::string what, p;
    int status;
    std::string error;
  };
  const std::string notOn = "That isn't a folder or file on the drive.";
  // The 400 cases are paths that may not be used: rooted, climbing, badly named, or leading off
  // the drive through a link. Encoded forms such as %2e%2e must be judged after decoding. The 404
  // cases are proper paths where nothing, or the wrong kind of thing, is found.
  for (const Case& c : std::vector<Case>{
           {"list", "/", 400, notOn},
           {"list", "/a", 400, notOn},
           {"list", "..", 400, notOn},
           {"list", "a/../a", 400, notOn},
           {"list", "a%2F..%2F..", 400, notOn},
           {"list", "%2e%2e", 400, notOn},
           {"file", "CON", 400, notOn},
           {"file", "a/com1.jpg", 400, notOn},
           {"file", "lpt0", 400, notOn},
           {"file", "a/b.jpg.", 400, notOn},
           {"file", "a/b.jpg%20", 400, notOn},
           {"file", "a:b", 400, notOn},
           {"file", "%5C..%5Csecret.jpg", 400, notOn},
           {"file", "away.jpg", 400, notOn},
           {"list", "awaydir", 400, notOn},
           {"file", "awaydir/secret.jpg", 400, notOn},
           {"list", "gone", 404, "That folder or file isn't on the drive any more."},
           {"list", "a/b.jpg", 404, "That folder isn't on the drive any more."},
           {"file", "a", 404, "That isn't a picture or video on the drive."},
       }) {
    auto r = s.get(c.what, c.p);
    EXPECT_EQ(r.status, c.status) << c.what << " " << c.p;
    // "canary" is the content of the file outside the drive. It is looked for whatever the status,
    // so a leak shows even in an unexpected reply.
    EXPECT_EQ(r.body.find("canary"), std::string::npos) << c.p;
    // With another status the body may not be JSON, and errorOf would throw and end the loop.
    if (r.status == c.status) {
      EXPECT_EQ(errorOf(r), c.error) << c.p;
    }
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  }
  auto noDrive = test::get(s.served->port(), "/api/photos/list?d=ffffffffffff&p=");
  EXPECT_EQ(noDrive.status, 404);
  EXPECT_EQ(errorOf(noDrive), "That drive isn't plugged in any more.");
  // Leaving out the drive id gets the same answer as an unknown one.
  EXPECT_EQ(errorOf(test::get(s.served->port(), "/api/photos/list?p=")), "That drive isn't plugged in any more.");
  auto post = test::request(s.served->port(), "POST", "/api/photos/list?d=" + s.id + "&p=", "Content-Type: text/plain\r\n", "x");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(errorOf(post), "Photos can only be looked at.");
  // The root itself, with an empty path.
  auto root = s.get("list", "");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(boost::json::parse(root.body).at("path"), "");
}

TEST(PhotosTest, FilesWithRangesAndNames) {
  PhotoServer s;
  std::string movie(100000, 'm');
  s.drive.write("clip.mov", movie);
  s.drive.write("Été à la mer.jpg", "jpeg bytes");
  s.drive.write("two words.png", "png");

  auto part = s.get("file", "clip.mov", "Range: bytes=1000-1999\r\n");
  // Both ends of a range count, so 1000-1999 is 1000 bytes.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("content-type"), "video/quicktime");
  EXPECT_EQ(part.header("content-range"), "bytes 1000-1999/100000");
  EXPECT_EQ(part.body.size(), 1000u);
  EXPECT_EQ(part.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(part.header("cache-control"), "private, max-age=86400");
  EXPECT_EQ(part.header("content-disposition"), "inline; filename=clip.mov");

  auto whole = s.get("file", "clip.mov");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, movie);
  // Sends the server's own date back, so the file counts as unchanged.
  auto again = s.get("file", "clip.mov", "If-Modified-Since: " + whole.header("last-modified") + "\r\n");
  EXPECT_EQ(again.status, 304);
  auto head = test::request(s.served->port(), "HEAD", "/api/photos/file?d=" + s.id + "&p=clip.mov");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the full length.
  EXPECT_EQ(head.header("content-length"), "100000");

  // The file name is written in the simplest form that holds it: bare for clip.mov, quoted when it
  // has a space, and percent-encoded UTF-8 under filename* when it goes beyond ASCII.
  EXPECT_EQ(s.get("file", "two%20words.png").header("content-disposition"), "inline; filename=\"two words.png\"");
  EXPECT_EQ(s.get("file", "%C3%89t%C3%A9%20%C3%A0%20la%20mer.jpg").header("content-disposition"),
            "inline; filename*=utf-8''%C3%89t%C3%A9%20%C3%A0%20la%20mer.jpg");
}

TEST(PhotosTest, PreviewReplies) {
  PhotoServer s;
  pictures::Image img;
  img.width = 600;
  img.height = 400;
  img.rgba.assign(600 * 400 * 4, 128);
  s.drive.write("a.jpg", pictures::encodeJPEG(img, 80).value());
  s.drive.write("b.heic", "heic");
  s.drive.write("broken.jpg", "\xFF\xD8\xFF broken");
  // A folder with a picture's name passes the check on the extension, so it has to be refused for
  // what it is.
  fs::create_directories(s.drive.path() + "/folder.jpg");

  auto ok = s.get("thumb", "a.jpg");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "image/jpeg");
  EXPECT_EQ(ok.header("cache-control"), "private, max-age=604800");
  auto preview = pictures::decodeImage(ok.body, 1 << 20);
  ASSERT_TRUE(preview.ok());
  EXPECT_EQ(preview->width, 256);
  // The longer side shrinks to 256, and 400 * 256 / 600 = 170.67 rounds to 171.
  EXPECT_EQ(preview->height, 171);

  for (const char* p : {"b.heic", "folder.jpg", "broken.jpg"}) {
    auto r = s.get("thumb", p);
    EXPECT_EQ(r.status, 404) << p;
    // Previews fail with the plain 404 page, not with the JSON errors of the other routes.
    EXPECT_EQ(r.body, "404 page not found\n") << p;
  }
  // The failure is remembered for the unchanged file.
  const size_t used = s.photos.thumbs().used();
  EXPECT_GT(used, 0u);
  EXPECT_EQ(s.get("thumb", "broken.jpg").status, 404);
  // Asking again leaves the cache at the same size: the remembered failure is found and nothing is
  // added.
  EXPECT_EQ(s.photos.thumbs().used(), used);
  // A bad path is still a 400 here, since it is refused before any preview is tried.
  EXPECT_EQ(s.get("thumb", "../a.jpg").status, 400);

  // Many at once: two decode at a time, the rest wait their turn; all answer.
  for (int i = 0; i < 4; i++) s.drive.write("many/" + std::to_string(i) + ".jpg", pictures::encodeJPEG(img, 70 + i).value());
  std::vector<std::thread> askers;
  std::atomic<int> good{0};
  // Twelve askers share four pictures, three to each, so requests for the same preview can
  // overlap.
  for (int i = 0; i < 12; i++)
    askers.emplace_back([&, i] {
      if (s.get("thumb", "many/" + std::to_string(i % 4) + ".jpg").status == 200) good++;
    });
  // The threads use s and good by reference, so they must finish before good is read and both go
  // out of scope.
  for (auto& t : askers) t.join();
  EXPECT_EQ(good.load(), 12);
}

}  // namespace
}  // namespace fh::photos
