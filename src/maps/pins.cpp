/*
 * Answers requests for the shared pin list, which lives in one JSON file and is read again for
 * each request. handlePins loads the list under the lock and, for a POST, lets change edit it and
 * write it back before the lock is released. No copy is kept in memory between requests, so a
 * refused or failed change leaves nothing behind. The reply to a successful change is the whole
 * new list, the same form a plain read gets.
 */
#include "maps/pins.h"

#include <sys/stat.h>

#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "http/reply.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/text.h"
#include "util/files.h"

namespace fh::maps {

namespace {

constexpr size_t kMaxPins = 500;
constexpr size_t kBodyLimit = 8192;

// A missing file, unreadable JSON and a top level that isn't an array all count as an empty list.
boost::json::array loadPins(const std::string& file) {
  auto text = readFile(file);
  if (!text) return {};
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  return !ec && v.is_array() ? v.get_array() : boost::json::array{};
}

Status savePins(const std::string& file, const boost::json::array& pins) {
  auto text = json::encodeIndented(pins, " ");
  if (!text) return fail(text.error());
  return writeStateFile(file, *text + "\n", 0644);
}

// Six decimals of a degree are about 0.1 m on the ground: 51.1234567 becomes 51.123457.
double round6(double v) { return std::round(v * 1e6) / 1e6; }

std::string field(const boost::json::object& o, std::string_view k) { return json::textAt(o, k).value_or(""); }

}  // namespace

void Pins::handlePins(http::ResponseWriter& w, const http::Request& r) {
  // The reply is made under the lock and written after it.
  int status = 200;
  std::string error;
  boost::json::array pins;
  {
    // Held from load to save; two requests that both read the old list would otherwise lose one of
    // the changes.
    std::lock_guard lock(mu_);
    pins = loadPins(file_);
    if (r.method == "POST") status = change(r, pins, error);
  }
  if (status != 200) return http::writeError(w, status, error);
  http::writeJSON(w, boost::json::object{{"pins", std::move(pins)}});
}

int Pins::change(const http::Request& r, boost::json::array& pins, std::string& error) {
  auto refuse = [&](int status, std::string text) {
    error = std::move(text);
    return status;
  };
  // This tests only the start of the header, so a parameter such as a charset may follow the type.
  if (!istartsWith(r.headers.get("Content-Type"), "application/json"))
    return refuse(400, "not from the map");
  boost::system::error_code ec;
  auto v = boost::json::parse(std::string_view(r.body).substr(0, kBodyLimit), ec);
  if (ec || !v.is_object()) return refuse(400, "could not read that");
  const auto& o = v.get_object();
  const std::string what = field(o, "do");
  if (what == "add") {
    const auto* pin = o.if_contains("pin");
    // p may refer to this object, so it has to live as long as p does. A missing pin then fails
    // the coordinate test like an incomplete one.
    const boost::json::object empty;
    const auto& p = pin && pin->is_object() ? pin->get_object() : empty;
    const auto* lat = p.if_contains("lat");
    const auto* lng = p.if_contains("lng");
    if (!lat || !lng || !lat->is_number() || !lng->is_number()) return refuse(400, "that is not a place on the map");
    double la = lat->to_number<double>(), lo = lng->to_number<double>();
    // Only the exact pair 0, 0 is refused; a pin on the equator or on the zero meridian alone is
    // accepted.
    if (std::fabs(la) > 90 || std::fabs(lo) > 180 || (la == 0 && lo == 0))
      return refuse(400, "that is not a place on the map");
    // Tested for additions only, so pins can still be removed from a full list.
    if (pins.size() >= kMaxPins)
      return refuse(409, "there are already " + std::to_string(kMaxPins) + " shared pins: remove some first");
    auto now = std::chrono::system_clock::now().time_since_epoch();
    char id[64];
    // The counter tells apart pins made at the same clock reading, and the clock those made before
    // and after a restart, when counter_ begins at 0 again.
    std::snprintf(id, sizeof id, "s%llx-%d",
                  static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
                  ++counter_);
    std::string name = pinText(field(p, "name"), 60);
    boost::json::object added;
    added["id"] = id;
    added["name"] = name.empty() ? "Pin" : name;
    std::string note = pinText(field(p, "note"), 300);
    if (!note.empty()) added["note"] = note;
    added["lng"] = round6(lo);
    added["lat"] = round6(la);
    added["t"] = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    pins.push_back(std::move(added));
  } else if (what == "remove") {
    const std::string id = field(o, "id");
    boost::json::array kept;
    // Entries that aren't objects are kept. An id that matches nothing leaves the list as it was
    // and still ends in 200.
    for (auto& p : pins)
      if (!(p.is_object() && field(p.get_object(), "id") == id)) kept.push_back(std::move(p));
    pins = std::move(kept);
  } else {
    return refuse(400, "add or remove");
  }
  if (Status saved = savePins(file_, pins); !saved) {
    std::fprintf(stderr, "Pins: %s\n", saved.error().c_str());
    return refuse(500, "the library's drive can't be written to, so the pin was not kept");
  }
  return 200;
}

}  // namespace fh::maps
