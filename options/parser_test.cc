#include "options/parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Every field, so that a case also proves that nothing else moved.
void ExpectSameRecord(const SyncOptions& want, const SyncOptions& got) {
  EXPECT_EQ(want.ask, got.ask);
  EXPECT_EQ(want.fetchNew, got.fetchNew);
  EXPECT_EQ(want.beep, got.beep);
  EXPECT_EQ(want.visualize, got.visualize);
  EXPECT_EQ(want.useEnvironment, got.useEnvironment);
  EXPECT_EQ(want.quiet, got.quiet);
  EXPECT_EQ(want.help, got.help);
  EXPECT_EQ(want.license, got.license);
  EXPECT_EQ(want.updateSource, got.updateSource);
  EXPECT_EQ(want.updateTarget, got.updateTarget);
  EXPECT_EQ(want.journal, got.journal);
  EXPECT_EQ(want.journalAppend, got.journalAppend);
  EXPECT_STREQ(want.sourceList, got.sourceList);
  EXPECT_STREQ(want.targetList, got.targetList);
  EXPECT_STREQ(want.journalName, got.journalName);
  EXPECT_EQ(want.fullJournal, got.fullJournal);
  EXPECT_EQ(want.overlongLetter, got.overlongLetter);
  EXPECT_EQ(want.strayText, got.strayText);
  EXPECT_EQ(want.journalHandle, got.journalHandle);
}

// What every letter without a value does at once.
void EverySwitch(SyncOptions& o) {
  o.ask = 0;
  o.beep = 1;
  o.fetchNew = 0;
  o.useEnvironment = 1;
  o.fullJournal = 1;
  o.help = 1;
  o.license = 1;
  o.quiet = 1;
  o.updateTarget = 0;
  o.updateSource = 0;
  o.visualize = 1;
}

struct ParseCase {
  const char* text;
  const char* screen;
  void (*expect)(SyncOptions&);
};

TEST(ParseOptions, AppliesEveryLetterAndReportsStrayText) {
  const ParseCase cases[] = {
      {"/j/cb /Ta:\\tarnis", "",
       [](SyncOptions& o) {
         o.journal = 1;
         o.fetchNew = 0;
         o.beep = 1;
         std::strcpy(o.targetList, "a:\\tarnis");
       }},
      {"-s -a", "", [](SyncOptions& o) { o.ask = 0; }},
      {"-s", "", [](SyncOptions&) {}},
      {"-s   ", "", [](SyncOptions&) {}},
      {"-x", "Bogus arguement 'x'\n", [](SyncOptions&) {}},
      {"-Ax", "Bogus arguement 'x'\n", [](SyncOptions& o) { o.ask = 0; }},
      {"-xA", "Bogus arguement 'x'\n", [](SyncOptions& o) { o.ask = 0; }},
      {"foo -a", "Bogus arguement 'f'\n",
       [](SyncOptions& o) { o.strayText = 1; }},
      {"-s notes old -v", "Bogus arguement 'o'\n",
       [](SyncOptions& o) {
         std::strcpy(o.sourceList, "notes");
         o.strayText = 1;
       }},
      {"-d", "Bogus arguement 'd'\n", [](SyncOptions&) {}},
      {"-D", "Bogus arguement 'D'\n", [](SyncOptions&) {}},
      {"- a -b", "Bogus arguement 'a'\n",
       [](SyncOptions& o) { o.strayText = 1; }},
      {"-", "", [](SyncOptions&) {}},
      {"-sC:\\A;C:\\B -tA:\\X,*.TXT", "",
       [](SyncOptions& o) {
         std::strcpy(o.sourceList, "C:\\A;C:\\B");
         std::strcpy(o.targetList, "A:\\X,*.TXT");
       }},
      {"-s C:\\SRC", "",
       [](SyncOptions& o) { std::strcpy(o.sourceList, "C:\\SRC"); }},
      {"-sA -sB", "", [](SyncOptions& o) { std::strcpy(o.sourceList, "B"); }},
      {"-s-a", "", [](SyncOptions& o) { o.ask = 0; }},
      {"-sa-b/c,d;e -q", "",
       [](SyncOptions& o) {
         std::strcpy(o.sourceList, "a-b/c,d;e");
         o.quiet = 1;
       }},
      {"-j -n", "",
       [](SyncOptions& o) {
         o.journal = 1;
         o.journalAppend = 1;
       }},
      {"-n -j", "", [](SyncOptions& o) { o.journal = 1; }},
      {"-nlog.txt", "",
       [](SyncOptions& o) {
         o.journal = 1;
         o.journalAppend = 1;
         std::strcpy(o.journalName, "log.txt");
       }},
      {"\t-a\r\n-b", "",
       [](SyncOptions& o) {
         o.ask = 0;
         o.beep = 1;
       }},
      {"-abcefhlqruv", "", EverySwitch},
      {"-ABCEFHLQRUV", "", EverySwitch},
      {"-a-b/c", "",
       [](SyncOptions& o) {
         o.ask = 0;
         o.beep = 1;
         o.fetchNew = 0;
       }},
      {"-q -z -a \xe9", "Bogus arguement 'z'\nBogus arguement '\xe9'\n",
       [](SyncOptions& o) {
         o.quiet = 1;
         o.ask = 0;
         o.strayText = 1;
       }},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    SyncOptions got = kDefaultOptions;
    test::ScreenCapture screen;
    ParseOptions(c.text, got);
    EXPECT_EQ(test::OnScreen(c.screen), screen.Take());
    SyncOptions want = kDefaultOptions;
    c.expect(want);
    ExpectSameRecord(want, got);
  }
}

TEST(ParseOptions, ValueThatDoesNotFitIsNeverCut) {
  const std::string fits(1023, 'x');
  const std::string overlong(1024, 'y');
  SyncOptions options = kDefaultOptions;
  ParseOptions(("-s" + fits + " -t" + overlong + " -a").c_str(), options);
  EXPECT_EQ(fits, options.sourceList);
  EXPECT_STREQ("A:\\", options.targetList);
  EXPECT_EQ('t', options.overlongLetter);
  EXPECT_EQ(0, options.ask) << "parsing goes on after the long value";
}

TEST(ParseOptions, PositionIsNotLimitedToSixteenBits) {
  std::string text(70000, ' ');
  text += "-a";
  SyncOptions options = kDefaultOptions;
  ParseOptions(text.c_str(), options);
  EXPECT_EQ(0, options.ask);
}

class EnvironmentTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args, std::vector<std::string> env) {
    argv_ = test::ExecList(std::move(args));
    envp_ = test::ExecList(std::move(env));
    PlatformStartFromArguments(argv_.size(), argv_.data(), envp_.data());
  }

  test::ExecList argv_, envp_;
};

TEST_F(EnvironmentTest, ArgumentTailJoinsArgumentsAndSkipsBlanks) {
  Start({"tarnis", " ", "-a", "-s", "work"}, {});
  const char* tail = GetArgumentTail();
  ASSERT_NE(nullptr, tail);
  EXPECT_STREQ("-a -s work", tail);

  Start({"tarnis"}, {});
  EXPECT_EQ(nullptr, GetArgumentTail());
  Start({"tarnis", "", "  "}, {});
  EXPECT_EQ(nullptr, GetArgumentTail());
}

TEST_F(EnvironmentTest, ValueOfTarnisOnly) {
  struct Case {
    std::vector<std::string> env;
    std::size_t capacity;
    const char* value;
    bool tooLong;
  };
  const Case cases[] = {
      {{"PATH=/bin", "TARNIS=-a -b"}, 1024, "-a -b", false},
      {{"tarnis=-a"}, 1024, "", false},
      {{"TARNISX=-a", "TARNI=-b"}, 1024, "", false},
      {{"TARNIS="}, 1024, "", false},
      {{"TARNIS=-q", "TARNIS=-a"}, 1024, "-q", false},
      {{"TARNIS=abcdef"}, 4, "abcd", true},
      {{"TARNIS=abcd"}, 4, "abcd", false},
      {{}, 1024, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Start({"tarnis", "-a"}, c.env);
    ASSERT_NE(nullptr, GetArgumentTail());
    char buffer[1025];
    bool tooLong = !c.tooLong;
    EXPECT_EQ(std::strlen(c.value),
              GetEnvValue("TARNIS", buffer, c.capacity, &tooLong));
    EXPECT_STREQ(c.value, buffer);
    EXPECT_EQ(c.tooLong, tooLong);
  }
}

}  // namespace
