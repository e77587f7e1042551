#include "search/index.h"

#include <boost/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "search/words.h"
#include "util/gzip_lines.h"
#include "util/strings.h"

namespace fh::search {

namespace {

constexpr size_t kMaxLine = 8 << 20;

std::string stringField(const boost::json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Reads an integer field; nullopt when present but not an integer.
bool intField(const boost::json::object& o, std::string_view key, int& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (v->is_int64()) {
    out = static_cast<int>(v->get_int64());
    return v->get_int64() == out;
  }
  if (v->is_uint64()) {
    out = static_cast<int>(v->get_uint64());
    return v->get_uint64() == static_cast<uint64_t>(out);
  }
  return false;
}

Result<std::vector<Doc>> readDocs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(ss.str(), ec);
  if (ec) return fail(path + ": " + ec.message());
  if (!v.is_array()) return fail(path + ": not a list of documents");
  std::vector<Doc> docs;
  for (const auto& el : v.get_array()) {
    if (!el.is_object()) return fail(path + ": a document is not an object");
    const auto& o = el.get_object();
    Doc d;
    d.Title = stringField(o, "title");
    d.Path = stringField(o, "path");
    d.Folder = stringField(o, "folder");
    d.Desc = stringField(o, "desc");
    if (auto* w = o.if_contains("w"); w && w->is_number()) d.W = w->to_number<double>();
    docs.push_back(std::move(d));
  }
  return docs;
}

}  // namespace

Result<Index> LoadIndex(const std::string& folder) {
  Index idx;
  auto docs = readDocs(folder + "/docs.json");
  if (!docs) return fail(docs.error());
  idx.Docs = std::move(docs.value());

  auto reader = GzipLineReader::open(folder + "/chunks.jsonl.gz", kMaxLine);
  if (!reader) return fail(reader.error());
  std::string_view line;
  boost::json::parser parser;
  const int ndocs = static_cast<int>(idx.Docs.size());
  while ((*reader)->next(line)) {
    boost::system::error_code ec;
    parser.reset();
    parser.write(line.data(), line.size(), ec);
    if (ec) continue;
    boost::json::value v = parser.release();
    if (!v.is_object()) continue;
    const auto& o = v.get_object();
    Chunk c;
    if (!intField(o, "d", c.D) || !intField(o, "p", c.P)) continue;
    c.T = stringField(o, "t");
    c.A = stringField(o, "a");
    if (c.D < 0 || c.D >= ndocs) continue;
    idx.Chunks.push_back(std::move(c));
  }

  idx.lens.resize(idx.Chunks.size());
  double sum = 0;
  std::unordered_map<std::string, uint32_t> counts;
  for (size_t i = 0; i < idx.Chunks.size(); i++) {
    counts.clear();
    auto toks = Tokenize(idx.Chunks[i].T);
    for (auto& t : toks) counts[std::move(t)]++;
    for (auto& [tok, n] : counts)
      idx.post[tok].push_back(posting{static_cast<int32_t>(i), static_cast<uint16_t>(std::min<uint32_t>(n, 65535))});
    idx.lens[i] = static_cast<uint16_t>(std::min<size_t>(toks.size(), 65535));
    sum += idx.lens[i];
  }
  if (!idx.Chunks.empty()) idx.avgLen = sum / static_cast<double>(idx.Chunks.size());

  idx.titleTok.resize(idx.Docs.size());
  for (size_t j = 0; j < idx.Docs.size(); j++)
    for (auto& t : Tokenize(idx.Docs[j].Title + " " + idx.Docs[j].Folder)) idx.titleTok[j].insert(std::move(t));
  return idx;
}

bool isGuide(const Doc& d) { return iendsWith(d.Path, ".html"); }

std::string docLink(const Doc& d, const Chunk& c) {
  std::string link = "/lib/" + escapePath(d.Path);
  if (!c.A.empty()) link += "#" + c.A;
  else if (c.P > 0) link += "#page=" + std::to_string(c.P);
  return link;
}

}  // namespace fh::search
