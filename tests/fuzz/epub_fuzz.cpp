// libFuzzer: any bytes as the files of an e-book. The input is cut at the
// first two NUL bytes into the container, the package and a contents file
// (NCX or navigation document, named by the package); reading the book and
// building its pages ends with a description or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ebooks/epub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  size_t a = in.find('\0');
  size_t b = a == std::string::npos ? std::string::npos : in.find('\0', a + 1);
  const std::string container = in.substr(0, a);
  const std::string package = a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  const std::string contents = b == std::string::npos ? "" : in.substr(b + 1);
  // Every other name: the package when first asked for, then the contents file.
  std::string packageName;
  auto read = [&](const std::string& name) -> fh::Result<std::string> {
    if (name == "META-INF/container.xml") return container;
    if (packageName.empty()) packageName = name;
    return name == packageName ? package : contents;
  };
  auto book = fh::ebooks::readBook(read);
  (void)fh::ebooks::ncxTOC(contents, "OEBPS");
  (void)fh::ebooks::navTOC(contents, ".");
  if (book) {
    (void)fh::ebooks::epubContents("/lib/b.epub", *book);
    (void)fh::ebooks::epubChapter(contents, "/lib/b.epub", *book, book->Spine.front());
  }
  return 0;
}
