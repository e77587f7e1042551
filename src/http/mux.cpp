#include "http/mux.h"

#include <algorithm>

#include "http/reply.h"
#include "util/strings.h"

namespace fh::http {

std::string cleanRequestPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string in = p.front() == '/' ? p : "/" + p;
  std::string out = cleanPath(in);
  if (in.back() == '/' && out != "/") out += '/';
  return out;
}

void Mux::handle(const std::string& pattern, HandlerFunc fn, size_t bodyLimit, bool cutBody) {
  if (!routes_.count(pattern)) order_.push_back(pattern);
  routes_[pattern] = Route{std::move(fn), bodyLimit, cutBody};
  if (!pattern.empty() && pattern.back() == '/' &&
      std::find(subtrees_.begin(), subtrees_.end(), pattern) == subtrees_.end()) {
    subtrees_.push_back(pattern);
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
}

void Mux::handleInline(const std::string& pattern, HandlerFunc fn) {
  handle(pattern, std::move(fn));
  routes_[pattern].inlined = true;
}

const Mux::Route* Mux::find(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  for (const auto& pattern : subtrees_)
    if (path.compare(0, pattern.size(), pattern) == 0) return &routes_.at(pattern);
  return nullptr;
}

std::string Mux::match(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return it->first;
  for (const auto& pattern : subtrees_)
    if (path.compare(0, pattern.size(), pattern) == 0) return pattern;
  return "";
}

size_t Mux::bodyLimit(const Request& head) const {
  const Route* r = find(cleanRequestPath(head.path));
  return r ? r->bodyLimit : kDefaultBodyLimit;
}

bool Mux::cutsBody(const Request& head) const {
  const Route* r = find(cleanRequestPath(head.path));
  return r && r->cutBody;
}

bool Mux::servesInline(const Request& head) const {
  const Route* r = find(cleanRequestPath(head.path));
  return r && r->inlined;
}

void Mux::serve(ResponseWriter& w, Request& r) {
  std::string path = cleanRequestPath(r.path);
  auto withQuery = [&](std::string p) {
    p = escapePath(p);
    if (!r.rawQuery.empty()) p += "?" + r.rawQuery;
    return p;
  };
  // "/tree" with only "/tree/" registered goes to "/tree/".
  if (path.back() != '/' && !routes_.count(path) && routes_.count(path + "/")) {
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
