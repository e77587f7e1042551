// The word rules every search shares: tokens, stop words, stems, and the
// links to documents.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fh::search {

// Lower-cases text (Unicode), splits it into runs of Unicode letters and
// decimal digits, drops one-byte words and stop words. Text order, duplicates kept.
std::vector<std::string> rawWords(std::string_view text);

// rawWords with every word replaced by its stem.
std::vector<std::string> Tokenize(std::string_view text);

// Strips a plural or verb ending, working on bytes (see words.cpp).
std::string stem(std::string_view word);

bool isStopWord(std::string_view word);

// Escapes each "/"-separated piece of path as a URL path segment.
std::string escapePath(std::string_view path);

}  // namespace fh::search
