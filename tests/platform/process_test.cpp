#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/program.h"

namespace fh::platform {
namespace {

std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string script(const test::TempDir& dir, const std::string& rel, const std::string& body) {
  std::string p = dir.write(rel, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(ProcessTest, StartsInItsOwnFolderWithOutputInTheLogAndEmptyInput) {
  test::TempDir dir;
  std::string prog = script(dir, "tools/child.sh", "pwd\nread line && echo \"got $line\" || echo no-input\necho oops >&2\n");
  setLogFolder(dir.path() + "/state/logs");
  // A stale log is emptied.
  dir.write("state/logs/child.log", "old contents that must go\n");
  auto p = startProc(prog, "child.log", {});
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ((*p)->wait(), 0);
  EXPECT_EQ(slurp(dir.path() + "/state/logs/child.log"), dir.path() + "/tools\nno-input\noops\n");
}

TEST(ProcessTest, ReportsAProgramThatCannotStart) {
  test::TempDir dir;
  setLogFolder(dir.path() + "/logs");
  auto p = startProc(dir.path() + "/no/such/kiwix-serve", "kiwix-serve.log", {"--port", "1"});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().find("no/such/kiwix-serve"), std::string::npos) << p.error();
}

TEST(ProcessTest, StopChildrenKillsListedChildrenAndRunsTheStopHook) {
  test::TempDir dir;
  setLogFolder(dir.path() + "/logs");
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
  EXPECT_EQ(status, 128 + 9);  // SIGKILL, not a polite request
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE((*p)->exited());
  (*p)->kill();  // harmless once reaped
  setStopHook(nullptr);
}

TEST(ProcessTest, FindFileTakesTheFirstInWalkOrderUnlessAPreferenceMatches) {
  test::TempDir dir;
  dir.write("tools/b/kiwix-serve", "");
  dir.write("tools/a/KIWIX-SERVE", "");
  dir.write("tools/a/sub/Kiwix-Serve", "");
  dir.write("tools/c/kiwix-serve.txt", "");
  std::string root = dir.path() + "/tools";
  EXPECT_EQ(findFile(root, "kiwix-serve"), root + "/a/KIWIX-SERVE");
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
  EXPECT_EQ(findProgram("llama-server", "", folder, {"vulkan-x64", "x64"}), folder + "/vulkan-x64/llama-server");
  EXPECT_EQ(findProgram("llama-server", "", folder, {"missing", "x64"}), folder + "/x64/llama-server");
  // Not on the drive: the machine's own copy.
  EXPECT_EQ(findProgram("sh", "", folder, {"x64"}), lookPath("sh"));
  EXPECT_EQ(findProgram("no-such-program-here", "", folder, {"x64"}), "");
}

}  // namespace
}  // namespace fh::platform
