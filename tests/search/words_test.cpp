#include "search/words.h"

#include <gtest/gtest.h>

#include "search/index.h"

namespace fh::search {
namespace {

using V = std::vector<std::string>;

// The tokens of text as the index loader makes them: its words cut, stop
// words dropped, the rest stemmed.
V viaCut(std::string_view text) {
  std::string copy;
  std::vector<WordAt> words;
  cutWords(text, copy, words);
  V out;
  for (const WordAt& w : words) {
    const std::string_view word = w.of(text, copy);
    if (!isStopWord(word)) out.push_back(stem(word));
  }
  return out;
}

TEST(WordsTest, Tokenize) {
  static const struct {
    const char* text;
    V want;
  } cases[] = {
      {"Boiling, boiled & BOILS: a 2nd cut", {"boil", "boil", "boil", "2nd", "cut"}},
      {"I x \xC3\xB1 ok", {"\xC3\xB1", "ok"}},              // one-byte words go; ñ is two bytes
      {"bus gas gases dies flies moss virus", {"bus", "gas", "gase", "die", "fly", "moss", "virus"}},
      {"the and please THINGS", {}},
      {"\xC3\x9C" "BER caf\xC3\x89", {"\xC3\xBC" "ber", "caf\xC3\xA9"}},  // Unicode lower-casing
      {"\xD9\xA3\xD9\xA4 x\xE2\x80\x94y", {"\xD9\xA3\xD9\xA4"}},       // Arabic-Indic digits; a dash separates
      {"bad\xFFword", {"bad", "word"}},
      {"them thems THEMS", {"them", "them"}},  // a stop word, and the stem of a word that is not one
      {"x-ray Water\xC3\xA9s,abc\xE2\x80\x94" "de", {"ray", "water\xC3\xA9", "abc", "de"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tokenize(c.text), c.want) << c.text;
    EXPECT_EQ(viaCut(c.text), c.want) << c.text;
  }
  EXPECT_EQ(rawWords("Boiling water"), (V{"boiling", "water"}));
}

// The quick cut looks at 64 bytes at a time: words that begin, end or
// change kind on either side of those bounds, or fill a whole 64 bytes
// and more, cut as the general rules cut them.
TEST(WordsTest, WordsAcrossTheQuickCutsBounds) {
  const std::string kinds[] = {"plain", "Capital", "lasT", "caf\xC3\xA9", "a"};
  for (size_t at = 50; at < 140; at++)
    for (size_t len : {2, 7, 14, 15, 16, 17, 63, 64, 65, 130})
      for (const std::string& kind : kinds) {
        std::string word;
        while (word.size() < len) word += kind;
        word.resize(len);
        // The bytes before the word: short words and separators.
        std::string text;
        while (text.size() < at) text += text.size() % 7 == 0 ? "\n" : "ab ";
        text.resize(at);
        text.back() = ' ';
        text += word + " tail" + (at % 2 ? std::string("Z") : "");
        EXPECT_EQ(viaCut(text), Tokenize(text)) << text;
      }
}

TEST(WordsTest, Links) {
  Doc book{"First Aid", "Books/First Aid (2nd ed).pdf", "Books", "", 0};
  EXPECT_EQ(docLink(book, Passage{0, 12, "text", ""}), "/lib/Books/First%20Aid%20%282nd%20ed%29.pdf#page=12");
  // Page 0 means that there is no page to open, so the link has no fragment.
  EXPECT_EQ(docLink(book, Passage{0, 0, "text", ""}), "/lib/Books/First%20Aid%20%282nd%20ed%29.pdf");
  Doc guide{"Water", "Guides/Water.HTML", "Guides", "Guide", 0};
  EXPECT_EQ(docLink(guide, Passage{0, 0, "t", "boil-it"}), "/lib/Guides/Water.HTML#boil-it");
  EXPECT_TRUE(isGuide(guide));
  EXPECT_FALSE(isGuide(book));
  // The slash stays, as it separates folders, while "?", "#" and "%" are escaped because they
  // would change how the link is read.
  EXPECT_EQ(escapePath("a b/c+d=e@f~$&:g?#%"), "a%20b/c+d=e@f~$&:g%3F%23%25");
}

}  // namespace
}  // namespace fh::search
