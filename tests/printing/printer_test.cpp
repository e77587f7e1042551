// The printer and the print requests, through a real server: previews, the
// ESC/POS stream decoded back into dots by a small decoder of our own and
// held against the preview read by ImageMagick, a file printer, a serial
// printer on a pseudo-terminal, and every error text.
#include "printing/printer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../http/served.h"
#include "http/mux.h"
#include "http/reply.h"
#include "pictures/picture.h"
#include "support/http_client.h"
#include "support/program.h"
#include "util/base64.h"

namespace fh::printing {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An independent reading of an ESC/POS stream: initialise, GS v 0 bands,
// the feed; the dots as rows of 384 booleans, or an error.
struct Decoded {
  std::vector<std::vector<bool>> rows;
  std::vector<int> bands;
  int feed = -1;
  std::string error;
};
Decoded decodeEscpos(const std::string& s) {
  Decoded d;
  size_t i = 0;
  auto u8 = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  if (s.size() < 2 || u8(0) != 0x1B || u8(1) != 0x40) return d.error = "no ESC @", d;
  i = 2;
  while (i < s.size()) {
    if (i + 8 <= s.size() && u8(i) == 0x1D && u8(i + 1) == 0x76 && u8(i + 2) == 0x30 && u8(i + 3) == 0) {
      const int xBytes = u8(i + 4) | u8(i + 5) << 8, n = u8(i + 6) | u8(i + 7) << 8;
      i += 8;
      if (xBytes != 48 || n < 1 || n > 255 || i + static_cast<size_t>(n) * 48 > s.size()) return d.error = "bad band", d;
      d.bands.push_back(n);
      for (int r = 0; r < n; r++) {
        std::vector<bool> row(384);
        for (int x = 0; x < 384; x++) row[x] = u8(i + x / 8) & (0x80 >> (x % 8));
        d.rows.push_back(row);
        i += 48;
      }
    } else if (i + 3 == s.size() && u8(i) == 0x1B && u8(i + 1) == 0x4A) {
      d.feed = u8(i + 2);
      i += 3;
    } else {
      return d.error = "unknown command at " + std::to_string(i), d;
    }
  }
  return d;
}

struct PrintServer {
  test::TempDir dir;
  std::unique_ptr<Printer> printer;
  http::Mux mux;
  std::unique_ptr<http::Served> served;
  explicit PrintServer(const std::string& device) {
    printer = std::make_unique<Printer>(device, device.empty() ? "" : "set with -printer");
    printer->setSelf(&mux);
    mux.handle("/api/printer", [this](http::ResponseWriter& w, http::Request& r) { printer->handlePrinter(w, r); });
    mux.handle("/api/print", [this](http::ResponseWriter& w, http::Request& r) { printer->handlePrint(w, r); }, kMaxJobBytes, true);
    mux.handle("/lib/", [this](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/lib/dot.gif") {
        w.write(std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;", 35));
      } else {
        http::writeError(w, 404, "404 page not found");
      }
    });
    mux.handle("/api/status", [](http::ResponseWriter& w, http::Request&) { w.write("GIF89a"); });
    served = std::make_unique<http::Served>(mux);
  }
  test::Reply post(const std::string& body, const std::string& query = "") {
    return test::request(served->port(), "POST", "/api/print" + query, "Content-Type: application/json\r\n", body);
  }
};

// A job whose picture (a data address) is 150 x 150 black: 300 x 300 dots.
std::string pictureJob(int w, int h) {
  pictures::Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<size_t>(w) * h * 4, 0);
  for (size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
  const std::string b64 = base64Encode(pictures::encodeJPEG(img, 90).value());
  return R"({"size":"tiny","pictures":true,"blocks":[{"t":"img","data":"data:image/jpeg;base64,)" + b64 + R"("}]})";
}

TEST(PrinterTest, PrinterAndPreview) {
  PrintServer s("");
  auto info = boost::json::parse(test::get(s.served->port(), "/api/printer").body).as_object();
  EXPECT_EQ(info.at("found"), false);
  EXPECT_EQ(info.at("device"), "");
  EXPECT_EQ(info.at("how"), "");
  EXPECT_EQ(info.at("rollMM").to_number<double>(), 8500);
  std::vector<int64_t> cols;
  std::vector<double> mm;
  for (auto& z : info.at("sizes").as_array()) {
    cols.push_back(z.at("cols").to_number<int64_t>());
    mm.push_back(z.at("mmPerLine").to_number<double>());
  }
  EXPECT_EQ(cols, (std::vector<int64_t>{76, 64, 48, 38}));
  EXPECT_EQ(mm, (std::vector<double>{1.125, 1.375, 1.875, 2.875}));

  // A 300-row picture: 49.5 mm, about 0.58 % of a roll; the PNG is the picture.
  auto r = s.post(pictureJob(150, 150));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = boost::json::parse(r.body).as_object();
  EXPECT_EQ(v.at("rows"), 300);
  EXPECT_DOUBLE_EQ(v.at("mm").to_number<double>(), 49.5);
  EXPECT_NEAR(v.at("roll").to_number<double>(), 0.582, 0.001);
  EXPECT_TRUE(v.at("doses").is_null());
  EXPECT_EQ(v.at("badPictures"), 0);
  EXPECT_EQ(std::string(v.at("png").as_string()).rfind("data:image/png;base64,", 0), 0u);

  // Pictures only from the library: another address is not printable.
  auto bad = s.post(R"({"pictures":true,"blocks":[{"t":"img","src":"/api/status"},{"t":"img","src":"http://example.org/a.png"},)"
                    R"({"t":"img","src":"/lib/dot.gif"},{"t":"img","src":"/lib/none.gif"},{"t":"p","x":"Give 5 ml"}]})");
  auto bv = boost::json::parse(bad.body).as_object();
  EXPECT_EQ(bv.at("badPictures"), 3);
  EXPECT_EQ(bv.at("doses").as_array().size(), 1u);
  EXPECT_EQ(s.printer->fetchLocal("/api/status").error(), "not a library address");
  EXPECT_EQ(s.printer->fetchLocal("/lib/none.gif").error(), "could not load /lib/none.gif");

  // The errors.
  EXPECT_EQ(test::get(s.served->port(), "/api/print").status, 405);
  EXPECT_EQ(test::get(s.served->port(), "/api/print").body, "POST a print job\n");
  EXPECT_EQ(s.post("{not json").body, "bad print job\n");
  EXPECT_EQ(s.post("{}", "?go=1").body, "nothing to print\n");
  auto none = s.post(R"({"blocks":[{"t":"p","x":"hello"}]})", "?go=1");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(boost::json::parse(none.body).at("error"),
            "no printer found: plug the printer's USB cable into this computer and switch the printer on");
  // Odd jobs: a clear error or skipped pieces, never a crash.
  EXPECT_EQ(s.post("[]").body, "bad print job\n");
  EXPECT_EQ(s.post(R"({"blocks":"x","size":7,"title":["t"]})").status, 200);
  auto odd = boost::json::parse(s.post(R"({"size":"huge","pictures":true,"blocks":[{"t":"blink","x":"a\u0001b"},)"
                                       R"({"t":"img","data":"data:image/png;base64,%%%not base64%%%"},)"
                                       R"({"t":"img","src":"/api/print"},{"t":"img","src":"/lib/../api/print"}]})").body).as_object();
  EXPECT_EQ(odd.at("badPictures"), 3);
  EXPECT_EQ(odd.at("lines"), 1);
  // A PNG that claims 100000 x 100000 pixels is not decoded.
  PrintBlock giant;
  giant.T = "img";
  giant.Data = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgABhqAAAYagCAYAAAA=";
  EXPECT_EQ(layout("tiny", "", {giant}, true, nullptr).unprintable, 1);
  // A job over 48 MiB is cut and refused as a bad job, not as too large.
  std::string huge(kMaxJobBytes + 10, ' ');
  auto cut = s.post(huge);
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, "bad print job\n");
  // Just under the cap is read whole (here: spaces and a job).
  std::string big(kMaxJobBytes - 200, ' ');
  big += R"({"blocks":[{"t":"p","x":"fits"}]})";
  EXPECT_EQ(s.post(big).status, 200);
}

TEST(PrinterTest, TheStreamIsThePicture) {
  // 600 rows: bands of 255, 255 and 90, every byte accounted for.
  Bitmap b;
  for (int y = 0; y < 600; y++) b.set((y * 7) % 384, y);
  const std::string stream = escpos(b);
  EXPECT_EQ(stream.size(), 2u + (8 + 255 * 48) + (8 + 255 * 48) + (8 + 90 * 48) + 3);
  Decoded d = decodeEscpos(stream);
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.bands, (std::vector<int>{255, 255, 90}));
  EXPECT_EQ(d.feed, 96);

  // A job printed to an ordinary file, twice: the file collects both; each
  // is the preview, dot for dot (the preview read by ImageMagick).
  test::TempDir dir;
  const std::string file = dir.path() + "/printed.bin";
  PrintServer s(file);
  const std::string job = R"({"size":"small","title":"Boiling","blocks":[{"t":"p","x":"Boil water for one minute."},{"t":"hr"},)"
                          R"({"t":"li","x":"1. Let it cool"}]})";
  auto preview = boost::json::parse(s.post(job).body).as_object();
  auto printed = s.post(job, "?go=1");
  ASSERT_EQ(printed.status, 200) << printed.body;
  auto pv = boost::json::parse(printed.body).as_object();
  EXPECT_EQ(pv.at("ok"), true);
  EXPECT_GE(pv.at("seconds").to_number<double>(), 0);
  const std::string once = slurp(file);
  ASSERT_EQ(s.post(job, "?go=yes").status, 200);
  EXPECT_EQ(slurp(file), once + once);

  Decoded got = decodeEscpos(once);
  ASSERT_EQ(got.error, "");
  const int rows = static_cast<int>(preview.at("rows").to_number<int64_t>());
  ASSERT_EQ(static_cast<int>(got.rows.size()), rows);
  std::string png = std::string(preview.at("png").as_string()).substr(22);
  std::ofstream(dir.path() + "/p.b64") << png;
  ASSERT_EQ(std::system(("base64 -d " + dir.path() + "/p.b64 > " + dir.path() + "/p.png && convert " + dir.path() +
                         "/p.png -depth 8 gray:" + dir.path() + "/p.gray").c_str()), 0);
  const std::string gray = slurp(dir.path() + "/p.gray");
  ASSERT_EQ(gray.size(), static_cast<size_t>(rows) * 384);
  int differ = 0, black = 0;
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < 384; x++) {
      const bool dot = static_cast<uint8_t>(gray[static_cast<size_t>(y) * 384 + x]) < 128;
      differ += dot != got.rows[y][x];
      black += dot;
    }
  EXPECT_EQ(differ, 0);
  EXPECT_GT(black, 100);
}

TEST(PrinterTest, DevicesAndTheirErrors) {
  // A serial printer on a pseudo-terminal, set up with stty; it reads the stream.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  grantpt(master);
  unlockpt(master);
  const std::string pts = ptsname(master);
  int keep = ::open(pts.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The serial set-up is chosen by the device's name: a /dev/tty link to it.
  const std::string tty = "/dev/ttyFHPRINT" + std::to_string(::getpid());
  const bool linked = ::symlink(pts.c_str(), tty.c_str()) == 0;
  Bitmap b;
  b.hline(0);
  b.set(5, 3);
  const std::string stream = escpos(b);
  {
    Printer p(linked ? tty : pts, "set with -printer");
    std::string got;
    std::thread reader([&] {
      char buf[4096];
      while (got.size() < stream.size()) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    Status sent = p.send(stream);
    reader.join();
    EXPECT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(got, stream);  // raw: no byte changed on the way
  }
  if (linked) ::unlink(tty.c_str());
  ::close(keep);
  ::close(master);

  // stty refusing a device that is not a terminal.
  test::TempDir dir;
  if (::symlink("/dev/null", tty.c_str()) == 0) {
    Status s = Printer(tty, "").send(stream);
    ::unlink(tty.c_str());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("could not set up " + tty + ": ", 0), 0u) << s.error();
  }
  // Missing, full and forbidden devices.
  EXPECT_EQ(Printer("/nonexistent/lp9", "").send(stream).error(), "could not open the printer (/nonexistent/lp9): No such file or directory");
  EXPECT_EQ(Printer("/dev/full", "").send(stream).error(), "the printer stopped taking data: No space left on device");
  const std::string locked = dir.write("locked", "");
  ::chmod(locked.c_str(), 0600);
  std::string forbidden;
  if (::geteuid() == 0) {
    // As root everything opens: ask as nobody, in a child.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
      Status s = Printer(locked, "").send("x");
      const std::string e = s.ok() ? "" : s.error();
      (void)!::write(fds[1], e.data(), e.size());
      _exit(0);
    }
    ::close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) forbidden.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
  } else {
    Status s = Printer(locked, "").send("x");
    forbidden = s.ok() ? "" : s.error();
  }
  EXPECT_EQ(forbidden, "not allowed to use the printer (" + locked +
                           "): on Linux, add this user to the lp and dialout groups and log in again");
}

}  // namespace
}  // namespace fh::printing
