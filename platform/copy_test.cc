// What a copy does once its temporary failed, from the plain facts alone:
// the copy's own tests (a full tmpfs, the fault tables) reach only the
// cases their media can make. And the temporary's name, which a later run
// must know again for a cut-short copy's part.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/copy_parts.h"
#include "platform/core.h"

namespace {

using core::Fallback;
using core::TemporaryFailure;

constexpr std::uint64_t kUnit = 4096;

// A regular old copy of two units on a full medium whose figures are all
// known: a new copy of one unit fits in place with a unit of margin.
TemporaryFailure FullMedium() {
  // The input is not the old copy, the temporary took nothing and the process has no limit unless
  // a case says so: those fields keep their defaults.
  TemporaryFailure f;
  f.full = true;
  f.room = os::Room::kFull;
  f.regular = true;
  f.size = kUnit;
  f.freeKnown = true;
  f.freeBytes = 0;
  // The only room in this baseline: 8192 bytes against 4096 of input plus a 4096 margin, an exact
  // fit, so one byte more on either side of the sum changes the answer.
  f.toFootprint = 2 * kUnit;
  f.ioBlock = kUnit;
  f.volumeUnit = kUnit;
  return f;
}

TEST(CopyFallbackTest, Table) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas below cannot capture anything.
    void (*change)(TemporaryFailure&);
    Fallback want;
  };
  const Case cases[] = {
      {"fits with a unit of margin", [](TemporaryFailure&) {},
       Fallback::kInPlace},
      {"not about room: the failure's own code",
       [](TemporaryFailure& f) {
         f.full = false;
         f.room = os::Room::kOther;
       },
       Fallback::kOwnCode},
      {"a size limit: in place would stop at the same size",
       [](TemporaryFailure& f) { f.room = os::Room::kSizeLimit; },
       Fallback::kTooLarge},
      {"full or a limit, with room for the size: a limit",
       [](TemporaryFailure& f) {
         f.room = os::Room::kFullOrLimit;
         // Free room equal to the size already rules out a full medium.
         f.freeBytes = kUnit;
       },
       Fallback::kTooLarge},
      {"full or a limit, without room: full",
       [](TemporaryFailure& f) {
         f.room = os::Room::kFullOrLimit;
         f.freeBytes = kUnit - 1;
       },
       Fallback::kInPlace},
      {"full or a limit, room not known: full",
       [](TemporaryFailure& f) {
         f.room = os::Room::kFullOrLimit;
         f.freeKnown = false;
         // A figure far above the size, which would point to a limit if it were read while marked
         // unknown.
         f.freeBytes = 1u << 30;
       },
       Fallback::kInPlace},
      {"no old copy to rewrite: the failure's own code",
       [](TemporaryFailure& f) { f.regular = false; }, Fallback::kOwnCode},
      {"the old copy is the input itself",
       [](TemporaryFailure& f) { f.sameFile = true; }, Fallback::kDiskFull},
      {"a byte past the margin",
       [](TemporaryFailure& f) { f.size = kUnit + 1; }, Fallback::kDiskFull},
      {"what the temporary took counts",
       [](TemporaryFailure& f) {
         f.size = kUnit + 1;
         // Now 4096 + 8192 = 12288 bytes cover the 4097 + 4096 = 8193 needed.
         f.tempFootprint = kUnit;
       },
       Fallback::kInPlace},
      {"the smaller of the two units is the margin",
       [](TemporaryFailure& f) {
         // A margin of 8192 would need 12288 bytes and fail; the medium's 4096 needs just the 8192
         // there are.
         f.ioBlock = 2 * kUnit;
         f.volumeUnit = kUnit;
       },
       Fallback::kInPlace},
      {"the medium's unit not known: the file's",
       [](TemporaryFailure& f) {
         f.ioBlock = 2 * kUnit;
         // Zero must not win as the smaller unit: the margin is then 8192, and 12288 bytes do not
         // fit in 8192.
         f.volumeUnit = 0;
       },
       Fallback::kDiskFull},
      {"an empty old copy leaves no margin",
       [](TemporaryFailure& f) {
         f.size = 0;
         f.toFootprint = 0;
       },
       Fallback::kDiskFull},
      {"the process may not write that much",
       [](TemporaryFailure& f) { f.processLimit = kUnit - 1; },
       Fallback::kTooLarge},
      {"the process may write exactly that much",
       [](TemporaryFailure& f) { f.processLimit = kUnit; }, Fallback::kInPlace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so no change carries over into the next.
    TemporaryFailure f = FullMedium();
    c.change(f);
    // Compared as numbers, so a mismatch prints the enumerator's position, from 0 for kOwnCode to
    // 3 for kInPlace.
    EXPECT_EQ(static_cast<int>(c.want),
              static_cast<int>(core::AfterFailedTemporary(f)));
  }
}

// ".NAME.tarnis-PID-N" beside the name: the form a later run looks for.
TEST(TemporaryNameTest, HiddenNameWithProcessAndCount) {
  const std::string process = std::to_string(os::ProcessId());
  struct Case {
    std::string directory;  // with its separator
    const char* name;
    unsigned counter;
    std::string want;
  };
  const Case cases[] = {
      {"", "A", 0, ".A.tarnis-" + process + "-0"},
      {"sub/", "NOTES.TXT", 7, "sub/.NOTES.TXT.tarnis-" + process + "-7"},
      {"sub/", "NOTES.TXT", 4294967295u,
       "sub/.NOTES.TXT.tarnis-" + process + "-4294967295"},
      {"x/", "B", 10, "x/.B.tarnis-" + process + "-10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    char out[core::kNativePathSize];
    ASSERT_TRUE(copying::BuildTempPath(out, c.directory.c_str(),
                                       c.directory.size(), c.name, c.counter));
    EXPECT_EQ(std::string(out), c.want);
  }
}

}  // namespace
