// Turning an encyclopedia article page into a readable passage for the
// chat: the page is reduced to paragraphs of plain text, the paragraph that
// best matches the question is found, and the passage grows from it.
#include <re2/re2.h>

#include <cmath>

#include "archives/archives.h"
#include "http/client.h"
#include "search/words.h"
#include "util/html.h"
#include "util/strings.h"

namespace fh::archives {

namespace {

constexpr size_t kPageLimit = 3 << 20;
constexpr size_t kGrowTo = 180;
constexpr size_t kMaxWords = 220;

const RE2& noiseBlocks() {
  static const RE2 re(R"re((?is)<(script|style|table class="infobox|sup)[^>]*>.*?</(script|style|table|sup)>)re");
  return re;
}
const RE2& blockTags() {
  static const RE2 re(R"((?i)</?(p|li|h[1-6]|div|tr|br|dd|dt|blockquote)[^>]*>)");
  return re;
}
const RE2& anyTag() {
  static const RE2 re(R"(<[^>]+>)");
  return re;
}
const RE2& citationMarks() {
  static const RE2 re(R"(\[\d+\])");
  return re;
}
const RE2& blankRuns() {
  static const RE2 re(R"([ \t\r\f\v]+)");
  return re;
}

}  // namespace

std::string stripTags(std::string_view html) {
  std::string s(html);
  RE2::GlobalReplace(&s, anyTag(), " ");
  return htmlUnescape(s);
}

std::string cleanText(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  RE2::GlobalReplace(&s, blankRuns(), " ");
  return std::string(trimSpace(s));
}

std::string passageFromPage(std::string_view html, const std::vector<std::string>& terms) {
  std::string page(html);
  RE2::GlobalReplace(&page, noiseBlocks(), " ");
  RE2::GlobalReplace(&page, blockTags(), "\n");
  RE2::GlobalReplace(&page, anyTag(), " ");
  page = htmlUnescape(page);
  RE2::GlobalReplace(&page, citationMarks(), "");

  std::vector<std::vector<std::string_view>> paras;
  std::vector<std::string> kept;
  for (auto line : split(page, '\n')) {
    std::string p = cleanText(line);
    if (fields(p).size() > 7) kept.push_back(std::move(p));
  }
  if (kept.empty()) return "";
  for (const auto& p : kept) paras.push_back(fields(p));

  // The best paragraph: question tokens per square root of its length, with
  // a little head start for the first (the article's summary).
  size_t best = 0;
  double bestScore = -1;
  for (size_t i = 0; i < kept.size(); i++) {
    int hits = 0;
    search::forEachToken(kept[i], [&](std::string_view t) {
      if (std::find(terms.begin(), terms.end(), t) != terms.end()) hits++;
    });
    double score = hits / std::sqrt(static_cast<double>(paras[i].size()) + 5);
    if (i == 0) score += 0.3;
    if (score > bestScore) {
      bestScore = score;
      best = i;
    }
  }

  // Grow forwards while paragraphs follow, else backwards.
  std::vector<std::string_view> words = paras[best];
  size_t next = best + 1, prev = best;
  while (words.size() < kGrowTo) {
    if (next < paras.size()) {
      words.insert(words.end(), paras[next].begin(), paras[next].end());
      next++;
    } else if (prev > 0) {
      prev--;
      words.insert(words.begin(), paras[prev].begin(), paras[prev].end());
    } else {
      break;
    }
  }
  std::string out;
  for (size_t i = 0; i < words.size() && i < kMaxWords; i++) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

std::string fetchPassage(const std::string& address, const std::string& link, const std::vector<std::string>& terms) {
  if (link.empty() || link[0] != '/') return "";
  auto page = archiveClient().get(address + link, kPageLimit);
  if (!page) return "";
  return passageFromPage(page->body, terms);
}

}  // namespace fh::archives
