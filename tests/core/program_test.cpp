// The real program, started as a user starts it.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/http_client.h"
#include "support/program.h"

namespace fh::test {
namespace {

// Follows one run from start to end: the printed text, the pages built into the program, then a
// clean stop by signal.
TEST(ProgramTest, PrintsTheBannerAndServesTheApp) {
  TempDir lib;
  Program p(fernholdPath(), libraryArgs(lib.path(), unusedPort()));
  int port = p.port();
  ASSERT_GT(port, 0) << p.out() << p.err();
  std::string out = p.out();
  // The banner is compared as a whole, so the width of the rule, 62 signs, is part of what is
  // tested.
  std::string rule(62, '=');
  std::string banner = rule + "\n  FERNHOLD  -  keep this window open while you use it\n"
                       "  (close this window to stop the assistant)\n" + rule + "\nLibrary folder: " + lib.path() + "\n";
  // Searching backwards from position 0 can match at the very start alone, so nothing may be
  // printed before the banner.
  EXPECT_EQ(out.rfind(banner, 0), 0u) << out;
  EXPECT_NE(out.find("This device: "), std::string::npos);
  EXPECT_NE(out.find(" GB memory, "), std::string::npos);
  // The address must show the port really in use, which can differ from the one asked for.
  EXPECT_NE(out.find("\n\nOpen this in a web browser:   http://127.0.0.1:" + std::to_string(port) +
                     "/\n(The AI takes a minute or two to load the first time.)\n"),
            std::string::npos)
      << out;

  Reply home = get(port, "/");
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(home.body.find("<script src=\"app.js\"></script>"), std::string::npos);
  // Every file of the app is in the program itself.
  static const struct {
    const char* path;
    const char* type;
  } files[] = {{"/app.js", "text/javascript; charset=utf-8"},
               {"/manifest.webmanifest", "application/manifest+json"},
               {"/icon-192.png", "image/png"},
               {"/icon-512.png", "image/png"},
               {"/search-worker.js", "text/javascript; charset=utf-8"}};
  for (const auto& f : files) {
    Reply r = get(port, f.path);
    EXPECT_EQ(r.status, 200) << f.path;
    EXPECT_EQ(r.header("content-type"), f.type) << f.path;
  }
  // The page has one address: its file name redirects to the folder.
  EXPECT_EQ(get(port, "/index.html").header("location"), "./");
  EXPECT_EQ(get(port, "/icon.svg").header("content-type"), "image/svg+xml");
  EXPECT_EQ(get(port, "/no-such-file.js").body, "404 page not found\n");
  // The embedded files carry a validator instead of a time.
  std::string etag = home.header("etag");
  ASSERT_FALSE(etag.empty());
  // Sending the tag back must give 304, so a browser can keep its copy although there is no
  // modification time.
  EXPECT_EQ(get(port, "/", "If-None-Match: " + etag + "\r\n").status, 304);

  // Ctrl+C counts as a normal end, hence status 0.
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

TEST(ProgramTest, AMissingIndexIsAWarningAndTheLibraryStillServes) {
  TempDir lib;
  Program p(fernholdPath(), libraryArgs(lib.path(), unusedPort()));
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  // The match stops after the path and colon, because the reason that follows is not fixed by this
  // test.
  EXPECT_NE(p.out().find("WARNING: document search index not loaded: open " + lib.path() + "/index/docs.json: "),
            std::string::npos)
      << p.out();
  EXPECT_EQ(get(port, "/").status, 200);
}

TEST(ProgramTest, ReportsTheLoadedIndex) {
  TempDir lib;
  lib.write("index/docs.json", R"([{"title":"Water","path":"water.html","folder":"","desc":"Guide"}])");
  // The "d" field is the document's position in docs.json. Both lines say 0, which gives the one
  // document and two passages expected below.
  std::string chunks = lib.write("index/chunks.jsonl", "{\"d\":0,\"t\":\"Boil water\"}\n{\"d\":0,\"t\":\"Let it cool\"}\n");
  // gzip replaces the file with chunks.jsonl.gz, and -n keeps the name and time out of it.
  ASSERT_EQ(std::system(("gzip -n " + chunks).c_str()), 0);
  Program p(fernholdPath(), libraryArgs(lib.path(), unusedPort()));
  ASSERT_GT(p.port(), 0) << p.err();
  // The loading time depends on the machine (and on emulation): seconds with one decimal.
  const std::string line = "Document index: 1 documents, 2 passages (";
  const size_t at = p.out().find(line);
  ASSERT_NE(at, std::string::npos) << p.out();
  // Takes what stands between the opening bracket and the end of the line, for example "0.4s)".
  const std::string rest = p.out().substr(at + line.size(), p.out().find('\n', at) - at - line.size());
  // Drops the closing "s)", so "0.4s)" becomes "0.4". The size check keeps the subtraction from
  // wrapping on a short text.
  const std::string seconds = rest.size() > 2 ? rest.substr(0, rest.size() - 2) : "";
  // Three characters are the least that fit, as in "0.4". The point must be second from the end,
  // which allows "12.3" but not "12" or "1.25".
  EXPECT_TRUE(rest.ends_with("s)") && seconds.size() >= 3 && seconds[seconds.size() - 2] == '.' &&
              seconds.find_first_not_of("0123456789.") == std::string::npos)
      << rest;
}

TEST(ProgramTest, ASignalThatEndsTheProgramIsNamed) {
  static const struct {
    int signal;
    const char* line;
  } cases[] = {
      {SIGTERM, "Stopped: the system asked the program to end (SIGTERM).\n"},
      {SIGINT, "Stopped by Ctrl+C (SIGINT).\n"},
      {SIGHUP, "Stopped: its window or terminal was closed (SIGHUP).\n"},
  };
  // A signal ends its program, so each case starts a new one.
  for (const auto& c : cases) {
    TempDir lib;
    Program p(fernholdPath(), libraryArgs(lib.path(), unusedPort()));
    // The port is checked before signalling, so that the signal meets a program that is up.
    ASSERT_GT(p.port(), 0);
    p.signal(c.signal);
    EXPECT_EQ(p.wait(), 0) << c.line;
    EXPECT_NE(p.out().find(c.line), std::string::npos) << p.out();
  }
  // A crash says so too, and still ends as the crash it is.
  TempDir lib;
  Program p(fernholdPath(), libraryArgs(lib.path(), unusedPort()));
  ASSERT_GT(p.port(), 0);
  p.signal(SIGSEGV);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(p.wait(), 128 + SIGABRT);  // the sanitizer's own report ends it
#else
  // The expected status follows the shell convention of 128 plus the signal number, so a crash
  // handler that exited normally would fail here.
  EXPECT_EQ(p.wait(), 128 + SIGSEGV);
#endif
  EXPECT_NE(p.err().find("Fernhold crashed (SIGSEGV)."), std::string::npos) << p.err();
}

TEST(ProgramTest, OptionErrorsAndHelp) {
  // Help ends with status 0 and a bad option with 2, yet both write to the error stream. The
  // "-nosuch" row also fixes the order: the message first, then the usage text.
  static const struct {
    std::vector<std::string> args;
    int status;
    const char* errText;
  } cases[] = {
      {{"-h"}, 0, "Usage of fernhold:"},
      {{"-help"}, 0, "  -share\n"},
      {{"-nosuch"}, 2, "flag provided but not defined: -nosuch\nUsage of fernhold:"},
      {{"-port", "eighty"}, 2, "invalid value \"eighty\" for flag -port: parse error"},
      {{"-nobrowser=maybe"}, 2, "invalid boolean value"},
  };
  for (const auto& c : cases) {
    Program p(fernholdPath(), c.args);
    EXPECT_EQ(p.wait(), c.status) << c.args[0];
    EXPECT_NE(p.err().find(c.errText), std::string::npos) << c.args[0] << ": " << p.err();
    // Options are settled before anything is started, so the banner must not appear.
    EXPECT_EQ(p.out().find("FERNHOLD"), std::string::npos) << "no banner for " << c.args[0];
  }
  // Installer mode wants its kit around the program, and says so.
  Program setup(fernholdPath(), {"-setup"});
  // Status 1 sets a missing installer apart from the 2 of a bad option, and its message goes to
  // standard output.
  EXPECT_EQ(setup.wait(), 1);
  EXPECT_EQ(setup.out().rfind("Can't find the installer next to this program: ", 0), 0u) << setup.out();
  EXPECT_EQ(setup.out().find("FERNHOLD"), std::string::npos);
}

TEST(ProgramTest, FallsBackToTheNextFreePort) {
  TempDir lib;
  // Holds two ports in a row. Asked for the first, the program must pass over both and settle on
  // base + 2.
  PortBlock taken(2);
  ASSERT_NE(taken.base(), 0);
  {
    // Make sure the port after the block is free before counting on it.
    Program p(fernholdPath(), libraryArgs(lib.path(), taken.base()));
    int port = p.port();
    EXPECT_EQ(port, taken.base() + 2) << p.out();
    EXPECT_EQ(get(port, "/").status, 200);
  }
  // With 50 ports in a row held, trying the next few is not enough. The program must still find a
  // port, and any outside base to base + 49 will do.
  PortBlock all(50);
  ASSERT_NE(all.base(), 0);
  Program p(fernholdPath(), libraryArgs(lib.path(), all.base()));
  int port = p.port();
  ASSERT_GT(port, 0) << p.out() << p.err();
  EXPECT_TRUE(port < all.base() || port >= all.base() + 50) << port;
  EXPECT_EQ(get(port, "/").status, 200);
}

TEST(ProgramTest, DefaultFoldersFollowTheProgramsPlaceOnTheDrive) {
  // drive/A/B/fernhold: the drive's top is the library root, A/B/index the index.
  TempDir drive;
  std::filesystem::create_directories(drive.path() + "/A/B");
  std::string prog = drive.path() + "/A/B/fernhold";
  // The default folders depend on where the program file lies, so a copy is run from inside the
  // pretend drive.
  std::filesystem::copy_file(fernholdPath(), prog);
  std::filesystem::permissions(prog, std::filesystem::perms::owner_all);
  drive.write("guide.txt", "boil water for one minute");
  // Neither -root nor -index is given, as they would hide the defaults under test.
  Program p(prog, {"-nobrowser", "-nolaunch", "-port", std::to_string(unusedPort())});
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  // The line break in the expected text makes sure the path ends at the drive's top and does not
  // go on to /A or /A/B.
  EXPECT_NE(p.out().find("Library folder: " + drive.path() + "\n"), std::string::npos) << p.out();
  EXPECT_EQ(get(port, "/lib/guide.txt").body, "boil water for one minute");
  // A writable drive keeps the settings file beside the program.
  EXPECT_TRUE(std::filesystem::exists(drive.path() + "/A/B/settings.json"));
}

}  // namespace
}  // namespace fh::test
