// The plant identifier's picture model on one photo: the time of an
// embedding (the median of several after a first run) and the memory the
// loaded model takes, for bench/plantid_vs_torch.sh to hold against PyTorch.
//
//   plantid_bench MODEL.bin PREPARED.f32 [-kernels NAME] [-rounds N] [-out EMBEDDING.f32]
//
// Prints one line of "key value" pairs: kernels, load_s, embed_s (median),
// weights_mb (the 8-bit matrices' bytes), peak_mb (the highest resident
// memory above what the program held before reading the model).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "plantid/model.h"
#include "util/files.h"
#include "util/work_pool.h"

namespace {

// A field of /proc/self/status in MiB.
double statusMiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: plantid_bench MODEL.bin PREPARED.f32 [-kernels NAME] [-rounds N] [-out FILE]\n");
    return 2;
  }
  const std::string modelPath = argv[1], preparedPath = argv[2];
  std::string kernelName, outPath;
  int rounds = 5;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "-kernels") kernelName = argv[i + 1];
    else if (a == "-rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "-out") outPath = argv[i + 1];
  }
  const fh::plantid::Kernels* k = &fh::plantid::kernels();
  if (!kernelName.empty() && !(k = fh::plantid::kernelsNamed(kernelName))) {
    std::fprintf(stderr, "this processor cannot run the %s kernels\n", kernelName.c_str());
    return 2;
  }
  auto prepared = fh::readFile(preparedPath);
  if (!prepared || prepared->size() != 3 * 224 * 224 * 4) {
    std::fprintf(stderr, "%s is not a prepared picture\n", preparedPath.c_str());
    return 2;
  }
  std::vector<float> pixels(3 * 224 * 224);
  std::memcpy(pixels.data(), prepared->data(), prepared->size());
  // Warm the pool and the program's own pages before the baseline.
  (void)fh::WorkPool::shared().width();
  const double base = statusMiB("VmRSS:");

  const auto t0 = std::chrono::steady_clock::now();
  auto bytes = fh::readFile(modelPath);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", modelPath.c_str(), bytes.error().c_str());
    return 1;
  }
  auto model = fh::plantid::loadPIDModel(std::move(*bytes));
  if (!model) {
    std::fprintf(stderr, "%s: %s\n", modelPath.c_str(), model.error().c_str());
    return 1;
  }
  const double load = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double weights = 0;
  for (const auto& [name, q] : model->q8) weights += static_cast<double>(q.rows) * q.cols;

  std::vector<float> e = fh::plantid::embed(*model, pixels, *k);
  std::vector<double> times;
  for (int r = 0; r < rounds; r++) {
    const auto s = std::chrono::steady_clock::now();
    e = fh::plantid::embed(*model, pixels, *k);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - s).count());
  }
  std::sort(times.begin(), times.end());
  if (!outPath.empty() &&
      !fh::writeFile(outPath, std::string_view(reinterpret_cast<const char*>(e.data()), e.size() * 4))) {
    std::fprintf(stderr, "could not write %s\n", outPath.c_str());
    return 1;
  }
  std::printf("kernels %s load_s %.3f embed_s %.4f weights_mb %.1f peak_mb %.1f\n", k->name, load,
              times[times.size() / 2], weights / 1048576, statusMiB("VmHWM:") - base);
  return 0;
}
