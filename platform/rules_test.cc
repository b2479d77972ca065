// The rules that every layer follows (rules.h), each by one table.

#include "platform/rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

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
