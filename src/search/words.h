// The word rules every search shares: tokens, stop words, stems, and the
// links to documents.
#pragma once

#include <cstdint>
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

// A word of text as cutWords finds it: len bytes at at, in text itself, or
// in the copy when at has kCopied set.
struct WordAt {
  static constexpr uint32_t kCopied = 1u << 31;
  uint32_t at, len;

  // The word, of the text and copy cutWords was given.
  std::string_view of(std::string_view text, std::string_view copy) const {
    return at & kCopied ? copy.substr(at & ~kCopied, len) : text.substr(at, len);
  }
};

// The words of text that may be tokens, lower-cased, in text order: every
// word forEachToken would stem, and besides them the stop words made of
// ASCII letters and digits alone (so a caller that remembers each distinct
// word's token tells those apart once; see isStopWord). A word of
// lower-case ASCII letters and digits stays where it is in text; any other
// is lower-cased into copy. Loading an index cuts every passage
// this way: most words are then looked at once and never copied.
void cutWords(std::string_view text, std::string& copy, std::vector<WordAt>& words);

// Escapes each "/"-separated piece of path as a URL path segment.
std::string escapePath(std::string_view path);

}  // namespace fh::search
