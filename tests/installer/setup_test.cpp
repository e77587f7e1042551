// Installer mode through the real program: a kit folder with the program
// two folders down, the stand-in PowerShell from tests/peers on the search
// path, and every request of the installer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/http_client.h"
#include "support/mounts.h"
#include "support/program.h"
#include "util/files.h"

namespace fh::installer {
namespace {

namespace fs = std::filesystem;
using boost::json::parse;

std::string peers() { return std::string(FERNHOLD_SOURCE_DIR) + "/tests/peers"; }

// A missing file gives the text "<missing>", so a failed comparison shows plainly what was absent.
// The tests that pass the result to std::stoi rely on the file being there: "<missing>" has no
// digits and makes stoi throw.
std::string fileText(const std::string& path) {
  auto text = readFile(path);
  return text ? *text : "<missing>";
}

bool processGone(pid_t pid) {
  // A zombie still has /proc/<pid>; it counts as gone once it has ended.
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The stat line reads like "4242 (sh) Z 1 ...": the state letter follows the closing bracket of
  // the program's name, so searching for ") Z " finds the state and not a Z elsewhere in the line.
  return !stat || stat->find(") Z ") != std::string::npos;
}

// A kit: the program in Fernhold/bin, the script beside the kit's top, and
// a folder of extra programs (a recording xdg-open) before the stand-ins.
class Kit {
 public:
  // regionEnv, when given, is the kit's local/region.env.
  explicit Kit(bool withScript = true, bool withPowerShell = true, const std::string& regionEnv = "") {
    // The kit's files have to be in place before the last statement creates the program, because
    // the program looks for the script and the region file when it starts.
    if (withScript) drive.dir.write("Get-Mosswell.ps1", "# the download script (not read by the stand-in)\n");
    if (!regionEnv.empty()) drive.dir.write("local/region.env", regionEnv);
    // The recorder appends its first argument as one line to opened.txt in the kit's top folder,
    // where the download test counts and compares the lines.
    drive.dir.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + kit() + "/opened.txt\"\n");
    ::chmod((kit() + "/bin/xdg-open").c_str(), 0755);
    const std::string path = kit() + "/bin:" + (withPowerShell ? peers() + ":" : "") + "/usr/bin:/bin";
    program = std::make_unique<test::Program>(drive.program(), std::vector<std::string>{"-setup", "-nobrowser"},
                                              std::vector<std::string>{"PATH=" + path, "TZ=UTC"});
  }
  std::string kit() const { return drive.root(); }
  // The port from the console's "open:" line; 0 when it never came.
  int port() {
    if (!program->waitFor("If it isn't, open:", 15000)) return 0;
    std::smatch m;
    std::string out = program->out();
    if (!std::regex_search(out, m, std::regex(R"(open:   http://127\.0\.0\.1:(\d+)/)"))) return 0;
    return std::stoi(m[1]);
  }
  // Sends a request with the page's token, finding the port and the token on first use. The
  // compiler may evaluate the port argument and token() in either order; both look the port up
  // when port_ is still 0, so the result is the same.
  test::Reply api(const std::string& method, const std::string& target, const std::string& body = "") {
    return test::request(port_ ? port_ : (port_ = port()), method, target, "X-Setup-Token: " + token() + "\r\n",
                         body);
  }
  // Takes the token out of the page's script, as a browser would, and keeps it for later calls.
  // The page is fetched without a token, so this does not loop back through api(). If the pattern
  // is not found the result is empty and the next call tries again.
  std::string token() {
    if (token_.empty()) {
      test::Reply page = test::get(port_ ? port_ : (port_ = port()), "/");
      std::smatch m;
      if (std::regex_search(page.body, m, std::regex(R"re(const TOKEN = "([0-9a-f]{32})")re"))) token_ = m[1];
    }
    return token_;
  }
  void conf(const std::string& text) { drive.dir.write("stand-in.conf", text); }
  // A refusal such as "403 forbidden" is not JSON, so parse throws and the test fails at this
  // call.
  boost::json::object progress() { return parse(api("GET", "/api/setup/progress").body).as_object(); }
  // Polls progress until running is false.
  boost::json::object waitEnd(int seconds = 20) {
    // With the default of 20 seconds this makes up to 200 polls, 100 ms apart. On a timeout it
    // returns the last answer with running still true, so callers must check the fields
    // themselves. Before a start running is false as well, so call this after the start request
    // has been answered.
    boost::json::object p;
    for (int i = 0; i < seconds * 10; i++) {
      p = progress();
      if (!p["running"].as_bool()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return p;
  }

  // Declared before program, so it is built first and destroyed last: the folder is still there
  // while the program object is being torn down. Swapping the two members would break both the
  // constructor and the clean-up.
  test::DriveCopy drive;
  std::unique_ptr<test::Program> program;

 private:
  // Zero means the console has not been read yet; an empty token_ below likewise means the page
  // has not been.
  int port_ = 0;
  std::string token_;
};

// Writes the request by hand so that the Host header can be set to anything, and leaves out a
// header whose argument is empty. The answer is joined into one string, such as "403 forbidden\n",
// so status and body can be compared together.
std::string raw(int port, const std::string& host, const std::string& target, const std::string& token) {
  test::Conn c(port);
  c.send("GET " + target + " HTTP/1.1\r\n" + (host.empty() ? "" : "Host: " + host + "\r\n") +
         (token.empty() ? "" : "X-Setup-Token: " + token + "\r\n") + "Connection: close\r\n\r\n");
  test::Reply r = c.read();
  return std::to_string(r.status) + " " + r.body;
}

TEST(InstallerModeTest, WithoutTheScriptItSaysWhereItLookedAndEnds) {
  Kit kit(false);
  // The program ends by itself here, so this test must not call port() or api(), which need a
  // running server. The exit status is 1, and the full output is compared, down to the prompt
  // without a newline at its end.
  EXPECT_EQ(kit.program->wait(15000), 1);
  EXPECT_EQ(kit.program->out(),
            "Can't find the installer next to this program: " + kit.kit() +
                "/Get-Mosswell.ps1\nUnzip the whole kit, then start INSTALL from inside the unzipped folder.\nPress "
                "Enter to close this window.");
}

TEST(InstallerModeTest, TheBannerThePageAndTheGuard) {
  Kit kit(true, true, "LIBRARY_NAME=Fern & Hollow\nAREA_NAME=Valley <Falls>\n");
  const int port = kit.port();
  ASSERT_GT(port, 0) << kit.program->out() << kit.program->err();
  // The port can be higher than 8097, which is why the tests read it from the console and do not
  // assume a number.
  EXPECT_GE(port, 8097);
  const std::string rule(62, '=');
  EXPECT_EQ(kit.program->out(),
            rule + "\n  FERN & HOLLOW - INSTALLER\n  Keep this window open until the download has finished (you can "
                   "minimize it).\n  (Closing it stops the download; start INSTALL again to continue.)\n" +
                rule + "\n\nThe installer is open in your web browser. If it isn't, open:   http://127.0.0.1:" +
                std::to_string(port) + "/\n");

  test::Reply page = test::get(port, "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_NE(page.body.find("<h1>Fern &amp; Hollow — installer</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("const AREA = \"Valley \\u003cFalls\\u003e\";"), std::string::npos);
  EXPECT_EQ(page.body.find("__SETUP_TOKEN__"), std::string::npos);
  const std::string token = kit.token();
  // Stops the test when no token was found: raw() leaves out an empty token, so the rows below
  // that should pass the guard would be refused for the wrong reason.
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(test::get(port, "/icon.svg").status, 200);
  EXPECT_EQ(test::get(port, "/api/search?q=x").status, 404);
  EXPECT_EQ(test::get(port, "/index.html").status, 404);

  // The page wants this computer's own name; the requests want the token too.
  const std::string local = "127.0.0.1:" + std::to_string(port);
  // The page was fetched above without a token, since it is what hands the token out; the Host
  // header is the check that guards it.
  EXPECT_EQ(raw(port, "192.168.1.20:" + std::to_string(port), "/", ""), "403 forbidden\n");
  // A status of 200 in this table means "gets past the guard", not that the reply is 200: a plain
  // GET of the start route, for example, is answered "POST only". The host is compared exactly:
  // the port may be left out, but capitals and the IPv6 form are refused.
  struct {
    std::string host, token;
    int status;
  } cases[] = {{local, token, 200},
               {"127.0.0.1", token, 200},
               {"localhost", token, 200},
               {"localhost:" + std::to_string(port), token, 200},
               {"LOCALHOST:" + std::to_string(port), token, 403},
               {"[::1]:" + std::to_string(port), token, 403},
               {"192.168.1.20:" + std::to_string(port), token, 403},
               {local, "", 403},
               {local, std::string(32, '0'), 403}};
  // Eight routes with nine cases each make 72 requests, 32 of which should pass the guard. They
  // are all GET requests, so the start route does not begin a download.
  for (const char* route : {"/api/setup/drives", "/api/setup/plan", "/api/setup/start", "/api/setup/progress",
                            "/api/setup/stop", "/api/setup/open", "/api/setup/picards", "/api/setup/picard"}) {
    for (const auto& c : cases) {
      // Searching backwards from position 0 can match at the very start alone, so the rfind below
      // returns 0 exactly when the reply begins with 403.
      std::string got = raw(port, c.host, route, c.token);
      if (c.status == 403) EXPECT_EQ(got, "403 forbidden\n") << route << " " << c.host;
      else EXPECT_NE(got.rfind("403", 0), 0u) << route << " " << c.host;
    }
  }
  // Nothing was stopped or started by the requests above.
  EXPECT_FALSE(fs::exists(kit.kit() + "/calls.txt"));

  auto drives = parse(kit.api("GET", "/api/setup/drives").body).as_object();
  EXPECT_EQ(drives["os"], "linux");
  EXPECT_TRUE(drives["drives"].is_array());
  auto cards = parse(kit.api("GET", "/api/setup/picards").body).as_object();
  EXPECT_EQ(cards["password"].as_string().size(), 14u);
}

TEST(InstallerModeTest, PlansAreAskedOnceAndReadBack) {
  Kit kit;
  ASSERT_GT(kit.port(), 0);
  test::TempDir dest;
  EXPECT_EQ(kit.api("GET", "/api/setup/plan").body, "choose a drive or folder first\n");
  // Two encoded spaces are trimmed to nothing and count as no destination.
  EXPECT_EQ(kit.api("GET", "/api/setup/plan?dest=%20%20").status, 400);
  test::Reply missing = kit.api("GET", "/api/setup/plan?dest=/nowhere/at/all");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "That folder doesn't exist. Plug the drive in, or type a folder that exists.\n");

  // The last PLANJSON line, with the choices saved by an earlier start.
  dest.write("Mosswell/_choices.json", R"({"parts": ["core", "medical"], "region": "valley", "wiki": "none"})");
  // The spaces around the path are trimmed before it is used: the recorded arguments further down
  // hold the bare path.
  test::Reply plan = kit.api("GET", "/api/setup/plan?dest=%20" + dest.path() + "%20");
  ASSERT_EQ(plan.status, 200) << plan.body;
  auto p = parse(plan.body).as_object();
  EXPECT_EQ(p["plan"].at("budget"), 20);
  EXPECT_EQ(p["plan"].at("z").at("areas").as_array().size(), 2u);
  EXPECT_EQ(p["saved"].at("region"), "valley");
  EXPECT_TRUE(p["fs"].is_string());
  EXPECT_EQ(fileText(kit.kit() + "/args-plan.txt"),
            "-NoProfile\n-ExecutionPolicy\nBypass\n-File\n" + kit.kit() + "/Get-Mosswell.ps1\n-Destination\n" +
                dest.path() + "\n-PlanJson\n");

  // Asked again within ten minutes: the same plan without running the script;
  // damaged saved choices count as none.
  dest.write("Mosswell/_choices.json", "{\"parts\": [");
  // The plan comes from memory but the saved choices are read again for each request, which is why
  // saved turns null while the budget stays 20. The first request had spaces around the path and
  // this one has none, so the plan is remembered under the trimmed path.
  p = parse(kit.api("GET", "/api/setup/plan?dest=" + dest.path()).body).as_object();
  EXPECT_TRUE(p["saved"].is_null());
  EXPECT_EQ(p["plan"].at("budget"), 20);
  const std::string calls = fileText(kit.kit() + "/calls.txt");
  // Each run of the script adds a line to calls.txt. One line after two successful plans shows the
  // second came from memory, and that the refused requests before them did not run the script.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;

  // A script that cannot make a plan: the sentence and the tail of its output.
  test::TempDir other;
  // The folder is a new one because a plan remembered for the first folder would be returned
  // without running the script, and the failure would not be seen.
  kit.conf("PLAN_STATUS=fail\n");
  test::Reply failed = kit.api("GET", "/api/setup/plan?dest=" + other.path());
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body,
            "The installer could not check the sizes. Is this computer online?\n\nChecking the sizes of the library's "
            "parts...\nCould not reach the download server (no internet?)\n");
  // The JSON is cut off after the key, so this is a plan that cannot be read, as opposed to a
  // script that reports a failure; both are answered with 502.
  kit.conf("PLAN='{\"budget\": '\n");
  EXPECT_EQ(kit.api("GET", "/api/setup/plan?dest=" + other.path()).status, 502);
}

TEST(InstallerModeTest, ADownloadFromStartToFinish) {
  Kit kit;
  ASSERT_GT(kit.port(), 0);
  test::TempDir dest;
  kit.conf("DL_SECONDS=1\nDL_BYTES=500000\nDL_NOISE='a warning on standard error'\n"
           "DL_FAILED='FAILED: Maps - will retry on the next run\\nMaps - FAILED (timeout)\\n"
           "FAILED: Maps\\n\\n'\n");
  // Nothing can be opened before a download was started, even with a folder in the request. After
  // the start, the same route works without one, using the download's own folder.
  EXPECT_EQ(kit.api("POST", "/api/setup/open?dest=" + dest.path()).status, 404);
  auto before = kit.progress();
  EXPECT_EQ(before["started"], false);
  EXPECT_EQ(before["dest"], "");
  EXPECT_TRUE(before["out"].is_null());

  // The values are mixed on purpose: no "core", a repeated part, two names that are not accepted
  // as parts, a Wikipedia size in capitals and a region with spaces around it.
  const std::string body = R"({"dest": ")" + dest.path() +
                           R"(", "parts": ["viewer", "wiki", "ai", "ai", "rm -rf"], "wiki": "MAXI",
                               "region": " valley ", "totalGB": 4.5, "reserveGB": 3})";
  test::Reply start = kit.api("POST", "/api/setup/start", body);
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.body, "{\"ok\":true}\n");
  // Needs the first download to be still running, which DL_SECONDS=1 provides.
  EXPECT_EQ(kit.api("POST", "/api/setup/start", body).status, 409);

  const std::string lib = dest.path() + "/Mosswell";
  std::string choices = fileText(lib + "/_choices.json");
  // A pattern is needed because of the start time. "core" has been put in front, "wiki" and "rm
  // -rf" are gone and the repeated "ai" is kept. The region and the Wikipedia size are saved as
  // they were sent, spaces and capitals included.
  std::regex shape(
      R"(\{\n  "parts": \[\n    "core",\n    "viewer",\n    "ai",\n    "ai"\n  \],\n  "region": " valley ",\n  "reserveGB": 3,\n  "started": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ",\n  "totalGB": 4.5,\n  "wiki": "MAXI"\n\}\n)");
  EXPECT_TRUE(std::regex_match(choices, shape)) << choices;

  auto done = kit.waitEnd();
  EXPECT_EQ(done["done"], true);
  EXPECT_EQ(done["stopped"], false);
  EXPECT_EQ(done["error"], "");
  EXPECT_EQ(done["dest"].as_string(), dest.path());
  EXPECT_EQ(done["totalGB"], 4.5);
  EXPECT_EQ(done["reserveGB"], 3);
  // Unlike the saved file, the script gets the region trimmed to "valley", and "MAXI" in capitals
  // leads to -SkipWikipedia.
  EXPECT_EQ(fileText(kit.kit() + "/args-download.txt"),
            "-NoProfile\n-ExecutionPolicy\nBypass\n-File\n" + kit.kit() + "/Get-Mosswell.ps1\n-Destination\n" +
                dest.path() + "\n-Parts\ncore,viewer,ai,ai\n-SkipWikipedia\n-Region\nvalley\n");
  // Four lines become two entries: the first and third both reduce to "Maps" and are listed once,
  // "Maps - FAILED (timeout)" becomes "Maps (timeout)", and the blank line is dropped.
  EXPECT_EQ(done["failed"], parse(R"j(["Maps", "Maps (timeout)"])j"));
  auto log = done["log"].as_array();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[3].as_string().find("=== DONE ==="), std::string::npos);
  // Standard error is collected together with standard output, so the warning stands in the same
  // list at the place where it came.
  EXPECT_EQ(done["out"], parse(R"(["Fetching the area's books", "a warning on standard error",
                                   "Fetching Wikipedia", "All done."])"));
  // The size is measured at most every 2.5 seconds; within a few it is there.
  for (int i = 0; i < 40 && kit.progress()["bytes"].as_int64() < 500000; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The 40 polls above leave about 4 seconds, longer than the 2.5 between two measurements, so a
  // fresh one falls within them.
  EXPECT_GE(kit.progress()["bytes"].as_int64(), 500000);
  EXPECT_TRUE(kit.program->waitFor("Finished.\n"));
  EXPECT_NE(kit.program->out().find("Downloading to " + lib + " - parts: core, viewer, ai, ai | Wikipedia: MAXI | maps:  valley \n"),
            std::string::npos);

  // Open the library and its folder through the desktop's opener.
  EXPECT_EQ(kit.api("POST", "/api/setup/open").body, "{\"ok\":true}\n");
  EXPECT_EQ(kit.api("POST", "/api/setup/open?what=folder").status, 200);
  // The two openers run side by side: either may write first.
  std::string opened;
  // Waits up to about 5 seconds for two complete lines. Checking that the file exists would not
  // do, since the first opener creates it; while it is missing, "<missing>" has no line break and
  // counts as zero.
  for (int i = 0; i < 50; i++) {
    opened = fileText(kit.kit() + "/opened.txt");
    if (std::count(opened.begin(), opened.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(opened == lib + "/START-HERE.html\n" + lib + "\n" || opened == lib + "\n" + lib + "/START-HERE.html\n")
      << opened;
}

TEST(InstallerModeTest, StartsThatAreRefused) {
  Kit kit;
  ASSERT_GT(kit.port(), 0);
  test::TempDir dest;
  const std::string file = dest.write("a-file", "x");
  EXPECT_EQ(kit.api("GET", "/api/setup/start").body, "POST only\n");
  // The path goes into the JSON unescaped, so it must not hold quotes or backslashes. The second
  // argument is raw text put before the closing brace: one case uses it to give "parts" a second
  // time, now as a string.
  auto body = [](const std::string& d, const std::string& more = "") {
    return R"({"dest": ")" + d + R"(", "parts": ["local"], "wiki": "none", "region": "")" + more + "}";
  };
  for (const std::string& bad :
       {std::string("not json"), std::string("[1]"), body(""), body("/nowhere"), body(file),
        body(dest.path(), R"(, "totalGB": -1)"), body(dest.path(), R"(, "totalGB": 1e300)"),
        body(dest.path(), R"(, "reserveGB": "3")"), body(dest.path(), R"(, "parts": "local")")}) {
    test::Reply r = kit.api("POST", "/api/setup/start", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "bad request\n") << bad;
  }
  // Several of the refused bodies name a usable folder, so this shows that the values are checked
  // before the library's folder is created.
  EXPECT_FALSE(fs::exists(dest.path() + "/Mosswell"));

  // A drive that takes nothing.
  test::Mount ro = test::Mount::readOnly(dest.path());
  // Mounting needs rights that a test machine may not give; without them this part is passed over
  // and the rest of the test still counts.
  if (ro.ok()) {
    test::Reply r = kit.api("POST", "/api/setup/start", body(dest.path()));
    EXPECT_EQ(r.status, 400);
    // Just the beginning is compared, because the system's own reason follows the fixed sentence;
    // the reason is looked for separately.
    EXPECT_EQ(r.body.rfind("Nothing can be saved on this drive - it may be locked or read-only. (SD cards have a small "
                           "lock switch on the side; Macs can't save onto drives formatted NTFS.) Choose a different "
                           "drive.\n\n",
                           0),
              0u)
        << r.body;
    EXPECT_NE(r.body.find("Read-only file system"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(kit.kit() + "/calls.txt"));
}

TEST(InstallerModeTest, StopEndsTheScriptAndWhatItStarted) {
  Kit kit;
  ASSERT_GT(kit.port(), 0);
  test::TempDir dest;
  // Far longer than the waits in this test, so if the script ends, it is because it was stopped
  // and not because it had finished.
  kit.conf("DL_SECONDS=120\n");
  const std::string body = R"({"dest": ")" + dest.path() + R"(", "parts": ["local"], "wiki": "mini", "region": ""})";
  ASSERT_EQ(kit.api("POST", "/api/setup/start", body).status, 200);
  for (int i = 0; i < 100 && !fs::exists(kit.kit() + "/child.pid"); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pid file can exist a moment before its number is in it, and std::stoi would throw on an
  // empty text.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // stoi reads the first line's number and stops at the line break, so this is the pid of the
  // first run even when later runs add lines.
  const pid_t script = std::stoi(fileText(kit.kit() + "/calls.txt"));
  const pid_t child = std::stoi(fileText(kit.kit() + "/child.pid"));
  // Both must be seen alive first, or finding them gone after the stop would prove nothing.
  ASSERT_FALSE(processGone(script));
  ASSERT_FALSE(processGone(child));
  auto running = kit.progress();
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["started"], true);

  // A second start while it runs is refused and leaves the saved choices alone.
  const std::string choices = fileText(dest.path() + "/Mosswell/_choices.json");
  // The Wikipedia size differs from the running download's, so writing the choices before refusing
  // would show in the comparison that follows.
  EXPECT_EQ(kit.api("POST", "/api/setup/start", R"({"dest": ")" + dest.path() + R"(", "wiki": "maxi"})").body,
            "a download is already running\n");
  EXPECT_EQ(fileText(dest.path() + "/Mosswell/_choices.json"), choices);

  EXPECT_EQ(kit.api("POST", "/api/setup/stop").body, "{\"ok\":true}\n");
  auto stopped = kit.waitEnd();
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["done"], false);
  EXPECT_EQ(stopped["stopped"], true);
  EXPECT_EQ(stopped["error"], "");
  EXPECT_TRUE(stopped["failed"].is_null());
  // The script has to be gone as soon as running is false. The process it started is given up to
  // 2.5 seconds more.
  EXPECT_TRUE(processGone(script));
  for (int i = 0; i < 50 && !processGone(child); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(processGone(child));
  // Stopping when nothing runs is answered the same way as a real stop.
  EXPECT_EQ(kit.api("POST", "/api/setup/stop").body, "{\"ok\":true}\n");

  // Started again, it runs on; Ctrl+C on the installer ends it too.
  ASSERT_EQ(kit.api("POST", "/api/setup/start", body).status, 200);
  // The pid file from the first run is still there, so its existence says nothing about the
  // second. Output is the sign used instead: it is null again after a new start until the script
  // writes something.
  for (int i = 0; i < 100 && kit.progress()["out"].is_null(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const pid_t again = std::stoi(fileText(kit.kit() + "/child.pid"));
  // A new start clears the mark left by the earlier stop.
  EXPECT_EQ(kit.progress()["stopped"], false);
  kit.program->signal(SIGINT);
  EXPECT_EQ(kit.program->wait(15000), 0);
  for (int i = 0; i < 50 && !processGone(again); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(processGone(again));
}

TEST(InstallerModeTest, AFailedScriptAndAMissingPowerShell) {
  {
    Kit kit;
    ASSERT_GT(kit.port(), 0);
    test::TempDir dest;
    // What went wrong is in the last lines, and output that goes on a
    // moment after the script ends is in too.
    kit.conf("DL_SECONDS=0\nDL_STATUS=3\nDL_LATE='Removed the unfinished download.'\n");
    // Just the folder is sent: missing choices are accepted, unlike ones of the wrong type, and
    // turn into the -SkipWikipedia and -SkipMaps checked at the end of this block.
    ASSERT_EQ(kit.api("POST", "/api/setup/start", R"({"dest": ")" + dest.path() + R"("})").status, 200);
    auto failed = kit.waitEnd();
    EXPECT_EQ(failed["done"], false);
    EXPECT_EQ(failed["stopped"], false);
    EXPECT_EQ(failed["error"], "exit status 3");
    EXPECT_TRUE(failed["failed"].is_null());
    ASSERT_TRUE(failed["out"].is_array());
    const auto& out = failed["out"].as_array();
    // Guards the access to the second-last line below. The lines are counted from the end because
    // others may come before them.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "Something went wrong while fetching Wikipedia.");
    EXPECT_EQ(out.back(), "Removed the unfinished download.");
    EXPECT_TRUE(kit.program->waitFor("The installer stopped: exit status 3\n"));
    EXPECT_EQ(fileText(kit.kit() + "/args-download.txt").find("-SkipWikipedia\n-SkipMaps\n") != std::string::npos, true);
  }
  // The first kit went out of scope with the block above, so the two programs do not run side by
  // side. This one has the script but no PowerShell on its search path.
  Kit kit(true, false);
  ASSERT_GT(kit.port(), 0);
  test::TempDir dest;
  test::Reply start = kit.api("POST", "/api/setup/start", R"({"dest": ")" + dest.path() + R"("})");
  EXPECT_EQ(start.status, 500);
  EXPECT_EQ(start.body,
            "could not start the installer: the installer script needs PowerShell, and it is not on this computer. "
            "Install PowerShell (the \"pwsh\" program), then start the installer again.\n");
  test::Reply plan = kit.api("GET", "/api/setup/plan?dest=" + dest.path());
  EXPECT_EQ(plan.status, 502);
  EXPECT_NE(plan.body.find("needs PowerShell"), std::string::npos);
  // A start that could not launch the script does not count as started.
  EXPECT_EQ(kit.progress()["started"], false);
}

}  // namespace
}  // namespace fh::installer
