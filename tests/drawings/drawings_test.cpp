// The drawings store: where drawings are kept, writing them safely, and the
// two requests through the real program, with a real read-only mount and a
// tiny file system where this machine allows mounting.
#include "drawings/drawings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "support/http_client.h"
#include "support/mounts.h"
#include "support/program.h"
#include "util/files.h"

namespace fh::drawings {
namespace {

namespace fs = std::filesystem;
// Checks the drawings store in two ways: by calling writeDrawing, listDrawings and Drawings on
// temporary folders, then by sending requests to the running program. The fixture holds one
// temporary folder with a library in it, and a test lays out its files and mounts before start()
// launches the program on them. Tests that need a read-only or tiny file system skip where
// mounting is not allowed. This 40-byte text is the usual drawing, compared byte for byte after
// saving.
const std::string kDrawing = "LCAD drawing bytes: lines, arcs and text";  // over 22 bytes

using test::Mount;

// Moves both the access and the modification time back by the given seconds, so a test gets an old
// file without waiting.
void setAge(const std::string& path, int seconds) {
  struct timespec t[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), t, 0);
}

TEST(DrawingsTest, WritingIsAllOrNothing) {
  test::TempDir dir;
  const std::string target = dir.path() + "/plan.lcad";
  ASSERT_TRUE(writeDrawing(target, kDrawing));
  EXPECT_EQ(*readFile(target), kDrawing);

  // Too short: refused, the older drawing untouched, no temporary file left.
  Status st = writeDrawing(target, std::string(21, 'x'));
  // 21 bytes is one short of the least a drawing may have. The error says "empty" for any such
  // stub, not just for zero bytes.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "the file was empty");
  EXPECT_EQ(*readFile(target), kDrawing);
  // 22 bytes is the smallest size accepted, and it replaces the older drawing.
  EXPECT_TRUE(writeDrawing(target, std::string(22, 'y')));

  // Leftovers of interrupted saves: old ones go, a fresh one (a save under way) stays.
  dir.write(".saving-1.tmp", "old");
  // Just over a minute old, which is enough to count as left behind; the fresh file next to it is
  // not.
  setAge(dir.path() + "/.saving-1.tmp", 61);
  dir.write(".saving-2.tmp", "fresh");
  dir.write(".saving-3.txt", "not ours");
  // Ten minutes old, so age alone would condemn it: only its ending, .txt and not .tmp, keeps it.
  setAge(dir.path() + "/.saving-3.txt", 600);
  // Clearing leftovers is part of saving, so this write is what removes the old file checked next.
  ASSERT_TRUE(writeDrawing(target, kDrawing));
  EXPECT_FALSE(fs::exists(dir.path() + "/.saving-1.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() + "/.saving-2.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() + "/.saving-3.txt"));

  // A link where the drawing goes is replaced, never written through.
  dir.write("elsewhere.txt", "keep me");
  fs::create_symlink(dir.path() + "/elsewhere.txt", dir.path() + "/link.lcad");
  ASSERT_TRUE(writeDrawing(dir.path() + "/link.lcad", kDrawing));
  EXPECT_EQ(*readFile(dir.path() + "/elsewhere.txt"), "keep me");
  EXPECT_FALSE(fs::is_symlink(dir.path() + "/link.lcad"));

  // The listing: drawings only, newest first.
  dir.write("older.LCAD", kDrawing);
  // An hour back puts this file last in the listing. Its capital ending shows that .LCAD counts as
  // a drawing too.
  setAge(dir.path() + "/older.LCAD", 3600);
  dir.write(".hidden.lcad", kDrawing);
  dir.write("notes.txt", "x");
  // A folder can carry a drawing's ending and still has to be left out.
  fs::create_directory(dir.path() + "/folder.lcad");
  auto list = listDrawings(dir.path());
  std::vector<std::string> names;
  for (const auto& f : list) names.push_back(f.Name);
  // The three are plan.lcad, link.lcad, which is a plain file by now, and older.LCAD. The first
  // two were written moments apart, so only the last place is checked.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names.back(), "older.LCAD");
  // A folder that does not exist gives an empty list and no error.
  EXPECT_TRUE(listDrawings(dir.path() + "/nothere").empty());
}

TEST(DrawingsTest, ThePlaceForDrawings) {
  test::TempDir dir;
  const std::string root = dir.path() + "/library";
  fs::create_directories(root);
  fs::create_directories(dir.path() + "/stick/CAIRN-Saved");
  fs::create_directories(dir.path() + "/camera");
  // The camera comes first but has no CAIRN-Saved folder, so picking simply the first drive would
  // fail the test.
  std::vector<Drive> drives = {{"camera", dir.path() + "/camera"}, {"stick", dir.path() + "/stick"}};

  // A folder given for saving wins over the stick, although the stick would qualify. It need not
  // exist yet.
  Place p = Drawings(dir.path() + "/mine", root, [&] { return drives; }).drawingsPlace();
  EXPECT_EQ(p.folder, dir.path() + "/mine/Drawings");
  EXPECT_EQ(p.where, "this computer");
  EXPECT_TRUE(p.writable && p.found);

  // Without a given folder, a drive with CAIRN-Saved on it comes next, ahead of the library's own
  // drive.
  p = Drawings("", root, [&] { return drives; }).drawingsPlace();
  EXPECT_EQ(p.folder, dir.path() + "/stick/CAIRN-Saved/Drawings");
  EXPECT_EQ(p.where, "the drive \u201cstick\u201d");
  EXPECT_TRUE(p.writable);

  // With no drives at all, the library's root is the last resort.
  p = Drawings("", root, [] { return std::vector<Drive>{}; }).drawingsPlace();
  EXPECT_EQ(p.folder, root + "/CAIRN-Saved/Drawings");
  EXPECT_EQ(p.where, "the library drive");
  EXPECT_TRUE(p.writable && p.found);
  EXPECT_FALSE(fs::exists(root + "/CAIRN-Saved")) << "finding the place makes nothing";

  // Nothing to choose from, and no function to ask for drives either: the answer is "not found".
  EXPECT_FALSE(Drawings("", "", nullptr).drawingsPlace().found);
  EXPECT_TRUE(canWriteIn(dir.path() + "/no/such/place")) << "the nearest folder that exists decides";

  // A read-only library drive: a place only when its folder is there.
  Mount ro = Mount::readOnly(root);
  // The skip stands after the checks that need no mount, so those still run on such a machine.
  if (!ro.ok()) GTEST_SKIP() << "this machine does not allow mounting";
  // CAIRN-Saved was not made above, so the nearest folder that exists is the root, and that is
  // read-only now.
  EXPECT_FALSE(canWriteIn(root + "/CAIRN-Saved/Drawings"));
  EXPECT_FALSE(Drawings("", root, nullptr).drawingsPlace().found);
}

// ---- Through the real program ---------------------------------------------

struct Json {
  int status;
  boost::json::object body;
};
// Sends one request and parses the reply as JSON whatever its status, since refusals carry JSON as
// well. A body that does not parse is recorded as a failure and comes back as an empty object, on
// which a later at() throws.
Json call(int port, const std::string& method, const std::string& target, const std::string& headers = "",
          const std::string& body = "") {
  test::Reply r = test::request(port, method, target, headers, body);
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  EXPECT_FALSE(ec) << method << " " << target << ": " << r.body;
  return {r.status, !ec && v.is_object() ? v.as_object() : boost::json::object{}};
}
const std::string kOctet = "Content-Type: application/octet-stream\r\n";

// Members are destroyed in reverse order, so the program is stopped before the temporary folder it
// works in is deleted. Mounts are locals of a test body and go earlier still, which is why some
// tests reset program_ themselves.
class DrawingsProgramTest : public ::testing::Test {
 protected:
  // Not part of SetUp, because the arguments differ between tests and some need files or mounts in
  // place before the program looks at them.
  void start(std::vector<std::string> extra) {
    program_ = std::make_unique<test::Program>(test::fernholdPath(),
                                               test::libraryArgs(dir_.path() + "/library", test::unusedPort(), extra));
    port_ = program_->port();
    ASSERT_GT(port_, 0) << program_->err();
  }
  void SetUp() override { fs::create_directories(dir_.path() + "/library"); }
  test::TempDir dir_;
  std::unique_ptr<test::Program> program_;
  int port_ = 0;
};

TEST_F(DrawingsProgramTest, SaveListReadAndDelete) {
  start({"-saved", dir_.path() + "/saved"});
  const std::string folder = dir_.path() + "/saved/Drawings";
  Json j = call(port_, "GET", "/api/cad");
  EXPECT_EQ(j.body.at("ok"), true);
  EXPECT_EQ(j.body.at("where"), "this computer");
  EXPECT_EQ(j.body.at("writable"), true);
  // Nothing was saved so far, and that is still a good answer with an empty list.
  EXPECT_TRUE(j.body.at("files").as_array().empty());
  EXPECT_FALSE(j.body.contains("note"));

  j = call(port_, "POST", "/api/cad/file?name=House%20plan.lcad", kOctet, kDrawing);
  EXPECT_EQ(j.status, 200);
  EXPECT_EQ(j.body.at("name"), "House plan.lcad");
  // The name arrives with %20 and must land on disk with a real space.
  EXPECT_EQ(*readFile(folder + "/House plan.lcad"), kDrawing);
  auto files = call(port_, "GET", "/api/cad").body.at("files").as_array();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].at("name"), "House plan.lcad");
  // Boost.JSON holds a parsed number like this one as a signed 64-bit value, hence the cast of the
  // unsigned size.
  EXPECT_EQ(files[0].at("size"), static_cast<int64_t>(kDrawing.size()));

  test::Reply r = test::get(port_, "/api/cad/file?name=House%20plan.lcad");
  EXPECT_EQ(r.body, kDrawing);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(r.header("cache-control"), "no-store");
  // Both ends of a byte range are included, so 0-3 is four bytes: the first word of the sample
  // text.
  EXPECT_EQ(test::get(port_, "/api/cad/file?name=House%20plan.lcad", "Range: bytes=0-3\r\n").body, "LCAD");

  // 21 bytes: refused, nothing written; the older drawing stays.
  j = call(port_, "POST", "/api/cad/file?name=House%20plan.lcad", kOctet, std::string(21, 'x'));
  EXPECT_EQ(j.status, 500);
  // The reply joins the place, in the words of "where", to the error writeDrawing gave.
  EXPECT_EQ(j.body.at("error"), "the drawing could not be written to this computer: the file was empty");
  j = call(port_, "POST", "/api/cad/file?name=Empty.lcad", kOctet, std::string(21, 'x'));
  // A refused save under a new name must not leave an empty file behind.
  EXPECT_FALSE(fs::exists(folder + "/Empty.lcad"));
  // An upload cut off mid-way never reaches the store.
  {
    // The head promises 1000 bytes, 500 are sent, and the end of this block drops the connection.
    test::Conn c(port_);
    c.send("POST /api/cad/file?name=House%20plan.lcad HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kOctet +
           "Content-Length: 1000\r\n\r\n" + std::string(500, 'z'));
  }
  EXPECT_EQ(*readFile(folder + "/House plan.lcad"), kDrawing);

  // The same request twice: the first removes the file, the second finds nothing and gets 404.
  EXPECT_EQ(call(port_, "DELETE", "/api/cad/file?name=House%20plan.lcad").body.at("ok"), true);
  j = call(port_, "DELETE", "/api/cad/file?name=House%20plan.lcad");
  EXPECT_EQ(j.status, 404);
  EXPECT_EQ(j.body.at("error"), "that drawing is not there any more");
  j = call(port_, "GET", "/api/cad/file?name=House%20plan.lcad");
  EXPECT_EQ(j.status, 404);
  j = call(port_, "PUT", "/api/cad/file?name=House%20plan.lcad", kOctet, kDrawing);
  EXPECT_EQ(j.status, 405);
  EXPECT_EQ(j.body.at("error"), "GET, POST or DELETE");
}

TEST_F(DrawingsProgramTest, NamesAndRefusals) {
  start({"-saved", dir_.path() + "/saved"});
  const std::string folder = dir_.path() + "/saved/Drawings";
  // 1 + 79 characters before the ending is the most allowed. The second case below has 81 and is
  // refused.
  const std::string longest = "A" + std::string(79, 'b') + ".lcad";  // 85 characters
  // Two name checks show up here. The looser one turns down separators, zero bytes, a leading dot
  // and a wrong ending, with "that is not a drawing's name". The stricter one, for saving, also
  // turns down a capital ending, a leading dash and too long a name. A request with another
  // content type, or none, is refused even when its name is good.
  struct {
    std::string target;
    std::string headers;
    int status;
    std::string error;  // "" for success
  } cases[] = {
      {"/api/cad/file?name=" + longest, kOctet, 200, ""},
      {"/api/cad/file?name=A" + std::string(80, 'b') + ".lcad", kOctet, 400,
       "a drawing's name may have letters, numbers, spaces, - and _"},
      {"/api/cad/file?name=Plan.LCAD", kOctet, 400, "a drawing's name may have letters, numbers, spaces, - and _"},
      {"/api/cad/file?name=-plan.lcad", kOctet, 400, "a drawing's name may have letters, numbers, spaces, - and _"},
      {"/api/cad/file?name=Plan.lcad", "Content-Type: text/plain\r\n", 400, "not from the drawing page"},
      {"/api/cad/file?name=Plan.lcad", "", 400, "not from the drawing page"},
      {"/api/cad/file?name=..%2Fescape.lcad", kOctet, 400, "that is not a drawing's name"},
      {"/api/cad/file?name=a%5Cb.lcad", kOctet, 400, "that is not a drawing's name"},
      {"/api/cad/file?name=a%00.lcad", kOctet, 400, "that is not a drawing's name"},
      {"/api/cad/file?name=.hidden.lcad", kOctet, 400, "that is not a drawing's name"},
      {"/api/cad/file?name=plan.txt", kOctet, 400, "that is not a drawing's name"},
      {"/api/cad/file?name=", kOctet, 400, "that is not a drawing's name"},
      {"/api/cad/file", kOctet, 400, "that is not a drawing's name"},
  };
  // The body is a good drawing in every case, so just the name or the header can cause a refusal.
  for (const auto& c : cases) {
    Json j = call(port_, "POST", c.target, c.headers, kDrawing);
    EXPECT_EQ(j.status, c.status) << c.target;
    if (c.error.empty())
      EXPECT_EQ(j.body.at("ok"), true) << c.target;
    else
      EXPECT_EQ(j.body.at("error").as_string(), c.error) << c.target;
  }
  EXPECT_TRUE(fs::exists(folder + "/" + longest));
  // Once decoded, ..%2Fescape.lcad would lead from saved/Drawings up into saved, so that is where
  // a stray file would appear.
  EXPECT_FALSE(fs::exists(dir_.path() + "/saved/escape.lcad"));

  // A name in capitals passes the first check: it can be read and deleted.
  std::ofstream(folder + "/OLD.LCAD") << kDrawing;
  // The file was put in the folder directly, because saving under this name is refused, as the
  // Plan.LCAD case shows.
  EXPECT_EQ(test::get(port_, "/api/cad/file?name=OLD.LCAD").body, kDrawing);
  EXPECT_EQ(call(port_, "DELETE", "/api/cad/file?name=OLD.LCAD").body.at("ok"), true);

  // Declared too big: refused before any byte is read.
  test::Conn big(port_);
  // 64 * 1024 * 1024 + 1 = 67108865, one byte over the limit. Only the head is sent, so the reply
  // cannot depend on the body.
  big.send("POST /api/cad/file?name=Big.lcad HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kOctet +
           "Content-Length: 67108865\r\n\r\n");
  test::Reply r = big.read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"that drawing is too big to keep here (64 MB at most)\"}\n");
  // Sent in pieces without a length, longer than 64 MB: cut and refused.
  test::Conn chunked(port_);
  // One piece is 1 MiB, so 65 of them are 1 MiB over the limit.
  std::string piece(1 << 20, 'c');
  std::string head = "POST /api/cad/file?name=Big.lcad HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kOctet +
                     "Transfer-Encoding: chunked\r\n\r\n";
  chunked.send(head);
  char size[16];
  // Chunked transfer wants each piece's length in hex on its own line: 1048576 becomes "100000".
  std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
  // Sending stops early once it fails, as the server may hang up before all 65 pieces are through.
  // The closing zero-length chunk is left out, so the upload never ends normally.
  for (int i = 0; i < 65 && chunked.send(size + piece + "\r\n"); i++) {
  }
  r = chunked.read();
  // 500 and not 413: without a declared length, the size shows only while the drawing is being
  // written.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("the drawing could not be written to this computer: the drawing is larger than 64 MB"),
            std::string::npos)
      << r.body;
  // Neither of the two uploads may leave a file or part of one.
  EXPECT_FALSE(fs::exists(folder + "/Big.lcad"));
}

TEST_F(DrawingsProgramTest, TwoThousandDrawingsAtMost) {
  const std::string folder = dir_.path() + "/saved/Drawings";
  fs::create_directories(folder);
  // Written straight to disk, before the start, to reach the limit without 2000 requests.
  for (int i = 0; i < 2000; i++) std::ofstream(folder + "/d" + std::to_string(i) + ".lcad") << kDrawing;
  start({"-saved", dir_.path() + "/saved"});
  // At the limit a drawing can still be replaced, as that adds no file; the new name after it
  // would be number 2001.
  EXPECT_EQ(call(port_, "POST", "/api/cad/file?name=d7.lcad", kOctet, kDrawing + "!").status, 200);
  Json j = call(port_, "POST", "/api/cad/file?name=new.lcad", kOctet, kDrawing);
  EXPECT_EQ(j.status, 409);
  EXPECT_EQ(j.body.at("error"), "there are already 2000 drawings there: delete some first");
}

TEST_F(DrawingsProgramTest, AReadOnlyDriveAndAFullOne) {
  // A plugged-in drive with a CAIRN-Saved folder, write-protected.
  const std::string stick = dir_.path() + "/KINGSTON";
  fs::create_directories(stick + "/CAIRN-Saved/Drawings");
  // The drawing has to be there before the mount, since nothing can be written to the stick
  // afterwards.
  std::ofstream(stick + "/CAIRN-Saved/Drawings/shed.lcad") << kDrawing;
  Mount ro = Mount::readOnly(stick);
  if (!ro.ok()) GTEST_SKIP() << "this machine does not allow mounting";
  // No -saved here, so the stick is chosen for its CAIRN-Saved folder. Its name in the messages is
  // the folder's own name.
  start({"-photos", stick});
  Json j = call(port_, "GET", "/api/cad");
  EXPECT_EQ(j.body.at("where"), "the drive \u201cKINGSTON\u201d");
  EXPECT_EQ(j.body.at("writable"), false);
  EXPECT_EQ(j.body.at("note"),
            "Drawings on the drive \u201cKINGSTON\u201d can be opened but not saved: the drive is read-only.");
  EXPECT_EQ(j.body.at("files").as_array().size(), 1u);
  // Write protection blocks saving and deleting, while opening still works.
  EXPECT_EQ(test::get(port_, "/api/cad/file?name=shed.lcad").body, kDrawing);
  j = call(port_, "POST", "/api/cad/file?name=shed.lcad", kOctet, kDrawing);
  EXPECT_EQ(j.status, 403);
  EXPECT_EQ(j.body.at("error"), "the drive \u201cKINGSTON\u201d is read-only");
  EXPECT_EQ(call(port_, "DELETE", "/api/cad/file?name=shed.lcad").status, 403);
  program_.reset();

  // A drive with less room than a drawing and the margin: full.
  const std::string small = dir_.path() + "/small";
  fs::create_directories(small);
  Mount tiny = Mount::tiny(small);
  // Mounting already worked once in this test, so a failure here is an error and no reason to
  // skip.
  ASSERT_TRUE(tiny.ok());
  start({"-saved", small});
  j = call(port_, "POST", "/api/cad/file?name=plan.lcad", kOctet, kDrawing);
  EXPECT_EQ(j.status, 507);
  EXPECT_EQ(j.body.at("error"), "this computer is full");
  // The tiny mount is a local and goes when this body ends, before the fixture's members do.
  // Without the reset the program would still be running on it.
  program_.reset();
}

TEST_F(DrawingsProgramTest, NowhereToKeepDrawings) {
  // The library's own drive is read-only and has no CAIRN-Saved folder.
  const std::string root = dir_.path() + "/library";
  // The mount covers the library's root itself. With no -saved and no other drive named, no place
  // is left.
  Mount ro = Mount::readOnly(root);
  if (!ro.ok()) GTEST_SKIP() << "this machine does not allow mounting";
  start({});
  Json j = call(port_, "GET", "/api/cad");
  // Asking for the list is still answered, with ok false and a note for the reader.
  EXPECT_EQ(j.body.at("ok"), false);
  EXPECT_EQ(j.body.at("note"),
            "This library has nowhere to keep drawings yet: its own drive is read-only. Plug in a thumb drive that "
            "has a folder named CAIRN-Saved on it, and drawings are saved there. Until then they are saved to the "
            "device you are using.");
  j = call(port_, "GET", "/api/cad/file?name=a.lcad");
  EXPECT_EQ(j.status, 404);
  EXPECT_EQ(j.body.at("error"), "this library has nowhere to keep drawings");
  // Stops the program while the read-only mount is still in place; left to the fixture, it would
  // outlive the mount.
  program_.reset();
}

}  // namespace
}  // namespace fh::drawings
