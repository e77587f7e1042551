/*
 * Runs programs with their output sent to files, and provides the temporary folders and ports such
 * tests need. Program's methods share status_, which stays -1 until waitFor() or wait() reaps the
 * child; from then on the stored status is used and the process id is neither signalled nor waited
 * for again. waitFor() and port() work by reading the output file again and again. PortBlock holds
 * ports taken, while unusedPort() merely finds one.
 */
#include "support/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fh::test {

namespace fs = std::filesystem;

std::string fernholdPath() { return FERNHOLD_BINARY; }

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "fernhold-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in tmpl itself, so it needs the string's own
  // writable buffer.
  char* p = mkdtemp(tmpl.data());
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again so that removal works after permission tests.
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content) const {
  fs::path full = fs::path(path_) / rel;
  fs::create_directories(full.parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full.string();
}

namespace {
// An ELF file for 64-bit ARM (machine 183), named by a path.
bool isArm64Program(const std::string& path) {
  // A bare name is looked up on PATH later by posix_spawnp, so there is no file to open here; it
  // counts as not arm64.
  if (path.find('/') == std::string::npos) return false;
  std::ifstream in(path, std::ios::binary);
  unsigned char h[20] = {};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
  // Bytes 18 and 19 hold the machine number, low byte first: 183 and 0 give 183 | 0 << 8 = 183.
  return h[0] == 0x7f && h[1] == 'E' && h[2] == 'L' && h[3] == 'F' && (h[18] | h[19] << 8) == 183;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

Program::Program(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Files, unlike pipes, do not fill up and block a child whose output nobody is reading, and they
  // can be read again from the start.
  posix_spawn_file_actions_addopen(&fa, 1, (dir_.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (dir_.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  // Variables given by the test replace the inherited ones of the same name.
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e; e++) {
    std::string var = *e;
    bool replaced = false;
    for (const auto& mine : env) replaced = replaced || nameOf(mine) == nameOf(var);
    if (!replaced) envStore.push_back(var);
  }
  for (const auto& e : env) envStore.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken once envStore is complete; a later push_back could move the strings and
  // leave envp pointing at freed memory.
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // An arm64 program (the arm64 build's tests run under emulation) starts
  // through the emulator the test run names.
  const char* emulator = std::getenv("FERNHOLD_TEST_EMULATOR");
  // The emulator becomes argv[0], the program that is spawned, and the path of the arm64 program
  // moves up to be its first argument.
  if (emulator && *emulator && isArm64Program(program)) argv.insert(argv.begin(), const_cast<char*>(emulator));
  int err = posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  if (err != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Program::~Program() {
  // A child that was already reaped must not be signalled, as its process id may belong to another
  // process by now. Waiting after SIGKILL leaves no zombie and ends the child before dir_ removes
  // its output files.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
}

std::string Program::out() const { return slurp(dir_.path() + "/out"); }
std::string Program::err() const { return slurp(dir_.path() + "/err"); }

bool Program::waitFor(const std::string& text, int timeoutMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    if (out().find(text) != std::string::npos) return true;
    int st;
    if (status_ < 0 && waitpid(pid_, &st, WNOHANG) == pid_) {
      // An exit with 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137. The result is 0 or
      // more, so status_ also tells that the child was reaped.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Look once more: the text may have been written between the check above and the program's
      // end.
      return out().find(text) != std::string::npos;
    }
    if (status_ >= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Program::port(int timeoutMs) {
  const std::string marker = "Open this in a web browser:   http://127.0.0.1:";
  // The address is searched for after this text has appeared; when either is missing the result is
  // 0. atoi stops at the first character after the digits.
  if (!waitFor("(The AI takes", timeoutMs)) return 0;
  std::string o = out();
  auto pos = o.find(marker);
  return pos == std::string::npos ? 0 : std::atoi(o.c_str() + pos + marker.size());
}

void Program::signal(int sig) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

int Program::wait(int timeoutMs) {
  if (status_ >= 0) return status_;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < until) {
    int st;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::vector<std::string> libraryArgs(const std::string& root, int port, std::vector<std::string> extra) {
  std::vector<std::string> args{"-nobrowser", "-nolaunch", "-root", root, "-index", root + "/index",
                                "-port", std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

int unusedPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, so bind lets the system choose a free one and getsockname reads it
  // back. Closing the socket frees the port again, so another process can take it before the
  // caller does; WebServer tries anew with another port in that case.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace fh::test

namespace fh::test {

namespace {
int listenOn(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 4) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}
}  // namespace

// The process id sets the first base, so that test programs running side by side tend to start
// apart. Process 100 begins at 20000 + 13100 % 12000 = 21100, and its second attempt at 20000 +
// 14077 % 12000 = 22077.
PortBlock::PortBlock(int count) {
  for (int attempt = 0; attempt < 50; attempt++) {
    // Below the system's range of ports for outgoing connections (from
    // 32768), which other tests' clients take at any moment.
    int base = 20000 + (static_cast<int>(::getpid()) * 131 + attempt * 977) % 12000;
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
      int fd = listenOn(base + i);
      if (fd < 0) break;
      fds.push_back(fd);
    }
    // The block is taken whole or not at all: after a partial run its sockets are closed and the
    // next base is tried. If 50 attempts fail, base_ stays 0 and fds_ empty.
    if (static_cast<int>(fds.size()) == count) {
      base_ = base;
      fds_ = fds;
      return;
    }
    for (int fd : fds) ::close(fd);
  }
}

PortBlock::~PortBlock() {
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void PortBlock::release(int offset) {
  if (fds_[offset] >= 0) ::close(fds_[offset]);
  // Marks the port as released, so that the destructor does not close a descriptor number that may
  // have been reused since. offset must be below the count of the block.
  fds_[offset] = -1;
}

// dir is declared before program_ in the class, so it exists when this path is built from it.
// Swapping the two members would read an unbuilt dir.
DriveCopy::DriveCopy() : program_(dir.path() + "/Fernhold/bin/fernhold") {
  std::filesystem::create_directories(dir.path() + "/Fernhold/bin");
  std::filesystem::copy_file(fernholdPath(), program_);
}

}  // namespace fh::test
