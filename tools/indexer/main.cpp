// fernhold-index: builds a library's search index.
//
//   fernhold-index [-out FOLDER] LIBRARY
//
// Reads the HTML guides, PDF books (with pdftotext) and text files under
// LIBRARY and writes "docs.json" and "chunks.jsonl.gz" into FOLDER (by
// default LIBRARY/index).
#include <cstdio>
#include <string>

#include "indexer.h"

int main(int argc, char** argv) {
  std::string out, root;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-out" || a == "--out") && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "-h" || a == "-help" || a == "--help") {
      std::printf("Usage: fernhold-index [-out FOLDER] LIBRARY\n");
      return 0;
    } else if (root.empty() && !a.empty() && a[0] != '-') {
      root = a;
    } else {
      std::fprintf(stderr, "Usage: fernhold-index [-out FOLDER] LIBRARY\n");
      return 2;
    }
  }
  if (root.empty()) {
    std::fprintf(stderr, "Usage: fernhold-index [-out FOLDER] LIBRARY\n");
    return 2;
  }
  if (out.empty()) out = root + "/index";
  auto sum = fh::indexer::buildLibraryIndex(root, out);
  if (!sum) {
    std::fprintf(stderr, "fernhold-index: %s\n", sum.error().c_str());
    return 1;
  }
  for (const auto& s : sum->skipped) std::printf("Skipped %s\n", s.c_str());
  std::printf("Indexed %zu documents, %zu passages into %s\n", sum->documents, sum->passages, out.c_str());
  return 0;
}
