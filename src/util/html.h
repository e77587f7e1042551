// HTML character references (&amp;, &#8212;, &#x41;, &nbsp; ...) turned
// into UTF-8 text.
#pragma once

#include <string>
#include <cstdint>
#include <string_view>

namespace fh {

// Decodes the references in s. Numeric references may lack the final ";";
// named ones need it, except the old forms &amp &lt &gt &quot and &nbsp.
// Unknown names stay as written; code points that are not characters
// become U+FFFD.
std::string htmlUnescape(std::string_view s);

// Appends the UTF-8 form of a code point (U+FFFD for invalid ones).
void appendUTF8(uint32_t cp, std::string& out);

}  // namespace fh
