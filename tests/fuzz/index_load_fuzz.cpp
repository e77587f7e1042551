// libFuzzer: a library's passages file from any bytes, and a good file of
// gzip members that name their length with bytes changed (a member's
// header, length, data or CRC-32): loading ends with an index of what it
// could read (or a refusal), never with a crash or an endless read.
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "search/index.h"
#include "util/files.h"
#include "util/gzip_members.h"

namespace {
const std::string& folder() {
  static const std::string path = [] {
    // One core: the loader makes a reading thread per core it may use,
    // which would make each run slow without reaching other code.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    std::string p = "/dev/shm/fernhold-index-load-" + std::to_string(::getpid());
    std::system(("mkdir -p " + p).c_str());
    (void)fh::writeFile(p + "/docs.json", R"([{"title":"Water","path":"w.html"},{"title":"Aid","path":"a.pdf"}])");
    return p;
  }();
  return path;
}

const std::string& goodFile() {
  static const std::string bytes = [] {
    char* buf = nullptr;
    size_t size = 0;
    std::FILE* f = open_memstream(&buf, &size);
    {
      fh::GzipMembersWriter w(f, 6, 96);
      for (int i = 0; i < 24; i++)
        w.writeLine("{\"d\":" + std::to_string(i % 2) + ",\"t\":\"boil water for one minute " + std::to_string(i) +
                    "\"}");
      w.finish();
    }
    std::fclose(f);
    std::string out(buf, size);
    std::free(buf);
    return out;
  }();
  return bytes;
}

void load(std::string_view bytes) {
  if (!fh::writeFile(folder() + "/chunks.jsonl.gz", bytes).ok()) return;
  auto idx = fh::search::LoadIndex(folder());
  if (idx && idx->Chunks.size() > 100000) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  load(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string changed = goodFile();
  for (size_t i = 0; i + 2 < size; i += 3) {
    const size_t at = (size_t{data[i]} << 8 | data[i + 1]) % changed.size();
    changed[at] = static_cast<char>(data[i + 2]);
  }
  load(changed);
  return 0;
}
