// AI sizes ("tiers"), what each machine that uses this drive chose and
// learned, and the choice of which tier runs.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/device.h"
#include "util/result.h"

namespace fh::ai {

struct Tier {
  std::string Key;    // "key"
  std::string Name;   // "name"
  std::string Model;  // "model"
  std::string Hint;   // "hint"
  std::string File;   // model file in AI-Offline/models; the full path for the custom tier
  double MinGB = 0;   // "minGB"
  int Ctx = 0;        // context size given to the model server
  int Sources = 0;    // "sources": sources the chat gives the model
  int Words = 0;      // "words": words per source
  bool GPU = false;   // "gpu"
  bool Have = false;  // "have": the model file is on the drive
};

// The five tiers in settings-screen order: off, quick, standard, smart, gpu.
const std::vector<Tier>& tiers();
// The tier with this key, or nullptr.
const Tier* findTier(std::string_view key);
// A model file given by path.
Tier customTier(const std::string& path);

// "host|os|arch|16GB|8": which machine an entry of the settings file is for.
std::string machineKey(const platform::Device& d);

// The tier for a machine's memory: 6 GB or more standard, 3.2 GB or more
// quick, less off; unknown memory standard (quick on Android).
std::string memoryPick(const platform::Device& d);

struct MachineSettings {
  std::string Mode = "auto";           // "mode"
  std::string AutoTier;                // "autoTier", left out when empty
  std::string Note;                    // "note", left out when empty
  std::map<std::string, double> Speed; // "wordsPerSecond", left out when empty
  bool Share = false;                  // "share", left out when false
};

// The settings file and the choice of tier. Every member below mu is
// guarded by it; callers lock mu themselves around reads and changes, and
// never hold it while taking the AI state mutex.
class Settings {
 public:
  Settings(std::string root, platform::Device device);

  // Reads path ("machines": key → settings); a missing or broken file
  // leaves no entries. Adds this machine's entry (mode "auto") when absent.
  void load(const std::string& path);
  // Writes the file whole: a temporary file beside it renamed over it, so
  // that a crash never leaves half a file. Requires mu.
  Status save();

  // This machine's entry. Requires mu.
  MachineSettings& mine() { return machines[key]; }
  // Whether the tier's model file is on the drive ("off" always is).
  bool haveModel(const Tier& t) const;
  // The tier to run now and, after a step-down, why. Requires mu.
  std::pair<Tier, std::string> resolve();

  const std::string root;
  const platform::Device device;
  const std::string key;

  std::mutex mu;  // the settings mutex
  std::string path;
  std::map<std::string, MachineSettings> machines;
  std::string modelOverride;  // the option "model", trimmed and lower-cased; cleared by a choice on screen
};

}  // namespace fh::ai
