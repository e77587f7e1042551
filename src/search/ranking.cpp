/*
 * Answers a query against the index, from raw text to finished hits. SearchIn turns the query into
 * terms, weightedTerms widens them, and their posting lists add up scores in a buffer borrowed
 * from a shared pool. Title, section and document factors then multiply those scores, the buffer
 * goes back, and a selection loop walks the candidates in rank order and builds the results. Near
 * forms and synonyms feed both the widening and the boosts, so changing either moves scores in
 * both places. Apart from the pool and the function-local statics, the code here keeps no state
 * between queries.
 */
#include "search/ranking.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "search/words.h"
#include "util/strings.h"

namespace fh::search {

namespace {

// With equal idf and frequency, a widened term earns 0.4 of what a word from the question earns,
// so exact wording tends to win.
constexpr double kExpansionWeight = 0.4;
constexpr double kK1 = 1.2;  // with b = 0.75 in the per-length norms of the index

constexpr size_t kSnippetWords = 45;

// Question words and what the library may call the same thing. Keys are
// stemmed, synonyms tokenized, once on first use.
const std::unordered_map<std::string, std::vector<std::string>>& synonymTable() {
  // Local statics are initialized once even when threads race here. The table is not freed, so the
  // pointers synonymsOf hands out stay valid for the whole process.
  static const auto* table = [] {
    static const std::pair<const char*, const char*> kRows[] = {
        {"purify", "purification disinfect disinfection boil filter germ"},
        {"purification", "disinfect disinfection boil germ"},
        {"cut", "wound laceration bleeding"},
        {"wound", "cut laceration"},
        {"bleed", "hemorrhage tourniquet pressure"},
        {"vomit", "vomiting nausea rehydration"},
        {"puke", "vomiting nausea"},
        {"diarrhea", "dysentery rehydration"},
        {"dehydration", "rehydration ors"},
        {"poop", "feces latrine toilet"},
        {"toilet", "latrine outhouse privy sanitation"},
        {"bathroom", "latrine toilet"},
        {"pee", "urine"},
        {"wire", "awg gauge wiring"},
        {"panel", "array pv module"},
        {"creek", "stream brook"},
        {"stream", "creek"},
        {"fallout", "radiation"},
        {"radiation", "fallout"},
        {"medicine", "drug medication"},
        {"pill", "drug medication tablet"},
        {"deer", "venison"},
        {"venison", "deer"},
        {"snakebite", "rattlesnake snake bite venom antivenom"},
        {"snake", "rattlesnake"},
        {"baby", "infant newborn"},
        {"birth", "delivery labor childbirth"},
        {"chicken", "hen poultry"},
        {"hen", "chicken poultry"},
        {"gas", "gasoline fuel"},
        {"emp", "electromagnetic pulse"},
        {"faraday", "shield shielding"},
        {"fridge", "refrigerator cooler"},
        {"flu", "influenza"},
        {"tooth", "dental teeth"},
        {"teeth", "dental tooth"},
    };
    auto* t = new std::unordered_map<std::string, std::vector<std::string>>;
    // Query and text tokens arrive stemmed, so both sides of a row must be stemmed to match: the
    // row for poop yields fece, latrine, toilet. If two keys shared a stem, the later row would
    // replace the earlier one.
    for (const auto& [key, words] : kRows) (*t)[stem(key)] = Tokenize(words);
    return t;
  }();
  return *table;
}

// Score accumulators, one slot per passage, reused across queries: a
// query only touches the slots of its terms' passages and clears them after.
class ScorePool {
 public:
  // Between uses score is all zeros and touched is empty. A slot that becomes non-zero must be
  // listed in touched, or its value leaks into a later query.
  struct Buffer {
    std::vector<double> score;
    std::vector<int32_t> touched;
  };
  std::unique_ptr<Buffer> take(size_t n) {
    std::unique_ptr<Buffer> b;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        b = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!b) b = std::make_unique<Buffer>();
    // Zero-filling happens only when the passage count differs from the buffer's last use;
    // otherwise the clearing done in give is relied on.
    if (b->score.size() != n) b->score.assign(n, 0);
    return b;
  }
  void give(std::unique_ptr<Buffer> b) {
    // The caller still owns the buffer alone, so the clearing runs before the lock is taken. Its
    // cost follows the passages touched, not the size of the index.
    for (int32_t c : b->touched) b->score[static_cast<size_t>(c)] = 0;
    b->touched.clear();
    std::lock_guard lock(mu_);
    // At most four idle buffers are kept; a further one is freed on return.
    if (free_.size() < 4) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;  // guards free_
  std::vector<std::unique_ptr<Buffer>> free_;
};

ScorePool& scorePool() {
  static ScorePool pool;
  return pool;
}

struct cs {
  int32_t c;
  double s;
};

// Equal scores fall back to the lower passage number. As a passage is a candidate once, the order
// has no ties and the same query gives the same ranking.
bool better(const cs& a, const cs& b) { return a.s > b.s || (a.s == b.s && a.c < b.c); }

// A query term with its synonym entry looked up once.
struct TermInfo {
  std::string q;
  const std::vector<std::string>* syn;
};

// Counts the query terms a token set matches, itself, by a near form or by a synonym.
template <class Set>
int matchCount(const Set& tokens, const std::vector<TermInfo>& terms) {
  int m = 0;
  for (const auto& [q, syn] : terms) {
    bool hit = false;
    // The tokens are scanned rather than looked up, because a near form cannot be found by an
    // exact key. The first match ends the scan, so a term counts once however many tokens fit it.
    for (const auto& s : tokens) {
      std::string_view k = s;
      if (k == q || isNearForm(q, k) || (syn && std::find(syn->begin(), syn->end(), k) != syn->end())) {
        hit = true;
        break;
      }
    }
    m += hit;
  }
  return m;
}

std::string joinWords(const std::vector<std::string_view>& w, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i++) {
    if (i > from) out += ' ';
    out += w[i];
  }
  return out;
}

bool samePlace(const Passage& a, const Passage& b) { return a.D == b.D && a.P == b.P && a.A == b.A; }

using Words = std::vector<std::string_view>;

bool notReadingWords(const Words& words) {
  // Matches index entries such as "12,", "A-14;" or "103-105,". The trailing comma or semicolon is
  // required, so plain numbers in prose do not count.
  static const RE2 kPageRef(R"(^[A-Z]?-?\d[\d-]*[,;]$)");
  // Matches pieces of references such as "doi:...", "2004;12", "(2004)." and "al.,".
  static const RE2 kCitation(R"(^doi:|^\d{4};\d|^\(\d{4}\)[.;,]?$|^al\.,?$)");
  // Short passages are never classed as lists, since a few numbers would tip the shares. At 40
  // words it takes 5 page references (above 4.8) or 2 citations (above 1.6).
  if (words.size() < 40) return false;
  size_t pages = 0, cites = 0;
  for (auto w : words) {
    // Cheap first-byte tests keep the patterns off ordinary words.
    char f = w[0];
    bool digit = f >= '0' && f <= '9';
    char l = w.back();
    if ((l == ',' || l == ';') && (digit || f == '-' || (f >= 'A' && f <= 'Z')) && RE2::PartialMatch(w, kPageRef))
      pages++;
    // The four tests cover the first bytes of the pattern's alternatives. A new alternative with
    // another first byte would never be tried unless it is added here too.
    if ((digit || f == 'd' || f == '(' || f == 'a') && RE2::PartialMatch(w, kCitation)) cites++;
  }
  const double n = static_cast<double>(words.size());
  return static_cast<double>(pages) > 0.12 * n || static_cast<double>(cites) > 0.04 * n;
}

std::string snippetWords(std::string_view text, const Words& words, const std::vector<std::string>& terms,
                         size_t size) {
  if (words.size() <= size) return std::string(text);
  // prefix[i]: query tokens in the words before word i.
  std::vector<int> prefix(words.size() + 1, 0);
  for (size_t i = 0; i < words.size(); i++) {
    int hits = 0;
    // One space-separated word can hold several tokens, as "water-borne" does, so a word may add
    // more than one hit.
    forEachToken(words[i], [&](std::string_view t) {
      if (std::find(terms.begin(), terms.end(), t) != terms.end()) hits++;
    });
    prefix[i + 1] = prefix[i] + hits;
  }
  size_t best = 0;
  int bestScore = -1;
  // Windows start at every fifth word and must fit whole. With 103 words and a size of 45 the last
  // start is 55, so the final 3 words are in no window. The prefix sums make each window a single
  // subtraction.
  for (size_t start = 0; start + size <= words.size(); start += 5) {
    int s = prefix[start + size] - prefix[start];
    // Strictly greater keeps the earliest of equal windows, and the start value of -1 lets the
    // first window win when no term occurs at all.
    if (s > bestScore) {
      bestScore = s;
      best = start;
    }
  }
  std::string out = best > 0 ? "… " : "";
  out += joinWords(words, best, best + size);
  if (best + size < words.size()) out += " …";
  return out;
}

// after and before, given the words of passage c.
std::string afterWords(const Index& idx, size_t c, const Words& a) {
  if (c + 1 >= idx.Chunks.size() || !samePlace(idx.Chunks[c], idx.Chunks[c + 1])) return "";
  auto b = fields(idx.Chunks[c + 1].T);
  // If the two passages share 12 words, the text starts at word 12 of the next one. A next passage
  // that is wholly repeated gives an empty string.
  return joinWords(b, overlap(a, b), b.size());
}

std::string beforeWords(const Index& idx, size_t c, const Words& b) {
  if (c == 0 || c >= idx.Chunks.size() || !samePlace(idx.Chunks[c - 1], idx.Chunks[c])) return "";
  auto a = fields(idx.Chunks[c - 1].T);
  return joinWords(a, 0, a.size() - overlap(a, b));
}

// The words must be those of passage c, as the snippet is cut from them. More and Prev stay empty
// here; the caller fills them where it wants them.
Result makeResult(const Index& idx, size_t c, double score, const std::vector<std::string>& terms,
                  const Words& words) {
  const Passage& ch = idx.Chunks[c];
  const Doc& d = idx.Docs[static_cast<size_t>(ch.D)];
  Result r;
  r.Kind = "doc";
  r.Title = d.Title;
  for (char x : d.Folder) {
    if (x == '\\') r.Where += " / ";
    else r.Where += x;
  }
  if (ch.P >= 1) r.Where += " — page " + std::to_string(ch.P);
  r.Link = docLink(d, ch);
  r.Snippet = snippetWords(ch.T, words, terms, kSnippetWords);
  r.Text = ch.T;
  r.Score = score;
  return r;
}

}  // namespace

// The token must already be stemmed, as the keys are.
const std::vector<std::string>* synonymsOf(std::string_view token) {
  const auto& t = synonymTable();
  auto it = t.find(std::string(token));
  return it == t.end() ? nullptr : &it->second;
}

// Near forms: one adds or drops a final "e" (bandage, bandag), or both are
// at least 5 bytes and share a prefix of 5 or more bytes, with at most 1 more
// byte in the query token and at most 7 more in the other (purify, purifi,
// purification).
bool isNearForm(std::string_view q, std::string_view k) {
  if (k.size() == q.size() + 1 && k.back() == 'e' && k.substr(0, q.size()) == q) return true;
  if (q.size() == k.size() + 1 && q.back() == 'e' && q.substr(0, k.size()) == k) return true;
  if (q.size() < 5 || k.size() < 5 || q[0] != k[0]) return false;
  size_t l = 0, m = std::min(q.size(), k.size());
  while (l < m && q[l] == k[l]) l++;
  // The limits differ by side, so argument order matters. For purify and purification the shared
  // prefix is 5, leaving 1 and 7 bytes, which passes; swapped, the query side has 7 left and
  // fails. A word of 5 or more bytes is also a near form of itself.
  return l >= 5 && q.size() - l <= 1 && k.size() - l <= 7;
}

std::vector<std::string> queryTerms(std::string_view query) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  forEachToken(query, [&](std::string_view t) {
    // The token view dies when the callback returns, so both the set and the list store copies.
    if (seen.emplace(t).second) terms.emplace_back(t);
  });
  return terms;
}

namespace {

// A sorted list of words, searched like the index vocabulary.
struct SortedWords {
  // Only a reference is held, so the list must outlive this object, and it must be sorted for
  // lowerBound to work.
  const std::vector<std::string>& w;
  size_t size() const { return w.size(); }
  std::string_view token(size_t i) const { return w[i]; }
  size_t lowerBound(std::string_view t) const {
    return static_cast<size_t>(std::lower_bound(w.begin(), w.end(), t) - w.begin());
  }
};

// The near forms of q in a sorted vocabulary, in vocabulary order. The "e"
// forms are single look-ups, and every prefix form starts with q's first
// max(5, |q| - 1) bytes, so one range of the vocabulary holds them all.
template <class Vocab>
std::vector<size_t> nearFormsIn(const Vocab& vocab, std::string_view q) {
  std::vector<size_t> forms;
  auto exact = [&](std::string_view t) {
    size_t i = vocab.lowerBound(t);
    if (i < vocab.size() && vocab.token(i) == t) forms.push_back(i);
  };
  exact(std::string(q) + "e");
  if (q.size() > 1 && q.back() == 'e') exact(q.substr(0, q.size() - 1));
  if (q.size() >= 5) {
    // For purify this is "purif", the part a form must share because the query may have only one
    // byte left over.
    std::string_view prefix = q.substr(0, std::max<size_t>(5, q.size() - 1));
    for (size_t i = vocab.lowerBound(prefix); i < vocab.size(); i++) {
      std::string_view k = vocab.token(i);
      if (k.substr(0, prefix.size()) != prefix) break;
      if (isNearForm(q, k)) forms.push_back(i);
    }
  }
  // The look-ups and the range can find the same entry, as with bandag and bandage, so duplicates
  // are dropped after sorting.
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// Title matches of every document for the query terms, through the
// inverted list of title tokens: only documents with a matching title
// token are touched.
std::vector<int> titleMatches(const Index& idx, const std::vector<TermInfo>& terms) {
  const RankAids& a = idx.aids;
  std::vector<int> hits(idx.Docs.size(), 0);
  // Holds the last query term that hit each document. A title with both purification and
  // disinfection therefore counts once for purify, and a duplicate in match does no harm.
  std::vector<int> last(idx.Docs.size(), -1);
  SortedWords words{a.titleWords};
  for (size_t qi = 0; qi < terms.size(); qi++) {
    const auto& [q, syn] = terms[qi];
    std::vector<size_t> match = nearFormsIn(words, q);
    auto exact = [&](std::string_view t) {
      size_t i = words.lowerBound(t);
      if (i < words.size() && words.token(i) == t) match.push_back(i);
    };
    // Near forms leave out the word itself when it is under 5 bytes, so it is looked up
    // separately.
    exact(q);
    if (syn)
      for (const auto& t : *syn) exact(t);
    for (size_t m : match)
      for (int32_t d : a.titleDocs[m])
        if (last[static_cast<size_t>(d)] != static_cast<int>(qi)) {
          last[static_cast<size_t>(d)] = static_cast<int>(qi);
          hits[static_cast<size_t>(d)]++;
        }
  }
  return hits;
}

}  // namespace

std::vector<wterm> weightedTerms(const Index& idx, const std::vector<std::string>& terms) {
  std::vector<wterm> list;
  std::unordered_set<std::string> in;
  // The question's words all go in before any widening, so in "cut wound" the word wound keeps
  // weight 1 although it is also a synonym of cut.
  for (const auto& q : terms) {
    list.push_back({q, 1});
    in.insert(q);
  }
  auto add = [&](std::string_view t) {
    if (in.emplace(t).second) list.push_back({std::string(t), kExpansionWeight});
  };
  for (const auto& q : terms) {
    for (size_t i : nearFormsIn(idx.post, q)) add(idx.post.token(i));  // vocabulary order, as a plain scan finds them
    // Synonyms are added without checking the index; SearchIn skips those with no postings.
    if (const auto* syn = synonymsOf(q))
      for (const auto& s : *syn) add(s);
  }
  return list;
}

std::vector<Result> SearchIn(const Index& idx, std::string_view query, int n, std::string_view in) {
  std::vector<Result> results;
  auto terms = queryTerms(query);
  if (terms.empty() || idx.Chunks.empty() || n <= 0) return results;
  const size_t want = static_cast<size_t>(n);

  // BM25, accumulated per passage.
  const RankAids& aids = idx.aids;
  const double N = static_cast<double>(idx.Chunks.size());
  auto buf = scorePool().take(idx.Chunks.size());
  auto& score = buf->score;
  auto& touched = buf->touched;
  const double* norm = aids.norm.data();
  const uint16_t* lens = idx.lens.data();
  for (const auto& [t, w] : weightedTerms(idx, terms)) {
    PostingList pl = idx.post.find(t);
    if (pl.empty()) continue;
    const double df = pl.size();
    // The + 1 inside the logarithm keeps idf above zero even for a term found in every passage.
    // With N = 1000, a df of 10 gives about 4.56 and a df of 900 about 0.11.
    const double idf = std::log((N - df + 0.5) / (df + 0.5) + 1);
    const double wi = w * idf;
    pl.forEach([&](int32_t c, uint16_t tf) {
      double& s = score[static_cast<size_t>(c)];
      // Zero means not seen yet, so each contribution must be above zero, or a passage would be
      // listed twice.
      if (s == 0) touched.push_back(c);
      // Repeats pay off less and less: with a norm of 1.2, a tf of 1 gives a factor of 1 and a tf
      // of 3 about 1.57, with 2.2 as the ceiling.
      s += wi * tf * (kK1 + 1) / (tf + norm[lens[c]]);
    });
  }

  // Boosts and the shelf filter; title and section matches once per query.
  std::vector<TermInfo> infos;
  for (const auto& q : terms) infos.push_back({q, synonymsOf(q)});
  const std::vector<int> titleHits = titleMatches(idx, infos);
  // -1 marks a section not counted yet; its matches are worked out when its first passage comes up
  // and reused for the others.
  std::vector<int> anchorHits(aids.anchors.size(), -1);
  std::vector<cs> cands;
  cands.reserve(touched.size());
  const bool guidesOnly = in == "guides", booksOnly = in == "books";
  for (int32_t c : touched) {
    const auto d = static_cast<size_t>(aids.docOf[static_cast<size_t>(c)]);
    if ((guidesOnly && !aids.guide[d]) || (booksOnly && aids.guide[d])) continue;
    double s = score[static_cast<size_t>(c)];
    // The boosts multiply: two title matches and one section match give 1.5 * 1.3 = 1.95 times the
    // score.
    s *= 1 + 0.25 * titleHits[d];
    if (int32_t a = aids.anchorOf[static_cast<size_t>(c)]; a >= 0) {
      int& h = anchorHits[static_cast<size_t>(a)];
      if (h < 0) h = matchCount(aids.anchorTokens[static_cast<size_t>(a)], infos);
      s *= 1 + 0.3 * h;
    }
    const double W = idx.Docs[d].W;
    if (W > 0) s *= W;
    cands.push_back({c, s});
  }
  // This clears score and touched, so it must follow their last use. The candidates hold copies.
  scorePool().give(std::move(buf));

  // Selection over the best candidates, sorting more of them only when
  // too many were passed over.
  size_t sorted = std::min(cands.size(), std::max<size_t>(4 * want, 32));
  std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(sorted), cands.end(), better);
  std::unordered_map<int, int> perDoc;
  std::unordered_set<std::string> keys;
  std::vector<cs> aside;
  for (size_t i = 0; results.size() < want; i++) {
    // With no candidates sorted is 0, so the loop ends here before cands[0] is read.
    if (i == sorted) {
      if (sorted == cands.size()) break;
      size_t more = std::min(cands.size(), sorted * 4);
      // The earlier sort left nothing better behind it, so sorting the remainder alone continues
      // the ranking, for example from 40 to 160.
      std::partial_sort(cands.begin() + static_cast<std::ptrdiff_t>(sorted),
                        cands.begin() + static_cast<std::ptrdiff_t>(more), cands.end(), better);
      sorted = more;
    }
    const cs& k = cands[i];
    const Passage& ch = idx.Chunks[static_cast<size_t>(k.c)];
    std::string key = std::to_string(ch.D) + "|" + std::string(ch.A) + "|" + std::to_string(ch.P);
    // Allows two ordinary hits per document and one per key. Only accepted passages are counted,
    // so one set aside does not use up a place.
    if (perDoc[ch.D] >= 2 || keys.count(key)) continue;
    const Words words = fields(ch.T);
    if (aside.size() < want && notReadingWords(words)) {
      aside.push_back(k);
      continue;
    }
    perDoc[ch.D]++;
    keys.insert(std::move(key));
    Result r = makeResult(idx, static_cast<size_t>(k.c), k.s, terms, words);
    r.More = afterWords(idx, static_cast<size_t>(k.c), words);
    r.Prev = beforeWords(idx, static_cast<size_t>(k.c), words);
    results.push_back(std::move(r));
  }
  // These follow the ordinary hits even when they score higher, and carry no More or Prev.
  for (size_t i = 0; i < aside.size() && results.size() < want; i++) {
    const auto c = static_cast<size_t>(aside[i].c);
    results.push_back(makeResult(idx, c, aside[i].s, terms, fields(idx.Chunks[c].T)));
  }
  return results;
}

bool notReading(std::string_view text) { return notReadingWords(fields(text)); }

std::string snippet(std::string_view text, const std::vector<std::string>& terms, size_t size) {
  return snippetWords(text, fields(text), terms, size);
}

size_t overlap(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  // Tries the longest run first, so the largest overlap is returned. When either side has under 5
  // words the loop never starts.
  for (size_t n = std::min({a.size(), size_t{60}, b.size()}); n >= 5; n--)
    if (std::equal(a.end() - static_cast<std::ptrdiff_t>(n), a.end(), b.begin())) return n;
  return 0;
}

std::string after(const Index& idx, size_t c) {
  // The bound is checked here because the passage is read before afterWords makes its own check.
  return c < idx.Chunks.size() ? afterWords(idx, c, fields(idx.Chunks[c].T)) : "";
}

std::string before(const Index& idx, size_t c) {
  return c < idx.Chunks.size() ? beforeWords(idx, c, fields(idx.Chunks[c].T)) : "";
}

}  // namespace fh::search
