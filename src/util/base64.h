// Standard base64 (RFC 4648, with "=" padding), for data addresses.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace fh {

std::string base64Encode(std::string_view in);
// Stops at the first "="; any other character outside the alphabet is an error.
Result<std::string> base64Decode(std::string_view in);

}  // namespace fh
