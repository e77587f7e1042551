// The offline AI through the real program, with a stand-in model server
// (tests/peers/fake-llama-server) in place of llama-server.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.h"
#include "support/program.h"
#include "util/strings.h"

namespace fh::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kFake = std::string(FERNHOLD_SOURCE_DIR) + "/tests/peers/fake-llama-server";
const char* kQuick = "Qwen2.5-1.5B-Instruct-Q4_K_M.gguf";
const char* kStandard = "Llama-3.2-3B-Instruct-Q4_K_M.gguf";

// A file that can't be opened gives an empty string, which starts() reads as no starts and alive()
// as no process.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A drive with the program two folders below its top, so that the settings
// file and the logs are this test's own.
struct Drive : DriveCopy {
  // This member hides the base class's function of the same name, hence the qualified call in the
  // constructor.
  std::string program;
  std::string record;
  explicit Drive(const std::vector<const char*>& models) : program(DriveCopy::program()) {
    for (const char* m : models) dir.write(std::string("AI-Offline/models/") + m, "");
    record = dir.path() + "/starts.jsonl";
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    // A port is picked at each call, so two programs built from separate calls don't share a fixed
    // one. The missing kiwix-serve path keeps a real search server out of the test.
    std::vector<std::string> a = {"-nobrowser", "-port", std::to_string(unusedPort()), "-kiwix-serve",
                                  "/nonexistent", "-llama-server", kFake};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The starts of the stand-in so far.
  std::vector<boost::json::object> starts() const {
    std::vector<boost::json::object> out;
    // The record holds one JSON object a line, in the order of the starts, and is read afresh each
    // time; before the first start the list is empty.
    std::istringstream in(slurp(record));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    return out;
  }
};

// Waits until text has appeared count times on the program's console.
bool waitForCount(Program& p, const std::string& text, int count, int timeoutMs = 15000) {
  // Counts over the whole console text on each round, so lines printed before the call count too.
  // To wait for a repeat of a line already seen once, pass 2.
  for (auto end = Clock::now() + std::chrono::milliseconds(timeoutMs); Clock::now() < end;) {
    std::string out = p.out();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) n++;
    if (n >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A body that isn't a JSON object throws here, which fails the calling test.
boost::json::object settings(int port) { return boost::json::parse(get(port, "/api/settings").body).as_object(); }

// Running, and not merely a zombie waiting to be reaped.
bool alive(int64_t pid) {
  // The line reads "pid (name) state ...", and the name may itself hold spaces or brackets, so the
  // state letter is found two places after the last ")". A process that is gone has no such file
  // and counts as not alive.
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::vector<std::string> argvOf(const boost::json::object& start) {
  std::vector<std::string> out;
  for (const auto& a : start.at("argv").as_array()) out.emplace_back(a.as_string());
  return out;
}

// Follows one program through automatic choice, a streamed answer, a fixed choice, refused posts
// and the loss of its server. The steps build on each other: the counts of starts and console
// lines include all that went before.
TEST(AiProgramTest, StartsMeasuresStepsDownAndStreams) {
  Drive drive({kQuick, kStandard});
  // The speeds are chosen to fall on both sides of the step-down. The console shows three quarters
  // of the set figure as words: 3.6 gives 2.7 and 20 gives 15.0.
  Program p(drive.program, drive.args(),
            {"FAKE_LLAMA_RECORD=" + drive.record, "FAKE_LLAMA_LOAD=1.5", "FAKE_LLAMA_PIECE_MS=300",
             std::string("FAKE_LLAMA_TPS=") + kStandard + "=3.6," + kQuick + "=20"});
  int port = p.port();
  ASSERT_GT(port, 0) << p.err();
  ASSERT_TRUE(p.waitFor("Starting the AI: Standard — Llama 3.2 3B\n", 30000)) << p.out();
  // Asked between the "Starting" and "ready" lines, so the server has to take long enough to load
  // for this state to be seen.
  EXPECT_EQ(settings(port).at("state"), "starting");
  ASSERT_TRUE(p.waitFor("AI ready: Standard\n", 30000)) << p.out();
  ASSERT_TRUE(p.waitFor("AI speed on this device: about 2.7 words a second (Standard)\n", 30000)) << p.out();
  ASSERT_TRUE(p.waitFor("Starting the AI: Quick — Qwen 2.5 1.5B (small AI)\n", 30000)) << p.out();
  ASSERT_TRUE(p.waitFor("AI speed on this device: about 15.0 words a second (Quick)\n", 30000)) << p.out();

  auto starts = drive.starts();
  ASSERT_EQ(starts.size(), 2u);
  auto argv = argvOf(starts[0]);
  // The program itself, the ten arguments compared next, then "--port" and its number. The exact
  // count also shows that nothing such as "-ngl" was added.
  ASSERT_EQ(argv.size(), 13u);
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 11),
            (std::vector<std::string>{"-m", drive.root() + "/AI-Offline/models/" + kStandard, "-c", "8192", "-np", "1",
                                      "--timeout", "3600", "--host", "127.0.0.1"}));
  EXPECT_EQ(argv[11], "--port");
  // The port depends on what is free on the machine, so only its lower bound is fixed.
  EXPECT_GE(std::stoi(argv[12]), 8081);
  EXPECT_EQ(argvOf(starts[1])[4], "4096");  // Quick's context
  EXPECT_FALSE(alive(starts[0].at("pid").as_int64()));  // the Standard server was stopped

  auto s = settings(port);
  EXPECT_EQ(s.at("mode"), "auto");
  EXPECT_EQ(s.at("tier"), "quick");
  EXPECT_EQ(s.at("state"), "ready");
  // The recommendation stays at Standard though the measured speed moved the tier in use to Quick.
  EXPECT_EQ(s.at("recommended"), "standard");
  EXPECT_EQ(s.at("note"), "Standard wrote only about 2.7 words a second on this device, so the Quick AI was chosen. "
                          "You can change this in More > Offline AI settings.");
  EXPECT_EQ(s.at("fixedByCommandLine"), false);
  EXPECT_EQ(s.at("local"), true);
  EXPECT_EQ(s.at("tiers").as_array().size(), 5u);
  EXPECT_EQ(s.at("tiers").as_array()[1].at("have"), true);
  EXPECT_EQ(s.at("tiers").as_array()[3].at("have"), false);
  auto saved = boost::json::parse(slurp(drive.settingsFile())).at("machines").as_object();
  ASSERT_EQ(saved.size(), 1u);
  // The entry's key belongs to this machine and isn't known here, so the only entry is taken.
  const auto& mine = saved.begin()->value().as_object();
  EXPECT_EQ(mine.at("autoTier"), "quick");
  // to_number accepts 15 whether it was parsed as an integer or a double; as_double would throw on
  // an integer.
  EXPECT_EQ(mine.at("wordsPerSecond").at("quick").to_number<double>(), 15);
  EXPECT_EQ(mine.at("wordsPerSecond").at("standard").to_number<double>(), 2.7);

  // A streamed answer arrives piece by piece through "/llm/".
  Conn c(port);
  std::string body = R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";
  auto t0 = Clock::now();
  c.send("POST /llm/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  // The two times are taken as the texts arrive. From first to fifth piece is four gaps, 1200 ms,
  // and the bound of 900 ms leaves one gap of slack; an answer held back and sent whole would show
  // almost no difference.
  ASSERT_TRUE(c.waitFor("piece0"));
  auto first = Clock::now() - t0;
  ASSERT_TRUE(c.waitFor("[DONE]"));
  auto all = Clock::now() - t0;
  // Five pieces 300 ms apart: the first must arrive well before the last.
  EXPECT_GE(all - first, std::chrono::milliseconds(900));

  // A fixed choice restarts the server and only records the speed.
  Reply posted = request(port, "POST", "/api/settings", "Content-Type: application/json\r\n", R"({"mode":"standard"})");
  EXPECT_EQ(posted.status, 200);
  // The automatic run already printed this line once, so a wait for a single occurrence could
  // succeed before the restart.
  ASSERT_TRUE(waitForCount(p, "AI speed on this device: about 2.7 words a second (Standard)\n", 2, 30000)) << p.out();
  EXPECT_EQ(settings(port).at("tier"), "standard");
  // Standard is as slow as before, but a choice made by the user is kept, so there is no step-down
  // to explain.
  EXPECT_EQ(settings(port).at("note"), "");
  // Standard, Quick, then Standard again.
  EXPECT_EQ(drive.starts().size(), 3u);

  // Refusals.
  static const struct {
    const char* body;
    int status;
    const char* message;
  } refusals[] = {
      {R"({"mode":"fast"})", 400, "unknown AI choice\n"},
      {R"({"mode":"/models/x.gguf"})", 400, "unknown AI choice\n"},
      {R"({"mode":5})", 400, "bad request\n"},
      {"not json", 400, "bad request\n"},
  };
  // A model path is refused here although the -model argument takes one, as the last test shows.
  // The number 5 is valid JSON of the wrong type and gets the same answer as text that isn't JSON.
  for (const auto& r : refusals) {
    Reply refused = request(port, "POST", "/api/settings", "", r.body);
    EXPECT_EQ(refused.status, r.status) << r.body;
    EXPECT_EQ(refused.body, r.message) << r.body;
  }

  // Killed from outside: failed, with the sentence, and "/llm/" refuses.
  auto last = drive.starts().back();
  // The last recorded start is the server now running. The signal goes straight to it, so the
  // program sees its child die without having asked for it.
  kill(static_cast<pid_t>(last.at("pid").as_int64()), SIGKILL);
  ASSERT_TRUE(p.waitFor("AI: The AI stopped on this device (signal: killed). Try a smaller AI in More > Offline AI "
                        "settings, or use search only. Details: logs/llama-server.log\n",
                        30000))
      << p.out();
  EXPECT_EQ(settings(port).at("state"), "failed");
  // A 503 comes from the program itself; when it passes a request on and nobody answers, the
  // status is 502, as with the external server in the last test.
  Reply refused = request(port, "POST", "/llm/v1/chat/completions", "", "{}");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "the AI is not running\n");
  EXPECT_NE(slurp(drive.root() + "/Fernhold/bin/logs/llama-server.log").find("fake llama-server listening"),
            std::string::npos);

  p.signal(SIGTERM);
  // A failed AI doesn't spoil the exit: SIGTERM still ends the program with status 0.
  EXPECT_EQ(p.wait(), 0);
}

// Restarts asked for at the same moment must not leave a second server running. The order in which
// the posts arrive is open, so the test checks the number of servers and not which tier won.
TEST(AiProgramTest, OverlappingRestartsLeaveOneServer) {
  Drive drive({kQuick, kStandard});
  Program p(drive.program, drive.args({"-model", "quick"}), {"FAKE_LLAMA_RECORD=" + drive.record});
  int port = p.port();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(p.waitFor("AI ready: Quick\n", 30000)) << p.out();
  EXPECT_EQ(settings(port).at("fixedByCommandLine"), true);
  std::vector<std::thread> posts;
  for (const char* mode : {"standard", "quick", "standard", "quick", "standard"})
    posts.emplace_back([port, mode] {
      request(port, "POST", "/api/settings", "", std::string(R"({"mode":")") + mode + "\"}");
    });
  // Every post has been answered before the state is polled, so a "ready" seen below isn't simply
  // the one from before the posts.
  for (auto& t : posts) t.join();
  // Waits up to 600 times 100 ms, about a minute, since several restarts may have to run one after
  // the other.
  for (int i = 0; i < 600 && settings(port).at("state") != "ready"; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(settings(port).at("state"), "ready") << p.out();
  // Gives servers that were replaced time to end, and any stray one time to show, before they are
  // counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int running = 0;
  // Looks at each server ever started, not just the newest; alive() adds 1 or 0.
  for (const auto& s : drive.starts()) running += alive(s.at("pid").as_int64());
  EXPECT_EQ(running, 1);
  // A choice posted to the settings takes over from the -model argument, which had made this true
  // above.
  EXPECT_EQ(settings(port).at("fixedByCommandLine"), false);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& s : drive.starts()) EXPECT_FALSE(alive(s.at("pid").as_int64()));  // stopped with the program
}

// Killed outright (as by the out-of-memory killer), the program takes its
// model server with it; and a server an earlier run left behind is ended
// at the next start.
TEST(AiProgramTest, ChildrenEndWithTheProgramEvenWhenItIsKilled) {
  Drive drive({kQuick});
  {
    Program p(drive.program, drive.args({"-model", "quick"}), {"FAKE_LLAMA_RECORD=" + drive.record});
    ASSERT_GT(p.port(), 0);
    ASSERT_TRUE(p.waitFor("AI ready: Quick\n", 30000)) << p.out();
    // SIGKILL can't be caught, so no shutdown code of the program runs; the server's end can't
    // depend on stop code or destructors there.
    p.signal(SIGKILL);
    p.wait();
  }
  ASSERT_EQ(drive.starts().size(), 1u);
  const int64_t server = drive.starts()[0].at("pid").as_int64();
  // The server may take a moment to go after its parent, so it gets up to 50 times 50 ms, 2.5
  // seconds.
  for (int i = 0; i < 50 && alive(server); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(alive(server)) << "the model server outlived the program";

  // A stand-in for a server left behind: a process whose noted parent is gone.
  Program leftover("sleep", {"300"});
  const std::string logs = drive.dir.path() + "/Fernhold/bin/logs";
  // Field 22 of the stat line is the process's start time. Together with the pid it tells a
  // process from a later one that got the same number. The text after the last ")" begins at field
  // 3, so reading 3 to 22 leaves field 22 in f.
  auto field22 = [](int64_t pid) {
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string f;
    for (int i = 3; i <= 22; i++) rest >> f;
    return f;
  };
  // The first line holds the pid and start time of the server, then those of the program that
  // started it; the second holds the path of the executable. It is read from /proc because the
  // "sleep" that was run may be a link to another file.
  std::string note = std::to_string(leftover.pid()) + " " + field22(leftover.pid()) + " 999999 1\n" +
                     fs::read_symlink("/proc/" + std::to_string(leftover.pid()) + "/exe").string() + "\n";
  drive.dir.write("Fernhold/bin/logs/llama-server.log.pid", note);
  // And a note of a process that is someone else's now: left alone.
  Program other("sleep", {"300"});
  // The pid is real but the start time 1 is not this process's, so the note must be taken as
  // describing an earlier holder of the number.
  drive.dir.write("Fernhold/bin/logs/kiwix-serve.log.pid",
                  std::to_string(other.pid()) + " 1 999999 1\n/usr/bin/sleep\n");
  // And one whose run still goes on (this test's process): it and its note stay.
  Program kept("sleep", {"300"});
  // Both pairs are true here, and the second names this test process, which is running: the owner
  // is alive, so its server isn't a leftover.
  drive.dir.write("Fernhold/bin/logs/search.log.pid",
                  std::to_string(kept.pid()) + " " + field22(kept.pid()) + " " + std::to_string(::getpid()) + " " +
                      field22(::getpid()) + "\n/usr/bin/sleep\n");
  Program p(drive.program, drive.args({"-model", "off"}));
  ASSERT_GT(p.port(), 0);
  // Looked for without waiting: the clean-up has to be on the console by the time the port is
  // known.
  EXPECT_NE(p.out().find("Ended llama-server (process " + std::to_string(leftover.pid()) +
                         "), left running by an earlier start."),
            std::string::npos)
      << p.out();
  // 128 plus the signal number, 137 here, stands for a process ended by that signal.
  EXPECT_EQ(leftover.wait(3000), 128 + SIGKILL);
  EXPECT_TRUE(alive(other.pid()));
  // A note that no longer fits its process is removed, though the process is spared.
  EXPECT_FALSE(fs::exists(logs + "/kiwix-serve.log.pid"));
  EXPECT_TRUE(alive(kept.pid()));
  EXPECT_TRUE(fs::exists(logs + "/search.log.pid"));
}

TEST(AiProgramTest, GraphicsCardTierAndEngineFolders) {
  Drive drive({"Qwen2.5-7B-Instruct-Q4_K_M.gguf", kStandard});
  // Both engine folders are filled, so the choice between them follows from the tier and not from
  // what is there.
  for (const char* sub : {"vulkan-x64", "x64"}) {
    std::string exe = drive.root() + "/AI-Offline/engine/" + sub + "/llama-server";
    fs::create_directories(fs::path(exe).parent_path());
    fs::copy_file(kFake, exe);
  }
  std::vector<std::string> args = {"-nobrowser", "-port", std::to_string(unusedPort()), "-kiwix-serve", "/nonexistent",
                                   "-model", "gpu"};
  {
    // Each run has a block of its own, so that its Program object is gone before the next one
    // starts on the same port.
    Program p(drive.program, args, {"FAKE_LLAMA_RECORD=" + drive.record});
    ASSERT_TRUE(p.waitFor("AI ready: Graphics card\n", 30000)) << p.out();
  }
  // Index 6 is the value after "-model".
  args[6] = "standard";
  {
    Program p(drive.program, args, {"FAKE_LLAMA_RECORD=" + drive.record});
    ASSERT_TRUE(p.waitFor("AI ready: Standard\n", 30000)) << p.out();
  }
  // Both runs append to the same record, so the first start is the graphics card's and the second
  // is Standard's.
  auto starts = drive.starts();
  ASSERT_EQ(starts.size(), 2u);
  auto gpu = argvOf(starts[0]), standard = argvOf(starts[1]);
  EXPECT_NE(gpu[0].find("/engine/vulkan-x64/llama-server"), std::string::npos) << gpu[0];
  // The layer option comes at the very end, after the port; in the Standard run the port number is
  // last.
  EXPECT_EQ(std::vector<std::string>(gpu.end() - 2, gpu.end()), (std::vector<std::string>{"-ngl", "99"}));
  EXPECT_NE(standard[0].find("/engine/x64/llama-server"), std::string::npos) << standard[0];
  EXPECT_NE(standard.back(), "99");
}

// Three separate setups in which no server is started from the drive: the engine is missing,
// another server is named, or launching is turned off.
TEST(AiProgramTest, NoProgramAnExternalServerAndACustomModel) {
  Drive drive({kStandard});
  {
    // Neither -llama-server nor an engine folder is given, and the empty search path keeps a
    // llama-server installed on the test machine from being found.
    Program p(drive.program, {"-nobrowser", "-port", std::to_string(unusedPort()), "-kiwix-serve", "/nonexistent"},
              {"PATH=/nonexistent"});
    int port = p.port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(p.waitFor("AI: The AI program for this kind of device isn't on the drive (see START-ON-ANY-DEVICE). "
                          "Search still works.\n"))
        << p.out();
    EXPECT_EQ(settings(port).at("state"), "failed");
    EXPECT_EQ(get(port, "/llm/health").status, 503);
  }
  {
    Program p(drive.program, drive.args({"-llm", "http://127.0.0.1:1234/"}), {"FAKE_LLAMA_RECORD=" + drive.record});
    int port = p.port();
    ASSERT_GT(port, 0);
    auto s = settings(port);
    EXPECT_EQ(s.at("state"), "starting");
    EXPECT_EQ(s.at("tier"), "standard");
    EXPECT_EQ(get(port, "/llm/health").status, 502);  // passed on, but nothing answers there
    // A server launched by mistake gets time to write its record before the list is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(drive.starts().empty());
  }
  {
    Program p(drive.program, drive.args({"-model", drive.root() + "/Mine.GGUF", "-nolaunch"}));
    ASSERT_GT(p.port(), 0);
    // The whole path comes back in lower case, not just the ending. No such file is created, so
    // the mode is reported without the model being there.
    EXPECT_EQ(settings(p.port()).at("mode").as_string(), asciiLower(drive.root() + "/Mine.GGUF"));
  }
}

}  // namespace
}  // namespace fh::test
