/*
 * Looks up an embedded file by binary search over the span from files(), which must therefore be
 * sorted by path.
 */
#include "assets/embedded.h"

#include <algorithm>

namespace fh::assets {

std::optional<std::string_view> find(std::string_view path) {
  auto all = files();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == all.end() || it->path != path) return std::nullopt;
  return it->data;
}

}  // namespace fh::assets
