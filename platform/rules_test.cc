// The rules that every layer follows (rules.h), each by one table.

#include "platform/rules.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sync/pathlist.h"

namespace {

// The walk cuts a pattern's directory with DirPart and the search cuts the
// same pattern itself: the files found lie where the walk looks for them
// only when both cut where NameStart does.
TEST(RulesTest, OneSplitOfDirectoryAndName) {
  struct Case {
    const char* path;
    const char* directory;
  };
  const Case cases[] = {
      {"B:NAME", "B:"},  // drive-relative: in drive B's current directory
      {"A:", "A:"},
      {"\\", "\\"},
      {".\\", ".\\"},
      {"NAME.TXT", ""},
      {"", ""},
      {"A:\\SRC\\*.TXT", "A:\\SRC\\"},
      {"b:sub\\x", "b:sub\\"},
      {"disk/sub/*.txt", "disk/sub/"},
      {"A:\\X/y\\z", "A:\\X/y\\"},
      // A colon past the drive belongs to a name (POSIX allows it).
      {"sub\\a:b*.txt", "sub\\"},
      {"ab:c", ""},
      {"1:X", ""},
      {":X", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(std::strlen(c.directory),
              rules::NameStart(c.path, std::strlen(c.path)));
    char dir[kPathSize];
    DirPart(c.path, dir);
    EXPECT_STREQ(c.directory, dir);
  }
  // Only the given length counts: "A" alone is no drive.
  EXPECT_EQ(0u, rules::NameStart("A:", 1));
}

TEST(RulesTest, ValidUtf8) {
  struct Case {
    const char* bytes;
    std::size_t length;  // of the character at the start; 0 for none
  };
  const Case cases[] = {
      {"A", 0},  // ASCII is not a sequence
      {"\xc3\xa9", 2},
      {"\xe2\x82\xac", 3},
      {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF, the last
      {"\xc1\xbf", 0},          // overlong lead
      {"\xe0\x9f\xbf", 0},      // overlong three
      {"\xf0\x8f\xbf\xbf", 0},  // overlong four
      {"\xed\xa0\x80", 0},      // a surrogate
      {"\xf4\x90\x80\x80", 0},  // past U+10FFFF
      {"\xf5\x80\x80\x80", 0},
      {"\x80", 0},          // a continuation alone
      {"\xe2\x82", 0},      // cut short
      {"\xe2\x28\xac", 0},  // broken in the middle
      {"\xf0\x9f\x98\x28", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    const auto* p = reinterpret_cast<const unsigned char*>(c.bytes);
    EXPECT_EQ(c.length, rules::Utf8Length(p, p + std::strlen(c.bytes)));
  }
}

TEST(RulesTest, DecimalDigits) {
  struct Case {
    std::uint64_t value;
    unsigned minDigits;
    std::size_t room;
    const char* want;  // "" when it does not fit
  };
  const Case cases[] = {
      {0, 1, 1, "0"},
      {7, 2, 2, "07"},
      {59, 2, 2, "59"},
      {100, 2, 3, "100"},
      {65535, 1, 5, "65535"},
      {65535, 1, 4, ""},                     // one short: nothing, not "6553"
      {0, 0, 1, "0"},                        // a number has at least one digit
      {42, 30, 20, "00000000000000000042"},  // never more than 20
      {UINT64_MAX, 1, 20, "18446744073709551615"},
      {UINT64_MAX, 1, 19, ""},
      {1, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value) + " in " +
                 std::to_string(c.room));
    char out[32];
    std::memset(out, '#', sizeof out);
    const std::size_t count =
        rules::PutDecimal(c.value, out, c.room, c.minDigits);
    EXPECT_EQ(c.want, std::string(out, count));
    EXPECT_EQ('#', out[count]) << "nothing written past the digits";
  }
}

// As printf's "%.1f" rounds the value the double holds: 0.05 is held a
// little above, 0.15 and 9.95 a little below, 0.25 and 0.75 exactly.
TEST(RulesTest, Tenths) {
  struct Case {
    double value;
    std::size_t room;
    const char* want;  // "" when nothing is written
  };
  const Case cases[] = {
      {0.0, 3, "0.0"},
      {0.04999999999999999, 3, "0.0"},
      {0.05, 3, "0.1"},
      {0.15, 3, "0.1"},
      {0.25, 3, "0.2"},  // a tie: to the even tenth
      {0.75, 3, "0.8"},
      {1023.25, 6, "1023.2"},
      {1023.75, 6, "1023.8"},
      {9.95, 3, "9.9"},
      {9.96, 4, "10.0"},  // the tenth carries into the whole
      {999.96, 6, "1000.0"},
      {1023.95, 6, "1024.0"},
      {5e-324, 3, "0.0"},  // the smallest double
      {4503599627370495.5, 18, "4503599627370495.5"},
      {1e19, 22, "10000000000000000000.0"},
      {18446744073709549568.0, 22, "18446744073709549568.0"},
      {18446744073709551616.0, 32, ""},  // 2^64
      {9.96, 3, ""},                     // one short: nothing, not "10."
      {0.5, 2, ""},
      {-1.0, 32, ""},
      {-0.0, 32, ""},
      {std::numeric_limits<double>::infinity(), 32, ""},
      {std::numeric_limits<double>::quiet_NaN(), 32, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value) + " in " +
                 std::to_string(c.room));
    char out[32];
    std::memset(out, '#', sizeof out);
    const std::size_t count = rules::PutTenths(c.value, out, c.room);
    EXPECT_EQ(c.want, std::string(out, count));
    EXPECT_EQ('#', out[count]) << "nothing written past the digits";
  }
}

// The C library's answer for many more: the figures of the progress line
// (bytes over powers of 1024, rates) and doubles of every size.
TEST(RulesTest, TenthsAsTheCLibraryRoundsThem) {
  std::uint64_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed;
  };
  std::vector<double> values;
  for (std::uint64_t bytes = 0; bytes < 300000; bytes += 7)
    values.push_back(static_cast<double>(bytes) / 1024);
  for (int i = 0; i < 100000; ++i) {
    values.push_back(static_cast<double>(next() >> 11) /
                     static_cast<double>(1u + (next() >> 40)));
    // Any bits of a double below 2^64, tiny ones included.
    const std::uint64_t bits = next() % (std::uint64_t{1087} << 52);
    values.push_back(std::bit_cast<double>(bits));
  }
  for (const double value : values) {
    char want[400];
    std::snprintf(want, sizeof want, "%.1f", value);
    char out[32];
    const std::size_t count = rules::PutTenths(value, out, sizeof out);
    ASSERT_EQ(std::string(want), std::string(out, count))
        << ::testing::PrintToString(value);
  }
}

TEST(RulesTest, SystemFoldersInAnyCaseAndAnywhereOnAPath) {
  for (const char* name :
       {"System Volume Information", "$RECYCLE.BIN", "$Recycle.Bin", "recycler",
        "SYSTEM VOLUME "
        "INFORMATION"})
    EXPECT_TRUE(rules::SystemFolder(name)) << name;
  for (const char* name : {"RECYCLE.BIN", "$RECYCLE.BIN2", "RECYCLERS",
                           "System Volume", "", "Recycled"})
    EXPECT_FALSE(rules::SystemFolder(name)) << name;
  const struct {
    const char* path;
    bool inside;
  } paths[] = {
      {"A:\\$RECYCLE.BIN\\", true},
      {"A:\\D\\recycler\\X\\", true},
      {"A:$Recycle.Bin\\", true},
      {"/media/stick/System Volume Information/", true},
      {"A:\\D\\", false},
      {"A:\\RECYCLERS\\", false},
      {"A:\\", false},
      {"", false},
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.path);
    EXPECT_EQ(p.inside, rules::InSystemFolder(p.path, std::strlen(p.path)));
  }
}

}  // namespace
