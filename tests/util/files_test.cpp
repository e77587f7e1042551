/*
 * Tests the file helpers on real folders: saving a whole state file, making a path absolute and
 * joining a path below a root. Each save test works in a TempDir of its own, saves through
 * writeStateFile, then reads the content back or lists the folder, since a stray temporary file
 * counts as a failure just as wrong content does. The joining cases are plain strings and need no
 * files on disk.
 */
#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"

namespace fh {
namespace {

namespace fs = std::filesystem;

// The order of directory_iterator is unspecified, so callers compare a single name, a count or a
// set, not a list of several names.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

TEST(StateFileTest, ReplacesTheWholeFileWithItsMode) {
  test::TempDir dir;
  const std::string path = dir.path() + "/state.json";
  // The first content is longer than the second, so a save that wrote over the old bytes without
  // cutting the file would leave a tail behind. The mode differs too: the second save must apply
  // its own 0644 and not keep the 0600 of the file it replaces.
  ASSERT_TRUE(writeStateFile(path, "first version, longer", 0600).ok());
  ASSERT_TRUE(writeStateFile(path, "second", 0644).ok());
  EXPECT_EQ(*readFile(path), "second");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"state.json"}) << "no temporary file is left";
}

TEST(StateFileTest, ALinkKeepsPointingAtItsFile) {
  test::TempDir dir;
  fs::create_directories(dir.path() + "/elsewhere");
  const std::string real = dir.path() + "/elsewhere/settings.json";
  ASSERT_TRUE(writeFile(real, "old").ok());
  // The target is relative, so it resolves from the folder of the link and not from the working
  // folder of the test. A save that renamed its new file over the link itself would turn the link
  // into a plain file and leave "old" in the real one; the two checks below catch both.
  fs::create_symlink("elsewhere/settings.json", dir.path() + "/settings.json");
  ASSERT_TRUE(writeStateFile(dir.path() + "/settings.json", "new").ok());
  EXPECT_TRUE(fs::is_symlink(dir.path() + "/settings.json"));
  EXPECT_EQ(*readFile(real), "new");
  // A link to a file not made yet makes it.
  fs::create_symlink(dir.path() + "/elsewhere/later.json", dir.path() + "/later.json");
  ASSERT_TRUE(writeStateFile(dir.path() + "/later.json", "made").ok());
  EXPECT_EQ(*readFile(dir.path() + "/elsewhere/later.json"), "made");
}

TEST(StateFileTest, AFailedSaveSaysWhyAndLeavesTheOldFile) {
  test::TempDir dir;
  // Nothing can be renamed over a folder.
  fs::create_directories(dir.path() + "/taken");
  // The failure comes late here, when the data is ready and only the final name is refused, so the
  // listing below also shows that the temporary file was cleaned up.
  Status st = writeStateFile(dir.path() + "/taken", "data");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("Is a directory"), std::string::npos) << st.error();
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
  // No folder at all.
  st = writeStateFile(dir.path() + "/missing/state.json", "data");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("No such file or directory"), std::string::npos) << st.error();
}

TEST(StateFileTest, SavesAtTheSameTimeNeverMix) {
  test::TempDir dir;
  const std::string path = dir.path() + "/mesh.json";
  std::set<std::string> versions;
  // Six versions of 1000, 4000, 7000 up to 16000 bytes, each made of one letter from 'a' to 'f'.
  // As both length and letter differ, a file mixed from two saves, or cut short, equals none of
  // them.
  for (int t = 0; t < 6; t++) versions.insert(std::string(1000 + 3000 * t, static_cast<char>('a' + t)));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (const auto& v : versions)
    writers.emplace_back([&, v] {
      // Six threads save 40 times each, 240 saves to one path. Which version ends up last is left
      // open; the test asks only that it is a whole one and that no save failed.
      for (int i = 0; i < 40; i++)
        if (!writeStateFile(path, v).ok()) failures++;
    });
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(versions.count(*readFile(path)), 1u) << "the file is one whole version";
  EXPECT_EQ(namesIn(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace fh

namespace fh {
namespace {

TEST(StateFileTest, LeftoversOfInterruptedSavesAreRemovedWhenAsked) {
  test::TempDir dir;
  const std::string path = dir.path() + "/copy.img";
  // Sets both the access and the modification time back, so 11 minutes ago is the present time
  // less 660 seconds. An ASSERT in here leaves only the lambda, not the test around it.
  auto make = [&](const std::string& name, int minutesAgo) {
    ASSERT_TRUE(writeFile(dir.path() + "/" + name, "partial").ok());
    const timespec when[2] = {{::time(nullptr) - minutesAgo * 60, 0}, {::time(nullptr) - minutesAgo * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() + "/" + name).c_str(), when, 0), 0);
  };
  make("copy.img.tmp-AbC123", 11);   // cut short long ago: removed
  make("copy.img.tmp-XyZ789", 2);    // written to lately (a save in progress): kept
  make("copy.img.tmp-old", 60);      // not a name the writer makes: kept
  make("other.img.tmp-AbC123", 60);  // another file's: kept
  StateWrite plain;
  ASSERT_TRUE(writeStateFile(path, "first", plain).ok());
  // Four prepared files and copy.img itself make five. The next save, with removeLeftovers set,
  // may take away just one of them.
  EXPECT_EQ(namesIn(dir.path()).size(), 5u) << "left alone unless asked";
  StateWrite how;
  how.removeLeftovers = true;
  ASSERT_TRUE(writeStateFile(path, "second", how).ok());
  auto names = namesIn(dir.path());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"copy.img", "copy.img.tmp-XyZ789", "copy.img.tmp-old", "other.img.tmp-AbC123"}));
  EXPECT_EQ(*readFile(path), "second");
}

// Paths for child programs that run in their own folder: a relative one
// names, from anywhere, what it named from our working folder.
TEST(AbsolutePathTest, NamesTheSameFileFromAnyFolder) {
  test::TempDir dir;
  const std::string file = dir.write("Encyclopedia/wiki.zim", "zim");
  // Taken from the working folder of the test, which is what absolutePath has to resolve it
  // against.
  const std::string rel = fs::relative(file).string();
  ASSERT_NE(rel[0], '/');
  const std::string full = absolutePath(rel);
  EXPECT_EQ(full[0], '/') << full;
  // Compares the file itself and not its spelling, so a temporary folder reached through a link
  // does not upset the test.
  EXPECT_TRUE(fs::equivalent(full, file)) << full;
  EXPECT_TRUE(fs::equivalent(absolutePath("./" + rel), file));
  EXPECT_EQ(absolutePath("/already/full"), "/already/full");
  EXPECT_EQ(absolutePath(""), "");
  // A file that does not exist yet keeps its name below the folders that do.
  EXPECT_EQ(absolutePath(fs::relative(dir.path()).string() + "/new/../later.gguf"),
            fs::canonical(dir.path()).string() + "/later.gguf");
}

TEST(SafeJoinTest, StaysBelowTheRoot) {
  // A ".." at the root stays at the root instead of failing: in "Books/../../../x" the first ".."
  // undoes Books, the other two have nothing left to undo, and the result is /lib/x.
  struct {
    const char* root;
    const char* path;
    const char* want;
  } cases[] = {
      {"/lib", "Books/a.pdf", "/lib/Books/a.pdf"},
      {"/lib/", "/Books//a.pdf", "/lib/Books/a.pdf"},
      {"/lib", "../etc/passwd", "/lib/etc/passwd"},
      {"/lib", "Books/../../../x", "/lib/x"},
      {"/lib", "", "/lib"},
      {"/lib", "..", "/lib"},
      {"/", "a/b", "/a/b"},
      {"lib", "a", "lib/a"},
  };
  for (const auto& c : cases) {
    auto r = safeJoin(c.root, c.path);
    ASSERT_TRUE(r) << c.root << " + " << c.path;
    EXPECT_EQ(*r, c.want) << c.root << " + " << c.path;
  }
  // The length is given because a plain literal would end at the NUL and test just "a". Such a
  // path is refused, not trimmed: system calls stop at the NUL and would open another file than
  // the one named.
  auto nul = safeJoin("/lib", std::string_view("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "outside the library");
}

}  // namespace
}  // namespace fh
