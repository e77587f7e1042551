// Reading a whole (small) file.
#pragma once

#include <string>

#include "util/result.h"

namespace fh {

// The file's bytes; an error "open PATH: reason" when it cannot be read.
Result<std::string> readFile(const std::string& path);

}  // namespace fh
