// Serial lines (mesh radio, receipt printer): raw, no echo, 115200 baud.
#pragma once

#include <string>

#include "util/result.h"

namespace fh::platform {

// Sets the line up with stty: "-F path raw -echo -echoe -echok -hupcl
// 115200", else "-f path raw -echo 115200"; the error names both outputs.
Status setupSerial(const std::string& path);

}  // namespace fh::platform
