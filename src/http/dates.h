// HTTP dates ("Tue, 15 Dec 2026 08:26:26 GMT").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fh::http {

// Formats Unix seconds as an HTTP date.
std::string httpDate(int64_t unixSeconds);

// The current time as an HTTP date (cached per second and thread).
const std::string& httpDateNow();

// Parses the three date forms HTTP allows; nullopt when none fits.
std::optional<int64_t> parseHTTPDate(std::string_view s);

}  // namespace fh::http
