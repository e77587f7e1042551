// Encyclopedia archives for tests, made with zimwriterfs from pages given
// by the test.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace fh::test {

struct ZimPage {
  std::string file;  // "Water_purification.html"
  std::string html;
};

// Writes an archive at path with the given book title; big adds 1.3 MB of
// incompressible data so that the archive passes the 1 MiB threshold.
// Returns false when zimwriterfs failed.
bool makeZim(const std::string& path, const std::string& title, const std::string& name,
             const std::vector<ZimPage>& pages, bool big = true);

}  // namespace fh::test
