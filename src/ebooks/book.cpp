// Reading a book's description. An EPUB names its package file in
// META-INF/container.xml ("rootfiles" > "rootfile" full-path); the package
// holds the metadata (title, creator), the manifest (id > href, the
// navigation document marked with the "nav" property, the NCX by its media
// type) and the spine (the chapters in reading order, "linear=no" ones left
// out). Elements are matched by local name, so any namespace prefix passes.
// pugixml decodes only the predefined and numeric character references and
// skips the document type, so no entity of the book's is ever expanded.
#include <re2/re2.h>

#include <pugixml.hpp>
#include <unordered_map>
#include <utility>

#include "ebooks/epub.h"
#include "search/words.h"
#include "util/html.h"
#include "util/strings.h"

namespace fh::ebooks {

namespace {

std::string_view localName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The node after cur in document order, staying below top (null after the
// last one); walked without recursion, so deep nesting costs no stack.
pugi::xml_node nextBelow(pugi::xml_node cur, const pugi::xml_node& top) {
  if (cur.first_child()) return cur.first_child();
  while (cur && !cur.next_sibling() && cur != top) cur = cur.parent();
  if (!cur || cur == top) return {};
  return cur.next_sibling();
}

// The first element below n (depth first, in document order) with the local name.
pugi::xml_node firstDescendant(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node cur = n.first_child(); cur; cur = nextBelow(cur, n))
    if (cur.type() == pugi::node_element && localName(cur) == local) return cur;
  return {};
}

pugi::xml_node firstChild(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == local) return c;
  return {};
}

template <class Fn>
void eachChild(const pugi::xml_node& n, std::string_view local, Fn&& fn) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == local) fn(c);
}

// The text inside an element and all its descendants.
std::string textOf(const pugi::xml_node& n) {
  std::string out;
  for (pugi::xml_node cur = n.first_child(); cur; cur = nextBelow(cur, n))
    if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) out += cur.value();
  return out;
}

// Runs of white space made single blanks, trimmed.
std::string squeeze(std::string_view s) {
  std::string out;
  for (std::string_view w : fields(s)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool parse(pugi::xml_document& doc, std::string_view bytes) {
  return static_cast<bool>(doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto));
}

// An href's path as the archive names it: hrefs are URLs, so percent
// escapes are decoded (kept as written when they are malformed).
std::string hrefPath(std::string_view path) {
  auto decoded = http::percentDecode(path, false);
  return decoded ? *decoded : std::string(path);
}

// The href's part before "#", joined to the folder and cleaned.
std::string resolve(std::string_view folder, std::string_view href) {
  std::string path = hrefPath(href.substr(0, href.find('#')));
  if (!folder.empty() && folder != ".") path = std::string(folder) + "/" + path;
  return cleanPath(path);
}

std::string folderOfEntry(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? "." : cleanPath(name.substr(0, slash));
}

}  // namespace

std::string relJoin(std::string_view folder, std::string_view href) {
  size_t hash = href.find('#');
  std::string out = resolve(folder, href);
  if (hash != std::string_view::npos) out += href.substr(hash);
  return out;
}

std::string escapeHref(std::string_view href) {
  size_t hash = href.find('#');
  std::string out = search::escapePath(href.substr(0, hash));
  if (hash != std::string_view::npos) out += href.substr(hash);
  return out;
}

std::string jsString(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::vector<EpubNav> ncxTOC(std::string_view ncx, std::string_view folder) {
  std::vector<EpubNav> out;
  pugi::xml_document doc;
  if (!parse(doc, ncx)) return out;
  pugi::xml_node map = firstDescendant(doc, "navMap");
  if (!map) return out;
  // Depth first, each point before its children, without recursion.
  std::vector<std::pair<pugi::xml_node, int>> stack;
  std::vector<pugi::xml_node> kids;
  auto pushChildren = [&](const pugi::xml_node& parent, int depth) {
    kids.clear();
    eachChild(parent, "navPoint", [&](const pugi::xml_node& p) { kids.push_back(p); });
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth);
  };
  pushChildren(map, 0);
  while (!stack.empty()) {
    auto [point, depth] = stack.back();
    stack.pop_back();
    std::string label = squeeze(textOf(firstChild(firstChild(point, "navLabel"), "text")));
    std::string src = firstChild(point, "content").attribute("src").value();
    if (!label.empty() && !src.empty()) out.push_back({std::move(label), relJoin(folder, src), depth});
    pushChildren(point, depth + 1);
  }
  return out;
}

std::vector<EpubNav> navTOC(std::string_view nav, std::string_view folder) {
  static const RE2 kNav(R"((?is)<nav[^>]*epub:type\s*=\s*["']toc["'][^>]*>(.*?)</nav>)");
  static const RE2 kLink(R"((?is)<a[^>]*href\s*=\s*["']([^"']+)["'][^>]*>(.*?)</a>)");
  static const RE2 kTag(R"((?s)<[^>]+>)");
  std::vector<EpubNav> out;
  re2::StringPiece body;
  if (!RE2::PartialMatch(re2::StringPiece(nav.data(), nav.size()), kNav, &body)) return out;
  re2::StringPiece href, inner;
  while (RE2::FindAndConsume(&body, kLink, &href, &inner)) {
    std::string label(inner.data(), inner.size());
    RE2::GlobalReplace(&label, kTag, "");
    label = squeeze(htmlUnescape(label));
    if (!label.empty())
      out.push_back({std::move(label), relJoin(folder, std::string_view(href.data(), href.size())), 0});
  }
  return out;
}

Result<EpubBook> readBook(const EntryReader& read) {
  auto container = read("META-INF/container.xml");
  if (!container) return Error{container.error()};
  std::string packagePath;
  {
    pugi::xml_document doc;
    if (parse(doc, *container))
      packagePath = firstChild(firstDescendant(doc, "rootfiles"), "rootfile").attribute("full-path").value();
  }
  if (packagePath.empty()) return fail("no book description inside");
  auto package = read(packagePath);
  if (!package) return Error{package.error()};
  pugi::xml_document doc;
  if (!parse(doc, *package)) return fail("the book description can't be read");

  const std::string folder = folderOfEntry(packagePath);
  std::unordered_map<std::string, std::string> hrefs;  // manifest id > resolved href
  std::string navFile, ncxFile;
  eachChild(firstDescendant(doc, "manifest"), "item", [&](const pugi::xml_node& item) {
    std::string href = resolve(folder, item.attribute("href").value());
    hrefs[item.attribute("id").value()] = href;
    for (std::string_view prop : fields(item.attribute("properties").value()))
      if (prop == "nav") navFile = href;
    if (std::string_view(item.attribute("media-type").value()) == "application/x-dtbncx+xml") ncxFile = href;
  });

  EpubBook book;
  pugi::xml_node meta = firstDescendant(doc, "metadata");
  book.Title = std::string(trimSpace(textOf(firstChild(meta, "title"))));
  book.Author = std::string(trimSpace(textOf(firstChild(meta, "creator"))));
  eachChild(firstDescendant(doc, "spine"), "itemref", [&](const pugi::xml_node& ref) {
    auto it = hrefs.find(ref.attribute("idref").value());
    if (it != hrefs.end() && std::string_view(ref.attribute("linear").value()) != "no")
      book.Spine.push_back(it->second);
  });
  if (book.Spine.empty()) return fail("the book has no chapters listed");

  if (!ncxFile.empty())
    if (auto ncx = read(ncxFile)) book.TOC = ncxTOC(*ncx, folderOfEntry(ncxFile));
  if (book.TOC.empty() && !navFile.empty())
    if (auto nav = read(navFile)) book.TOC = navTOC(*nav, folderOfEntry(navFile));
  return book;
}

}  // namespace fh::ebooks
