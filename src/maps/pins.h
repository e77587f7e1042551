// Shared map pins: everyone using the library sees the same named pins,
// kept in "map-pins.json" beside the settings file.
#pragma once

#include <boost/json/fwd.hpp>

#include <mutex>
#include <string>

#include "http/request.h"

namespace fh::maps {

class Pins {
 public:
  explicit Pins(std::string file) : file_(std::move(file)) {}
  // "/api/pins": the list; POST {"do": "add"|"remove", "id", "pin"}.
  void handlePins(http::ResponseWriter& w, const http::Request& r);

 private:
  const std::string file_;
  // Applies a POST to pins and saves them; 200, or the status with error.
  // Requires mu_.
  int change(const http::Request& r, boost::json::array& pins, std::string& error);

  std::mutex mu_;  // serialises every read-change-write of the file; guards counter_
  int counter_ = 0;
};

}  // namespace fh::maps
