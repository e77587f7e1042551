/*
 * Builds the route tables of the two modes, the library server and the installer. Each entry ties
 * a path to a small function that passes the request on to the part that answers it. In library
 * mode these functions hold shared pointers or copies taken from Library at registration, so the
 * parts stay alive as long as their routes do; the status route is different and keeps a plain
 * pointer to the Library itself. A part whose pointer is null gets no route of its own. Installer
 * mode captures references instead, to objects its caller keeps.
 */
#include "core/routes.h"

#include <memory>

#include "assets/embedded.h"
#include "plantid/service.h"
#include "http/reply.h"
#include "http/static_files.h"
#include "archives/archives.h"
#include "core/status.h"
#include "ebooks/epub.h"
#include "printing/pages.h"
#include "search/api.h"
#include "util/strings.h"

namespace fh::core {

namespace {

// The embedded web app: the "ui" folder of the program's own files.
std::shared_ptr<http::MemoryTree> uiTree() {
  std::vector<std::pair<std::string, std::string_view>> files;
  constexpr std::string_view kPrefix = "ui/";
  // The prefix is cut from the stored name, so "ui/app.js" is found as "app.js". A path shorter
  // than the prefix gives a shorter substr and does not match. The name is copied, while the
  // contents are passed on as a view of the embedded bytes.
  for (const auto& f : assets::files())
    if (f.path.substr(0, kPrefix.size()) == kPrefix)
      files.emplace_back(std::string(f.path.substr(kPrefix.size())), f.data);
  return std::make_shared<http::MemoryTree>(std::move(files));
}

http::HandlerFunc handleUI() {
  // The tree is built once, at registration. The returned function shares it, so copying the
  // handler does not copy the list of files.
  auto tree = uiTree();
  return [tree](http::ResponseWriter& w, http::Request& r) { http::serveFiles(w, r, *tree, r.path); };
}

// The library's own files under "/lib/": e-books open in the reader and
// HTML pages get the print button, unless the query asks for the bare file
// ("raw"); everything else is a plain file. Nothing outside the library
// root can be reached.
http::HandlerFunc handleLib(const Library& lib) {
  auto tree = std::make_shared<http::DiskTree>(lib.root);
  const std::string root = lib.root;
  return [tree, root](http::ResponseWriter& w, http::Request& r) {
    constexpr std::string_view kPrefix = "/lib/";
    // The code below cuts five characters off the path, and substr would throw on a shorter one,
    // so anything without the full prefix ends here.
    if (r.path.compare(0, kPrefix.size(), kPrefix) != 0) {
      http::writeError(w, 404, "404 page not found");
      return;
    }
    const std::string rel = r.path.substr(kPrefix.size());
    // A value is needed: "?raw=1" asks for the bare file, "?raw=" does not.
    const bool raw = !r.queryValue("raw").empty();
    // The lower-cased copy is for matching only; file names are taken from rel, whose case may
    // matter on the drive. Offsets found in one are used in the other, which works because
    // lowering ASCII letters keeps the length.
    const std::string lower = asciiLower(rel);
    // Checked before the HTML cases, so that a chapter inside a book goes to the reader and not to
    // the print button code.
    if (size_t at = lower.find(".epub"); at != std::string::npos && !raw) {
      std::string_view after = std::string_view(rel).substr(at + 5);
      // The extension must end a path element. For "Books/Tale.epub/text/1.html", at is 10, the
      // book is the first 15 characters, "Books/Tale.epub", and the part inside it is
      // "text/1.html". With "Tale.epubs" the rest is "s", so it is treated as an ordinary file. An
      // empty rest asks for the book itself.
      if (after.empty() || after.front() == '/') {
        ebooks::serveEpub(w, r, root, std::string_view(rel).substr(0, at + 5),
                          after.empty() ? after : after.substr(1));
        return;
      }
    }
    // ".../index.html" is sent to its folder by the file handler; a folder
    // shows its index page, with the button too.
    const bool index = iendsWith(lower, "/index.html") || lower == "index.html";
    if (!raw && !index && (iendsWith(lower, ".html") || iendsWith(lower, ".htm"))) {
      // A false result means the page was not served this way, and the request goes on to the
      // plain file handler at the end.
      if (printing::serveHTMLWithPrint(w, r, *tree, "/" + rel)) return;
    }
    // "/lib/Guides/" tries "/Guides/index.html", and "/lib/" itself tries "/index.html". If that
    // fails, the file handler below deals with the folder.
    if (!raw && (rel.empty() || rel.back() == '/') && printing::serveHTMLWithPrint(w, r, *tree, "/" + rel + "index.html"))
      return;
    // One character less is cut here, to keep the leading slash: "/lib/a/b.pdf" becomes
    // "/a/b.pdf".
    http::serveFiles(w, r, *tree, r.path.substr(kPrefix.size() - 1));
  };
}

}  // namespace

// The pointers in lib are tested now, once. A part that is set in Library after this call gets no
// route, so lib has to be filled completely first.
void registerRoutes(http::Mux& mux, const Library& lib) {
  std::shared_ptr<const search::Index> index = lib.index;
  // The archive server's address is asked for on every request: our own is
  // known only once its child listens.
  std::shared_ptr<archives::ArchiveServer> kiwix = lib.kiwix;
  // Without an archive server this gives an empty string. "/api/kiwix" and "/wiki/" are registered
  // in that case too, so their handlers are called with an empty address.
  auto kiwixAddress = [kiwix] { return kiwix ? kiwix->address() : std::string(); };
  // Files, pages and tiles are answered from memory and the drive alone: on
  // the event loops (see http::Handler::servesInline); everything else on
  // threads that may wait.
  mux.handleInline("/", handleUI());
  // Captured as a plain pointer, so each status request reads the Library as it is at that moment,
  // and the object must still exist then.
  const Library* l = &lib;
  mux.handle("/api/status", [l](http::ResponseWriter& w, http::Request& r) { handleStatus(*l, w, r); });
  // The index is dereferenced without a test, here and for "/api/docs", so it must not be null.
  // Start-up keeps to this by storing an empty index when loading fails.
  mux.handle("/api/search", [index](http::ResponseWriter& w, http::Request& r) { search::handleSearch(*index, w, r); });
  mux.handle("/api/kiwix", [kiwixAddress](http::ResponseWriter& w, http::Request& r) {
    archives::handleKiwix(kiwixAddress(), w, r);
  });
  mux.handle("/wiki/", [kiwixAddress](http::ResponseWriter& w, http::Request& r) {
    archives::handleWiki(kiwixAddress(), std::string(archives::kOnlineEncyclopedia), w, r);
  });
  mux.handle("/api/docs", [index](http::ResponseWriter& w, http::Request& r) { search::handleDocs(*index, w, r); });
  std::shared_ptr<ai::Engine> engine = lib.engine;
  if (engine) {
    mux.handle("/api/settings", [engine](http::ResponseWriter& w, http::Request& r) { engine->handleSettings(w, r); });
  }
  std::shared_ptr<sharing::Sharing> share = lib.sharing;
  if (share) {
    mux.handle("/api/share", [share](http::ResponseWriter& w, http::Request& r) { share->handleShare(w, r); });
  }
  // Both are required because the handlers below, apart from the track one, take the link as well
  // as the store. The store outlives a request through the captured pointer, and so does the link.
  if (lib.meshStore && lib.meshLink) {
    std::shared_ptr<mesh::Store> store = lib.meshStore;
    std::shared_ptr<mesh::Link> link = lib.meshLink;
    mux.handle("/api/mesh/status", [store, link](http::ResponseWriter& w, http::Request& r) { store->handleStatus(*link, w, r); });
    mux.handle("/api/mesh/nodes", [store, link](http::ResponseWriter& w, http::Request& r) { store->handleNodes(*link, w, r); });
    mux.handle("/api/mesh/track", [store](http::ResponseWriter& w, http::Request& r) { store->handleTrack(w, r); });
    mux.handle("/api/mesh/map", [store, link](http::ResponseWriter& w, http::Request& r) { store->handleMap(*link, w, r); });
    mux.handle("/api/mesh/waypoint", [store, link](http::ResponseWriter& w, http::Request& r) { store->handleWaypoint(*link, w, r); });
    mux.handle("/api/mesh/messages", [store, link](http::ResponseWriter& w, http::Request& r) { store->handleMessages(*link, w, r); });
  }
  if (share)
    mux.handle("/api/secure", [share](http::ResponseWriter& w, http::Request& r) { share->handleSecure(w, r); });
  if (engine)
    mux.handle("/llm/", [engine](http::ResponseWriter& w, http::Request& r) { engine->llmProxy(w, r); });
  mux.handleInline("/lib/", handleLib(lib));
  // Unlike "/wiki/", the proxy path exists only when there is an archive server to pass requests
  // to.
  if (kiwix) {
    const std::function<std::string(std::string)> addButton = [](std::string page) {
      return printing::withPrintButton(page);
    };
    mux.handle("/kiwix/", [kiwixAddress, addButton](http::ResponseWriter& w, http::Request& r) {
      archives::handleKiwixProxy(kiwixAddress(), addButton, w, r);
    });
  }
  mux.handleInline("/print.js", [](http::ResponseWriter& w, http::Request& r) { printing::handlePrintJS(w, r); });
  if (lib.printer) {
    std::shared_ptr<printing::Printer> pr = lib.printer;
    mux.handle("/api/printer", [pr](http::ResponseWriter& w, http::Request& r) { pr->handlePrinter(w, r); });
    // Jobs with pictures are large: up to 48 MiB, and a longer one is cut and refused.
    mux.handle("/api/print", [pr](http::ResponseWriter& w, http::Request& r) { pr->handlePrint(w, r); },
               printing::kMaxJobBytes, true);
  }
  // The handler takes a plain pointer; the captured shared pointer keeps the index alive while it
  // is used.
  mux.handle("/api/pagetext", [index](http::ResponseWriter& w, http::Request& r) {
    printing::handlePageText(index.get(), w, r);
  });
  // One object serves all requests for page pictures, and after this function returns the handler
  // is what keeps it alive.
  auto pagePictures = std::make_shared<printing::PagePictures>(lib.root);
  mux.handle("/api/pagepicture", [pagePictures](http::ResponseWriter& w, http::Request& r) { pagePictures->handle(w, r); });
  const std::vector<std::string> pdfjs = lib.pdfjsFolders;
  mux.handleInline("/pdfjs/", [pdfjs](http::ResponseWriter& w, http::Request& r) { printing::handlePDFJS(pdfjs, w, r); });
  {
    // The identifier's folder is fixed now; its files are loaded at the first request.
    auto plantid = std::make_shared<plantid::PlantID>(
        plantid::plantIDDir(lib.options.plantid, lib.root, lib.programFolder), index);
    // As with print jobs, the last two arguments set the largest body and let a longer one reach
    // the handler cut. The shared pointer captured here keeps the identifier, with whatever it has
    // loaded, from one request to the next.
    mux.handle("/api/plantid", [plantid](http::ResponseWriter& w, http::Request& r) { plantid->handlePlantID(w, r); },
               plantid::kMaxPhotoBytes, true);
  }
  if (lib.pins) {
    std::shared_ptr<maps::Pins> pins = lib.pins;
    mux.handle("/api/pins", [pins](http::ResponseWriter& w, http::Request& r) { pins->handlePins(w, r); });
  }
  if (lib.drawings) {
    std::shared_ptr<drawings::Drawings> cad = lib.drawings;
    mux.handle("/api/cad", [cad](http::ResponseWriter& w, http::Request& r) { cad->handleCAD(w, r); });
    // A drawing may be 64 MB; a longer body reaches the handler cut, which says so.
    mux.handle("/api/cad/file", [cad](http::ResponseWriter& w, http::Request& r) { cad->handleCADFile(w, r); },
               drawings::kMaxDrawingBytes, true);
  }
  if (lib.wide) {
    std::shared_ptr<maps::WideJob> wide = lib.wide;
    mux.handle("/api/mapwide", [wide](http::ResponseWriter& w, http::Request& r) { wide->handleMapWide(w, r); });
  }
  if (lib.sat) {
    std::shared_ptr<maps::SatJob> sat = lib.sat;
    mux.handle("/api/mapsat", [sat](http::ResponseWriter& w, http::Request& r) { sat->handleMapSat(w, r); });
  }
  if (lib.photos) {
    std::shared_ptr<photos::Photos> ph = lib.photos;
    mux.handle("/api/photos/drives", [ph](http::ResponseWriter& w, http::Request& r) { ph->handleDrives(w, r); });
    mux.handle("/api/photos/list", [ph](http::ResponseWriter& w, http::Request& r) { ph->handleList(w, r); });
    mux.handle("/api/photos/file", [ph](http::ResponseWriter& w, http::Request& r) { ph->handleFile(w, r); });
    mux.handle("/api/photos/thumb", [ph](http::ResponseWriter& w, http::Request& r) { ph->handleThumb(w, r); });
  }
  if (lib.tiles) {
    std::shared_ptr<maps::TileServer> tiles = lib.tiles;
    mux.handleInline("/maptiles/", [tiles](http::ResponseWriter& w, http::Request& r) { tiles->handleMapTile(w, r); });
  }
}

// Both objects are captured by reference. They live in the frame of the function that runs the
// installer, which leaves by ending the process, so no handler is left with a dangling reference.
void registerSetupRoutes(http::Mux& mux, installer::Installer& in, picard::PiCards& cards) {
  using W = http::ResponseWriter;
  using R = http::Request;
  auto icon = uiTree();
  mux.handle("/", [&in](W& w, R& r) { in.handlePage(w, r); });
  // The tree holds the whole web app, but this one path leads to it. The request path "/icon.svg"
  // doubles as the name looked up in the tree.
  mux.handle("/icon.svg", [icon](W& w, R& r) { http::serveFiles(w, r, *icon, r.path); });
  // The paths under "/api/setup/" go through in.guarded; the page and the icon do not. A new setup
  // action needs the same wrapping.
  mux.handle("/api/setup/drives", in.guarded([&in](W& w, R& r) { in.handleDrives(w, r); }));
  mux.handle("/api/setup/plan", in.guarded([&in](W& w, R& r) { in.handlePlan(w, r); }));
  mux.handle("/api/setup/start", in.guarded([&in](W& w, R& r) { in.handleStart(w, r); }));
  mux.handle("/api/setup/progress", in.guarded([&in](W& w, R& r) { in.handleProgress(w, r); }));
  mux.handle("/api/setup/stop", in.guarded([&in](W& w, R& r) { in.handleStop(w, r); }));
  mux.handle("/api/setup/open", in.guarded([&in](W& w, R& r) { in.handleOpen(w, r); }));
  // The card handlers belong to another object but pass through the installer's guard like the
  // rest.
  mux.handle("/api/setup/picards", in.guarded([&cards](W& w, R& r) { cards.handlePiCards(w, r); }));
  mux.handle("/api/setup/picard", in.guarded([&cards](W& w, R& r) { cards.handlePiCardFinish(w, r); }));
}

}  // namespace fh::core
