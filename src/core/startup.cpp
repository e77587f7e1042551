/*
 * Takes the program from its command line to a running server, in library mode or installer mode.
 * The run function reads the options and either hands over to runSetup, which does not come back,
 * or fills a Library step by step, registers the routes and serves. The steps build on each other:
 * the program folder gives the library and settings folders, and these feed the AI, the archives,
 * the index and the stores. Once child programs may be running, the ways out lead through
 * stopAndExit, which stops them first.
 */
#include "core/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cctype>
#include <ctime>
#include <iostream>
#include <thread>

#include "core/library.h"
#include "core/routes.h"
#include "http/mux.h"
#include "http/server.h"
#include "installer/installer.h"
#include "installer/setup.h"
#include "picard/picard.h"
#include "platform/device.h"
#include "platform/process.h"
#include "platform/system.h"
#include "ai/engine.h"
#include "archives/archives.h"
#include "sharing/sharing.h"
#include "search/image.h"
#include "search/index.h"
#include "util/strings.h"

namespace fh::core {

namespace {

const std::string kRule(62, '=');

std::string joinPath(const std::string& a, const std::string& b) {
  // No slash is doubled: "/a/" and "b" give "/a/b", as do "/a" and "b". An empty first part leaves
  // the second as it is, without turning it into an absolute path.
  if (a.empty()) return b;
  return a.back() == '/' ? a + b : a + "/" + b;
}

// "2026/12/15 08:26:26 " as log lines on standard error begin.
std::string logStamp() {
  time_t now = time(nullptr);
  struct tm tm;
  // The reentrant form fills a local struct, so threads can make stamps at the same time. The text
  // is 20 characters long and fits the buffer with its final zero.
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

[[noreturn]] void stopAndExit(int status) {
  // Children go first, since nothing here can stop them after the process has ended. _exit runs no
  // destructors or exit handlers, so threads still at work do not lose their objects under them;
  // it also skips the flushing of stdio, hence the two calls by hand.
  platform::stopChildren();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void fixFolders(Library& lib) {
  const Options& o = lib.options;
  // By default the root is two levels above the program: "/media/disk/AI-Offline/Fernhold" gives
  // "/media/disk". A folder given as an option is used as typed.
  lib.root = !o.root.empty() ? o.root : cleanPath(joinPath(lib.programFolder, "../.."));
  lib.indexFolder = !o.index.empty() ? o.index : joinPath(lib.programFolder, "index");
  // With the default index folder this parent is the program folder again, so the first two lookup
  // places are the same. They differ when the index option points elsewhere.
  std::string indexParent = cleanPath(joinPath(lib.indexFolder, ".."));
  lib.pdfjsFolders = {
      joinPath(lib.programFolder, "pdfjs"),
      joinPath(indexParent, "pdfjs"),
      joinPath(lib.root, "AI-Offline/Fernhold/pdfjs"),
      joinPath(lib.root, "pdfjs"),
  };
}

void printBanner(const Library& lib) {
  std::printf("%s\n", kRule.c_str());
  std::printf("  FERNHOLD  -  keep this window open while you use it\n");
  std::printf("  (close this window to stop the assistant)\n");
  std::printf("%s\n", kRule.c_str());
  std::printf("Library folder: %s\n", lib.root.c_str());
}

// Waits for the user to read the console before it closes.
void waitEnter() {
  std::printf("Press Enter to close this window.");
  // The prompt has no line end and standard output is line buffered, so without the flush it might
  // not be seen. At the end of input getline returns at once and nothing waits.
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
}

// Installer mode: the point-and-click installer instead of the library.
// Never returns.
[[noreturn]] void runSetup(const Library& lib) {
  // 1. The kit folder and its script.
  const std::string kit = cleanPath(joinPath(lib.programFolder, "../.."));
  const std::string script = joinPath(kit, std::string(installer::kScriptName));
  struct stat st;
  // A folder of that name does not count as the script. The console is held open here, since the
  // message would otherwise vanish with the window.
  if (::stat(script.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    std::printf("Can't find the installer next to this program: %s\n", script.c_str());
    std::printf("Unzip the whole kit, then start INSTALL from inside the unzipped folder.\n");
    waitEnter();
    stopAndExit(1);
  }

  // 2-3. The token and the banner.
  installer::Installer setup(
      kit, installer::newSetupToken(),
      installer::InstallerOptions{.open = [](const std::string& target) { platform::openBrowser(target); }});
  std::string name = installer::areaWords(kit)["LIBRARY_NAME"];
  // toupper is undefined for negative values, and bytes above 127 in a UTF-8 name can be negative
  // as char, so the cast to unsigned char comes first.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::printf("%s\n", kRule.c_str());
  std::printf("  %s - INSTALLER\n", name.c_str());
  std::printf("  Keep this window open until the download has finished (you can minimize it).\n");
  std::printf("  (Closing it stops the download; start INSTALL again to continue.)\n");
  std::printf("%s\n", kRule.c_str());

  // 4. Routes and the port.
  http::Mux mux;
  // The handlers refer to cards and setup directly, so both stay in this frame until the process
  // ends.
  picard::PiCards cards([] { return picard::mountedRoots(); });
  registerSetupRoutes(mux, setup, cards);
  // The library starts from 8095 by default, so this number keeps the two modes apart. The address
  // below uses the port reported back, not this constant.
  auto listening = http::listenFrom(8097);
  if (!listening) {
    std::fprintf(stderr, "%s%s\n", logStamp().c_str(), listening.error().c_str());
    stopAndExit(1);
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(listening->port) + "/";
  std::printf("\nThe installer is open in your web browser. If it isn't, open:   %s\n", address.c_str());

  // 5. The browser.
  std::thread browser;
  if (!lib.options.nobrowser) {
    browser = std::thread([address] {
      // The pause gives the server thread, started further down, time to begin answering before
      // the page is opened.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      platform::openBrowser(address);
    });
  }

  // 6. Serve on a thread of its own while this one waits for Ctrl+C or the
  // window closing, which end the download with us. Serving ends only on an
  // error, which wakes the wait as well.
  std::atomic<bool> stopping{false}, broken{false};
  std::string why;  // written before broken is set
  std::thread server([&] {
    Status s = http::serve(*listening->listener, mux, http::ServeOptions{});
    // After a requested stop, closing the listener is what ends serve, so its result is no error
    // and is dropped.
    if (stopping) return;
    why = s.ok() ? "server closed" : s.error();
    // Set before the signal is sent, so that the main thread, once woken, can tell a failure from
    // a stop by the user.
    broken = true;
    ::kill(::getpid(), SIGTERM);
  });
  const int sig = platform::waitForInterrupt();
  // Must come before the listener is closed; otherwise the server thread would take the closing
  // for a failure.
  stopping = true;
  if (broken) std::fprintf(stderr, "%s%s\n", logStamp().c_str(), why.c_str());
  else std::printf("%s\n", platform::stopLine(sig).c_str());
  setup.shutdown();
  // Closing the listener makes serve return. Without it the join on the next line would wait for a
  // server that goes on running.
  listening->listener->close();
  server.join();
  // A thread object destroyed while still joinable ends the program with std::terminate, and with
  // the nobrowser option there is no thread to join.
  if (browser.joinable()) browser.join();
  stopAndExit(broken ? 1 : 0);
}

}  // namespace

// Returns 0 after the help text and 2 after a bad option, when nothing has been started yet. Other
// endings leave through stopAndExit and do not return.
int run(int argc, char** argv) {
  // Comes before the first thread is created, because a new thread inherits the signal mask of its
  // creator. The waiting thread can then be the one that takes Ctrl+C.
  platform::blockInterrupts();
  platform::reportCrashSignals();
  platform::raiseOpenFileLimit();
  // Line buffering shows each message as its line is finished, also when the output goes to a pipe
  // or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // 1. Options.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // argv may be empty, which the argument list above allows for as well. Otherwise the name in the
  // usage text loses its folders: "/opt/tools/fernhold" becomes "fernhold".
  std::string program = argc > 0 ? argv[0] : "fernhold";
  if (auto slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  ParsedOptions parsed = parseOptions(args);
  if (parsed.outcome == ParsedOptions::kHelp) {
    std::fputs(usage(program).c_str(), stderr);
    return 0;
  }
  if (parsed.outcome == ParsedOptions::kError) {
    std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), usage(program).c_str());
    return 2;
  }

  Library lib;
  lib.options = parsed.options;

  // 2. The program folder.
  lib.programFolder = platform::programFolder();

  // 3. Installer mode.
  if (lib.options.setup) runSetup(lib);

  // 4-5. Folders and banner.
  fixFolders(lib);
  printBanner(lib);

  // 6-7. Machine facts and this machine's settings file.
  lib.device = platform::detectDevice();
  lib.modelOverride = asciiLower(trimSpace(lib.options.model));
  lib.settingsFile = platform::settingsPath(lib.programFolder);
  {
    auto slash = lib.settingsFile.rfind('/');
    std::string folder = slash == std::string::npos ? "." : lib.settingsFile.substr(0, slash);
    // The log folder lies beside the settings file and is set before any child of this run is
    // started.
    platform::setLogFolder(joinPath(folder, "logs"));
    // Programs left over from an earlier run are ended before the AI and the archive server are
    // started anew.
    for (const auto& line : platform::endLeftoverChildren()) std::printf("%s\n", line.c_str());
  }
  lib.settings = std::make_shared<ai::Settings>(lib.root, lib.device);
  lib.settings->load(lib.settingsFile);
  // Set after load, so that reading the file cannot replace the model given on the command line.
  lib.settings->modelOverride = lib.modelOverride;
  std::printf("This device: %s, %.0f GB memory, %d cores\n", lib.device.Name.c_str(), lib.device.RAMGB,
              lib.device.Cores);

  // 8. An archive server given on the command line.
  if (std::string given = trimRight(lib.options.kiwix, '/'); !given.empty())
    lib.kiwix = std::make_shared<archives::ArchiveServer>(given);

  // 9. The AI: one already running elsewhere, or our own started in the background.
  lib.engine = std::make_shared<ai::Engine>(*lib.settings, ai::EngineOptions{lib.options.llamaServer});
  {
    std::shared_ptr<ai::Engine> engine = lib.engine;
    // The hook holds its own pointer to the engine, so it can be called at any later time,
    // whatever becomes of lib.
    platform::setStopHook([engine] { engine->stopLLM(); });
    // An external AI is used even with nolaunch, which holds back just our own. Trailing slashes
    // are cut first, so "/" alone counts as not given.
    std::string external = trimRight(lib.options.llm, '/');
    if (!external.empty()) engine->useExternal(external);
    else if (!lib.options.nolaunch) engine->applySettingsInBackground();
  }

  // 10. Our own archive server, when none was given.
  if (!lib.kiwix && !lib.options.nolaunch) {
    auto started = archives::startKiwix(lib.root, lib.options.kiwixServe);
    // This may be null, and then the proxy route is left out. The count stays 0 for a server given
    // on the command line.
    lib.kiwix = started.server;
    lib.archiveCount = started.archives;
  }

  // 11. The search index: the copy saved by an earlier start when it still
  // belongs to the index files (a second start maps it), else the files,
  // with a fresh copy saved in the background for next time.
  {
    auto t0 = std::chrono::steady_clock::now();
    auto slash = lib.settingsFile.rfind('/');
    // The saved copy is kept in this machine's settings folder, not next to the index files it was
    // made from.
    const std::string image =
        (slash == std::string::npos ? std::string(".") : lib.settingsFile.substr(0, slash)) + "/search-index.img";
    auto loaded = search::loadWithImage(lib.indexFolder, image);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!loaded) {
      std::printf("WARNING: document search index not loaded: %s\n", loaded.error().c_str());
      // A missing index does not stop the program. The handlers dereference this pointer, so they
      // get an index without documents instead of null.
      lib.index = std::make_shared<const search::Index>();
    } else {
      std::printf("Document index: %zu documents, %zu passages (%.1fs)\n", loaded->index.Docs.size(),
                  loaded->index.Chunks.size(), seconds);
      if (!loaded->note.empty())
        std::printf("The saved copy of the search index was not used (%s); a new one is being made.\n",
                    loaded->note.c_str());
      // The index is moved, not copied, so the counts had to be printed before this line. The note
      // and key are separate members and can still be used below.
      lib.index = std::make_shared<const search::Index>(std::move(loaded->index));
      // A new copy is written only when the index came from the files and a key is there to tie
      // the copy to them. After a start from the saved copy there is nothing to save.
      if (!loaded->fromImage && loaded->keyed) {
        static search::ImageSaver saver;  // lives as long as the program
        saver.start(lib.index, loaded->key, image, [](const Status& st) {
          if (!st)
            std::fprintf(stderr, "%sCould not save a copy of the search index for a faster start: %s\n",
                         logStamp().c_str(), st.error().c_str());
        });
      }
    }
  }

  // 12. Ctrl+C (or a polite kill) stops the child programs and ends the program.
  std::thread([] {
    // The main thread is busy serving, so this one waits for the signal and ends the whole process
    // from here.
    int sig = platform::waitForInterrupt();
    std::printf("%s\n", platform::stopLine(sig).c_str());
    stopAndExit(0);
  }).detach();

  // 13. Routes.
  static http::Mux mux;  // serves until the process ends
  {
    // A Printer is made whatever the search returns, so the printer routes exist in library mode.
    // The mux it is given has no routes yet; being static, its address stays good.
    auto [device, how] = printing::findPrinter(lib.options.printer);
    lib.printer = std::make_shared<printing::Printer>(device, how);
    lib.printer->setSelf(&mux);
  }
  {
    std::shared_ptr<ai::Settings> settings = lib.settings;
    lib.sharing = std::make_shared<sharing::Sharing>(mux, lib.options.port, [settings](bool on) {
      // The settings are shared between threads, so changing and saving happen under one lock. If
      // saving fails, the new value still holds for this run and the reason is printed.
      std::lock_guard lock(settings->mu);
      settings->mine().Share = on;
      if (Status saved = settings->save(); !saved) std::fprintf(stderr, "Settings: %s\n", saved.error().c_str());
    });
    std::shared_ptr<sharing::Sharing> share = lib.sharing;
    // The engine was created before sharing existed, so the connection between them is made here.
    lib.engine->sharePayload = [share](const http::Request& r) -> boost::json::value { return share->sharePayload(r); };
  }
  // The mesh store and the radio link (before the routes that use them).
  {
    auto slash = lib.settingsFile.rfind('/');
    std::string folder = slash == std::string::npos ? "." : lib.settingsFile.substr(0, slash);
    lib.pins = std::make_shared<maps::Pins>(joinPath(folder, "map-pins.json"));
    lib.tiles = std::make_shared<maps::TileServer>(joinPath(lib.root, "Map/data"));
    // Both download jobs get the folder that the tile server reads and the tile server itself.
    lib.wide = std::make_shared<maps::WideJob>(joinPath(lib.root, "Map/data"), lib.tiles);
    lib.sat = std::make_shared<maps::SatJob>(joinPath(lib.root, "Map/data"), lib.tiles);
    lib.photos = std::make_shared<photos::Photos>(
        photos::DriveSources{photos::libraryDirs(lib.root, lib.programFolder), lib.options.photos, ""});
    std::shared_ptr<photos::Photos> photoDrives = lib.photos;
    lib.drawings = std::make_shared<drawings::Drawings>(lib.options.saved, lib.root, [photoDrives] {
      std::vector<drawings::Drive> out;
      // The drives are asked for at each call, so the list is not fixed at start-up.
      for (const photos::PhotoDrive& d : photoDrives->drives(true)) out.push_back({d.Name, d.path});
      return out;
    });
    lib.meshStore = std::make_shared<mesh::Store>(joinPath(folder, "mesh.json"));
    lib.meshStore->load();
    // Starts after the load, so that the saver begins from what the file held and not from an
    // empty store.
    lib.meshStore->startSaver();
    lib.meshLink = std::make_shared<mesh::Link>(*lib.meshStore);
    // With "off" the link object is made all the same. Store and link are then both set, and the
    // mesh routes are registered.
    lib.meshLink->start(lib.options.mesh, lib.options.mesh != "off");
  }
  // Copied once all parts are in place, and never freed, because the routes keep a pointer to it.
  // The shared pointers lead to the same objects as in lib, but a plain field changed in lib after
  // this line would not reach the handlers.
  static Library* served = new Library(lib);
  registerRoutes(mux, *served);

  // 14. Listen.
  auto listening = http::listenFrom(lib.options.port);
  if (!listening) {
    std::fprintf(stderr, "%s%s\n", logStamp().c_str(), listening.error().c_str());
    // The AI and the archive server may be running by now, so this leaves through stopAndExit and
    // not by a return.
    stopAndExit(1);
  }
  const int port = listening->port;

  // 15. Where to go.
  std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::printf("\nOpen this in a web browser:   %s\n", address.c_str());
  std::printf("(The AI takes a minute or two to load the first time.)\n");

  // 16. The browser.
  if (!lib.options.nobrowser) {
    std::thread([address] {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      platform::openBrowser(address);
    }).detach();
  }

  // 17. Sharing with the devices on this network, when asked for.
  bool shareSaved;
  {
    std::lock_guard lock(lib.settings->mu);
    // The lock is held just for this read. The sharing callback takes the same mutex, so calling
    // startShare with it held could leave this thread waiting for itself.
    shareSaved = lib.settings->mine().Share;
  }
  // Either the option or the saved choice is enough. The result is dropped on purpose: a failure
  // to share does not keep the library from serving this machine.
  if (lib.options.share || shareSaved) (void)lib.sharing->startShare();

  // 18. Serve until interrupted or broken.
  http::ServeOptions opts;
  opts.checkHost = true;
  // Blocks for the life of the program. A normal stop ends the process from the signal thread, so
  // coming past this line means serving ended by itself, and the exit status is 1 even if serve
  // reports no error.
  Status s = http::serve(*listening->listener, mux, opts);
  std::fprintf(stderr, "%s%s\n", logStamp().c_str(), s.ok() ? "server closed" : s.error().c_str());
  stopAndExit(1);
}

}  // namespace fh::core
