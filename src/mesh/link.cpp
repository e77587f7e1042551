/*
 * Keeps a conversation with a radio going over a serial port, reconnecting whenever it breaks. The
 * background loop in start() looks for a device and opens it through runSession(), and converse()
 * then wakes the radio, asks for its configuration and passes what it decodes to the store until
 * an error or a stop. Other threads join in through send(), which finds the port in writer_. That
 * pointer is valid only during a conversation, so it is set and cleared under mu_, the lock that
 * also guards the reported state.
 */
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "mesh/mesh.h"
#include "platform/serial.h"

namespace fh::mesh {

int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}
int64_t (*meshNow)() = systemNow;

namespace {

std::mt19937& rng() {
  static std::mt19937 r(std::random_device{}());
  return r;
}
// The generator is not thread-safe, and both the link's thread and callers of nextID() draw from
// it.
std::mutex rngMu;
uint32_t random31() {
  std::lock_guard lock(rngMu);
  return rng()() & 0x7FFFFFFF;
}

// The open serial port. A read waits for the radio or for the link to be
// stopped, whichever comes first.
class FdPort : public Port {
 public:
  // Takes over fd and closes it at the end. A stop writes to the eventfd, which wakes a read()
  // that is waiting in poll().
  FdPort(int fd, const Cancel& cancel)
      : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), cancel_(cancel), onStop_(cancel, [this] {
          uint64_t one = 1;
          (void)!::write(wake_, &one, sizeof one);
        }) {}
  ~FdPort() override {
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      // If no eventfd could be made, only the port is watched, and a stop is noticed when the
      // radio next sends something.
      if (::poll(p, wake_ >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("poll: ") + std::strerror(errno));
      }
      // Tested before reading, so a stop wins even when bytes are waiting.
      if (cancel_.fired()) return fail("stopped");
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR && errno != EAGAIN) return fail(std::string("read: ") + std::strerror(errno));
    }
  }
  Status write(std::string_view data) override {
    // The port may take only part of the data at a time, so the rest is offered again until
    // nothing is left.
    while (!data.empty()) {
      ssize_t put = ::write(fd_, data.data(), data.size());
      if (put < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("write: ") + std::strerror(errno));
      }
      data.remove_prefix(static_cast<size_t>(put));
    }
    return {};
  }

 private:
  int fd_;
  int wake_;
  Cancel cancel_;
  OnCancel onStop_;  // declared last: removed first
};

Result<std::unique_ptr<Port>> openMeshPort(const std::string& path, const Cancel& cancel) {
  if (Status s = platform::setupSerial(path); !s) return fail(s.error());
  // O_NOCTTY keeps the serial line from becoming the program's controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM)
      return fail("no permission to use " + path + ": the program needs to be in the 'dialout' group");
    return fail("open " + path + ": " + std::strerror(errno));
  }
  return std::unique_ptr<Port>(new FdPort(fd, cancel));
}

}  // namespace

std::string findMeshPort(const std::string& device) {
  struct stat st {};
  // A named device is used or nothing is: when it is missing, the usual names are not tried.
  if (!device.empty()) return ::stat(device.c_str(), &st) == 0 ? device : "";
  for (const char* c : {"/dev/meshtastic", "/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyUSB0", "/dev/ttyUSB1",
                        "/dev/tty.usbmodem*", "/dev/tty.usbserial*", "/dev/cu.usbmodem*"}) {
    std::string cand = c;
    if (cand.find_first_of("*?") != std::string::npos) {
      glob_t g{};
      std::string first;
      // The first match in glob's sorted order is taken. No match or an error moves on to the next
      // name.
      if (::glob(c, 0, nullptr, &g) == 0 && g.gl_pathc > 0) first = g.gl_pathv[0];
      globfree(&g);
      if (!first.empty()) return first;
    } else if (::stat(c, &st) == 0 && S_ISCHR(st.st_mode)) {
      return cand;
    }
  }
  return "";
}

void Link::set(const std::string& state, const std::string& error) {
  std::lock_guard lock(mu_);
  state_ = state;
  error_ = error;
  if (state == "ready") {
    // Keeps the time of the first "ready", so setting it again does not restart the count. Any
    // other state resets it.
    if (since_ == 0) since_ = meshNow();
  } else {
    since_ = 0;
  }
}

std::string Link::state() {
  std::lock_guard lock(mu_);
  return state_;
}

boost::json::object Link::status() {
  std::lock_guard lock(mu_);
  boost::json::object o;
  o["state"] = state_;
  o["device"] = device_;
  if (!error_.empty()) o["error"] = error_;
  if (uint32_t n = node_.load()) {
    o["node"] = store_.nodeName(n);
    o["nodeNum"] = n;
  }
  if (since_ != 0) o["since"] = since_;
  return o;
}

Status Link::send(std::string_view message) {
  // Held through the whole write, so frames from the heartbeat and from requests do not mix, and
  // clear() cannot withdraw the port halfway.
  std::lock_guard lock(mu_);
  if (!writer_) return fail("the mesh radio is not connected");
  return writeFrame(*writer_, message);
}

uint32_t Link::nextID() {
  int32_t c;
  {
    std::lock_guard lock(mu_);
    c = ++counter_;
  }
  // The upper 19 bits are random and the lower 12 count up: a random 0x12345678 with counter 5
  // gives 0x12345005. Any 4096 calls in a row thus get different ids, and a restart is unlikely to
  // repeat old ones.
  return (random31() & ~0xFFFu) | (static_cast<uint32_t>(c) & 0xFFF);
}

// Waits for a send in progress. Afterwards send() refuses, so the port may be destroyed.
void Link::clear() {
  std::lock_guard lock(mu_);
  writer_ = nullptr;
  node_ = 0;
}

Link::~Link() { tasks_.stop(); }

void Link::start(const std::string& device, bool enabled) {
  if (!enabled) {
    set("off", "");
    return;
  }
  tasks_.run([this, device](const Cancel& cancel) {
    std::chrono::milliseconds delay = firstDelay_;
    while (!cancel.fired()) {
      std::string path = findMeshPort(device);
      if (!path.empty()) {
        Status s = runSession(path, cancel);
        if (cancel.fired()) break;
        set("looking", s.ok() ? "" : s.error());
        if (!s.ok()) std::fprintf(stderr, "mesh radio on %s: %s\n", path.c_str(), s.error().c_str());
      } else {
        set("looking", "");
      }
      if (cancel.sleepFor(delay)) break;
      // While no device is found the wait doubles up to a minute: 2, 4, 8, 16, 32, 60 seconds by
      // default. Finding one resets it, even if the session then fails.
      delay = !path.empty() ? firstDelay_ : std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(60));
    }
  });
}

Status Link::runSession(const std::string& path, const Cancel& cancel) {
  auto port = openMeshPort(path, cancel);
  if (!port) return fail(port.error());
  {
    std::lock_guard lock(mu_);
    device_ = path;
  }
  return converse(**port);
}

Status Link::converse(Port& port) {
  {
    std::lock_guard lock(mu_);
    writer_ = &port;
  }
  // These bytes and the short pause wake the radio before the first framed message.
  if (Status s = port.write(std::string(32, static_cast<char>(0xC3))); !s) {
    clear();
    return s;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint32_t configID = random31();
  // Zero is the value of an id that was not given, so it cannot serve to recognise the answer.
  if (configID == 0) configID = 1;
  if (Status s = writeFrame(port, wantConfig(configID)); !s) {
    clear();
    return s;
  }
  set("talking", "");

  // The heartbeat, every 4 minutes while this conversation lasts; it ends
  // and is joined with the conversation.
  Cancel heartbeatStop;
  std::jthread beat([this, heartbeatStop] {
    while (!heartbeatStop.sleepFor(heartbeatEvery_))
      if (!send(heartbeat()).ok()) return;
  });
  auto end = [&](Status why) {
    // The order matters: without the cancel, the join would wait on a sleeping heartbeat, and the
    // port is withdrawn once that thread is gone.
    heartbeatStop.cancel();
    beat.join();
    clear();
    return why;
  };

  FrameReader reader(port);
  for (;;) {
    auto payload = reader.next();
    if (!payload) return end(fail(payload.error()));
    auto msg = readFromRadio(*payload);
    if (!msg) {
      std::fprintf(stderr, "mesh: a packet could not be read (%s)\n", msg.error().c_str());
      // The frame was already taken off the stream whole, so reading can go on with the next one.
      continue;
    }
    switch (msg->kind) {
      case 2: store_.heard(msg->packet); break;
      case 3: {
        std::lock_guard lock(mu_);
        node_ = msg->myNode;
        break;
      }
      case 4: store_.sawNode(true, msg->node); break;
      case 7:
        // An answer with another id belongs to an earlier request and does not make the link
        // ready.
        if (msg->configID == configID) set("ready", "");
        break;
      // Ending the conversation makes the loop in start() connect again and ask for the
      // configuration anew.
      case 8: return end(fail("the radio restarted"));
      default: break;
    }
  }
}

}  // namespace fh::mesh
