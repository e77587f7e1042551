// The receipt printer: a device file the library writes ESC/POS raster
// commands to (no driver), and the two requests that preview and print a
// job: "/api/printer" and "/api/print".
#pragma once

#include <boost/json/fwd.hpp>

#include <mutex>
#include <string>

#include "http/request.h"
#include "printing/layout.h"
#include "util/result.h"

namespace fh::printing {

inline constexpr size_t kMaxJobBytes = 50331648;  // 48 MiB
inline constexpr size_t kMaxFetched = 20971520;   // 20 MiB
inline constexpr double kRollMM = 8500;

// The ESC/POS stream of a bitmap: initialise, raster bands of at most 255
// rows, and a 12 mm feed.
std::string escpos(const Bitmap& b);
bool isSerial(const std::string& path);

class Printer {
 public:
  // device: the option "printer", else LIBRARY_PRINTER; how says which.
  Printer(std::string device, std::string how) : device_(std::move(device)), how_(std::move(how)) {}
  // The library's own requests, for pictures of "/lib/" and "/kiwix/".
  void setSelf(http::Handler* self) { self_ = self; }

  Status send(const std::string& bytes);
  boost::json::object payload() const;
  Result<std::string> fetchLocal(const std::string& address) const;
  const std::string& device() const { return device_; }

  void handlePrinter(http::ResponseWriter& w, http::Request& r);
  void handlePrint(http::ResponseWriter& w, http::Request& r);

 private:
  const std::string device_, how_;
  http::Handler* self_ = nullptr;
  std::mutex printing_;  // one job at a time on the paper
};

// A print job as sent ("size", "title", "blocks", "pictures"); wrongly
// typed values are absent. False when the body is not a JSON object.
struct PrintJob {
  std::string size, title;
  std::vector<PrintBlock> blocks;
  bool pictures = false;
};
bool parsePrintJob(const std::string& body, PrintJob& job);

// The device and how it was chosen.
std::pair<std::string, std::string> findPrinter(const std::string& option);

}  // namespace fh::printing
