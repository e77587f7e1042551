/*
 * Checks the ranking from its parts up to whole searches. The first tests pin down near forms,
 * synonym weights, the test for index pages, snippets and overlaps on small inputs. The next ones
 * run SearchIn on a hand-made library where the right order can be worked out by hand. The last
 * one builds a random library from a fixed seed and compares SearchIn with plainSearch, a slow
 * second ranking that scans the whole vocabulary; a change to a scoring or selection rule
 * therefore has to be made in both.
 */
#include "search/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "search/words.h"
#include "util/strings.h"

namespace fh::search {
namespace {

// The running number makes the words differ from one another, so filler adds length without
// repeating a term.
std::string words(int n, const std::string& word = "filler") {
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? " " : "") + word + std::to_string(i);
  return s;
}

std::vector<std::string> titles(const std::vector<Result>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Title + (r.Where.empty() ? "" : " @" + r.Where));
  return out;
}

TEST(RankingTest, NearForms) {
  // The first column is the query token and the order matters: "waters" may lose one byte to reach
  // "water", but "watering" would lose three. On the other side up to seven bytes may follow the
  // shared prefix, so "waterproof" (5 more) is near and "watershedding" (8 more) is not.
  static const struct {
    const char* q;
    const char* k;
    bool near;
  } cases[] = {
      {"purify", "purifi", true},        {"purify", "purification", true}, {"bandage", "bandag", true},
      {"bandag", "bandage", true},       {"water", "waterproof", true},    {"water", "watershedding", false},
      {"cut", "cute", true},             {"cut", "cutter", false},         {"boil", "boiler", false},
      {"purify", "purse", false},        {"shelter", "shelf", false},      {"waters", "water", true},
      {"watering", "water", false},  // three bytes beyond the shared prefix in the query token
  };
  for (const auto& c : cases) EXPECT_EQ(isNearForm(c.q, c.k), c.near) << c.q << " ~ " << c.k;
}

TEST(RankingTest, SynonymsMeetThroughStems) {
  auto weights = [](const char* q) {
    // The only passage is a one-byte word, which gives no token. The vocabulary is therefore
    // empty, no near forms can join in, and the list holds just query terms and synonyms.
    Index idx = buildIndex({Doc{"D", "d.pdf", "", "", 0}}, {Chunk{0, 1, "x", ""}});
    std::map<std::string, double> m;
    for (const auto& t : weightedTerms(idx, queryTerms(q))) m[t.t] = t.w;
    return m;
  };
  // Stemming takes the "ed" off as it does in "boiled", so this query term is "ble", and the
  // synonyms are found under that stem.
  auto bleed = weights("bleed");
  EXPECT_EQ(bleed["hemorrhage"], 0.4);
  EXPECT_EQ(bleed["tourniquet"], 0.4);
  EXPECT_EQ(bleed["pressure"], 0.4);
  auto wounds = weights("wounds");
  EXPECT_EQ(wounds["wound"], 1);
  EXPECT_EQ(wounds["cut"], 0.4);
  EXPECT_EQ(wounds["laceration"], 0.4);
  EXPECT_EQ(weights("bleeding").size(), 1u);  // "bleed" is not the key "ble"
  EXPECT_TRUE(queryTerms("how do I").empty());
}

TEST(RankingTest, NotReading) {
  std::string index;  // a book's index page: many page numbers
  for (int i = 0; i < 30; i++) index += "topic " + std::to_string(i + 10) + ", ";
  std::string refs;  // a reference list
  for (int i = 0; i < 10; i++) refs += "Smith et al., Journal (2001); vol " + std::to_string(i) + " pp ";
  // The two rows around the limit: 9 number-like words of 69 are 13.0%, above 12%, while 5 of 45
  // are 11.1%, below it.
  static const struct {
    std::string text;
    bool want;
  } cases[] = {
      {words(39, "12,"), false},  // under 40 words is always reading
      {index, true},
      {"A-3; 45-47; 112-115, A-3; 45-47; 112-115, A-3; 45-47; 112-115, " + words(60), true},  // 9 of 69
      {"12, 13, 14, 15, 16, " + words(40), false},  // 5 of 45 is not more than 12%
      {refs, true},
      {"doi:10.1/x 2001;4 " + words(60), false},
      {words(120), false},
  };
  for (const auto& c : cases) EXPECT_EQ(notReading(c.text), c.want) << c.text;
}

TEST(RankingTest, SnippetAndOverlap) {
  // 40 words fit into the window of 45, so the text comes back whole and without ellipses.
  EXPECT_EQ(snippet(words(40), {"boil"}, 45), words(40));
  std::string text = words(50) + " boiling water " + words(48);  // 100 words, the hit at 50
  std::string s = snippet(text, {"boil", "water"}, 45);
  // "boiling" and "water" are words 50 and 51. The window from 5 ends at word 49 and misses both;
  // the one from 10 reaches word 54.
  EXPECT_TRUE(s.rfind("… filler10 ", 0) == 0) << s;  // windows start every 5 words: 10 is the first to hold both
  EXPECT_TRUE(iendsWith(s, " …")) << s;
  // 45 words of text and an ellipsis on each side.
  EXPECT_EQ(fields(s).size(), 47u);
  EXPECT_EQ(snippet(words(100), {"boil"}, 45).substr(0, 10), "filler0 fi");  // no hit: the first window

  auto w = [](const std::string& t) { return fields(t); };
  EXPECT_EQ(overlap(w("a b c d e f g h"), w("d e f g h i j")), 5u);
  EXPECT_EQ(overlap(w("a b c d e f g h"), w("e f g h i j")), 0u);  // 4 words are too few
  // The 70 words all differ, so the only possible match is the whole text, and that is over the
  // limit.
  EXPECT_EQ(overlap(w(words(70)), w(words(70))), 0u);  // the whole text is more than 60 words
}

// A small library: a first-aid book with three strong pages, a guide with
// sections, and an index page.
Index sampleLibrary(const std::string& anchor = "first-aid") {
  std::vector<Doc> docs = {
      {"Field Medicine", "Books/Field Medicine.pdf", "Manuals\\Medical", "", 0},
      {"Water Guide", "Guides/water.html", "Guides", "Guide", 0},
      {"Camp Book", "Books/camp.pdf", "Books", "", 0},
  };
  std::string tail = " " + words(20, "tail");
  // The first three passages have 35 words each, so for "tourniquet" only the counts 5, 4 and 3
  // separate them. The two guide passages must stay next to each other in this order: the second
  // begins with the eight words that end the first, which the neighbour checks rely on.
  std::vector<Chunk> chunks = {
      {0, 5, "tourniquet tourniquet tourniquet tourniquet tourniquet " + words(30), ""},
      {0, 6, "tourniquet tourniquet tourniquet tourniquet bleeding " + words(30), ""},
      {0, 7, "tourniquet tourniquet tourniquet bleeding bleeding " + words(30), ""},
      {2, 1, "tourniquet wound " + words(30), ""},
      {1, 0, "first aid kit for the water trip " + words(30) + " one two three four five six seven eight", anchor},
      {1, 0, "one two three four five six seven eight more water after the overlap", anchor},
  };
  std::string idxPage;
  for (int i = 0; i < 50; i++) idxPage += "tourniquet " + std::to_string(100 + i) + ", ";
  chunks.push_back({2, 90, idxPage, ""});
  return buildIndex(std::move(docs), std::move(chunks));
}

TEST(RankingTest, SelectionSpreadsOverDocumentsAndSetsAsideIndexPages) {
  Index idx = sampleLibrary();
  auto r = SearchIn(idx, "tourniquet", 3, "");
  ASSERT_EQ(r.size(), 3u);
  // The index page scores high but is not reading; two pages of the first
  // book, then the other book.
  EXPECT_EQ(titles(r), (std::vector<std::string>{"Field Medicine @Manuals / Medical — page 5",
                                                 "Field Medicine @Manuals / Medical — page 6",
                                                 "Camp Book @Books — page 1"}));
  EXPECT_EQ(r[0].Link, "/lib/Books/Field%20Medicine.pdf#page=5");
  EXPECT_EQ(r[0].Kind, "doc");
  // With room left, the index page comes last.
  auto all = SearchIn(idx, "tourniquet", 6, "");
  // Five passages contain the word, but page 7 stays out even with room to spare, because a
  // document gives at most two ordinary results.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[3].Where, "Books — page 90");
  // A passage that was set aside comes without its neighbours' text.
  EXPECT_TRUE(all[3].More.empty() && all[3].Prev.empty());
  // The loop leaves out the last result: the index page is appended after the others whatever its
  // score, so it may break the falling order.
  for (size_t i = 1; i + 1 < all.size(); i++) EXPECT_GE(all[i - 1].Score, all[i].Score);
}

TEST(RankingTest, ShelvesSectionsAndNeighbours) {
  Index idx = sampleLibrary();
  EXPECT_TRUE(SearchIn(idx, "how do I", 6, "").empty());
  EXPECT_TRUE(SearchIn(idx, "tourniquet", 0, "").empty());
  for (const auto& r : SearchIn(idx, "water wound tourniquet", 10, "guides")) EXPECT_EQ(r.Title, "Water Guide");
  for (const auto& r : SearchIn(idx, "water wound tourniquet", 10, "books")) EXPECT_NE(r.Title, "Water Guide");

  auto aid = SearchIn(idx, "water kit", 1, "guides");
  ASSERT_EQ(aid.size(), 1u);
  EXPECT_EQ(aid[0].Link, "/lib/Guides/water.html#first-aid");
  EXPECT_EQ(aid[0].Where, "Guides");
  EXPECT_EQ(aid[0].More, "more water after the overlap");  // the 8 repeated words are gone
  // The section bonus: the same passage under another anchor scores 1.3 times less.
  auto withAid = SearchIn(idx, "water kit aid", 1, "guides");
  // Only the anchor differs between the two libraries. "aid" matches a word of "first-aid" and
  // none of "other-part", so the factor is 1 + 0.3 * 1 against 1.
  auto elsewhere = SearchIn(sampleLibrary("other-part"), "water kit aid", 1, "guides");
  ASSERT_EQ(withAid.size(), 1u);
  ASSERT_EQ(elsewhere.size(), 1u);
  EXPECT_DOUBLE_EQ(withAid[0].Score / elsewhere[0].Score, 1.3);
  auto second = SearchIn(idx, "overlap", 1, "");
  ASSERT_EQ(second.size(), 1u);
  // Only the second guide passage contains "overlap". The text before it loses the eight shared
  // words and so ends with the filler.
  EXPECT_TRUE(iendsWith(second[0].Prev, "filler29")) << second[0].Prev;
}

// ---- A plain ranking, written straight from the rules, to check SearchIn. ----

bool plainNear(const std::string& q, const std::string& k) {
  // This comes before the length check because a final "e" counts for short words too, such as
  // "cut" and "cute".
  if (k == q + "e" || q == k + "e") return true;
  if (q.size() < 5 || k.size() < 5 || q[0] != k[0]) return false;
  size_t p = 0;
  while (p < q.size() && p < k.size() && q[p] == k[p]) p++;
  // For "purify" and "purification" the shared prefix is "purif", p = 5, which leaves 1 and 7
  // bytes: all three limits are just met.
  return p >= 5 && q.size() - p <= 1 && k.size() - p <= 7;
}

// Counts query terms, not words of s: a term adds at most one, however many words it meets
// directly, as a near form or through a synonym.
int plainMatches(const std::set<std::string>& s, const std::vector<std::string>& terms) {
  int m = 0;
  for (const auto& q : terms) {
    bool hit = s.count(q) > 0;
    for (const auto& k : s) hit = hit || plainNear(q, k);
    if (const auto* syn = synonymsOf(q))
      for (const auto& t : *syn) hit = hit || s.count(t) > 0;
    m += hit;
  }
  return m;
}

// Works in three stages: build the weighted term list, score every passage that holds a listed
// term, then pick results from the sorted candidates. Word splitting, synonyms, links, neighbours
// and notReading are borrowed from the library, so the comparison is about scores and selection.
std::vector<Result> plainSearch(const Index& idx, const std::string& query, size_t n, const std::string& in) {
  std::vector<std::string> terms;
  for (const auto& t : Tokenize(query))
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(t);
  if (terms.empty() || idx.Chunks.empty()) return {};
  std::vector<std::pair<std::string, double>> list;
  auto has = [&](const std::string& t) {
    for (const auto& [x, w] : list)
      if (x == t) return true;
    return false;
  };
  // All query terms go in before any near form or synonym. A term that is both thus keeps weight
  // 1, since has() blocks the later 0.4.
  for (const auto& q : terms) list.push_back({q, 1});
  for (const auto& q : terms) {
    for (size_t i = 0; i < idx.post.size(); i++) {
      std::string k(idx.post.token(i));
      if (plainNear(q, k) && !has(k)) list.push_back({k, 0.4});
    }
    if (const auto* syn = synonymsOf(q))
      for (const auto& t : *syn)
        if (!has(t)) list.push_back({t, 0.4});
  }
  std::map<int, double> score;
  double N = static_cast<double>(idx.Chunks.size());
  for (const auto& [t, w] : list) {
    auto ps = idx.post.find(t).decode();
    if (ps.empty()) continue;
    double df = static_cast<double>(ps.size());
    // The + 1 inside the logarithm keeps the value above zero even for a term in every passage: N
    // = df = 10 gives log(0.5 / 10.5 + 1), about 0.047.
    double idf = std::log((N - df + 0.5) / (df + 0.5) + 1);
    // In a passage of average length the bracket is 1, so a single occurrence gives 2.2 / (1 +
    // 1.2) = 1 and adds exactly w * idf. Further occurrences add less and less, towards 2.2.
    for (const auto& p : ps)
      score[p.c] += w * idf * p.tf * 2.2 / (p.tf + 1.2 * (0.25 + 0.75 * idx.lens[p.c] / idx.avgLen));
  }
  std::vector<std::pair<int, double>> cands;
  for (auto [c, s] : score) {
    const Passage& ch = idx.Chunks[c];
    const Doc& d = idx.Docs[ch.D];
    // The shelf is applied after scoring, so N, df and the average length are those of the whole
    // library whichever shelf is asked for.
    if ((in == "guides" && !isGuide(d)) || (in == "books" && isGuide(d))) continue;
    std::set<std::string> title(idx.titleTok[ch.D].begin(), idx.titleTok[ch.D].end());
    s *= 1 + 0.25 * plainMatches(title, terms);
    if (!ch.A.empty()) {
      std::string a(ch.A);
      std::replace(a.begin(), a.end(), '-', ' ');
      auto toks = Tokenize(a);
      s *= 1 + 0.3 * plainMatches(std::set<std::string>(toks.begin(), toks.end()), terms);
    }
    // A weight of 0 means that none was set and leaves the score alone.
    if (d.W > 0) s *= d.W;
    cands.push_back({c, s});
  }
  // Equal scores fall back to the lower passage number, which leaves one possible order.
  std::sort(cands.begin(), cands.end(), [](auto& a, auto& b) { return a.second > b.second || (a.second == b.second && a.first < b.first); });
  std::vector<Result> out;
  std::map<int, int> perDoc;
  std::set<std::string> keys;
  std::vector<std::pair<int, double>> aside;
  for (auto [c, s] : cands) {
    if (out.size() >= n) break;
    const Passage& ch = idx.Chunks[c];
    std::string key = std::to_string(ch.D) + "|" + std::string(ch.A) + "|" + std::to_string(ch.P);
    // This check comes before notReading, so a document that already has two results cannot have
    // an index page set aside. Passages set aside count neither towards perDoc nor towards keys.
    if (perDoc[ch.D] >= 2 || keys.count(key)) continue;
    if (aside.size() < n && notReading(ch.T)) {
      aside.push_back({c, s});
      continue;
    }
    perDoc[ch.D]++;
    keys.insert(key);
    // The two empty strings are fields that the comparison does not look at.
    out.push_back(Result{"doc", idx.Docs[ch.D].Title, "", docLink(idx.Docs[ch.D], ch), "", std::string(ch.T), after(idx, c), before(idx, c), s});
  }
  for (auto [c, s] : aside) {
    if (out.size() >= n) break;
    const Passage& ch = idx.Chunks[c];
    out.push_back(Result{"doc", idx.Docs[ch.D].Title, "", docLink(idx.Docs[ch.D], ch), "", std::string(ch.T), "", "", s});
  }
  return out;
}

// A generated library with word families that exercise near forms,
// synonyms, weights, sections and index pages.
Index generatedLibrary(std::mt19937& rng) {
  static const std::vector<std::string> kWords = {
      "water", "waters", "waterproof", "watering", "purify", "purified", "purification", "purifying", "bandage",
      "bandaged", "bandages", "boil", "boiling", "boiled", "filter", "germs", "cut", "cuts", "cute", "wound",
      "laceration", "bleeding", "bleed", "tourniquet", "pressure", "hemorrhage", "latrine", "toilet", "sanitation",
      "stream", "creek", "brook", "shelter", "shelters", "shelf", "fire", "firewood", "tinder", "kindling", "snake",
      "rattlesnake", "venom", "bite", "infant", "baby", "newborn", "solar", "panel", "array", "module", "battery",
      "batteries", "wire", "wiring", "gauge", "awg", "fuel", "gas", "gasoline", "salt", "sugar", "rehydration",
      "vomiting", "nausea", "dental", "tooth", "teeth", "radiation", "fallout", "12,", "45-47;", "A-3;", "the", "and"};
  std::vector<Doc> docs;
  for (int d = 0; d < 12; d++) {
    std::string title = kWords[rng() % 40] + " " + (d % 3 ? "manual" : "guide");
    // Documents 0, 4 and 8 are guides, whose passages have anchors and page 0; the rest are books
    // with pages and no anchors.
    std::string path = d % 4 == 0 ? "Guides/g" + std::to_string(d) + ".html" : "Books/b" + std::to_string(d) + ".pdf";
    docs.push_back({title, path, d % 2 ? "Books\\Medical" : "Guides", d % 4 == 0 ? "Guide" : "", d == 5 ? 1.5 : 0});
  }
  std::vector<Chunk> chunks;
  // Draws low numbers most often, 11.5 on average, so words early in kWords become common and late
  // ones rare. The rare draw past the end is clamped to the last word below.
  std::geometric_distribution<int> zipfish(0.08);
  for (int i = 0; i < 600; i++) {
    int d = static_cast<int>(rng() % docs.size());
    bool html = d % 4 == 0;
    int len = 10 + static_cast<int>(rng() % 70);
    std::string t;
    for (int k = 0; k < len; k++) t += (k ? " " : "") + kWords[std::min<size_t>(zipfish(rng), kWords.size() - 1)];
    // Seven of the 600 passages get a run of 17 numbers, to give notReading something to set
    // aside.
    if (i % 97 == 0) t += " " + std::string(40, ' ') + "1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17";
    // With only four pages or three anchors per document, many passages share a key, which
    // exercises the rule against duplicates.
    chunks.push_back({d, html ? 0 : 1 + static_cast<int>(rng() % 4),
                      t, html ? std::vector<std::string>{"first-aid", "water-purification", "fire"}[rng() % 3] : ""});
  }
  return buildIndex(std::move(docs), std::move(chunks));
}

TEST(RankingTest, MatchesAPlainRankingOnAGeneratedLibrary) {
  std::mt19937 rng(7);
  Index idx = generatedLibrary(rng);
  static const std::vector<std::string> kQuery = {
      "water", "purify", "bandage", "cut", "bleed", "toilet", "stream", "snake", "baby", "panel", "wire", "gas",
      "teeth", "fire", "shelter", "boiling", "the", "how", "guide", "medical", "aid", "fallout", "vomit", "salt"};
  int compared = 0;
  for (int q = 0; q < 300; q++) {
    std::string query;
    // One to four words, drawn with repetition, so a query may name the same word twice.
    for (int k = 0, m = 1 + static_cast<int>(rng() % 4); k < m; k++) query += kQuery[rng() % kQuery.size()] + " ";
    size_t n = 1 + rng() % 12;
    std::string in = std::vector<std::string>{"", "guides", "books"}[rng() % 3];
    auto got = SearchIn(idx, query, static_cast<int>(n), in);
    auto want = plainSearch(idx, query, n, in);
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the size of
    // one.
    ASSERT_EQ(got.size(), want.size()) << query << " n=" << n << " in=" << in;
    for (size_t i = 0; i < got.size(); i++) {
      SCOPED_TRACE(query + " n=" + std::to_string(n) + " in=" + in + " #" + std::to_string(i));
      EXPECT_EQ(got[i].Link, want[i].Link);
      EXPECT_EQ(got[i].Text, want[i].Text);
      EXPECT_EQ(got[i].More, want[i].More);
      EXPECT_EQ(got[i].Prev, want[i].Prev);
      // The tolerance is relative to the score, as adding the same terms in another order can
      // change the last digits.
      EXPECT_NEAR(got[i].Score, want[i].Score, 1e-9 * std::abs(want[i].Score));
    }
    compared += static_cast<int>(got.size());
  }
  // Guards against a comparison of mostly empty lists: 300 queries must give more than three
  // results each on average.
  EXPECT_GT(compared, 1000);
}

}  // namespace
}  // namespace fh::search
