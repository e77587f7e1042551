/*
 * Pins down the exact text the JSON encoder produces and how the typed member readers treat values
 * that do not fit. Encoding is checked by comparing whole strings, both compact and indented, so
 * escapes, number forms and member order all count. The readers are run against one parsed object,
 * where a wrong type, a number out of range and a missing member must give an empty optional, not
 * an exception.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <optional>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

namespace fh::json {
namespace {

// A failed encoding is recorded as a test failure but does not stop the run, so the caller still
// gets whatever text was written.
std::string enc(const boost::json::value& v) {
  std::string out;
  EXPECT_TRUE(encodeTo(v, out).ok());
  return out;
}

TEST(JsonTest, EncodesValuesAsTheLibraryWritesThem) {
  // The number rows sit on both sides of the switch to exponents: 0.000001 and 1e20 are written
  // out in full, while 1e-7 and 1e21 are not. Among the text rows, U+2028 is escaped although
  // other valid UTF-8 stays as it is, and a stray byte becomes U+FFFD.
  static const struct {
    boost::json::value value;
    const char* want;
  } cases[] = {
      {boost::json::array(), "[]"},
      {nullptr, "null"},
      {boost::json::object(), "{}"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"quote\" back\\ nl\n tab\t cr\r", R"("quote\" back\\ nl\n tab\t cr\r")"},
      {"nul\x01" "x", R"("nul\u0001x")"},
      {"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \\u2028\""},
      {"bad \xFF byte", R"("bad \ufffd byte")"},
      {7.0, "7"},
      {7.5, "7.5"},
      {0.1, "0.1"},
      {-0.000001, "-0.000001"},
      {0.0000001, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {0.0, "0"},
      {std::int64_t{-42}, "-42"},
      {std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {true, "true"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(c.value), c.want) << "value " << boost::json::serialize(c.value);
}

// The keys are out of alphabetical order on purpose: sorted output would put "alpha" before "zeta"
// and fail.
TEST(JsonTest, KeepsMemberOrderAndNests) {
  boost::json::object o;
  o["zeta"] = 1;
  o["alpha"] = boost::json::array{1, "x", nullptr};
  o["mid"] = boost::json::object{{"k", false}};
  EXPECT_EQ(enc(o), R"({"zeta":1,"alpha":[1,"x",null],"mid":{"k":false}})");
  auto indented = encodeIndented(o, "  ");
  ASSERT_TRUE(indented.ok());
  EXPECT_EQ(*indented, "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    \"x\",\n    null\n  ],\n  \"mid\": {\n"
                       "    \"k\": false\n  }\n}");
}

TEST(JsonTest, RefusesNumbersThatAreNotFinite) {
  std::string out;
  EXPECT_FALSE(encodeTo(boost::json::value(std::numeric_limits<double>::infinity()), out).ok());
  EXPECT_FALSE(encodeTo(boost::json::value(std::nan("")), out).ok());
}

}  // namespace
TEST(JsonTest, TypedMembersAreAbsentRatherThanThrown) {
  auto o = boost::json::parse(R"({"neg":-5,"half":1.5,"big":4294967296,"huge":1e300,"text":"45","whole":7.0,
                                  "top":18446744073709551615,"yes":true,"nul":null})")
               .as_object();
  // The range asked for is 0 to UINT32_MAX, so 4294967296 is one too large. The double 7.0 counts
  // as an integer because it has no fraction, while 1.5 does not, and the text "45" is never
  // turned into a number.
  static const struct {
    const char* key;
    std::optional<int64_t> inU32;
    std::optional<double> number;
  } cases[] = {
      {"neg", std::nullopt, -5},         {"half", std::nullopt, 1.5},   {"big", std::nullopt, 4294967296.0},
      {"huge", std::nullopt, 1e300},     {"text", std::nullopt, std::nullopt},
      {"whole", 7, 7},                   {"top", std::nullopt, 18446744073709551615.0},
      {"yes", std::nullopt, std::nullopt}, {"nul", std::nullopt, std::nullopt}, {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::integerAt(o, c.key, 0, UINT32_MAX), c.inU32) << c.key;
    EXPECT_EQ(json::numberAt(o, c.key), c.number) << c.key;
  }
  // The same -5 that was absent above is returned here, since only the range differs.
  EXPECT_EQ(json::integerAt(o, "neg", -10, 10), -5);
  EXPECT_EQ(json::textAt(o, "text"), "45");
  EXPECT_EQ(json::textAt(o, "neg"), std::nullopt);
  EXPECT_EQ(json::flagAt(o, "yes"), true);
  EXPECT_EQ(json::flagAt(o, "nul"), std::nullopt);
}

}  // namespace fh::json
