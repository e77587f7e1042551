/*
 * Tests how a tier is chosen from the device's memory and system, the models on the drive and the
 * stored choice, and how choices are kept in one file shared by several machines. Settings is
 * built for a folder and a device; load() reads the file, after which mine() is this machine's
 * entry and can be changed. resolve() turns that entry into a tier and a message for the user, and
 * save() writes the entries of all machines back. The tests call load() before touching mine(),
 * and set modelOverride where the command line is to win over the entry.
 */
#include "ai/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/program.h"

namespace fh::ai {
namespace {

const char* kQuick = "Qwen2.5-1.5B-Instruct-Q4_K_M.gguf";
const char* kStandard = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";

platform::Device device(double ram, std::string os = "linux") {
  platform::Device d;
  d.OS = std::move(os);
  d.Arch = "amd64";
  d.RAMGB = ram;
  d.Cores = 8;
  d.Name = "test";
  return d;
}

TEST(SettingsTest, Resolve) {
  // A missing model sends the choice down step by step, and the message names the last step: "gpu"
  // with just Quick on the drive says that Standard is missing. A missing Quick goes up to
  // Standard at 8 GB but to Off at 4. Memory of 0 isn't treated as too little, since it gives
  // Standard on Linux and Quick on Android, while 3 GB gives Off. An unknown choice such as "fast"
  // is handled like "auto".
  static const struct {
    double ram;
    std::string os;
    std::vector<const char*> models;
    std::string choice;
    std::string want;
    std::string message;
  } cases[] = {
      {7.9, "linux", {kQuick, kStandard}, "auto", "standard", ""},
      {4, "linux", {kQuick, kStandard}, "auto", "quick", ""},
      {3, "linux", {kQuick, kStandard}, "auto", "off", ""},
      {0, "linux", {kQuick, kStandard}, "auto", "standard", ""},
      {0, "android", {kQuick, kStandard}, "", "quick", ""},
      {16, "linux", {kQuick, kStandard}, "fast", "standard", ""},
      {16, "linux", {kQuick, kStandard}, "smart", "standard", "The Smart AI isn't on this drive, so Standard is used instead."},
      {16, "linux", {kQuick}, "gpu", "quick", "The Standard AI isn't on this drive, so Quick is used instead."},
      {8, "linux", {kQuick}, "standard", "quick", "The Standard AI isn't on this drive, so Quick is used instead."},
      {8, "linux", {kStandard}, "quick", "standard", "The Quick AI isn't on this drive, so Standard is used instead."},
      {4, "linux", {kStandard}, "quick", "off", "The Quick AI isn't on this drive, so Off is used instead."},
      {8, "linux", {}, "nonsense", "off", "The Quick AI isn't on this drive, so Off is used instead."},
      {8, "linux", {}, "off", "off", ""},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that models from an earlier one can't be found.
    test::TempDir root;
    for (const char* m : c.models) root.write(std::string("AI-Offline/models/") + m, "");
    Settings s(root.path(), device(c.ram, c.os));
    s.load(root.path() + "/settings.json");
    s.mine().Mode = c.choice;
    auto [tier, message] = s.resolve();
    EXPECT_EQ(tier.Key, c.want) << c.choice << " at " << c.ram << " GB";
    EXPECT_EQ(message, c.message) << c.choice << " at " << c.ram << " GB";
  }
}

TEST(SettingsTest, AutoTierOverridesAndCustomPaths) {
  test::TempDir root;
  root.write(std::string("AI-Offline/models/") + kQuick, "");
  root.write(std::string("AI-Offline/models/") + kStandard, "");
  Settings s(root.path(), device(16));
  s.load(root.path() + "/settings.json");
  // With 16 GB and both models the automatic choice would be Standard; the stored tier takes its
  // place.
  s.mine().AutoTier = "quick";
  EXPECT_EQ(s.resolve().first.Key, "quick");
  // The override comes before the stored entry. A value ending in .gguf, in capitals or not, is
  // taken as a model file: Model is its last part and File the path as given. The file doesn't
  // exist, so Have is false, yet no message is given and no other tier is used.
  s.modelOverride = "/models/mine.gguf";
  auto [custom, message] = s.resolve();
  EXPECT_EQ(custom.Key, "custom");
  EXPECT_EQ(custom.Model, "mine.gguf");
  EXPECT_EQ(custom.File, "/models/mine.gguf");
  EXPECT_EQ(custom.Ctx, 8192);
  EXPECT_FALSE(custom.Have);
  EXPECT_EQ(message, "");
  s.modelOverride = "/models/Other.GGUF";
  EXPECT_EQ(s.resolve().first.Key, "custom");
}

TEST(SettingsTest, MachineKey) {
  // Memory is rounded to whole gigabytes, 15.7 to 16. The host name differs between machines, so
  // it is compared separately from the rest of the key.
  std::string key = machineKey(device(15.7));
  EXPECT_EQ(key.substr(key.find('|')), "|linux|amd64|16GB|8");
  EXPECT_EQ(key.substr(0, key.find('|')), platform::hostName());
}

TEST(SettingsTest, SavingKeepsOtherMachinesAndNeverLeavesHalfAFile) {
  test::TempDir dir;
  std::string file = dir.write("settings.json", R"({"machines": {"other|windows|amd64|8GB|4": {"mode": "smart",
      "wordsPerSecond": {"smart": 4.5}, "share": true, "future": 1}}})");
  Settings s(dir.path(), device(16));
  s.load(file);
  // The file names one machine; the second entry is the one for this device.
  ASSERT_EQ(s.machines.size(), 2u);
  EXPECT_EQ(s.mine().Mode, "auto");
  s.mine().Mode = "quick";
  s.mine().Speed["quick"] = 12.3;
  ASSERT_TRUE(s.save().ok());

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  // The text is compared exactly, so it also fixes the layout: two spaces a level, names in sorted
  // order, a newline at the end. Unset values such as "share" are left out of this machine's
  // entry, and the unknown "future" isn't carried over from the other one.
  std::string want = "{\n  \"machines\": {\n    \"other|windows|amd64|8GB|4\": {\n      \"mode\": \"smart\",\n"
                     "      \"share\": true,\n      \"wordsPerSecond\": {\n        \"smart\": 4.5\n      }\n    },\n"
                     "    \"" + s.key + "\": {\n      \"mode\": \"quick\",\n      \"wordsPerSecond\": {\n"
                     "        \"quick\": 12.3\n      }\n    }\n  }\n}\n";
  if (s.key < "other") {  // keys are sorted: this machine may come first
    want = "{\n  \"machines\": {\n    \"" + s.key + "\": {\n      \"mode\": \"quick\",\n      \"wordsPerSecond\": {\n"
           "        \"quick\": 12.3\n      }\n    },\n    \"other|windows|amd64|8GB|4\": {\n      \"mode\": \"smart\",\n"
           "      \"share\": true,\n      \"wordsPerSecond\": {\n        \"smart\": 4.5\n      }\n    }\n  }\n}\n";
  }
  EXPECT_EQ(text.str(), want);
  // The word struct is needed, because the function stat hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file may be left beside the settings after a successful save.
  EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);

  // A broken file starts empty; an unwritable place reports an error and
  // leaves the old file as it was.
  dir.write("settings.json", "{broken");
  Settings broken(dir.path(), device(16));
  broken.load(file);
  // The one entry is this machine's own, which is there even when nothing could be read.
  EXPECT_EQ(broken.machines.size(), 1u);
  Settings nowhere(dir.path(), device(16));
  nowhere.load(dir.path() + "/missing-folder/settings.json");
  EXPECT_FALSE(nowhere.save().ok());
}

}  // namespace
}  // namespace fh::ai
