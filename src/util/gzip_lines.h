// Reading the lines of a gzip file: several concatenated gzip members read
// as one stream; a trailing "\r" is dropped from each line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace fh {

class GzipLineReader {
 public:
  // Opens path and checks the gzip header at offset (where reading starts).
  static Result<std::unique_ptr<GzipLineReader>> open(const std::string& path, size_t maxLine, uint64_t offset = 0);
  ~GzipLineReader();

  enum class Stop { kNone, kEnd, kTooLong, kDamaged };

  // The next line (valid until the next call); false at the end of the data,
  // at a line longer than maxLine, or at damaged data (see stop()).
  bool next(std::string_view& line);
  Stop stop() const { return stop_; }

 private:
  GzipLineReader() = default;
  bool refill();

  struct State;
  std::unique_ptr<State> s_;
  Stop stop_ = Stop::kNone;
};

}  // namespace fh
