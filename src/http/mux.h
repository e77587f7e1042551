// The request multiplexer: patterns to handlers. A pattern ending in "/"
// matches that path and everything below it; any other pattern matches that
// path exactly; the longest matching pattern wins. A request for a subtree
// pattern without its final "/" is redirected to it, and a path with "." or
// ".." elements or doubled slashes is redirected to its cleaned form first.
// Routes are registered at start-up, before serving begins, and never change.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/request.h"

namespace fh::http {

class Mux : public Handler {
 public:
  // Registers fn for pattern; bodyLimit caps the request body (413 beyond,
  // or with cutBody the handler sees the request marked cut).
  void handle(const std::string& pattern, HandlerFunc fn, size_t bodyLimit = kDefaultBodyLimit, bool cutBody = false);
  // Registers fn for pattern as a handler that answers from memory and
  // local files alone (see Handler::servesInline).
  void handleInline(const std::string& pattern, HandlerFunc fn);

  void serve(ResponseWriter& w, Request& r) override;
  size_t bodyLimit(const Request& head) const override;
  bool cutsBody(const Request& head) const override;
  bool servesInline(const Request& head) const override;

  // The pattern that serves path, or "" when none does (404).
  std::string match(const std::string& path) const;

  // The patterns in registration order.
  const std::vector<std::string>& patterns() const { return order_; }

 private:
  struct Route {
    HandlerFunc fn;
    size_t bodyLimit;
    bool cutBody = false;
    bool inlined = false;
  };
  const Route* find(const std::string& path) const;
  // Whether path followed by "/" is a subtree pattern.
  bool hasSubtree(const std::string& path) const;

  std::map<std::string, Route> routes_;
  std::vector<std::pair<std::string, const Route*>> subtrees_;  // subtree patterns, longest first
  std::vector<std::string> order_;
};

// The cleaned form of a request path: leading "/", no "." or ".." elements,
// no doubled slashes, a trailing "/" kept.
std::string cleanRequestPath(const std::string& p);

}  // namespace fh::http
