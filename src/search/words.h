// The word rules every search shares: tokens, stop words, stems, and the
// links to documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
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

// Calls fn(token) for each token of text, in order, like Tokenize but without
// building strings: the view is valid only during the call.
void forEachToken(std::string_view text, void (*fn)(void* ctx, std::string_view token), void* ctx);

template <class Fn>
void forEachToken(std::string_view text, Fn&& fn) {
  forEachToken(
      text, [](void* ctx, std::string_view t) { (*static_cast<std::remove_reference_t<Fn>*>(ctx))(t); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// Escapes each "/"-separated piece of path as a URL path segment.
std::string escapePath(std::string_view path);

}  // namespace fh::search
