// Small string helpers shared by every floor.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fh {

// ASCII-only lower case; for Unicode-aware folding use the search word rules.
std::string asciiLower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
bool istartsWith(std::string_view s, std::string_view prefix);
bool iendsWith(std::string_view s, std::string_view suffix);
std::string_view trimSpace(std::string_view s);
std::string trimRight(std::string_view s, char c);
std::vector<std::string_view> split(std::string_view s, char sep);

// The words of s between runs of white space (ASCII and Unicode spaces,
// such as no-break and ideographic spaces), as a word processor splits.
std::vector<std::string_view> fields(std::string_view s);

// Percent-escapes every byte of s except ASCII letters, digits and the
// characters in keep ("%" and two upper-case hex digits).
std::string percentEscape(std::string_view s, std::string_view keep);

// Escapes s for a URL query value: spaces become "+", everything but ASCII
// letters, digits and "-_.~" becomes "%" and two upper-case hex digits.
std::string queryEscape(std::string_view s);

// Escapes & < > " ' for HTML text and attribute values.
std::string htmlEscape(std::string_view s);

// Lexical clean-up of a slash path, as a URL path is cleaned: collapses
// repeated "/", removes "." elements and resolves ".." against the elements
// before it; ".." at the root stays at the root. "" becomes ".".
std::string cleanPath(std::string_view p);

}  // namespace fh
