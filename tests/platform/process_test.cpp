#include "platform/process.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/program.h"

namespace fh::platform {
namespace {

// A file that cannot be opened gives the same empty string as an empty one, so callers compare
// with the full expected text.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes an executable shell script below the test folder and returns its full path. The mode has
// to be set because the script is started directly, not handed to a shell as an argument.
std::string script(const test::TempDir& dir, const std::string& rel, const std::string& body) {
  std::string p = dir.write(rel, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(ProcessTest, StartsInItsOwnFolderWithOutputInTheLogAndEmptyInput) {
  test::TempDir dir;
  // read fails at once on an empty input, so the script prints no-input; given a line it would
  // print "got ...", and on an open, silent input it would hang.
  std::string prog =
      script(dir, "tools/child.sh", "pwd\nread line && echo \"got $line\" || echo no-input\necho oops >&2\n");
  setLogFolder(dir.path() + "/state/logs");
  // A stale log is emptied.
  dir.write("state/logs/child.log", "old contents that must go\n");
  auto p = startProc(prog, "child.log", {});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ((*p)->wait(), 0);
  // One exact comparison covers four things: the working folder is the script's own, input is
  // empty, error output joins the same log, and the stale line is gone.
  EXPECT_EQ(slurp(dir.path() + "/state/logs/child.log"), dir.path() + "/tools\nno-input\noops\n");
}

TEST(ProcessTest, ReportsAProgramThatCannotStart) {
  test::TempDir dir;
  setLogFolder(dir.path() + "/logs");
  auto p = startProc(dir.path() + "/no/such/kiwix-serve", "kiwix-serve.log", {"--port", "1"});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find("no/such/kiwix-serve"), std::string::npos) << p.error();
}

// A child stuck between fork and its program (as under an emulator) does
// not hang the start: it is killed and the start tried again; three stuck
// in a row are a failure told in a sentence, and nothing is left behind.
TEST(ProcessTest, AChildThatNeverBeginsIsKilledAndStartedAgain) {
  test::TempDir dir;
  std::string prog = script(dir, "tools/child.sh", "echo began\n");
  setLogFolder(dir.path() + "/logs");
  // Two stalls are one short of the three that count as failure, so the third attempt runs the
  // script and the log holds "began" once.
  stallNextChildrenForTests(2, std::chrono::milliseconds(300));
  auto p = startProc(prog, "child.log", {});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ((*p)->wait(), 0);
  EXPECT_EQ(slurp(dir.path() + "/logs/child.log"), "began\n");

  stallNextChildrenForTests(3, std::chrono::milliseconds(300));
  auto stuck = startProc(prog, "child.log", {});
  // Reset before the assertions: a failing ASSERT leaves the test at once, and a leftover stall
  // setting would reach the next test in this process.
  stallNextChildrenForTests(0, std::chrono::seconds(5));
  ASSERT_FALSE(stuck.ok());
  EXPECT_NE(stuck.error().find("did not begin to run"), std::string::npos) << stuck.error();
  // Every stalled child was reaped: none is left for this process to wait for.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means no children at all. A running child would have made waitpid return 0, and an
  // unreaped one its pid.
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, StopChildrenKillsListedChildrenAndRunsTheStopHook) {
  test::TempDir dir;
  setLogFolder(dir.path() + "/logs");
  // exec turns the shell into sleep under the same pid, so the kill hits the sleeper itself and
  // leaves no orphan running for 100 seconds.
  std::string prog = script(dir, "sleeper.sh", "echo started\nexec sleep 100\n");
  auto p = startProc(prog, "sleeper.log", {});
  ASSERT_TRUE(p.ok()) << p.error();
  addChild(*p);
  bool hookRan = false;
  setStopHook([&] { hookRan = true; });
  auto t0 = std::chrono::steady_clock::now();
  stopChildren();
  int status = (*p)->wait();
  EXPECT_TRUE(hookRan);
  // A death by signal is reported the way a shell does, as 128 plus the signal number: here 137.
  EXPECT_EQ(status, 128 + 9);  // SIGKILL, not a polite request
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE((*p)->exited());
  (*p)->kill();  // harmless once reaped
  // The hook holds a reference to the local hookRan, so it must not stay installed after this
  // function returns.
  setStopHook(nullptr);
}

TEST(ProcessTest, FindFileTakesTheFirstInWalkOrderUnlessAPreferenceMatches) {
  test::TempDir dir;
  dir.write("tools/b/kiwix-serve", "");
  dir.write("tools/a/KIWIX-SERVE", "");
  dir.write("tools/a/sub/Kiwix-Serve", "");
  dir.write("tools/c/kiwix-serve.txt", "");
  std::string root = dir.path() + "/tools";
  // Names match whole but without regard to case: a/ is walked before b/, its own file comes
  // before the one in a/sub, and kiwix-serve.txt does not count.
  EXPECT_EQ(findFile(root, "kiwix-serve"), root + "/a/KIWIX-SERVE");
  // "nothing" matches no path and is passed over; "/B/" matches /b/ regardless of case and beats
  // the earlier hit in a/.
  EXPECT_EQ(findFile(root, "kiwix-serve", {"nothing", "/B/"}), root + "/b/kiwix-serve");
  EXPECT_EQ(findFile(root, "missing"), "");
  EXPECT_EQ(findFile(dir.path() + "/no-such-folder", "kiwix-serve"), "");
}

TEST(ProcessTest, FindProgramPrefersOverrideThenDriveThenMachine) {
  test::TempDir dir;
  dir.write("engine/x64/llama-server", "");
  dir.write("engine/vulkan-x64/llama-server", "");
  std::string folder = dir.path() + "/engine";
  // An override is returned as given, even when it does not exist.
  EXPECT_EQ(findProgram("llama-server", "/does/not/exist", folder, {"x64"}), "/does/not/exist");
  // The order of the subfolder list decides when both hold the program; a subfolder that does not
  // exist is skipped, as the next line shows.
  EXPECT_EQ(findProgram("llama-server", "", folder, {"vulkan-x64", "x64"}), folder + "/vulkan-x64/llama-server");
  EXPECT_EQ(findProgram("llama-server", "", folder, {"missing", "x64"}), folder + "/x64/llama-server");
  // Not on the drive: the machine's own copy.
  EXPECT_EQ(findProgram("sh", "", folder, {"x64"}), lookPath("sh"));
  EXPECT_EQ(findProgram("no-such-program-here", "", folder, {"x64"}), "");
}

// Everything a piped child's output pipe gives until it closes.
std::string drain(int fd) {
  // Takes over the descriptor and closes it. The end comes only when every process holding the
  // write end has closed it, so a background grandchild would keep this waiting.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The name in the stat line may itself contain spaces or brackets, so the state letter is found
// from the last ')'. In "42 (sleep) S 1" that is index 9 and the state is at 11. A zombie (Z) or a
// missing entry counts as ended.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  std::getline(stat, all);
  size_t close = all.rfind(')');
  return !all.empty() && close != std::string::npos && all.size() > close + 2 && all[close + 2] != 'Z';
}

TEST(ProcessTest, APipedChildGetsItsArgumentsVerbatimAndBothOutputs) {
  // After -c and its script, the next "sh" becomes $0 and the other four become "$@". printf
  // repeats its format for each, so any shell expansion on the way would show in the text.
  auto c = startPiped("sh", {"-c", "printf '%s|' \"$@\"; echo oops >&2", "sh", "a;b", "$HOME", "x y", "`id`"}, "/");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(drain(c->out), "a;b|$HOME|x y|`id`|oops\n");
  EXPECT_EQ(c->proc->wait(), 0);
  auto missing = startPiped("no-such-program-here", {}, "/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start \"no-such-program-here\": not found on this device");
}

TEST(ProcessTest, KillTreeEndsEverythingTheChildStarted) {
  // A script that starts two more programs (one ignoring SIGTERM) and waits.
  auto c = startPiped("sh", {"-c", "sleep 60 & (trap '' TERM; sleep 60) & echo $!; wait"}, "/");
  ASSERT_TRUE(c) << c.error();
  // Read byte by byte up to the newline, since the sleeping programs hold the pipe open and drain
  // would wait for them. The line is the pid of the subshell that ignores SIGTERM.
  std::string line;
  char ch;
  while (::read(c->out, &ch, 1) == 1 && ch != '\n') line += ch;
  const pid_t stubborn = std::stoi(line);
  const pid_t leader = c->proc->pid();
  EXPECT_EQ(::getpgid(leader), leader) << "a group of its own";
  EXPECT_EQ(::getpgid(stubborn), leader);
  EXPECT_TRUE(alive(stubborn));
  const auto t0 = std::chrono::steady_clock::now();
  killTree(*c->proc, std::chrono::milliseconds(300));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(c->proc->exited());
  // The stubborn process is not this one's child and cannot be waited for, so its state is polled,
  // for at most 100 x 20 ms = 2 seconds.
  for (int i = 0; i < 100 && alive(stubborn); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(alive(stubborn)) << "what the child started ends too";
  ::close(c->out);
}

TEST(ProcessTest, ListensOnTellsWhoseListeningSocketIsOnAPort) {
  // A listener of our own on a loopback port, and a child that holds none.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, which lets the kernel pick a free one; getsockname then reads it
  // back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const int port = ntohs(at.sin_port);
  EXPECT_EQ(listensOn(::getpid(), port), std::optional<bool>(false)) << "bound, not yet listening";
  ASSERT_EQ(::listen(fd, 4), 0);
  // Started while the listener is open: SOCK_CLOEXEC keeps the socket out of sleep, which the
  // false answer for the child's pid rests on.
  auto child = startPiped("sleep", {"30"}, "/");
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(listensOn(::getpid(), port), std::optional<bool>(true));
  EXPECT_EQ(listensOn(child->proc->pid(), port), std::optional<bool>(false));
  ::close(fd);
  EXPECT_EQ(listensOn(::getpid(), port), std::optional<bool>(false)) << "closed";

  // poll() reaps an ended child without waiting, and only once it has ended.
  EXPECT_FALSE(child->proc->poll());
  child->proc->kill();
  for (int i = 0; i < 250 && !child->proc->poll(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(child->proc->exited());
  // poll() has already reaped the child, so wait() must return the remembered status.
  EXPECT_EQ(child->proc->wait(), 128 + SIGKILL);
  ::close(child->out);
}

}  // namespace
}  // namespace fh::platform
