/*
 * Routes requests by path: a pattern matches exactly, or as a prefix when it ends in a slash. The
 * body limit, the cut flag and the inline flag are looked up through the same cleaning and search
 * that serving uses, so the answers given before a body is read belong to the route that will run.
 * The tables have no lock, so registration has to be over before lookups begin on several threads.
 */
#include "http/mux.h"

#include <algorithm>

#include "http/reply.h"
#include "util/strings.h"

namespace fh::http {

std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? p : "/" + p;
  std::string out = cleanPath(in);
  // The root already ends in its slash; adding another would give "//".
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

namespace {

// Whether p is its own cleaned form, as nearly every request's path is.
bool isCleanRequestPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (size_t at = 0;;) {
    const size_t next = p.find('/', at + 1);
    const std::string_view el = p.substr(at + 1, (next == std::string_view::npos ? p.size() : next) - at - 1);
    // For "/a/" the last element is empty and no slash follows, so it passes; for "/a//b" the
    // empty element has one after it and fails.
    if (el.empty()) return next == std::string_view::npos;  // a final "/" is kept; "//" is not clean
    if (el == "." || el == "..") return false;
    if (next == std::string_view::npos) return true;
    at = next;
  }
}

// The cleaned path: p itself when it is clean, else its cleaned form kept in storage.
const std::string& cleaned(const std::string& p, std::string& storage) {
  // The result refers to either p or storage, so both must outlive its use.
  if (isCleanRequestPath(p)) return p;
  storage = cleanRequestPath(p);
  return storage;
}

}  // namespace

void Mux::handle(const std::string& pattern, HandlerFunc fn, size_t bodyLimit, bool cutBody) {
  if (!routes_.count(pattern)) order_.push_back(pattern);
  Route& route = routes_[pattern];
  // Registering a pattern again replaces its route in place, which keeps the pointer in subtrees_
  // good, and also clears the inlined flag.
  route = Route{std::move(fn), bodyLimit, cutBody};
  if (!pattern.empty() && pattern.back() == '/' &&
      std::find_if(subtrees_.begin(), subtrees_.end(), [&](const auto& s) { return s.first == pattern; }) ==
          subtrees_.end()) {
    subtrees_.emplace_back(pattern, &route);  // map entries stay where they are
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }
}

void Mux::handleInline(const std::string& pattern, HandlerFunc fn) {
  handle(pattern, std::move(fn));
  // Must follow handle(), which resets this flag.
  routes_[pattern].inlined = true;
}

bool Mux::hasSubtree(const std::string& path) const {
  for (const auto& [pattern, route] : subtrees_)
    if (pattern.size() == path.size() + 1 && pattern.compare(0, path.size(), path) == 0) return true;
  return false;
}

const Mux::Route* Mux::find(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // Longest first, so the first prefix found is the most specific: "/a/b/c" meets "/a/b/" before
  // "/a/".
  for (const auto& [pattern, route] : subtrees_)
    if (path.compare(0, pattern.size(), pattern) == 0) return route;
  return nullptr;
}

std::string Mux::match(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return it->first;
  for (const auto& [pattern, route] : subtrees_)
    if (path.compare(0, pattern.size(), pattern) == 0) return pattern;
  return "";
}

size_t Mux::bodyLimit(const Request& head) const {
  std::string storage;
  const Route* r = find(cleaned(head.path, storage));
  return r ? r->bodyLimit : kDefaultBodyLimit;
}

bool Mux::cutsBody(const Request& head) const {
  std::string storage;
  const Route* r = find(cleaned(head.path, storage));
  return r && r->cutBody;
}

bool Mux::servesInline(const Request& head) const {
  std::string storage;
  const Route* r = find(cleaned(head.path, storage));
  return r && r->inlined;
}

void Mux::serve(ResponseWriter& w, Request& r) {
  std::string storage;
  const std::string& path = cleaned(r.path, storage);
  auto withQuery = [&](std::string p) {
    p = escapePath(p);
    if (!r.rawQuery.empty()) p += "?" + r.rawQuery;
    return p;
  };
  // "/tree" with only "/tree/" registered goes to "/tree/".
  if (path.back() != '/' && !routes_.count(path) && hasSubtree(path)) {
    // The path is already cleaned here, so "//tree" reaches "/tree/" in one redirect, query kept.
    redirect(w, r, withQuery(path + "/"));
    return;
  }
  if (path != r.path) {
    redirect(w, r, withQuery(path));
    return;
  }
  const Route* route = find(path);
  if (!route) {
    writeError(w, 404, "404 page not found");
    return;
  }
  route->fn(w, r);
}

}  // namespace fh::http
