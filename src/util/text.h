// Cleaning short texts that people type or radios send: names, notes,
// messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fh {

// Control characters (U+0000–U+001F, U+007F–U+009F) become spaces, runs of
// white space one space, the ends are trimmed, and the result is cut to its
// first n characters (code points). Bytes that are not UTF-8 become U+FFFD.
std::string pinText(std::string_view text, size_t n);

// The character (code point) at s[i] and its length in bytes; a byte that
// does not start valid UTF-8 is U+FFFD of length 1.
uint32_t codePointAt(std::string_view s, size_t i, size_t& len);

// The first n characters (code points) of text; shorter texts unchanged.
std::string cut(std::string_view text, size_t n);

}  // namespace fh
