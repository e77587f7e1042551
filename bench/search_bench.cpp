// Search benchmark: loading, memory and query latency of the library's
// search index, each against a peer measured in the same run.
//
//   search_bench [-passages N] [-dir FOLDER] [-index FOLDER] [-peers xapian,fts5] [-rounds R] [-plain 1]
//
// Without -index it generates a corpus of N passages (default 100000) of
// about 150 words, drawn from a Zipf-distributed vocabulary of everyday
// words, their inflections and made-up words of realistic shape, in a few
// thousand documents with titles, folders, pages and anchors; it is kept in
// FOLDER and reused when it already holds N passages. Its passages file is
// written as fernhold-index writes it (gzip members of about a megabyte), or
// with -plain 1 as one gzip stream, as files made by other tools are.
//
//   load:   LoadIndex against `libdeflate-gunzip -c` of the same chunks file,
//           with the peak memory while loading
//   memory: resident size gained by loading against the passage text size
//   second start: the saved copy written, then mapped in a child process
//           (time to the first answer, resident size against the full load's)
//   query:  p50 and p99 of SearchIn (n = 6) over 200 everyday questions,
//           against Xapian (BM25) and SQLite FTS5 (bm25) over the same passages
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/system.h"
#include "search/image.h"
#include "search/index.h"
#include "search/ranking.h"
#include "search/words.h"
#include "util/gzip_members.h"
#include "util/json.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the earlier moment first; with the order swapped the result is negative. Callers that want
// milliseconds multiply by 1e3.
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Everyday words the questions use; they are spread over the Zipf ranks.
const char* kEveryday[] = {
    "water",      "boil",        "purify",   "filter",      "bleach",     "wound",     "cut",        "bleeding",
    "bandage",    "burn",        "fever",    "child",       "baby",       "infant",    "cough",      "cold",
    "flu",        "diarrhea",    "vomiting", "rehydration", "salt",       "sugar",     "food",       "storage",
    "rice",       "beans",       "flour",    "canning",     "jar",        "mold",      "freezer",    "fridge",
    "power",      "battery",     "solar",    "panel",       "inverter",   "generator", "fuel",       "gasoline",
    "wire",       "gauge",       "fuse",     "light",       "fire",       "smoke",     "alarm",      "stove",
    "wood",       "heat",        "warm",     "blanket",     "shelter",    "tent",      "roof",       "window",
    "garden",     "seed",        "soil",     "compost",     "chicken",    "egg",       "goat",       "milk",
    "bread",      "yeast",       "oven",     "pressure",    "snake",      "bite",      "sting",      "bee",
    "allergy",    "rash",        "tooth",    "teeth",       "pain",       "headache",  "medicine",   "pill",
    "dose",       "splint",      "fracture", "sprain",      "ankle",      "knee",      "back",       "lift",
    "radio",      "antenna",     "battery",  "map",         "compass",    "river",     "stream",     "well",
    "pump",       "rain",        "barrel",   "toilet",      "latrine",    "soap",      "hands",      "germs",
    "clean",      "disinfect",   "mask",     "glove",       "knife",      "axe",       "saw",        "rope",
    "knot",       "tarp",        "storm",    "flood",       "earthquake", "winter",    "summer",     "hypothermia",
    "heatstroke", "dehydration", "sunburn",  "frostbite",   "choking",    "breathing", "heart",      "chest",
    "cpr",        "shock",       "poison",   "mushroom",    "berry",      "plant",     "leaf",       "tree",
    "firewood",   "kindling",    "match",    "lighter",     "candle",     "lamp",      "oil",        "kerosene",
    "propane",    "gas",         "carbon",   "monoxide",    "vent",       "chimney",   "insulation", "wall",
    "floor",      "door",        "lock",     "tool",        "hammer",     "nail",      "screw",      "drill",
    "glue",       "tape",        "sewing",   "needle",      "thread",     "clothes",   "boots",      "socks"};
// makeVocabulary puts these 25 words at ranks 0 to 24, so they are drawn more often than the rest,
// as in real English text.
const char* kStop[] = {"the",  "of",  "and", "to", "in",   "is", "it", "for", "on",  "with", "as",  "be",  "this",
                       "that", "are", "or",  "by", "from", "at", "an", "not", "you", "your", "can", "will"};

// Made-up words that look like English: syllables from common letter groups.
std::string madeUpWord(std::mt19937_64& rng) {
  static const char* kOnset[] = {"b", "c",  "d",  "f",  "g",  "h",  "l",  "m",  "n",  "p",  "r",  "s",  "t", "v",
                                 "w", "br", "cl", "dr", "fl", "gr", "pl", "pr", "st", "tr", "sh", "ch", "th"};
  static const char* kVowel[] = {"a", "e", "i", "o", "u", "ea", "ou", "ai", "io", "ee"};
  // The empty entries are weights: 2 of 13 draws here leave a syllable open, and 3 of 11 draws
  // from kEnd add no ending.
  static const char* kCoda[] = {"", "", "n", "r", "s", "t", "l", "m", "nd", "st", "ck", "ng", "rt"};
  static const char* kEnd[] = {"", "", "", "s", "ed", "ing", "er", "ly", "tion", "ment", "ness"};
  std::string w;
  // One to three syllables. Nothing checks for repeats, so short words can come up more than once
  // in a vocabulary.
  int syl = 1 + static_cast<int>(rng() % 3);
  for (int i = 0; i < syl; i++) {
    w += kOnset[rng() % std::size(kOnset)];
    w += kVowel[rng() % std::size(kVowel)];
    w += kCoda[rng() % std::size(kCoda)];
  }
  return w + kEnd[rng() % std::size(kEnd)];
}

// The two vectors run in parallel: cdf[i] is the chance that a draw lands on rank i or a lower
// one. It rises with i and ends at 1, which the binary search in drawWord relies on.
struct Corpus {
  std::vector<std::string> vocab;  // by Zipf rank
  std::vector<double> cdf;
};

// Fills all ranks with made-up words, then overwrites some of them in place, so the size stays as
// asked. It must be at least the number of stop words, because those are written without a range
// check.
Corpus makeVocabulary(std::mt19937_64& rng, size_t size) {
  Corpus c;
  // Everyday words and their inflections at ranks spread from 50 to 5000.
  std::vector<std::string> words;
  while (words.size() < size) words.push_back(madeUpWord(rng));
  // Starting above the stop words' ranks keeps the loop at the end of the word setup from
  // overwriting an everyday word.
  size_t rank = 40;
  for (const char* w : kEveryday) {
    for (const char* suffix : {"", "s", "ing", "ed"}) {
      if (rank >= words.size()) break;
      words[rank] = std::string(w) + suffix;
      // A step of 1 to 12 ranks moves forward each time, so no inflection replaces an earlier one.
      // The 168 entries with four forms each, at 6.5 ranks on average, reach to about rank 4400.
      rank += 1 + rng() % 12;
    }
  }
  for (size_t i = 0; i < std::size(kStop); i++) words[i] = kStop[i];
  c.vocab = std::move(words);
  double sum = 0;
  for (size_t r = 0; r < c.vocab.size(); r++) {
    // Rank r weighs 1/(r+1)^1.07: the first word 1, the second about 0.48, the tenth about 0.085.
    // The running sum is stored now and scaled once the total is known.
    sum += 1.0 / std::pow(static_cast<double>(r + 1), 1.07);
    c.cdf.push_back(sum);
  }
  for (auto& x : c.cdf) x /= sum;
  return c;
}

// Returns a reference into c.vocab, so it holds only while the Corpus lives and its vocabulary is
// unchanged.
const std::string& drawWord(const Corpus& c, std::mt19937_64& rng) {
  double u = std::uniform_real_distribution<double>(0, 1)(rng);
  // Finds the first rank whose cumulative share reaches u. With shares 0.5, 0.8 and 1.0, a u of
  // 0.6 gives index 1. The clamp below keeps the index inside the vocabulary even if no entry
  // reaches u.
  size_t i = static_cast<size_t>(std::lower_bound(c.cdf.begin(), c.cdf.end(), u) - c.cdf.begin());
  return c.vocab[std::min(i, c.vocab.size() - 1)];
}

bool gPlain = false;  // -plain: the corpus as one gzip stream

// One generator with a fixed seed feeds the vocabulary, then the titles, then the passages, so a
// repeat run draws the same sequence. An added or removed draw changes everything generated after
// it, and results from before and after are no longer on the same corpus.
void generate(const std::string& dir, size_t passages) {
  std::mt19937_64 rng(42);
  Corpus c = makeVocabulary(rng, 200000);
  fs::create_directories(dir);
  // About 40 passages to a document, with at least 50 documents: 100000 passages give 2500, and
  // 1000 passages give 50.
  const size_t ndocs = std::max<size_t>(50, passages / 40);
  std::string docs = "[";
  for (size_t d = 0; d < ndocs; d++) {
    std::string title = kEveryday[rng() % std::size(kEveryday)] + std::string(" ") + madeUpWord(rng);
    title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    // Every tenth document is a guide. The passage loop repeats this test, and the two must agree:
    // guides get an .html path, page 0 and anchors, the others a .pdf path and page numbers.
    bool guide = d % 10 == 0;
    // The four backslashes in the source are two characters in the file, which JSON reads as one.
    // The other parts are plain letters, so this hand-built JSON needs no further escaping.
    std::string folder = std::string(d % 3 ? "Books" : "Manuals") + "\\\\" + kEveryday[d % std::size(kEveryday)];
    docs += std::string(d ? "," : "") + "{\"title\":\"" + title + "\",\"path\":\"Shelf/doc" + std::to_string(d) +
            (guide ? ".html" : ".pdf") + "\",\"folder\":\"" + folder + "\",\"desc\":\"" + (guide ? "Guide" : "Book") +
            "\"}";
  }
  docs += "]\n";
  std::ofstream(dir + "/docs.json") << docs;
  // Written as fernhold-index writes it (members of about a megabyte), or
  // with -plain as one gzip stream, as gzip and most other tools write it.
  gzFile gz = gPlain ? gzopen((dir + "/chunks.jsonl.gz").c_str(), "wb6") : nullptr;
  // The form chosen by gPlain decides which of the two handles is opened. The writer below exists
  // only for the members form, and the loop uses its presence to pick the branch.
  std::FILE* out = gPlain ? nullptr : std::fopen((dir + "/chunks.jsonl.gz").c_str(), "wb");
  std::optional<fh::GzipMembersWriter> members;
  if (out) members.emplace(out);
  std::string line, text;
  for (size_t i = 0; i < passages; i++) {
    // Spreads the passages evenly and in order over the documents: with 100000 passages and 2500
    // documents, passages 0 to 39 belong to document 0 and passage 40 starts document 1.
    size_t d = std::min(ndocs - 1, i * ndocs / passages);
    bool guide = d % 10 == 0;
    text.clear();
    // 120 to 179 words. About one gap in twelve becomes a sentence end.
    int n = 120 + static_cast<int>(rng() % 60);
    for (int k = 0; k < n; k++) {
      if (k) text += (rng() % 12 == 0) ? ". " : " ";
      text += drawWord(c, rng);
    }
    // Two passages share a page, and the numbers run from 1 to 20: i = 41 gives page 1, i = 42
    // gives page 2. The assignment also clears what the previous passage left in the buffer.
    line = "{\"d\":" + std::to_string(d) + ",\"p\":" + std::to_string(guide ? 0 : 1 + (i % 40) / 2) + ",\"t\":";
    fh::json::quoteTo(text, line);
    if (guide) line += ",\"a\":\"section-" + std::to_string(i % 7) + "\"";
    line += "}";
    if (members) {
      members->writeLine(line);
    } else {
      // Only the gzip stream needs the line end added here; writeLine is handed the bare line.
      line += "\n";
      gzwrite(gz, line.data(), static_cast<unsigned>(line.size()));
    }
  }
  if (members) {
    // The writer works on out, so it has to finish before the file is closed.
    members->finish();
    std::fclose(out);
  } else {
    gzclose(gz);
  }
}

// 200 everyday questions from templates and topic words.
std::vector<std::string> questions() {
  // The last template takes two words and the others one. The call below passes two each time, and
  // snprintf ignores the surplus argument.
  static const char* kTemplates[] = {"how do I %s",
                                     "what is the best way to store %s",
                                     "how to stop %s",
                                     "can I use %s for water",
                                     "why is my %s not working",
                                     "%s for a child",
                                     "how long does %s last",
                                     "signs of %s",
                                     "how to make %s at home",
                                     "what to do about %s and %s"};
  std::vector<std::string> out;
  // A seed of its own keeps the questions independent of the corpus size and of whether a corpus
  // was generated at all.
  std::mt19937_64 rng(7);
  while (out.size() < 200) {
    // Taking the templates in turn uses each of the ten 20 times in 200 questions.
    const char* t = kTemplates[out.size() % std::size(kTemplates)];
    char buf[256];
    std::snprintf(buf, sizeof buf, t, kEveryday[rng() % std::size(kEveryday)], kEveryday[rng() % std::size(kEveryday)]);
    out.push_back(buf);
  }
  return out;
}

// The field name must include its colon, since the number is parsed from right after it; stol
// skips the blanks and stops before the unit. A field that is not found gives 0.
long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}
long rssKB() { return statusKB("VmRSS:"); }
long peakKB() { return statusKB("VmHWM:"); }
// Starts the peak over from the present size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Returns the wall time of the whole child process, its start included, or -1 when the program is
// missing or fails. Callers test for a value above 0 before dividing by it.
double runGunzip(const std::string& file) {
  // Text still in the stdout buffer would be copied into the child by fork and written a second
  // time when freopen flushes it.
  std::fflush(stdout);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    freopen("/dev/null", "w", stdout);
    execlp("libdeflate-gunzip", "libdeflate-gunzip", "-c", file.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails. _exit ends the child without running the parent's exit
    // handlers.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return seconds(t0, Clock::now());
}

// Both values are in milliseconds.
struct Latency {
  double p50 = 0, p99 = 0;
};

// Passes over the question list in measure; the default of 3 gives 600 samples for 200 questions.
int gRounds = 3;

// Times each call of fn on its own, including the destruction of the result it returns. The list
// must hold at least 20 questions, which the warm-up reads without a check.
template <class Fn>
Latency measure(const std::vector<std::string>& qs, Fn fn) {
  for (size_t i = 0; i < 20; i++) fn(qs[i]);  // warm caches
  std::vector<double> t;
  for (int round = 0; round < gRounds; round++)
    for (const auto& q : qs) {
      auto a = Clock::now();
      fn(q);
      t.push_back(seconds(a, Clock::now()) * 1e3);
    }
  std::sort(t.begin(), t.end());
  // Picks samples by position in the sorted list: of 600, the median is number 300 and p99 number
  // 594, counted from 0.
  return {t[t.size() / 2], t[t.size() * 99 / 100]};
}

}  // namespace

// The processor time this process has used so far, every thread's.
double cpuSeconds() {
  // RUSAGE_SELF leaves out child processes, so the gunzip run does not count towards the load's
  // processor time.
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The order of the steps matters: memory is measured around the load before the query steps
// allocate anything, and the peers index the passages that this load produced. A failed load or a
// failed save ends the run with 1.
int main(int argc, char** argv) {
  size_t passages = 100000;
  std::string dir, index, peers = "xapian,fts5";
  // Options come in pairs of name and value. An unknown name is skipped with its value, and a last
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-passages")
      passages = std::stoul(argv[i + 1]);
    else if (a == "-dir")
      dir = argv[i + 1];
    else if (a == "-index")
      index = argv[i + 1];
    else if (a == "-peers")
      peers = argv[i + 1];
    else if (a == "-rounds")
      gRounds = std::stoi(argv[i + 1]);
    else if (a == "-plain")
      gPlain = std::string(argv[i + 1]) == "1";
  }
  if (index.empty()) {
    // The default name carries the form and the passage count, so different settings get separate
    // folders. Reuse is decided only by whether the chunks file exists.
    if (dir.empty())
      dir = (fs::temp_directory_path() /
             ((gPlain ? "fernhold-corpus-" : "fernhold-corpus-members-") + std::to_string(passages)))
                .string();
    index = dir;
    if (!fs::exists(dir + "/chunks.jsonl.gz")) {
      std::printf("generating %zu passages in %s\n", passages, dir.c_str());
      generate(dir, passages);
    }
  }
  const std::string chunks = index + "/chunks.jsonl.gz";

  // Load, against the fastest plain decompression of the same file.
  double gunzip = runGunzip(chunks);
  const std::string image = index + "/bench-search-index.img";
  // Clears a copy left behind by a run that ended before its own removal step.
  fs::remove(image);
  // The same key is used to write the copy and to map it in the child.
  auto key = fh::search::imageKeyOf(index);
  // The baseline is read just before the peak is reset. Generating a corpus in this same process
  // may have raised the old peak, which would otherwise be reported as the load's.
  long before = rssKB();
  resetPeak();
  const double cpu0 = cpuSeconds();
  auto t0 = Clock::now();
  auto loaded = fh::search::LoadIndex(index);
  double load = seconds(t0, Clock::now());
  const double loadCpu = cpuSeconds() - cpu0;
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  // A reference into loaded, which therefore has to live until the last query and the last insert
  // into the peers' indexes.
  const fh::search::Index& idx = *loaded;
  long after = rssKB();
  long peak = peakKB();
  size_t textBytes = 0;
  for (const auto& c : idx.Chunks) textBytes += c.T.size();
  std::printf("passages %zu, documents %zu, vocabulary %zu, text %.1f MB, postings %.1f MB\n", idx.Chunks.size(),
              idx.Docs.size(), idx.post.size(), textBytes / 1e6, idx.post.memoryBytes() / 1e6);
  std::printf("load: LoadIndex %.2f s, libdeflate-gunzip %.2f s, ratio %.2f (goal <= 1.5)\n", load, gunzip,
              gunzip > 0 ? load / gunzip : 0.0);
  // Processor time over wall time is the average number of busy cores: 6 s of processor time in a
  // 2 s load prints 3.00.
  std::printf("load cpu: %.2f s on the %zu cores it may use (%.2f of them busy)\n", loadCpu,
              fh::platform::usableCores(), loadCpu / load);
  // The sizes from the status file are in kB, so they are scaled to bytes for the ratio: a gain of
  // 150000 kB for 100000000 bytes of text gives 1.50.
  std::printf(
      "memory: resident gain %.1f MB for %.1f MB of text, ratio %.2f (goal <= 1.6); peak while loading %.1f MB\n",
      (after - before) / 1e3, textBytes / 1e6, (after - before) * 1e3 / static_cast<double>(textBytes),
      (peak - before) / 1e3);

  // The saved copy, and a second start that maps it (in a child process, so
  // that its memory is its own).
  {
    auto w0 = Clock::now();
    auto saved = fh::search::writeImage(image, idx, *key);
    if (!saved) {
      std::fprintf(stderr, "saving the copy failed: %s\n", saved.error().c_str());
      return 1;
    }
    std::printf("copy: written in %.2f s, %.1f MB\n", seconds(w0, Clock::now()), fs::file_size(image) / 1e6);
    // Empties the buffer before the fork, so the child's own flush does not print these lines
    // again.
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      // Read inside the child, so that what it took over from the parent at the fork is not
      // counted as gain.
      long was = rssKB();
      auto m0 = Clock::now();
      auto mapped = fh::search::mapImage(image, *key);
      double second = seconds(m0, Clock::now());
      if (!mapped) {
        std::printf("second start: the copy was refused: %s\n", mapped.error().c_str());
        _exit(1);
      }
      auto hits = fh::search::SearchIn(*mapped, "boil water", 6, "");
      // Counted from m0, so this time includes the mapping as well as the search.
      double searchable = seconds(m0, Clock::now());
      std::printf(
          "second start: mapped in %.3f s, first answer after %.3f s (goal < 1 s), ratio to libdeflate-gunzip "
          "%.2f; resident gain %.1f MB (%.2f of the full load's, goal <= 1.0)\n",
          second, searchable, gunzip > 0 ? second / gunzip : 0.0, (rssKB() - was) / 1e3,
          static_cast<double>(rssKB() - was) / static_cast<double>(after - before));
      // _exit does not flush stdio, so the result has to be written out first.
      std::fflush(stdout);
      _exit(hits.empty() ? 1 : 0);
    }
    int st = 0;
    // Waiting keeps the copy in place until the child is done with it, and keeps the child from
    // competing with the query timings.
    waitpid(child, &st, 0);
    fs::remove(image);
  }

  auto qs = questions();
  // Asks for six results, as the peers below do, so that all of them do comparable work on the
  // same questions.
  Latency ours = measure(qs, [&](const std::string& q) { return fh::search::SearchIn(idx, q, 6, ""); });
  std::printf("query: SearchIn p50 %.3f ms, p99 %.3f ms\n", ours.p50, ours.p99);

  if (peers.find("xapian") != std::string::npos) {
    std::string xdir = index + "/xapian";
    // Xapian's glass backend keeps a file of this name in its database folder, so its presence
    // means an index from an earlier run can be reused.
    if (!fs::exists(xdir + "/iamglass")) {
      auto a = Clock::now();
      Xapian::WritableDatabase db(xdir, Xapian::DB_CREATE_OR_OVERWRITE);
      for (const auto& c : idx.Chunks) {
        Xapian::Document doc;
        // Feeds Xapian the tokens of our own tokenizer, and the questions go through Tokenize, so
        // both engines match on the same words. Very long tokens are left out because Xapian
        // limits the length of a term; add_term counts repeats, which BM25 needs.
        fh::search::forEachToken(c.T, [&](std::string_view t) {
          if (t.size() < 240) doc.add_term(std::string(t));
        });
        db.add_document(doc);
      }
      db.commit();
      std::printf("xapian: indexed in %.1f s\n", seconds(a, Clock::now()));
    }
    Xapian::Database db(xdir);
    Xapian::Enquire enq(db);
    // The arguments are k1, k2, k3, b and the minimum normalized length: the usual k1 of 1.2 and b
    // of 0.75, with the k2 part switched off.
    enq.set_weighting_scheme(Xapian::BM25Weight(1.2, 0, 1, 0.75, 0));
    Latency x = measure(qs, [&](const std::string& q) {
      auto toks = fh::search::Tokenize(q);
      // OR makes a passage with any one of the words a candidate.
      Xapian::Query query(Xapian::Query::OP_OR, toks.begin(), toks.end());
      enq.set_query(query);
      return enq.get_mset(0, 6).size();
    });
    std::printf("query: Xapian p50 %.3f ms, p99 %.3f ms; ratios p50 %.2f (goal <= 0.5), p99 %.2f (goal <= 1.0)\n",
                x.p50, x.p99, ours.p50 / x.p50, ours.p99 / x.p99);
  }
  if (peers.find("fts5") != std::string::npos) {
    std::string file = index + "/fts5.db";
    // Has to be asked before the database is opened and filled, since the file exists after that.
    bool fresh = !fs::exists(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    if (fresh) {
      auto a = Clock::now();
      // One transaction around all the inserts; without it SQLite would commit after each row,
      // which is far slower.
      sqlite3_exec(db, "CREATE VIRTUAL TABLE p USING fts5(t); BEGIN", nullptr, nullptr, nullptr);
      sqlite3_stmt* ins = nullptr;
      sqlite3_prepare_v2(db, "INSERT INTO p(t) VALUES (?)", -1, &ins, nullptr);
      for (const auto& c : idx.Chunks) {
        // SQLITE_STATIC makes SQLite use the text in place without a copy. That works because the
        // chunks stay unchanged in idx until the statement is finalized.
        sqlite3_bind_text(ins, 1, c.T.data(), static_cast<int>(c.T.size()), SQLITE_STATIC);
        sqlite3_step(ins);
        // A statement must be reset before it can take the next binding.
        sqlite3_reset(ins);
      }
      sqlite3_finalize(ins);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
      std::printf("fts5: indexed in %.1f s\n", seconds(a, Clock::now()));
    }
    sqlite3_stmt* q = nullptr;
    // FTS5's bm25 gives better matches smaller numbers, so the plain ascending order puts the best
    // first.
    sqlite3_prepare_v2(db, "SELECT rowid FROM p WHERE p MATCH ? ORDER BY bm25(p) LIMIT 6", -1, &q, nullptr);
    Latency f = measure(qs, [&](const std::string& text) {
      std::string m;
      // Builds a query such as "boil" OR "water". The quotes make FTS5 read each word as a string
      // and not as query syntax.
      for (const auto& w : fh::search::rawWords(text)) m += (m.empty() ? "\"" : " OR \"") + w + "\"";
      // SQLITE_TRANSIENT has SQLite copy the text, because the binding stays on the statement
      // after m is gone.
      sqlite3_bind_text(q, 1, m.c_str(), -1, SQLITE_TRANSIENT);
      int rows = 0;
      while (sqlite3_step(q) == SQLITE_ROW) rows++;
      sqlite3_reset(q);
      return rows;
    });
    // Statements go before the connection: sqlite3_close refuses to close while one is still open.
    sqlite3_finalize(q);
    sqlite3_close(db);
    std::printf("query: FTS5 p50 %.3f ms, p99 %.3f ms; ratios p50 %.2f, p99 %.2f\n", f.p50, f.p99, ours.p50 / f.p50,
                ours.p99 / f.p99);
  }
  // The corpus and the peers' indexes stay in the folder, so the next run on it skips building
  // them.
  return 0;
}
