/*
 * Answers search and document-list requests with JSON arrays. handleSearch takes its values from
 * the query, has atoiDef hold the count to 1 to 20, and passes the ranked hits to writeResults;
 * handleDocs walks the index's documents itself. Both only read the index.
 */
#include "search/api.h"

#include <boost/json.hpp>

#include <cctype>

#include "http/reply.h"
#include "search/ranking.h"

namespace fh::search {

int atoiDef(std::string_view s, int def) {
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return def;
  long long v = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++) {
    v = v * 10 + (s[i] - '0');
    // Leaving at the first value above 1000 also keeps a long run of digits from overflowing v.
    if (v > 1000) return def;  // far outside 1..20 already
  }
  if (neg) v = -v;
  // With def 6, " +12abc" gives 12, while "0", "-3" and "21" give 6.
  return v >= 1 && v <= 20 ? static_cast<int>(v) : def;
}

void handleSearch(const Index& idx, http::ResponseWriter& w, const http::Request& r) {
  writeResults(w, SearchIn(idx, r.queryValue("q"), atoiDef(r.queryValue("n"), 6), r.queryValue("in")));
}

void writeResults(http::ResponseWriter& w, const std::vector<Result>& hits) {
  boost::json::array out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    boost::json::object o;
    o["kind"] = h.Kind;
    o["title"] = h.Title;
    o["where"] = h.Where;
    o["link"] = h.Link;
    o["snippet"] = h.Snippet;
    o["text"] = h.Text;
    // Empty links are left out, so a client must treat "more" and "prev" as optional.
    if (!h.More.empty()) o["more"] = h.More;
    if (!h.Prev.empty()) o["prev"] = h.Prev;
    o["score"] = h.Score;
    out.push_back(std::move(o));
  }
  http::writeJSON(w, out);
}

void handleDocs(const Index& idx, http::ResponseWriter& w, const http::Request&) {
  boost::json::array out;
  out.reserve(idx.Docs.size());
  for (const auto& d : idx.Docs) {
    boost::json::object o;
    o["title"] = d.Title;
    o["path"] = d.Path;
    o["folder"] = d.Folder;
    o["desc"] = d.Desc;
    if (d.W != 0) o["w"] = d.W;
    out.push_back(std::move(o));
  }
  http::writeJSON(w, out);
}

}  // namespace fh::search
