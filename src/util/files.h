// Reading and writing whole (small) files.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace fh {

// The file's bytes; an error "open PATH: reason" when it cannot be read.
Result<std::string> readFile(const std::string& path);

// Creates or empties path with mode and writes data; errors name the step
// and the path ("write PATH: reason").
Status writeFile(const std::string& path, std::string_view data, unsigned mode = 0644);

// Writes all of data to an open descriptor; path is for the error text.
Status writeAll(int fd, std::string_view data, const std::string& path);

}  // namespace fh
