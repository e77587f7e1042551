// A tolerant reader for the library's HTML guides: it only needs the text,
// the title and where the anchored sections start, so it scans tags rather
// than building a document tree, and never fails on broken markup.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "indexer.h"
#include "util/html.h"
#include "util/strings.h"

namespace fh::indexer {

namespace {

// Appends text with its character references decoded.
void decodeText(std::string_view s, std::string& out) { out += htmlUnescape(s); }

// Tags that separate words. readHtml puts a space at each one, so "<p>one</p><p>two</p>" gives
// "one two", while inline tags such as "b" leave a word whole. Names must already be in lower
// case.
bool isBlock(std::string_view tag) {
  static const std::string_view kBlocks[] = {
      "p",  "div", "br", "li", "ul",  "ol",    "h1",    "h2",      "h3",     "h4",     "h5",   "h6",
      "tr", "td",  "th", "dt", "dd",  "table", "section", "article", "header", "footer", "pre", "blockquote",
      "hr", "nav", "main", "aside", "figure", "figcaption", "caption", "title", "body", "details", "summary"};
  return std::find(std::begin(kBlocks), std::end(kBlocks), tag) != std::end(kBlocks);
}

bool isHeading(std::string_view tag) { return tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6'; }

// Runs of white space become one space and the ends are trimmed, so text made only of spaces comes
// back empty. Callers use that as their test for no content.
std::string collapse(std::string_view s) {
  std::string out;
  for (auto w : fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  std::string id;
  size_t end = 0;  // just past '>'
};

// Reads the tag starting at h[i] == '<'.
Tag readTag(std::string_view h, size_t i) {
  // Input may end anywhere in the tag, so each read of h[p] is preceded by a bounds check.
  Tag t;
  size_t p = i + 1;
  if (p < h.size() && h[p] == '/') {
    t.closing = true;
    p++;
  }
  while (p < h.size() && (std::isalnum(static_cast<unsigned char>(h[p])) || h[p] == '-'))
    t.name += static_cast<char>(std::tolower(static_cast<unsigned char>(h[p++])));
  // Each pass moves forward: it skips a separator, takes a name, or steps over an "=" that has no
  // name before it. A ">" inside a quoted value does not end the tag, because the value is
  // consumed whole below.
  while (p < h.size() && h[p] != '>') {
    if (std::isspace(static_cast<unsigned char>(h[p])) || h[p] == '/') {
      p++;
      continue;
    }
    size_t nameStart = p;
    while (p < h.size() && !std::isspace(static_cast<unsigned char>(h[p])) && h[p] != '=' && h[p] != '>' && h[p] != '/')
      p++;
    std::string attr = asciiLower(h.substr(nameStart, p - nameStart));
    while (p < h.size() && std::isspace(static_cast<unsigned char>(h[p]))) p++;
    std::string value;
    if (p < h.size() && h[p] == '=') {
      p++;
      while (p < h.size() && std::isspace(static_cast<unsigned char>(h[p]))) p++;
      if (p < h.size() && (h[p] == '"' || h[p] == '\'')) {
        char q = h[p++];
        size_t close = h.find(q, p);
        // A quote that is never closed takes the rest of the input as its value.
        if (close == std::string_view::npos) close = h.size();
        decodeText(h.substr(p, close - p), value);
        p = std::min(close + 1, h.size());
      } else {
        // An unquoted value ends only at white space or ">", so the slashes in a path stay part of
        // it.
        size_t start = p;
        while (p < h.size() && !std::isspace(static_cast<unsigned char>(h[p])) && h[p] != '>') p++;
        decodeText(h.substr(start, p - start), value);
      }
    }
    if (attr == "id" && !t.closing) t.id = std::string(trimSpace(value));
  }
  // Without a closing ">", p is already at the end of the input, and the limit keeps the result
  // from passing it.
  t.end = std::min(p + 1, h.size());
  return t;
}

size_t findNoCase(std::string_view h, std::string_view needle, size_t from) {
  // Adding on the left avoids an unsigned subtraction that would wrap when the needle is longer
  // than the text.
  for (size_t i = from; i + needle.size() <= h.size(); i++)
    if (iequals(h.substr(i, needle.size()), needle)) return i;
  return std::string_view::npos;
}

}  // namespace

// Collects text until an anchored heading or section starts, then files it under the previous
// anchor. Text before the first anchor gets an empty one. With "Hi<h2 id=a>Water</h2>Boil it" the
// sections are "Hi" without an anchor and "Water Boil it" under "a".
HtmlText readHtml(std::string_view h) {
  HtmlText out;
  std::string title, h1, text, anchor;
  bool inTitle = false, inH1 = false;
  // Stores what was gathered under the old anchor before switching to the next. Blank text adds no
  // section, but the anchor still changes.
  auto flush = [&](const std::string& next) {
    std::string t = collapse(text);
    if (!t.empty()) out.sections.push_back(Section{0, anchor, std::move(t)});
    text.clear();
    anchor = next;
  };
  size_t i = 0;
  while (i < h.size()) {
    if (h[i] != '<') {
      size_t j = h.find('<', i);
      if (j == std::string_view::npos) j = h.size();
      std::string piece;
      decodeText(h.substr(i, j - i), piece);
      if (inTitle) {
        title += piece;
      } else {
        text += piece;
        if (inH1) h1 += piece;
      }
      i = j;
      continue;
    }
    // Must come before the "<!" case below, which stops at the first ">" and would let the rest of
    // a comment through as text.
    if (h.substr(i, 4) == "<!--") {
      size_t end = h.find("-->", i + 4);
      i = end == std::string_view::npos ? h.size() : end + 3;
      continue;
    }
    if (i + 1 < h.size() && (h[i + 1] == '!' || h[i + 1] == '?')) {
      size_t end = h.find('>', i);
      i = end == std::string_view::npos ? h.size() : end + 1;
      continue;
    }
    if (i + 1 >= h.size() || !(std::isalpha(static_cast<unsigned char>(h[i + 1])) || h[i + 1] == '/')) {
      text += h[i++];  // a lone "<" in text
      continue;
    }
    Tag t = readTag(h, i);
    i = t.end;
    // The content of these elements is not reading text and may hold "<" freely, so it is skipped
    // up to the matching end tag without being parsed.
    if (!t.closing && (t.name == "script" || t.name == "style" || t.name == "noscript" || t.name == "template")) {
      size_t close = findNoCase(h, "</" + t.name, i);
      // With no end tag the rest of the page is dropped, but the text gathered so far is still
      // stored by the final flush.
      if (close == std::string_view::npos) break;
      size_t end = h.find('>', close);
      i = end == std::string_view::npos ? h.size() : end + 1;
      continue;
    }
    if (t.name == "title") inTitle = !t.closing;
    // Gathers only the first h1 that has text; an empty one leaves the chance to the next.
    if (t.name == "h1") inH1 = !t.closing && collapse(h1).empty();
    if (isBlock(t.name)) {
      text += ' ';
      if (inH1) h1 += ' ';
    }
    // A section and the heading inside it may carry the same id; comparing with the current anchor
    // keeps them together.
    if (!t.closing && (isHeading(t.name) || t.name == "section") && !t.id.empty() && t.id != anchor) flush(t.id);
  }
  // The last section has no following anchor to end it, so it is stored here.
  flush("");
  out.title = collapse(title);
  if (out.title.empty()) out.title = collapse(h1);
  return out;
}

// Up to 200 words stay in one passage. Longer text is cut into pieces of 160 words starting 140
// apart, so neighbours share 20 words and a phrase on a cut is still found whole. 201 words give 0
// to 160 and 140 to 201.
std::vector<std::string> cutPassages(std::string_view text) {
  constexpr size_t kMax = 200, kSize = 160, kStep = 140;
  auto words = fields(text);
  std::vector<std::string> out;
  auto join = [&](size_t from, size_t to) {
    std::string s;
    for (size_t i = from; i < to; i++) {
      if (i > from) s += ' ';
      s += words[i];
    }
    return s;
  };
  if (words.empty()) return out;
  for (size_t start = 0;; start += kStep) {
    // Cannot wrap below zero: the loop goes on only while more than 200 words remain, and each
    // step takes 140.
    if (words.size() - start <= kMax) {
      out.push_back(join(start, words.size()));
      break;
    }
    out.push_back(join(start, start + kSize));
  }
  return out;
}

}  // namespace fh::indexer
