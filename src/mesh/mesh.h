// The mesh radio: the link to a Meshtastic radio on a serial port (one
// background thread that finds, wakes and listens to it), and the store of
// what it heard — nodes, tracks, messages and waypoints — kept in
// "mesh.json" and shown through the "/api/mesh/..." requests.
//
// Lock order: the link's lock may be held while the store's is taken
// (status() names the radio); never the other way round.
#pragma once

#include <boost/json/fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "http/request.h"
#include "mesh/messages.h"
#include "mesh/wire.h"
#include "util/cancel.h"
#include "util/result.h"
#include "util/tasks.h"

namespace fh::mesh {

// The clock of all mesh code, in Unix seconds; tests may replace it.
extern int64_t (*meshNow)();

class Store;

class Link {
 public:
  // heartbeatEvery and firstDelay are 4 minutes and 2 seconds; tests shorten them.
  explicit Link(Store& store, std::chrono::milliseconds heartbeatEvery = std::chrono::minutes(4),
                std::chrono::milliseconds firstDelay = std::chrono::seconds(2))
      : store_(store), heartbeatEvery_(heartbeatEvery), firstDelay_(firstDelay) {}
  ~Link();  // stops and joins the background thread
  // Starts the background thread unless enabled is false ("off").
  void start(const std::string& device, bool enabled);
  boost::json::object status();
  std::string state();
  void set(const std::string& state, const std::string& error);
  // Writes one framed message to the radio.
  Status send(std::string_view message);
  uint32_t nextID();
  uint32_t node() const { return node_.load(); }

 private:
  Status runSession(const std::string& path, const Cancel& cancel);
  Status converse(Port& port);
  void clear();

  Store& store_;
  const std::chrono::milliseconds heartbeatEvery_, firstDelay_;
  std::atomic<uint32_t> node_{0};
  std::mutex mu_;  // guards the members below
  Port* writer_ = nullptr;
  std::string state_, error_, device_;
  int64_t since_ = 0;
  int32_t counter_ = 0;

  TaskGroup tasks_;  // the background thread; declared last, so stopped first
};

// The device to use: the given one when it exists, else the first of the
// usual radio device names that exists.
std::string findMeshPort(const std::string& device);

struct meshNode {
  uint32_t Num = 0;
  std::string Name, Short;
  double Lat = 0, Lon = 0;
  int32_t Alt = 0;
  bool HasPos = false;
  int64_t PosAt = 0;
  uint32_t Precision = 0;
  int64_t Heard = 0;
  float SNR = 0;
  int32_t RSSI = 0;
};
struct trackPoint {
  double Lat = 0, Lon = 0;
  int64_t T = 0;
  uint32_t Prec = 0;
};
struct meshMessage {
  uint32_t ID = 0, From = 0;
  std::string Name, Text;
  int64_t T = 0;
  uint32_t Channel = 0;
  bool Mine = false;
};
struct meshWaypoint {
  uint32_t ID = 0;
  double Lat = 0, Lon = 0;
  std::string Name, Note, Icon;
  uint32_t From = 0;
  std::string By;
  int64_t T = 0, Expire = 0;
  bool Mine = false;
};

class Store {
 public:
  // file: "mesh.json" beside the settings file.
  explicit Store(std::string file) : file_(std::move(file)) {}
  ~Store();  // stops the saver, saving what changed
  void load();
  // Writes the file when something changed. A failed save keeps the change
  // pending (the saver tries again) and is logged once until a save works.
  Status save();
  // Starts the saver thread: a save every 20 seconds when something changed.
  void startSaver();

  void heard(const meshHeard& h);
  void sawNode(bool fromDatabase, const meshHeard& h);
  void putWaypoint(meshWaypoint w);
  std::string nodeName(uint32_t num);

  void handleStatus(Link& link, http::ResponseWriter& w, const http::Request& r);
  void handleNodes(Link& link, http::ResponseWriter& w, const http::Request& r);
  void handleTrack(http::ResponseWriter& w, const http::Request& r);
  void handleMap(Link& link, http::ResponseWriter& w, const http::Request& r);
  void handleWaypoint(Link& link, http::ResponseWriter& w, const http::Request& r);
  void handleMessages(Link& link, http::ResponseWriter& w, const http::Request& r);

  // For tests.
  size_t nodeCount();
  size_t messageCount();

 private:
  meshNode& node(uint32_t num);  // requires mu_
  void setPos(meshNode& n, const meshPos& p);  // requires mu_
  void forgetOldest();                          // requires mu_
  std::string nameOf(uint32_t num);             // requires mu_
  std::string encode();                         // requires mu_

  const std::string file_;
  // Lock order: saveMu_ before mu_. saveMu_ makes saves one at a time, so
  // that an older picture of the store never lands after a newer one.
  std::mutex saveMu_;
  bool saveFailing_ = false;  // guarded by saveMu_
  std::mutex mu_;  // guards the members below
  std::map<uint32_t, meshNode> nodes_;
  std::map<uint32_t, std::vector<trackPoint>> tracks_;
  std::vector<meshMessage> messages_;
  std::vector<meshWaypoint> waypoints_;
  bool dirty_ = false;
  uint64_t changes_ = 0;  // bumped with every change, so a save knows what it covered

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;  // guarded by stopMu_
  std::jthread saver_;     // declared last: joined first
};

// Helpers with their own tests.
double metresApart(double lat1, double lon1, double lat2, double lon2);
double vagueMetres(uint32_t precision);
std::vector<std::pair<double, double>> circleAround(double lat, double lon, double metres);  // [lon, lat]
std::string iconText(int32_t codePoint);
Result<uint32_t> parseNodeNum(std::string_view s);

}  // namespace fh::mesh
