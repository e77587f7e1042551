/*
 * Takes a print job as JSON, lays it out as a one-bit picture, and either returns that picture as
 * a preview or sends it to the printer. handlePrint runs the whole path: parsePrintJob, layout,
 * then escpos and send, or pngOf for the preview. While laying out, layout can call back into
 * fetchLocal, which asks the server's own handler for a picture without using the network. Jobs
 * share one device, and a mutex in send keeps their bytes apart.
 */
#include "printing/printer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "http/reply.h"
#include "platform/process.h"
#include "util/base64.h"
#include "util/strings.h"

namespace fh::printing {

std::string escpos(const Bitmap& b) {
  std::string out = "\x1B\x40";
  const auto& rows = b.rows();
  // The row count goes out as a low byte and a zero high byte, so one raster command carries at
  // most 255 rows. A picture of 600 rows becomes bands of 255, 255 and 90.
  for (int top = 0; top < b.height(); top += 255) {
    const int n = std::min(255, b.height() - top);
    // The length is given because the command contains zero bytes, which would otherwise end the
    // string early. The second 0x30 is the row width, 48 bytes, and must match kRowBytes.
    out += std::string("\x1D\x76\x30\x00\x30\x00", 6);
    out += static_cast<char>(n);
    out += '\0';
    out.append(reinterpret_cast<const char*>(rows.data()) + static_cast<size_t>(top) * kRowBytes, static_cast<size_t>(n) * kRowBytes);
  }
  // Feeds 96 dots of paper after the picture; handlePrint adds the same 96 when it works out the
  // length.
  out += "\x1B\x4A\x60";
  return out;
}

bool isSerial(const std::string& p) {
  return p.starts_with("/dev/tty") || p.starts_with("/dev/serial") || p.starts_with("/dev/cu.");
}

std::pair<std::string, std::string> findPrinter(const std::string& option) {
  if (!option.empty()) return {option, "set with -printer"};
  const char* env = std::getenv("LIBRARY_PRINTER");
  // getenv returns null for an unset variable, and a std::string cannot be built from null.
  return {env ? env : "", ""};
}

Status Printer::send(const std::string& bytes) {
  if (device_.empty()) return fail("no printer found: plug the printer's USB cable into this computer and switch the printer on");
  // Held from the port setup to the last byte, so two jobs cannot mix on the paper.
  std::lock_guard lock(printing_);
  if (isSerial(device_)) {
    // Raw mode keeps the terminal layer from altering picture bytes that look like control
    // characters.
    auto ran = platform::runCollect("stty", {"-F", device_, "115200", "raw", "-echo"}, true);
    if (!ran || ran->status != 0)
      return fail("could not set up " + device_ + ": " + std::string(trimSpace(ran ? ran->output : ran.error())));
  }
  struct stat st;
  // A device is opened as it is, with O_NOCTTY so that a serial port does not become the
  // controlling terminal. A regular file or a path that does not exist yet is created if needed
  // and appended to, so jobs collect in it.
  const bool special = ::stat(device_.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
  int fd = special ? ::open(device_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)
                   : ::open(device_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM)
      return fail("not allowed to use the printer (" + device_ +
                  "): on Linux, add this user to the lp and dialout groups and log in again");
    return fail("could not open the printer (" + device_ + "): " + std::strerror(errno));
  }
  Status result;
  for (size_t at = 0; at < bytes.size();) {
    const size_t piece = std::min<size_t>(4096, bytes.size() - at);
    // write may take less than the piece offered, so at moves on by what was really taken. An
    // interrupted call is tried again, and a result of 0 ends the job instead of looping forever.
    ssize_t n = ::write(fd, bytes.data() + at, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      result = fail(std::string("the printer stopped taking data: ") + (n < 0 ? std::strerror(errno) : "nothing was taken"));
      break;
    }
    at += static_cast<size_t>(n);
  }
  ::close(fd);
  return result;
}

boost::json::object Printer::payload() const {
  boost::json::array sizes;
  for (const auto& s : printSizes()) {
    // Whole characters only: a font 10 dots wide gives 384 / 10 = 38 columns. At 0.125 mm a dot, a
    // height of 24 with a gap of 4 makes 3.5 mm per line.
    const PFont& f = printFont(s.body);
    sizes.push_back(boost::json::object{
        {"key", s.key}, {"label", s.label}, {"cols", kDots / f.W}, {"mmPerLine", (f.H + s.lineGap) * 0.125}});
  }
  return boost::json::object{{"found", !device_.empty()}, {"device", device_}, {"how", how_},
                             {"os", "linux"},            {"sizes", std::move(sizes)}, {"rollMM", kRollMM}};
}

Result<std::string> Printer::fetchLocal(const std::string& address) const {
  if (!self_ || !(address.starts_with("/lib/") || address.starts_with("/kiwix/"))) return fail("not a library address");
  http::Request r;
  r.method = "GET";
  r.target = address;
  // "/lib/a%20b.png?x=1" is split into the raw path "/lib/a%20b.png" and the query "x=1", and path
  // becomes "/lib/a b.png". Without a question mark, substr runs to the end and the query is
  // empty.
  const auto q = address.find('?');
  r.rawPath = address.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : address.substr(q + 1);
  auto decoded = http::percentDecode(r.rawPath, false);
  if (!decoded) return fail("could not load " + address);
  r.path = *decoded;
  r.remoteAddr = "127.0.0.1:0";
  r.headers.set("Host", "127.0.0.1");
  auto reply = http::serveInMemory(*self_, r, kMaxFetched);
  // A reply over kMaxFetched is refused whole, so layout does not get half a picture.
  if (reply.status != 200 || reply.tooBig) return fail("could not load " + address);
  return std::move(reply.body);
}

void Printer::handlePrinter(http::ResponseWriter& w, http::Request&) { http::writeJSON(w, payload()); }


bool parsePrintJob(const std::string& body, PrintJob& job) {
  std::string& size = job.size;
  std::string& title = job.title;
  std::vector<PrintBlock>& blocks = job.blocks;
  bool& pictures = job.pictures;
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  // Only text that is not a JSON object fails the job. Fields that are missing or of the wrong
  // type are read as empty or leave the default in place, and blocks that are not objects are
  // skipped.
  if (ec || !v.is_object()) return false;
  const auto& o = v.get_object();
  auto text = [](const boost::json::object& x, const char* k) {
    auto* p = x.if_contains(k);
    return p && p->is_string() ? std::string(p->get_string()) : std::string();
  };
  size = text(o, "size");
  title = text(o, "title");
  if (auto* p = o.if_contains("pictures"); p && p->is_bool()) pictures = p->get_bool();
  if (auto* bs = o.if_contains("blocks"); bs && bs->is_array())
    for (const auto& e : bs->get_array()) {
      if (!e.is_object()) continue;
      const auto& x = e.get_object();
      // Filled by position, so the order here must follow the first four members of PrintBlock: T,
      // X, Src, Data.
      PrintBlock b{text(x, "t"), text(x, "x"), text(x, "src"), text(x, "data")};
      // Clamped while still 64 bits wide, so a huge number cannot wrap when narrowed: 50 becomes
      // 20 and -3 becomes 0.
      if (auto* d = x.if_contains("d"); d && d->is_int64()) b.D = static_cast<int>(std::clamp<int64_t>(d->get_int64(), 0, 20));
      if (auto* h = x.if_contains("head"); h && h->is_bool()) b.Head = h->get_bool();
      if (auto* c = x.if_contains("cells"); c && c->is_array())
        for (const auto& cell : c->get_array())
          if (cell.is_string()) b.Cells.emplace_back(cell.get_string());
      blocks.push_back(std::move(b));
    }
  return true;
}

void Printer::handlePrint(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return http::writeError(w, 405, "POST a print job");
  PrintJob job;
  if (r.bodyCut || r.body.size() > kMaxJobBytes || !parsePrintJob(r.body, job)) return http::writeError(w, 400, "bad print job");
  Printout out = layout(job.size, job.title, job.blocks, job.pictures, [this](const std::string& a) { return fetchLocal(a); });
  const int rows = out.bitmap.height();
  // The picture plus the closing feed: 704 rows give 800 * 0.125 = 100 mm.
  const double mm = (rows + 96) * 0.125;
  boost::json::array doses;
  for (const auto& d : out.doses) doses.push_back(boost::json::string(d));
  boost::json::object reply{{"mm", mm},
                            {"rows", rows},
                            {"lines", out.lines},
                            {"roll", mm / kRollMM * 100},
                            {"badPictures", out.unprintable},
                            {"printer", payload()}};
  if (doses.empty()) reply["doses"] = nullptr;
  else reply["doses"] = std::move(doses);
  // Any value that is not empty prints, even "0". Without it the reply is a preview and the device
  // is not opened.
  if (!r.queryValue("go").empty()) {
    if (rows == 0) return http::writeError(w, 400, "nothing to print");
    // The time covers all of send, including any wait for another job to finish.
    const auto start = std::chrono::steady_clock::now();
    if (Status s = send(escpos(out.bitmap)); !s) {
      w.header().set("Content-Type", "application/json; charset=utf-8");
      w.writeHeader(503);
      w.write(boost::json::serialize(boost::json::object{{"error", s.error()}}) + "\n");
      return;
    }
    reply["ok"] = true;
    reply["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return http::writeJSON(w, reply);
  }
  reply["png"] = "data:image/png;base64," + base64Encode(pngOf(out.bitmap));
  http::writeJSON(w, reply);
}

}  // namespace fh::printing
