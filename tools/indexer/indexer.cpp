/*
 * Builds the search index of a library folder: one file lists the documents, the other holds their
 * text cut into passages, one JSON object a line, compressed. buildLibraryIndex first walks the
 * folder to collect relative paths, then has readDocument turn each into a title, a description
 * and sections, which are cut into passages and written as they come. A passage refers to its
 * document by position in the list, so the two files belong together. Both are written under
 * temporary names and renamed at the end.
 */
#include "indexer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "ebooks/epub.h"
#include "platform/process.h"
#include "util/files.h"
#include "util/gzip_members.h"
#include "util/json.h"
#include "util/strings.h"

namespace fh::indexer {

namespace fs = std::filesystem;

namespace {

// "First_Aid-notes" from "Books/First_Aid-notes.pdf", with "_" as spaces.
std::string titleFromName(const std::string& rel) {
  std::string stem = fs::path(rel).stem().string();
  std::replace(stem.begin(), stem.end(), '_', ' ');
  return stem;
}

// Decides by extension alone, in any letter case. The empty result means the walk leaves the file
// out; a new kind needs a branch in readDocument too, or its files are collected and then reported
// as skipped.
std::string kindOf(const std::string& rel) {
  std::string ext = asciiLower(fs::path(rel).extension().string());
  if (ext == ".html" || ext == ".htm") return "html";
  if (ext == ".pdf") return "pdf";
  if (ext == ".txt") return "text";
  if (ext == ".epub") return "epub";
  return "";
}

// The value after "Name:" in pdfinfo's report, or "".
std::string infoField(const std::string& info, const std::string& name) {
  // The name has to start the line and be followed at once by the colon, so "Pages" does not match
  // "Page size:". The first match wins.
  for (auto line : split(info, '\n'))
    if (line.substr(0, name.size() + 1) == name + ":") return std::string(trimSpace(line.substr(name.size() + 1)));
  return "";
}

// Only the text is essential: when pdfinfo fails, the title made from the file name stays and the
// page count is worked out from the text. A PDF with no text on its pages still gives a document,
// just without sections.
Result<Document> readPdf(const std::string& full, Document doc) {
  auto text = platform::runOutput("pdftotext", {"-enc", "UTF-8", "-q", full, "-"});
  if (!text) return fail(text.error());
  auto info = platform::runOutput("pdfinfo", {"-enc", "UTF-8", full});
  std::string title = info ? infoField(*info, "Title") : "";
  if (!title.empty()) doc.title = title;
  // pdftotext ends each page with a form feed, so piece i is page i + 1. Blank pieces are dropped
  // without renumbering: with text on pages 1 and 3 only, the sections carry 1 and 3, and count
  // ends as 3, the last page with text. The empty piece after the final form feed goes the same
  // way.
  auto pages = split(*text, '\f');
  int count = 0;
  for (size_t i = 0; i < pages.size(); i++) {
    if (trimSpace(pages[i]).empty()) continue;
    doc.sections.push_back(Section{static_cast<int>(i) + 1, "", std::string(pages[i])});
    count = static_cast<int>(i) + 1;
  }
  std::string n = info ? infoField(*info, "Pages") : "";
  if (n.empty()) n = std::to_string(count);
  doc.desc = "PDF, " + n + (n == "1" ? " page" : " pages");
  return doc;
}

}  // namespace

// Begins with a title from the file name and replaces it when the document has a better one. The
// folder is kept with backslashes, "Books/Medical/x.pdf" giving "Books\Medical", and is empty for
// a file at the top. A failure is returned as a message, which the caller notes before going on to
// the next file.
Result<Document> readDocument(const std::string& root, const std::string& rel) {
  Document doc;
  doc.path = rel;
  std::string folder = fs::path(rel).parent_path().generic_string();
  std::replace(folder.begin(), folder.end(), '/', '\\');
  doc.folder = folder;
  doc.title = titleFromName(rel);
  std::string full = root + "/" + rel;
  std::string kind = kindOf(rel);
  if (kind == "pdf") return readPdf(full, std::move(doc));
  if (kind == "epub") {
    auto book = ebooks::readBookText(full);
    if (!book) return fail(book.error());
    if (!book->Title.empty()) doc.title = book->Title;
    // Chapters open through the book's contents page, so passages carry no anchor.
    for (const std::string& chapter : book->Chapters)
      for (Section& s : readHtml(chapter).sections) doc.sections.push_back(Section{0, "", std::move(s.text)});
    doc.desc = "E-book";
    return doc;
  }
  auto bytes = readFile(full);
  if (!bytes) return fail("cannot " + bytes.error());
  if (kind == "html") {
    HtmlText h = readHtml(*bytes);
    if (!h.title.empty()) doc.title = h.title;
    doc.sections = std::move(h.sections);
    doc.desc = "Guide";
  } else if (kind == "text") {
    for (auto line : split(*bytes, '\n')) {
      auto t = trimSpace(line);
      if (t.empty()) continue;
      // Only the first line that is not blank can be the title. If it is over 100 bytes it is
      // taken for running text, and the file name stays as title. The line is a view into the
      // bytes, so it is copied here, before they are moved into the section below.
      if (t.size() <= 100) doc.title = std::string(t);
      break;
    }
    doc.sections.push_back(Section{0, "", std::move(*bytes)});
    doc.desc = "Text";
  } else {
    return fail("not a kind of file the index reads");
  }
  return doc;
}

// Folders at the top of a library drive that hold the library's own
// programs, models and map (its page, drawing library and tiles), not
// reading matter.
namespace {
bool machineryFolder(const std::string& name) {
  for (const char* f : {"Map", "AI-Offline", "Kiwix-Reader", "Fernhold", "pdfjs"})
    if (iequals(name, f)) return true;
  return false;
}
}  // namespace

Result<Summary> buildLibraryIndex(const std::string& root, const std::string& out) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return fail(root + " is not a folder");
  // The output folder may lie inside the library. Its resolved path lets the walk pass it by, and
  // weakly_canonical accepts that the folder may not exist yet.
  fs::path outAbs = fs::weakly_canonical(out, ec);

  // Every file the index reads, folders in name order. Each real folder is
  // read once, however many links lead to it (a link to a parent folder
  // would otherwise go round and round).
  std::vector<std::string> files;
  // Device and inode together identify a folder, as inode numbers repeat between file systems.
  // stat follows links, so a link and its target give the same pair; whichever the walk meets
  // first lends its name to the paths below.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& rel) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(dir, ec)) entries.push_back(e);
    // The system lists entries in no fixed order. Sorting keeps document numbers the same from one
    // build to the next while the files stay the same.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const auto& e : entries) {
      std::string name = e.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      std::string r = rel.empty() ? name : rel + "/" + name;
      std::error_code eec;
      if (e.is_directory(eec)) {
        if (fs::weakly_canonical(e.path(), eec) == outAbs) continue;
        // Only at the top: a folder such as Books/Map is read like any other.
        if (rel.empty() && machineryFolder(name)) continue;
        walk(e.path(), r);
      } else if (rel.empty() && (iequals(name, "index.html") || iequals(name, "index.htm"))) {
        continue;  // the library's own front page: links, not reading
      } else if (!kindOf(name).empty() && e.is_regular_file(eec)) {
        files.push_back(r);
      }
    }
  };
  walk(root, "");

  fs::create_directories(out, ec);
  if (ec) return fail("cannot make " + out + ": " + ec.message());
  std::string chunksTmp = out + "/chunks.jsonl.gz.tmp", docsTmp = out + "/docs.json.tmp";
  // The passages in members of about a megabyte, which the library inflates
  // on every core at once; to any other gzip reader it is one stream.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> chunksFile(std::fopen(chunksTmp.c_str(), "wbe"), &std::fclose);
  if (!chunksFile) return fail("cannot write " + chunksTmp);
  // Declared after chunksFile, so on an early return it is destroyed while the file it writes to
  // is still open.
  fh::GzipMembersWriter gz(chunksFile.get());

  Summary sum;
  boost::json::array docs;
  std::string line;
  bool writeFailed = false;
  for (const auto& rel : files) {
    auto doc = readDocument(root, rel);
    if (!doc) {
      sum.skipped.push_back(rel + ": " + doc.error());
      continue;
    }
    // The position this document will take in docs, read before it is added below. Skipped files
    // use up no number: if the second of three files fails, the first is 0 and the third is 1.
    const auto d = static_cast<int64_t>(docs.size());
    size_t passages = 0;
    for (const auto& s : doc->sections) {
      for (const auto& p : cutPassages(s.text)) {
        // A passage from page 3 of the first PDF starts {"d":0,"p":3,"t":. Page 0 stands for text
        // without pages, as in e-books and plain text, and "a" is written only when there is an
        // anchor to open.
        line = "{\"d\":" + std::to_string(d) + ",\"p\":" + std::to_string(s.page) + ",\"t\":";
        json::quoteTo(p, line);
        if (!s.anchor.empty()) {
          line += ",\"a\":";
          json::quoteTo(s.anchor, line);
        }
        line += "}";
        // Only remembered here; the check after the loop makes the whole build fail.
        if (!gz.writeLine(line)) writeFailed = true;
        passages++;
      }
    }
    docs.push_back(
        boost::json::object{{"title", doc->title}, {"path", doc->path}, {"folder", doc->folder}, {"desc", doc->desc}});
    sum.documents++;
    sum.passages += passages;
  }
  // finish has to come first, as it completes the gzip data. release hands the file to fclose so
  // that its result can be checked and the deleter does not close it again; if an earlier step
  // fails, release is not reached and the deleter closes the file.
  if (!gz.finish() || writeFailed || ::fsync(fileno(chunksFile.get())) != 0 || std::fclose(chunksFile.release()) != 0)
    return fail("cannot write " + chunksTmp);

  std::string docsText;
  if (auto st = json::encodeIndented(docs, " "); st) docsText = *st + "\n";
  std::ofstream df(docsTmp, std::ios::binary | std::ios::trunc);
  df << docsText;
  // Closed before the check, because buffered data may fail to be written only now.
  df.close();
  if (!df) return fail("cannot write " + docsTmp);
  // Both temporary files are complete by this point, so a build that fails while reading or
  // writing leaves the previous index as it was. They sit in the same folder as the final names,
  // which keeps the rename within one file system.
  fs::rename(docsTmp, out + "/docs.json", ec);
  if (!ec) fs::rename(chunksTmp, out + "/chunks.jsonl.gz", ec);
  if (ec) return fail("cannot replace the index in " + out + ": " + ec.message());
  return sum;
}

}  // namespace fh::indexer
