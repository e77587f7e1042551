// Ranking a question against the library's passages: BM25 over the query's
// tokens widened by near word forms and a small synonym table, boosted by
// title and section matches, then a selection that spreads the hits over
// documents and pushes index pages and reference lists to the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "search/index.h"

namespace fh::search {

// One hit, as the search reply and the chat show it.
struct Result {
  std::string Kind;     // "kind": "doc" here, "zim" for archive articles
  std::string Title;    // "title"
  std::string Where;    // "where": folder with " / ", then " — page N"
  std::string Link;     // "link"
  std::string Snippet;  // "snippet": the best 45-word window
  std::string Text;     // "text": the whole passage
  std::string More;     // "more", left out when empty: the next passage, without the repeated words
  std::string Prev;     // "prev", left out when empty: the previous passage, likewise
  double Score = 0;     // "score"
};

// At most n hits, best first; in is "guides", "books", or anything else for all.
std::vector<Result> SearchIn(const Index& idx, std::string_view query, int n, std::string_view in);

// A query or text token and a weight: 1 for the question's own words, 0.4
// for the forms and synonyms they bring in.
struct wterm {
  std::string t;
  double w;
};

// The question's tokens, each once, in first-seen order.
std::vector<std::string> queryTerms(std::string_view query);

// The weighted terms a search scores with: the query terms, then per term
// its near forms found in the index and its synonyms.
std::vector<wterm> weightedTerms(const Index& idx, const std::vector<std::string>& terms);

// k is a near form of the query token q (see ranking.cpp).
bool isNearForm(std::string_view q, std::string_view k);

// The synonym tokens of a query token, or nullptr.
const std::vector<std::string>* synonymsOf(std::string_view token);

// Index pages and reference lists: many page numbers or citations.
bool notReading(std::string_view text);

// The window of size words with the most query tokens, marked with "…"
// where text was left out; short texts come back whole.
std::string snippet(std::string_view text, const std::vector<std::string>& terms, size_t size);

// How many words the tail of a repeats at the head of b (5 to 60, else 0).
size_t overlap(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b);

// The passage after c (or before it) of the same document, page and
// section, without the words the two share; "" when there is none.
std::string after(const Index& idx, size_t c);
std::string before(const Index& idx, size_t c);

}  // namespace fh::search
