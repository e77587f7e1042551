/*
 * Checks gzip data written as a chain of members that each tell their own length, so that they can
 * be found and inflated one by one. Lines go through the writer into memory, the chain is walked
 * by headers alone, and each member is inflated and compared with the text. The same bytes must
 * also read as one ordinary stream, and damaged or foreign ones must be refused, either at the
 * header or when inflating.
 */
#include "util/gzip_members.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/program.h"
#include "util/gzip.h"
#include "util/gzip_lines.h"

namespace fh {
namespace {

// The writer lives in an inner block so that it is gone before its stream is closed.
// open_memstream sets buf and size reliably only on a flush or close, so the copy comes after
// fclose; the buffer is then the caller's to free.
std::string membersOf(const std::vector<std::string>& lines, size_t memberBytes) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* f = open_memstream(&buf, &size);
  {
    GzipMembersWriter w(f, 6, memberBytes);
    for (const auto& l : lines) EXPECT_TRUE(w.writeLine(l));
    EXPECT_TRUE(w.finish());
  }
  std::fclose(f);
  std::string out(buf, size);
  std::free(buf);
  return out;
}

// A view, not a copy: the string must outlive it, and from must not pass the end, or the unsigned
// size wraps round.
std::span<const unsigned char> bytesOf(const std::string& s, size_t from = 0) {
  return {reinterpret_cast<const unsigned char*>(s.data()) + from, s.size() - from};
}

// Stops quietly at the first header that is refused, so a short chain is the only sign of trouble;
// callers check the count or the end offset.
std::vector<GzipMember> chainOf(const std::string& file) {
  std::vector<GzipMember> chain;
  for (uint64_t at = 0; at < file.size();) {
    auto m = readGzipMemberHeader(bytesOf(file, at), at, file.size());
    if (!m) break;
    chain.push_back(*m);
    at += m->length;
  }
  return chain;
}

// The members are cut at line ends, found one after another from their
// headers alone, and the file is one gzip stream to gzip itself and to our
// streaming reader.
TEST(GzipMembersTest, MembersAreFoundByTheirHeadersAndTheFileIsOrdinaryGzip) {
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 3000; i++) {
    lines.push_back("line " + std::to_string(i) + " " + std::string(i % 97, 'a' + i % 26));
    text += lines.back() + "\n";
  }
  const std::string file = membersOf(lines, 16 << 10);
  const auto chain = chainOf(file);
  ASSERT_GT(chain.size(), 5u);
  uint64_t end = 0;
  std::string joined;
  for (const auto& m : chain) {
    // Each member must start where the last one ended, and the final end must be the file size, so
    // neither a gap nor a chain that broke off early goes unnoticed.
    EXPECT_EQ(m.offset, end);
    end += m.length;
    std::string part;
    ASSERT_TRUE(inflateGzipMember(bytesOf(file, m.offset).first(m.length), m, part));
    ASSERT_FALSE(part.empty());
    EXPECT_EQ(part.back(), '\n');
    joined += part;
  }
  EXPECT_EQ(end, file.size());
  EXPECT_EQ(joined, text);

  test::TempDir dir;
  const std::string path = dir.write("lines.gz", file);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> gz(popen(("gzip -dc " + path).c_str(), "r"), &pclose);
  std::string fromGzip;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, gz.get())) > 0;) fromGzip.append(buf, n);
  EXPECT_EQ(fromGzip, text);
  auto reader = GzipLineReader::open(path, 1 << 20);
  ASSERT_TRUE(reader.ok()) << reader.error();
  std::string_view line;
  size_t count = 0;
  while ((*reader)->next(line)) ASSERT_EQ(line, lines[count++]);
  // A reader that stopped early would have matched every line it gave, so the count and the reason
  // for stopping are checked as well.
  EXPECT_EQ(count, lines.size());
  EXPECT_EQ((*reader)->stop(), GzipLineReader::Stop::kEnd);

  // A file with no lines is still gzip: one empty member.
  const std::string empty = membersOf({}, 16 << 10);
  ASSERT_EQ(chainOf(empty).size(), 1u);
  auto none = gunzipBytes(empty);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, "");
}

TEST(GzipMembersTest, ForeignHeadersAndDamageAreRefused) {
  const std::string file = membersOf({"one", "two", "three"}, 1 << 20);
  const GzipMember m = chainOf(file).at(0);
  std::string out;
  ASSERT_TRUE(inflateGzipMember(bytesOf(file), m, out));
  EXPECT_EQ(out, "one\ntwo\nthree\n");

  EXPECT_FALSE(readGzipMemberHeader(bytesOf(gzipBytes("plain gzip, no length of its own")), 0, 100));
  EXPECT_FALSE(readGzipMemberHeader(bytesOf(file).first(kGzipMemberHeader - 1), 0, file.size()));
  EXPECT_FALSE(readGzipMemberHeader(bytesOf(file), 0, file.size() - 1));  // runs past the file
  // The size is right, but a member that starts at offset 1 would end one byte past it.
  EXPECT_FALSE(readGzipMemberHeader(bytesOf(file), 1, file.size()));
  std::string huge = file;
  huge[23] = 0x7f;  // an inflated length past the limit
  EXPECT_FALSE(readGzipMemberHeader(bytesOf(huge), 0, huge.size()));

  // A gzip member ends with the CRC-32 and the inflated length, four bytes each, so 8 and 4 from
  // the end are the first byte of each.
  static const struct {
    const char* what;
    size_t at;  // counted from the end when fromEnd
    bool fromEnd;
  } damage[] = {{"deflate data", kGzipMemberHeader + 2, false}, {"CRC-32", 8, true}, {"inflated length", 4, true}};
  for (const auto& d : damage) {
    std::string bad = file;
    // XOR with a value other than zero changes the byte whatever it was. The header is untouched
    // and still accepted, so the damage has to be found while inflating.
    bad[d.fromEnd ? bad.size() - d.at : d.at] ^= 0x21;
    auto header = readGzipMemberHeader(bytesOf(bad), 0, bad.size());
    ASSERT_TRUE(header) << d.what;
    EXPECT_FALSE(inflateGzipMember(bytesOf(bad), *header, out)) << d.what;
  }
  EXPECT_FALSE(inflateGzipMember(bytesOf(file).first(file.size() - 1), m, out));
}

}  // namespace
}  // namespace fh
