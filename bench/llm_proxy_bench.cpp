// Streaming through "/llm/": the time to the first byte of a streamed chat
// answer and the delay of each piece, through the library's pass-through
// against asking the model server (the tests' stand-in) directly, in one run.
//
//   llm_proxy_bench [requests]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Wall-clock time rather than a steady clock, because ask() subtracts "sent" stamps written by
// another process, so both sides must count from the same epoch.
double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Port 0 in the zeroed address makes the kernel pick a free port, which getsockname reads back.
// The socket is closed so that the server started next can bind that port.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The child's stdout and stderr go to /dev/null (flag 1 is O_WRONLY), which keeps the report
// readable. args only points into argv's strings, and args[0] must be a path, as posix_spawn does
// not search PATH.
pid_t start(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 1, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 1, 0);
  pid_t pid = 0;
  posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

struct Timing {
  // Stays -1 when the connection fails or closes before a byte arrives; main uses that to tell
  // whether a server is up yet.
  double firstByte = -1;           // seconds from sending to the first byte
  std::vector<double> pieceDelay;  // seconds from the server's "sent" to arrival
};

// One streamed chat request to 127.0.0.1:port at path.
Timing ask(int port, const std::string& path) {
  Timing t;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return t;
  }
  std::string body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  // Taken after connect, so the TCP handshake is not part of firstByte.
  double sent = nowSeconds();
  send(fd, req.data(), req.size(), 0);
  std::string got;
  size_t scanned = 0;
  char buf[8192];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    double at = nowSeconds();
    if (t.firstByte < 0) t.firstByte = at - sent;
    got.append(buf, static_cast<size_t>(n));
    // got keeps the whole reply, so a marker split between two reads is still found, and scanned
    // moves past each match so that it counts once. The 8 is the length of the marker up to the
    // number. Pieces that arrive in one read share the same arrival time.
    for (size_t p; (p = got.find("\"sent\": ", scanned)) != std::string::npos;) {
      t.pieceDelay.push_back(at - std::strtod(got.c_str() + p + 8, nullptr));
      scanned = p + 8;
    }
    // The end marker stops the reading at once, without waiting for the server to close the
    // connection.
    if (got.find("[DONE]") != std::string::npos) break;
  }
  close(fd);
  return t;
}

// Sorts its own copy. With an even count it takes the upper middle value: 40 samples give index
// 20, the 21st smallest.
double p50(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 40;
  const int aiPort = freePort(), libPort = freePort();
  // Set before start(), because the children get a copy of this process's environment when they
  // are spawned.
  setenv("FAKE_LLAMA_PIECES", "20", 1);
  setenv("FAKE_LLAMA_PIECE_MS", "5", 1);
  pid_t ai = start({FERNHOLD_SOURCE_DIR "/tests/peers/fake-llama-server", "--port", std::to_string(aiPort)});
  char root[] = "/tmp/fernhold-bench-XXXXXX";
  mkdtemp(root);
  pid_t lib = start({FERNHOLD_BINARY, "-nobrowser", "-nolaunch", "-root", root, "-port", std::to_string(libPort), "-llm",
                     "http://127.0.0.1:" + std::to_string(aiPort)});
  // Up to 100 tries with 100 ms between them. The library is asked only once the model server has
  // answered, and these first answers are thrown away, so start-up costs stay out of the samples.
  for (int i = 0; i < 100 && (ask(aiPort, "/v1/chat/completions").firstByte < 0 ||
                              ask(libPort, "/llm/v1/chat/completions").firstByte < 0);
       i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::vector<double> directFirst, proxyFirst, directPiece, proxyPiece;
  for (int i = 0; i < requests; i++) {  // alternate, so both see the same machine
    Timing d = ask(aiPort, "/v1/chat/completions");
    Timing p = ask(libPort, "/llm/v1/chat/completions");
    directFirst.push_back(d.firstByte);
    proxyFirst.push_back(p.firstByte);
    directPiece.insert(directPiece.end(), d.pieceDelay.begin(), d.pieceDelay.end());
    proxyPiece.insert(proxyPiece.end(), p.pieceDelay.begin(), p.pieceDelay.end());
  }
  kill(lib, SIGTERM);
  kill(ai, SIGTERM);
  waitpid(lib, nullptr, 0);
  waitpid(ai, nullptr, 0);
  rmdir(root);

  // The difference of the two medians, in milliseconds: 2.5 ms through the library and 2.0 ms
  // direct give 0.5 ms added.
  double addedFirst = (p50(proxyFirst) - p50(directFirst)) * 1e3;
  double addedPiece = (p50(proxyPiece) - p50(directPiece)) * 1e3;
  std::printf("first byte p50: direct %.3f ms, through /llm/ %.3f ms, added %.3f ms (goal < 1 ms)\n",
              p50(directFirst) * 1e3, p50(proxyFirst) * 1e3, addedFirst);
  std::printf("piece delay p50: direct %.3f ms, through /llm/ %.3f ms, added %.3f ms (goal < 1 ms)\n",
              p50(directPiece) * 1e3, p50(proxyPiece) * 1e3, addedPiece);
  return 0;
}
