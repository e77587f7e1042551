/*
 * Remembers the nodes, tracks, messages and waypoints heard over the radio, keeps them in one JSON
 * file and answers the web requests that read or add to them. Radio input enters through heard(),
 * which updates the node through sawNode() and then may append a message or call putWaypoint().
 * The POST handlers give their packet to the Link first and change the records only if that
 * succeeds. mu_ guards the records; node(), nameOf(), setPos(), forgetOldest() and encode() take
 * no lock and expect it held. Changes made after load() set dirty_ and raise changes_, from which
 * save() decides whether to write.
 */
#include <sys/stat.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/reply.h"
#include "mesh/mesh.h"
#include "util/html.h"
#include "util/json.h"
#include "util/text.h"
#include "util/files.h"

namespace fh::mesh {

namespace json = boost::json;

namespace {

constexpr size_t kMaxNodes = 200, kMaxTrack = 400, kMaxMessages = 400, kMaxWaypoints = 100;
// In seconds, the unit meshNow() is used in below: 604800 / 86400 is 7 days.
constexpr int64_t kTrackAge = 604800;
constexpr size_t kBodyLimit = 4096;
constexpr double kPi = 3.14159265358979323846;

// Eight hex digits, zero-padded: 42 becomes !0000002a, which parseNodeNum() reads back as 42. The
// text needs 10 bytes with its terminator, so 16 are enough.
std::string hexName(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "!%08x", n);
  return buf;
}

// JSON forms of the records, keys in declaration order, empty ones left out.
json::object nodeJSON(const meshNode& n) {
  // Zero and empty members can be left out because load() reads a missing one as zero or empty.
  // hasPos is written even when false or when both coordinates are missing: a node on the equator
  // has no lat here, yet does have a position.
  json::object o;
  o["num"] = n.Num;
  if (!n.Name.empty()) o["name"] = n.Name;
  if (!n.Short.empty()) o["short"] = n.Short;
  if (n.Lat != 0) o["lat"] = n.Lat;
  if (n.Lon != 0) o["lon"] = n.Lon;
  if (n.Alt != 0) o["alt"] = n.Alt;
  o["hasPos"] = n.HasPos;
  if (n.PosAt != 0) o["posAt"] = n.PosAt;
  if (n.Precision != 0) o["precision"] = n.Precision;
  o["heard"] = n.Heard;
  if (n.SNR != 0) o["snr"] = static_cast<double>(n.SNR);
  if (n.RSSI != 0) o["rssi"] = n.RSSI;
  return o;
}
json::object pointJSON(const trackPoint& p) {
  json::object o{{"lat", p.Lat}, {"lon", p.Lon}, {"t", p.T}};
  if (p.Prec != 0) o["p"] = p.Prec;
  return o;
}
json::object messageJSON(const meshMessage& m) {
  json::object o{{"id", m.ID}, {"from", m.From}};
  if (!m.Name.empty()) o["name"] = m.Name;
  o["text"] = m.Text;
  o["t"] = m.T;
  o["ch"] = m.Channel;
  // Written only when true; flag() reads a missing member as false, so load() gets the same
  // message back.
  if (m.Mine) o["mine"] = true;
  return o;
}
json::object waypointJSON(const meshWaypoint& w) {
  json::object o{{"id", w.ID}, {"lat", w.Lat}, {"lon", w.Lon}, {"name", w.Name}};
  if (!w.Note.empty()) o["note"] = w.Note;
  if (!w.Icon.empty()) o["icon"] = w.Icon;
  o["from"] = w.From;
  if (!w.By.empty()) o["by"] = w.By;
  o["t"] = w.T;
  // Expire 0 means the place has no end, and a missing expire reads back as that same 0.
  if (w.Expire != 0) o["expire"] = w.Expire;
  if (w.Mine) o["mine"] = true;
  return o;
}

// Reading them back; a wrong type, a fraction where a whole number belongs
// or a number outside the field's range reads as empty.
template <class T>
T num(const json::object& o, std::string_view k) {
  // Fractions are valid here, so no whole-number or range check is made; callers reading
  // coordinates pass them through onEarth() afterwards.
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(fh::json::numberAt(o, k).value_or(0));
  } else {
    // The limits of T go into the check, so the cast cannot wrap: 4294967296 read as uint32_t
    // gives 0 through value_or, as does -1.
    return static_cast<T>(fh::json::integerAt(o, k, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())
                              .value_or(0));
  }
}

// Both ends are included. A NaN fails the comparisons and so counts as off the earth.
bool onEarth(double lat, double lon) { return lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180; }

// A member of a request: absent (or null) is allowed and gives fallback;
// present, it must be a whole number in [lo, hi]. nullopt when it is not.
std::optional<int64_t> wholeOr(const json::object& o, std::string_view k, int64_t lo, int64_t hi, int64_t fallback) {
  auto* v = o.if_contains(k);
  // Decided before integerAt() is asked, because that gives nullopt both for a missing member and
  // for a bad one, and callers must answer a bad one with an error.
  if (!v || v->is_null()) return fallback;
  return fh::json::integerAt(o, k, lo, hi);
}
std::string str(const json::object& o, std::string_view k) { return fh::json::textAt(o, k).value_or(""); }
bool flag(const json::object& o, std::string_view k) { return fh::json::flagAt(o, k).value_or(false); }

// Map keys sorted as texts, as the file keeps them.
template <class V, class F>
json::object byTextKey(const std::map<uint32_t, V>& m, F toJSON) {
  // As texts, 10 comes before 9, unlike in the numeric map. The pointers stay good because m is
  // not changed meanwhile, and json::object keeps the order of insertion, so the file comes out in
  // this order.
  std::map<std::string, const V*> sorted;
  for (const auto& [k, v] : m) sorted[std::to_string(k)] = &v;
  json::object o;
  for (const auto& [k, v] : sorted) o[k] = toJSON(*v);
  return o;
}

// 87600 hours. The bound also keeps the later conversion to whole seconds (at most 315360000) far
// inside int64_t.
constexpr double kMaxHours = 24.0 * 365 * 10;
constexpr int64_t kMaxChannel = 7;  // a radio has channels 0 to 7

Result<json::object> readBody(const http::Request& r) {
  // The size is checked before parsing, so an oversized body costs no parsing work. Exactly 4096
  // bytes still pass.
  if (r.body.size() > kBodyLimit) return fail("too long");
  // With an error code, malformed JSON comes back as a value to test instead of an exception. An
  // array or a bare number is refused too, since callers look up members by name.
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return fail("could not read that");
  return v.get_object();
}

}  // namespace

double metresApart(double lat1, double lon1, double lat2, double lon2) {
  // Treats the area as flat: 111320 metres to a degree of latitude, and a degree of longitude
  // shrunk by the cosine of the middle latitude. That suits the short hops setPos() compares:
  // 0.0001 degrees of latitude is about 11 m.
  double y = (lat2 - lat1) * 111320;
  double x = (lon2 - lon1) * 111320 * std::cos((lat1 + lat2) / 2 * kPi / 180);
  return std::sqrt(x * x + y * y);
}

// Halves with each further step of p: 13 gives 2900 m, 14 gives 1450 m, 10 gives 23200 m. Outside
// 1 to 31 the result is 0, which handleMap() takes as no circle to draw.
double vagueMetres(uint32_t p) { return p >= 1 && p <= 31 ? std::ldexp(2900.0, 13 - static_cast<int>(p)) : 0; }

std::vector<std::pair<double, double>> circleAround(double lat, double lon, double r) {
  // Degrees of longitude get shorter towards the poles, so the east-west radius is divided by the
  // cosine: at 60 degrees it spans twice as many degrees. The floor of 0.01 keeps the division
  // finite at the poles.
  double k = std::max(0.01, std::cos(lat * kPi / 180));
  std::vector<std::pair<double, double>> ring;
  // 33 points for 32 steps: the last lands on the first again, up to rounding, which closes the
  // ring for the polygon. Pairs are longitude first, as GeoJSON wants them.
  for (int i = 0; i <= 32; i++) {
    double t = i / 32.0 * 2 * kPi;
    ring.emplace_back(lon + r / (k * 111320) * std::cos(t), lat + r / 111320 * std::sin(t));
  }
  return ring;
}

std::string iconText(int32_t cp) {
  // No code point and a plain space both count as no icon, so nodes and waypoints carry an empty
  // text that the JSON writers leave out.
  if (cp == 0 || cp == 32) return "";
  std::string s;
  appendUTF8(static_cast<uint32_t>(cp), s);
  return s;
}

// Takes !0000002a in hex or 42 in decimal. Reading stops at the first character that is not a
// digit, so 42abc gives 42; no digits, a minus sign, zero or anything from 2^32 up is refused.
Result<uint32_t> parseNodeNum(std::string_view s) {
  if (s.empty()) return fail("no node given");
  bool hex = s.size() > 1 && s[0] == '!';
  std::string_view digits = hex ? s.substr(1) : s;
  size_t i = 0;
  uint64_t v = 0;
  bool neg = false;
  if (!hex && i < digits.size() && (digits[i] == '+' || digits[i] == '-')) neg = digits[i++] == '-';
  size_t start = i;
  for (; i < digits.size(); i++) {
    char c = digits[i];
    // Setting bit 0x20 folds A to F onto a to f, so both cases are read. The letters count only
    // after a leading exclamation mark.
    int d = (c >= '0' && c <= '9') ? c - '0'
            : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                           : -1;
    if (d < 0) break;
    v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    // Tested after every digit, so v is below 2^32 before the next multiplication and the 64-bit
    // value can never overflow, however long the text is.
    if (v >= (1ull << 32)) return fail("not a node number");
  }
  if (i == start || neg || v == 0) return fail("not a node number");
  return static_cast<uint32_t>(v);
}

// ---- The store ---------------------------------------------------------

void Store::load() {
  auto text = readFile(file_);
  if (!text) return;
  boost::system::error_code ec;
  auto v = json::parse(*text, ec);
  if (ec || !v.is_object()) return;
  const auto& o = v.get_object();
  std::lock_guard lock(mu_);
  if (auto* n = o.if_contains("nodes"); n && n->is_object())
    for (const auto& [k, e] : n->get_object()) {
      if (!e.is_object()) continue;
      const auto& x = e.get_object();
      meshNode m;
      m.Num = num<uint32_t>(x, "num");
      m.Name = str(x, "name");
      m.Short = str(x, "short");
      m.Lat = num<double>(x, "lat");
      m.Lon = num<double>(x, "lon");
      m.Alt = num<int32_t>(x, "alt");
      m.HasPos = flag(x, "hasPos");
      m.PosAt = num<int64_t>(x, "posAt");
      m.Precision = num<uint32_t>(x, "precision");
      m.Heard = num<int64_t>(x, "heard");
      m.SNR = static_cast<float>(num<double>(x, "snr"));
      m.RSSI = num<int32_t>(x, "rssi");
      // A node with impossible coordinates keeps its name and other data but loses its position;
      // track points and waypoints with such coordinates are dropped whole, having nothing else to
      // offer.
      if (!onEarth(m.Lat, m.Lon)) m.HasPos = false;
      // The map key of the file decides where the node goes, not its num member. A key that is no
      // node number drops the entry.
      if (auto key = parseNodeNum(std::string(k))) nodes_[*key] = m;
    }
  if (auto* t = o.if_contains("tracks"); t && t->is_object())
    for (const auto& [k, e] : t->get_object()) {
      auto key = parseNodeNum(std::string(k));
      if (!key || !e.is_array()) continue;
      for (const auto& p : e.get_array())
        if (p.is_object()) {
          trackPoint t{num<double>(p.get_object(), "lat"), num<double>(p.get_object(), "lon"),
                       num<int64_t>(p.get_object(), "t"), num<uint32_t>(p.get_object(), "p")};
          if (onEarth(t.Lat, t.Lon)) tracks_[*key].push_back(t);
        }
    }
  if (auto* m = o.if_contains("messages"); m && m->is_array())
    for (const auto& e : m->get_array())
      if (e.is_object()) {
        const auto& x = e.get_object();
        messages_.push_back(meshMessage{num<uint32_t>(x, "id"), num<uint32_t>(x, "from"), str(x, "name"),
                                        str(x, "text"), num<int64_t>(x, "t"), num<uint32_t>(x, "ch"), flag(x, "mine")});
      }
  if (auto* w = o.if_contains("waypoints"); w && w->is_array())
    for (const auto& e : w->get_array())
      if (e.is_object()) {
        const auto& x = e.get_object();
        if (!onEarth(num<double>(x, "lat"), num<double>(x, "lon"))) continue;
        waypoints_.push_back(meshWaypoint{num<uint32_t>(x, "id"), num<double>(x, "lat"), num<double>(x, "lon"),
                                          str(x, "name"), str(x, "note"), str(x, "icon"), num<uint32_t>(x, "from"),
                                          str(x, "by"), num<int64_t>(x, "t"), num<int64_t>(x, "expire"),
                                          flag(x, "mine")});
      }
}

// Caller holds mu_. The text is built in memory so that save() can let go of the lock before it
// touches the disk.
std::string Store::encode() {
  json::object o;
  o["nodes"] = byTextKey(nodes_, nodeJSON);
  o["tracks"] = byTextKey(tracks_, [](const std::vector<trackPoint>& t) {
    json::array a;
    for (const auto& p : t) a.push_back(pointJSON(p));
    return a;
  });
  json::array msgs;
  for (const auto& m : messages_) msgs.push_back(messageJSON(m));
  o["messages"] = std::move(msgs);
  if (!waypoints_.empty()) {
    json::array ws;
    for (const auto& w : waypoints_) ws.push_back(waypointJSON(w));
    o["waypoints"] = std::move(ws);
  }
  std::string out;
  (void)fh::json::encodeTo(o, out);
  return out;
}

Status Store::save() {
  // saveMu_ is taken before mu_ and held throughout, so the saver thread and a request cannot
  // write the file at once or finish out of order. Any new code needing both locks must keep that
  // order.
  std::lock_guard saving(saveMu_);
  std::string bytes;
  uint64_t covered;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    bytes = encode();
    // Notes which state the bytes hold. The write then runs without mu_, so a slow disk does not
    // block the radio or the requests.
    covered = changes_;
  }
  Status st = writeStateFile(file_, bytes, 0644);
  if (!st) {
    // Reports only the first failure of a run, not one every 20 seconds. dirty_ stays set on this
    // path, so the next call tries again.
    if (!saveFailing_)
      std::fprintf(stderr, "Mesh: could not save the radio's messages and places (%s); trying again.\n",
                   st.error().c_str());
    saveFailing_ = true;
    return st;
  }
  if (saveFailing_) std::fprintf(stderr, "Mesh: the radio's messages and places are saved again.\n");
  saveFailing_ = false;
  std::lock_guard lock(mu_);
  // If covered is 7 and a message arrives during the write, changes_ is 8 and dirty_ stays true,
  // so the message goes out with the next save. Clearing it regardless would lose that change
  // until something else happened.
  if (changes_ == covered) dirty_ = false;  // nothing changed while writing
  return st;
}

void Store::startSaver() {
  // A second call is harmless: the running thread is kept.
  if (saver_.joinable()) return;
  saver_ = std::jthread([this] {
    std::unique_lock lock(stopMu_);
    // wait_for() returns the value of stopping_: false after 20 quiet seconds, which leads to a
    // save, and true once the destructor asks for the end.
    while (!stopCv_.wait_for(lock, std::chrono::seconds(20), [this] { return stopping_; })) {
      // stopMu_ is released while saving so that the destructor can set stopping_ without waiting
      // for the disk.
      lock.unlock();
      (void)save();
      lock.lock();
    }
  });
}

Store::~Store() {
  {
    // Set under the lock so the thread cannot test stopping_, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(stopMu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  // The thread uses members of this object, so it must have ended before they go. The save after
  // it picks up changes made since its last round.
  if (saver_.joinable()) saver_.join();
  (void)save();
}

// Finds or creates; caller holds mu_. The reference stays good while other nodes are added, but
// not once forgetOldest() has erased this one.
meshNode& Store::node(uint32_t num) {
  auto [it, added] = nodes_.try_emplace(num);
  if (added) it->second.Num = num;
  return it->second;
}

// The long name, else the short one, else empty. Caller holds mu_; nodeName() is the form that
// locks and falls back to the hex name.
std::string Store::nameOf(uint32_t num) {
  auto it = nodes_.find(num);
  if (it == nodes_.end()) return "";
  return !it->second.Name.empty() ? it->second.Name : it->second.Short;
}

std::string Store::nodeName(uint32_t num) {
  std::lock_guard lock(mu_);
  std::string n = nameOf(num);
  return n.empty() ? hexName(num) : n;
}

// Drops one node at most, which matches the one node a call of sawNode() can add. Caller holds
// mu_.
void Store::forgetOldest() {
  if (nodes_.size() <= kMaxNodes) return;
  auto oldest = std::min_element(nodes_.begin(), nodes_.end(),
                                 [](const auto& a, const auto& b) { return a.second.Heard < b.second.Heard; });
  // The track goes first because it needs the key, and erasing the node makes the iterator
  // invalid.
  tracks_.erase(oldest->first);
  nodes_.erase(oldest);
}

void Store::setPos(meshNode& n, const meshPos& p) {
  const int64_t now = meshNow();
  // A fix without a time of its own counts as taken now.
  const int64_t t = p.When != 0 ? p.When : now;
  if (n.HasPos && t < n.PosAt) return;  // an older fix never replaces a newer one
  n.Lat = p.Lat;
  n.Lon = p.Lon;
  n.Alt = p.Alt;
  n.HasPos = true;
  n.PosAt = t;
  n.Precision = p.Precision;
  auto& track = tracks_[n.Num];
  // The distance is measured from the last stored point, not the last fix, so slow movement still
  // shows: with steps of 10 m the first only refreshes the time, the second is 20 m away and adds
  // a point. The node's own position is updated either way.
  if (!track.empty() && metresApart(track.back().Lat, track.back().Lon, p.Lat, p.Lon) < 15) {
    track.back().T = t;
    return;
  }
  // Trimming from the front removes the oldest points, by count and then by age. A fix that is
  // itself over a week old is removed again at once, so a track can end up empty; handleTrack()
  // allows for that.
  track.push_back(trackPoint{p.Lat, p.Lon, t, p.Precision});
  while (!track.empty() && (track.size() > kMaxTrack || track.front().T < now - kTrackAge)) track.erase(track.begin());
}

void Store::sawNode(bool fromDatabase, const meshHeard& h) {
  std::lock_guard lock(mu_);
  meshNode& n = node(h.From);
  // Packets often carry only part of what is known, so empty names and zero signal values leave
  // the earlier ones standing.
  if (!h.Name.empty()) n.Name = h.Name;
  if (!h.Short.empty()) n.Short = h.Short;
  // An entry from the database counts as heard at its own RxTime and can only move Heard forward;
  // a live packet sets it to the present time.
  if (h.RxTime > n.Heard) n.Heard = h.RxTime;
  if (!fromDatabase) n.Heard = meshNow();
  if (h.SNR != 0) n.SNR = h.SNR;
  if (h.RSSI != 0) n.RSSI = h.RSSI;
  if (h.Pos.OK) setPos(n, h.Pos);
  // Must come after the last use of n, since n itself may be the node that is erased.
  forgetOldest();
  dirty_ = true;
  changes_++;
}

void Store::heard(const meshHeard& h) {
  // A copy without name, text and position. For a waypoint those fields describe the place, so
  // passing h itself to sawNode() would rename the sender and move it there.
  meshHeard bare;
  bare.From = h.From;
  bare.RxTime = h.RxTime;
  bare.SNR = h.SNR;
  bare.RSSI = h.RSSI;
  switch (h.Kind) {
    case 1: {
      // sawNode() locks mu_ itself, so it has to finish before the lock below is taken.
      sawNode(false, bare);
      if (h.Text.empty()) return;
      std::lock_guard lock(mu_);
      messages_.push_back(meshMessage{h.ID, h.From, nameOf(h.From), h.Text, h.RxTime != 0 ? h.RxTime : meshNow(),
                                      h.Channel, false});
      // Keeps the newest 400: with 401 messages the first one goes.
      if (messages_.size() > kMaxMessages) messages_.erase(messages_.begin(), messages_.end() - kMaxMessages);
      dirty_ = true;
  changes_++;
      return;
    }
    case 3:
    case 4:
      sawNode(false, h);
      return;
    case 8:
      sawNode(false, bare);
      // The empty text is By, which putWaypoint() fills in from the sender's name.
      putWaypoint(meshWaypoint{h.WaypointID, h.Pos.Lat, h.Pos.Lon, h.Name, h.Text, iconText(h.Icon), h.From, "",
                               meshNow(), h.Expire, false});
      return;
    default:
      if (h.From != 0) sawNode(false, bare);
  }
}

void Store::putWaypoint(meshWaypoint w) {
  // Exactly 0,0 is taken as no position at all, and the waypoint is ignored.
  if (w.Lat == 0 && w.Lon == 0) return;
  std::lock_guard lock(mu_);
  const int64_t now = meshNow();
  w.By = nameOf(w.From);
  std::vector<meshWaypoint> kept;
  for (auto& s : waypoints_)
    if (s.ID != w.ID && (s.Expire == 0 || s.Expire >= now)) kept.push_back(std::move(s));
  // A waypoint that has already expired is not added, though its predecessor is gone by now: this
  // is how a removal received over the radio takes effect.
  if (w.Expire == 0 || w.Expire > now) kept.push_back(std::move(w));
  if (kept.size() > kMaxWaypoints) kept.erase(kept.begin(), kept.end() - kMaxWaypoints);
  waypoints_ = std::move(kept);
  dirty_ = true;
  changes_++;
}

size_t Store::nodeCount() {
  std::lock_guard lock(mu_);
  return nodes_.size();
}
size_t Store::messageCount() {
  std::lock_guard lock(mu_);
  return messages_.size();
}

// ---- Requests ------------------------------------------------------------

void Store::handleStatus(Link& link, http::ResponseWriter& w, const http::Request&) {
  // Asked before mu_ is taken, so the lock covers just the two counts.
  json::object o = link.status();
  {
    std::lock_guard lock(mu_);
    o["nodes"] = nodes_.size();
    o["messages"] = messages_.size();
  }
  http::writeJSON(w, o);
}

void Store::handleNodes(Link& link, http::ResponseWriter& w, const http::Request&) {
  std::vector<meshNode> list;
  {
    std::lock_guard lock(mu_);
    for (const auto& [k, n] : nodes_) {
      list.push_back(n);
      // The hex name goes into the copy only. The stored name stays empty until a real one is
      // heard.
      if (n.Name.empty() && n.Short.empty()) list.back().Name = hexName(n.Num);
    }
  }
  // Most recently heard first; nodes heard in the same second stay in order of their numbers, so
  // the list does not jump between requests.
  std::stable_sort(list.begin(), list.end(), [](const meshNode& a, const meshNode& b) { return a.Heard > b.Heard; });
  json::array a;
  for (const auto& n : list) a.push_back(nodeJSON(n));
  http::writeJSON(w, json::object{{"nodes", std::move(a)}, {"now", meshNow()}, {"me", link.node()}});
}

void Store::handleTrack(http::ResponseWriter& w, const http::Request& r) {
  auto num = parseNodeNum(r.queryValue("node"));
  if (!num) return http::writeError(w, 400, "which node?");
  // Called before the lock below because nodeName() locks mu_ itself. An unknown node is no error:
  // it gets its hex name and points null.
  std::string name = nodeName(*num);
  json::value points = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = tracks_.find(*num);
    if (it != tracks_.end() && !it->second.empty()) {
      json::array a;
      for (const auto& p : it->second) a.push_back(pointJSON(p));
      points = std::move(a);
    }
  }
  http::writeJSON(w, json::object{{"node", *num}, {"name", name}, {"points", std::move(points)}});
}

void Store::handleMap(Link& link, http::ResponseWriter& w, const http::Request&) {
  const int64_t now = meshNow();
  const uint32_t me = link.node();
  json::array features;
  auto feature = [&](json::value geometry, json::object props) {
    features.push_back(json::object{{"type", "Feature"}, {"geometry", std::move(geometry)}, {"properties", std::move(props)}});
  };
  auto point = [](double lon, double lat) { return json::array{lon, lat}; };
  {
    std::lock_guard lock(mu_);
    for (const auto& [num, n] : nodes_) {
      // No position means no features at all, not even an older track.
      if (!n.HasPos) continue;
      std::string name = !n.Name.empty() ? n.Name : !n.Short.empty() ? n.Short : hexName(num);
      auto t = tracks_.find(num);
      // A GeoJSON LineString needs at least two positions.
      if (t != tracks_.end() && t->second.size() >= 2) {
        json::array line;
        for (const auto& p : t->second) line.push_back(point(p.Lon, p.Lat));
        feature(json::object{{"type", "LineString"}, {"coordinates", std::move(line)}},
                json::object{{"num", num}, {"name", name}, {"kind", "track"}});
      }
      double vague = vagueMetres(n.Precision);
      if (vague > 0) {
        json::array ring;
        for (const auto& [lon, lat] : circleAround(n.Lat, n.Lon, vague)) ring.push_back(point(lon, lat));
        // Polygon coordinates are a list of rings, hence the extra array around the single
        // outline.
        feature(json::object{{"type", "Polygon"}, {"coordinates", json::array{std::move(ring)}}},
                json::object{{"num", num}, {"name", name}, {"kind", "vague"}});
      }
      feature(json::object{{"type", "Point"}, {"coordinates", point(n.Lon, n.Lat)}},
              json::object{{"num", num}, {"name", name}, {"age", now - n.PosAt}, {"heard", now - n.Heard},
                           {"precision", n.Precision}, {"vague", vague}, {"me", num == me}, {"kind", "person"}});
    }
    for (const auto& wp : waypoints_) {
      // Expired places stay in waypoints_ until the next putWaypoint() clears them, so they must
      // be passed over here.
      if (wp.Expire != 0 && wp.Expire < now) continue;
      feature(json::object{{"type", "Point"}, {"coordinates", point(wp.Lon, wp.Lat)}},
              json::object{{"kind", "waypoint"}, {"id", wp.ID}, {"name", wp.Name}, {"note", wp.Note}, {"icon", wp.Icon},
                           {"by", wp.By}, {"age", now - wp.T}, {"mine", wp.Mine}, {"expire", wp.Expire}});
    }
  }
  http::writeJSON(w, json::object{{"type", "FeatureCollection"}, {"features", std::move(features)}, {"now", now}});
}

void Store::handleWaypoint(Link& link, http::ResponseWriter& w, const http::Request& r) {
  const int64_t now = meshNow();
  if (r.method != "POST") {
    json::value list = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!waypoints_.empty()) {
        json::array a;
        for (const auto& wp : waypoints_) a.push_back(waypointJSON(wp));
        list = std::move(a);
      }
    }
    return http::writeJSON(w, json::object{{"waypoints", std::move(list)}, {"now", now}});
  }
  auto body = readBody(r);
  if (!body) return http::writeError(w, 400, "could not read that");
  const auto& o = *body;
  const uint32_t me = link.node();
  // 0 or no remove member means a place is being added; a value that is no 32-bit whole number is
  // an error. The range makes the cast below exact.
  auto removing = wholeOr(o, "remove", 0, UINT32_MAX, 0);
  if (!removing) return http::writeError(w, 400, "that is not one of the places on the map");
  if (uint32_t remove = static_cast<uint32_t>(*removing)) {
    // A removal is sent as the same ID with an expiry one second in the past. When these values
    // reach putWaypoint(), the old place goes and the new one is not kept; the position is 0.0001
    // because 0,0 would be ignored there.
    if (Status s = link.send(sendWaypoint(remove, "", "", 0, now - 1, me, 0.0001, 0.0001)); !s)
      return http::writeJSON(w, json::object{{"ok", false}, {"error", s.error()}});
    {
      std::lock_guard lock(mu_);
      std::erase_if(waypoints_, [&](const meshWaypoint& x) { return x.ID == remove; });
      dirty_ = true;
  changes_++;
    }
    (void)save();
    return http::writeJSON(w, json::object{{"ok", true}});
  }
  std::string name = pinText(str(o, "name"), 30);
  auto at = fh::json::numberAt(o, "lat"), along = fh::json::numberAt(o, "lon");
  if (name.empty() || !at || !along || !onEarth(*at, *along) || (*at == 0 && *along == 0))
    return http::writeError(w, 400, "a name and a place are both needed");
  const double lat = *at, lon = *along;
  std::string icon = pinText(str(o, "icon"), 2);
  size_t iconLen;
  // Only the first code point is sent. iconText() turns that same code point back into the stored
  // icon, so the store holds what went out, not what was typed.
  const int32_t iconCP = icon.empty() ? 0 : static_cast<int32_t>(codePointAt(icon, 0, iconLen));
  // Up to ten years; none (or 0) means it lasts until removed.
  double hours = 0;
  if (auto* h = o.if_contains("hours"); h && !h->is_null()) {
    auto given = fh::json::numberAt(o, "hours");
    if (!given || *given < 0 || *given > kMaxHours) return http::writeError(w, 400, "that is not a number of hours");
    hours = *given;
  }
  // 1.5 hours gives now + 5400. No hours gives 0, the mark for a place without an end.
  int64_t expiry = hours > 0 ? now + static_cast<int64_t>(hours * 3600) : 0;
  // Taken only once the request has passed its checks, so refused ones use up no ID.
  uint32_t id = link.nextID();
  std::string note = pinText(str(o, "note"), 100);
  if (Status s = link.send(sendWaypoint(id, name, note, iconCP, expiry, me, lat, lon)); !s)
    return http::writeJSON(w, json::object{{"ok", false}, {"error", s.error()}});
  putWaypoint(meshWaypoint{id, lat, lon, name, note, iconText(iconCP), me, "", now, expiry, true});
  (void)save();  // a failure is logged and the saver tries again
  http::writeJSON(w, json::object{{"ok", true}, {"id", id}});
}

void Store::handleMessages(Link& link, http::ResponseWriter& w, const http::Request& r) {
  const int64_t now = meshNow();
  if (r.method != "POST") {
    std::string sending = link.state();
    json::value list = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!messages_.empty()) {
        json::array a;
        for (auto m : messages_) {
          if (m.Name.empty()) {
            m.Name = nameOf(m.From);
            if (m.Name.empty()) m.Name = hexName(m.From);
          }
          a.push_back(messageJSON(m));
        }
        list = std::move(a);
      }
    }
    return http::writeJSON(w, json::object{{"messages", std::move(list)}, {"now", now}, {"sending", sending}});
  }
  auto body = readBody(r);
  if (!body) return http::writeError(w, 400, "could not read that");
  std::string text = pinText(str(*body, "text"), 200);
  if (text.empty()) return http::writeError(w, 400, "nothing to send");
  auto chosen = wholeOr(*body, "channel", 0, kMaxChannel, 0);
  if (!chosen) return http::writeError(w, 400, "that is not one of the radio's channels");
  const uint32_t channel = static_cast<uint32_t>(*chosen);
  uint32_t id = link.nextID();
  // Sent before it is recorded, so a message the link refused does not show up in the list as
  // sent.
  if (Status s = link.send(sendText(text, channel, id)); !s)
    return http::writeJSON(w, json::object{{"ok", false}, {"error", s.error()}});
  {
    std::lock_guard lock(mu_);
    messages_.push_back(meshMessage{id, link.node(), "This Larder", text, now, channel, true});
    if (messages_.size() > kMaxMessages) messages_.erase(messages_.begin(), messages_.end() - kMaxMessages);
    dirty_ = true;
  changes_++;
  }
  (void)save();  // a failure is logged and the saver tries again
  http::writeJSON(w, json::object{{"ok", true}, {"id", id}});
}

}  // namespace fh::mesh
