/*
 * Checks the command line parser and the usage text by direct calls, without starting the program.
 * The parser test is a table: each row's arguments go through parseOptions, and the result is
 * compared by outcome, by an optional look at the parsed values, and by the exact error text. The
 * usage test looks for the option names and some of their help in the returned string.
 */
#include "core/options.h"

#include <gtest/gtest.h>

namespace fh::core {
namespace {

// One or two dashes mean the same, and a value follows "=" or is the next argument, even if that
// looks like a flag: "-kiwix-serve -x" stores "-x". Numbers may be hexadecimal, so 0x2000 gives
// 8192. A repeated flag keeps its last value. Parsing ends at the first argument that is not a
// flag; "--" also ends it and is itself dropped, leaving two arguments in rest.
TEST(OptionsTest, GoFlagForms) {
  using V = std::vector<std::string>;
  static const struct {
    V args;
    ParsedOptions::Outcome outcome;
    // Null in the help and error rows, where just the outcome and the error text are compared.
    std::function<bool(const ParsedOptions&)> check;
    // Empty for rows that should succeed, which also proves that no error text is left behind by a
    // good parse.
    const char* error;
  } cases[] = {
      {{}, ParsedOptions::kRun, [](auto& p) { return p.options.port == 8095 && !p.options.nobrowser; }, ""},
      {{"-port", "9000"}, ParsedOptions::kRun, [](auto& p) { return p.options.port == 9000; }, ""},
      {{"--port=9001"}, ParsedOptions::kRun, [](auto& p) { return p.options.port == 9001; }, ""},
      {{"-port=0x2000"}, ParsedOptions::kRun, [](auto& p) { return p.options.port == 8192; }, ""},
      {{"-nobrowser", "-share"}, ParsedOptions::kRun, [](auto& p) { return p.options.nobrowser && p.options.share; }, ""},
      {{"-share", "-share=false"}, ParsedOptions::kRun, [](auto& p) { return !p.options.share; }, ""},
      {{"--nolaunch=1"}, ParsedOptions::kRun, [](auto& p) { return p.options.nolaunch; }, ""},
      // A boolean never takes the next argument: parsing stops at "true".
      {{"-setup", "true", "-port", "1"}, ParsedOptions::kRun,
       [](auto& p) { return p.options.setup && p.options.port == 8095 && p.rest.size() == 3; }, ""},
      {{"-root", "/media/drive", "stray", "-port", "1"}, ParsedOptions::kRun,
       [](auto& p) { return p.options.root == "/media/drive" && p.options.port == 8095 && p.rest == V{"stray", "-port", "1"}; }, ""},
      {{"-llm", "http://127.0.0.1:1234/", "-mesh=off"}, ParsedOptions::kRun,
       [](auto& p) { return p.options.llm == "http://127.0.0.1:1234/" && p.options.mesh == "off"; }, ""},
      {{"-model=", "-kiwix-serve", "-x"}, ParsedOptions::kRun,
       [](auto& p) { return p.options.model.empty() && p.options.kiwixServe == "-x"; }, ""},
      {{"--", "-port", "1"}, ParsedOptions::kRun, [](auto& p) { return p.options.port == 8095 && p.rest.size() == 2; }, ""},
      {{"-", "-port", "1"}, ParsedOptions::kRun, [](auto& p) { return p.options.port == 8095; }, ""},
      {{"-h"}, ParsedOptions::kHelp, nullptr, ""},
      {{"--help"}, ParsedOptions::kHelp, nullptr, ""},
      {{"-bogus"}, ParsedOptions::kError, nullptr, "flag provided but not defined: -bogus"},
      {{"-port", "abc"}, ParsedOptions::kError, nullptr, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999"}, ParsedOptions::kError, nullptr, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-port"}, ParsedOptions::kError, nullptr, "flag needs an argument: -port"},
      {{"-nobrowser=yes"}, ParsedOptions::kError, nullptr, "invalid boolean value \"yes\" for -nobrowser: parse error"},
      {{"---port=1"}, ParsedOptions::kError, nullptr, "bad flag syntax: ---port=1"},
      {{"-=1"}, ParsedOptions::kError, nullptr, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The joined arguments serve as the failure message, since the rows have no names.
    for (const auto& a : c.args) joined += a + " ";
    ParsedOptions p = parseOptions(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << joined;
    // Calling an empty std::function throws, so rows without a check must be skipped here.
    if (c.check) {
      EXPECT_TRUE(c.check(p)) << joined;
    }
    EXPECT_EQ(p.error, c.error) << joined;
  }
}

TEST(OptionsTest, UsageListsEveryOptionWithItsHelp) {
  std::string u = usage("fernhold");
  const char* names[] = {"root", "index", "port", "model", "llama-server", "kiwix-serve", "llm", "kiwix", "nolaunch",
                         "nobrowser", "share", "plantid", "mesh", "printer", "saved", "photos", "setup"};
  // The two spaces and the dash tie the match to an option's own line. The port entry must also
  // show its type, so "  -port int" is searched for.
  for (const char* n : names) EXPECT_NE(u.find(std::string("  -") + n + (std::string(n) == "port" ? " int" : "")), std::string::npos) << n;
  EXPECT_NE(u.find("port for the chat page (default 8095)"), std::string::npos);
  EXPECT_NE(u.find("'off' leaves it alone"), std::string::npos);
  EXPECT_EQ(u.rfind("Usage of fernhold:\n", 0), 0u);
}

}  // namespace
}  // namespace fh::core
