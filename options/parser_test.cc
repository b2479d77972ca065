/*
 * Runs command lines through ParseOptions and compares the whole resulting SyncOptions record, and
 * in the table tests also the screen output, with what is expected. The tables store an
 * expectation as a function that edits a fresh copy of kDefaultOptions, so a case states only what
 * differs from the defaults. The tests of GetArgumentTail and GetEnvValue first hand made-up
 * arguments and environment to PlatformStartFromArguments, since those functions read what was
 * given there. Both editions' rules are checked on any system by passing kPosixReading or
 * kWindowsReading explicitly.
 */
#include "options/parser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Every field, so that a case also proves that nothing else moved.
void ExpectSameRecord(const SyncOptions& want, const SyncOptions& got) {
  // EXPECT rather than ASSERT, so that one failing case reports every field that differs, not just
  // the first.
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
  // The lists and names are compared as strings: bytes left behind the terminator do not count.
  EXPECT_STREQ(want.sourceList, got.sourceList);
  EXPECT_STREQ(want.targetList, got.targetList);
  EXPECT_STREQ(want.journalName, got.journalName);
  EXPECT_EQ(want.fullJournal, got.fullJournal);
  EXPECT_EQ(want.overlongLetter, got.overlongLetter);
  EXPECT_EQ(want.strayText, got.strayText);
  EXPECT_EQ(want.journalHandle, got.journalHandle);
  EXPECT_EQ(want.walkTree, got.walkTree);
  EXPECT_EQ(want.keepTrack, got.keepTrack);
  EXPECT_STREQ(want.excludeList, got.excludeList);
}

// What every letter without a value does at once.
void EverySwitch(SyncOptions& o) {
  // Twelve fields for the twelve letters of "-abcefhklqruv"; four of the letters switch something
  // off, hence the zeros. "w" is not among them, so walkTree must keep its default.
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
  o.keepTrack = 1;
}

// The lambdas in the table capture nothing, which is what lets them convert to the plain function
// pointer `expect`.
struct ParseCase {
  const char* text;
  const char* screen;
  void (*expect)(SyncOptions&);
};

// An unknown letter is reported and parsing goes on: "-xA" still clears ask. Text with no switch
// character before it is reported by its first character alone, sets strayText and ends the
// parsing: in "foo -a" the -a has no effect.
TEST(ParseOptions, AppliesEveryLetterAndReportsStrayText) {
  const ParseCase cases[] = {
      {"/j/cb /Ta:\\tarnis", "",
       [](SyncOptions& o) {
         // J finds a switch character right after it and so has no name; "/cb" is then read as two
         // switches, and T takes the rest as its value, backslash included.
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
         // S skips the blanks before its value, and the next blank ends it. "old" is therefore
         // stray, and -v after it must not set visualize.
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
         // Commas and semicolons belong to the value; only the blank before -t ends it.
         std::strcpy(o.sourceList, "C:\\A;C:\\B");
         std::strcpy(o.targetList, "A:\\X,*.TXT");
       }},
      {"-s C:\\SRC", "",
       [](SyncOptions& o) { std::strcpy(o.sourceList, "C:\\SRC"); }},
      {"-sA -sB", "", [](SyncOptions& o) { std::strcpy(o.sourceList, "B"); }},
      {"-s-a", "", [](SyncOptions& o) { o.ask = 0; }},
      {"-sa-b/c,d;e -q", "",
       [](SyncOptions& o) {
         // A dash directly after S means that there is no value, as in "-s-a" above; once a value
         // has begun, "-" and "/" are ordinary characters in it.
         std::strcpy(o.sourceList, "a-b/c,d;e");
         o.quiet = 1;
       }},
      {"-j -n", "",
       [](SyncOptions& o) {
         // N switches the journal on by itself and adds appending. In the other order, the next
         // case, J leaves journalAppend at its default: the later letter decides.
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
         // Tab, carriage return and line feed separate options just as a space does.
         o.ask = 0;
         o.beep = 1;
       }},
      {"-abcefhklqruv", "", EverySwitch},
      {"-ABCEFHKLQRUV", "", EverySwitch},
      {"-a-b/c", "",
       [](SyncOptions& o) {
         // A switch character may also stand between letters without a blank.
         o.ask = 0;
         o.beep = 1;
         o.fetchNew = 0;
       }},
      {"-aw", "",
       [](SyncOptions& o) {
         o.ask = 0;
         o.walkTree = 1;
       }},
      {"/W", "", [](SyncOptions& o) { o.walkTree = 1; }},
      {"-i*.tmp,~$*;Thumbs.db -a", "",
       [](SyncOptions& o) {
         // The wildcard, tilde, dollar, comma and semicolon all stay in the value; the blank ends
         // it, so that -a counts again.
         std::strcpy(o.excludeList, "*.tmp,~$*;Thumbs.db");
         o.ask = 0;
       }},
      {"-ia -IB", "", [](SyncOptions& o) { std::strcpy(o.excludeList, "B"); }},
      {"/i/cb", "",
       [](SyncOptions& o) {
         o.fetchNew = 0;
         o.beep = 1;
       }},
      {"-q -z -a \xe9", "Bogus arguement 'z'\nBogus arguement '\xe9'\n",
       [](SyncOptions& o) {
         // Both kinds of error in one line: 'z' stands after a dash and is only reported, so -a
         // still works; the byte 0xE9 stands alone and is stray. It must come out on the screen as
         // the same byte.
         o.quiet = 1;
         o.ask = 0;
         o.strayText = 1;
       }},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    SyncOptions got = kDefaultOptions;
    // The capture has to exist before ParseOptions runs, or the messages would miss it.
    test::ScreenCapture screen;
    ParseOptions(c.text, got);
    EXPECT_EQ(test::OnScreen(c.screen), screen.Take());
    SyncOptions want = kDefaultOptions;
    c.expect(want);
    ExpectSameRecord(want, got);
  }
}

// A value set in the record.
void Source(SyncOptions& o, const char* value) {
  // Copies without a length check: the value and its terminator must fit the field, as the short
  // ones in these tables do.
  std::strcpy(o.sourceList, value);
}

// One command line with two outcomes, each with its own screen text and record.
struct ReadingCase {
  const char* text;
  const char* posixScreen;
  void (*posix)(SyncOptions&);
  const char* windowsScreen;
  void (*windows)(SyncOptions&);
};

// "/" after S, T, J or N: an absolute path in the POSIX edition unless it
// reads as switches, a switch character always in the Windows edition.
// Quoted values and "?" read alike in both.
TEST(ParseOptions, ReadingsOfBothEditions) {
  // For "-s/": a switch character with nothing behind it changes nothing and is not reported.
  const auto same = [](SyncOptions&) {};
  const auto help = [](SyncOptions& o) { o.help = 1; };
  const auto myWork = [](SyncOptions& o) { Source(o, "My Work"); };
  // For "-s /ab" and "-s/a/-b": S stays without a value even in the POSIX reading, because what
  // follows reads as switches.
  const auto ab = [](SyncOptions& o) {
    o.ask = 0;
    o.beep = 1;
  };
  const ReadingCase cases[] = {
      {"-s/home/me/src", "", [](SyncOptions& o) { Source(o, "/home/me/src"); },
       "Bogus arguement 'o'\nBogus arguement 'm'\nBogus arguement 'm'\n",
       [](SyncOptions& o) {
         // "/home" gives h and e and reports o and m, "/me" reports m and gives e again, and "/s"
         // takes "rc" as the source.
         o.help = 1;
         o.useEnvironment = 1;
         Source(o, "rc");
       }},
      {"-s  /home/me/src -a", "",
       [](SyncOptions& o) {
         Source(o, "/home/me/src");
         o.ask = 0;
       },
       "Bogus arguement 'o'\nBogus arguement 'm'\nBogus arguement 'm'\n",
       [](SyncOptions& o) {
         // The same reading as without the blanks; here the blank after "rc" ends the value and -a
         // is applied too.
         o.help = 1;
         o.useEnvironment = 1;
         Source(o, "rc");
         o.ask = 0;
       }},
      {"-j/tmp/x.jnl", "",
       [](SyncOptions& o) {
         o.journal = 1;
         std::strcpy(o.journalName, "/tmp/x.jnl");
       },
       "",
       [](SyncOptions& o) {
         // "/t" is the target switch here, so the rest, "mp/x.jnl", becomes the target and the
         // journal keeps its default name.
         o.journal = 1;
         std::strcpy(o.targetList, "mp/x.jnl");
       }},
      {"-t/media/stick", "",
       [](SyncOptions& o) { std::strcpy(o.targetList, "/media/stick"); },
       "Bogus arguement 'm'\nBogus arguement 'd'\n",
       [](SyncOptions& o) {
         // "/media" reports m, applies e, reports d, and then i takes everything after it,
         // "a/stick", as the exclude list.
         o.useEnvironment = 1;
         std::strcpy(o.excludeList, "a/stick");
       }},
      {"/j/cb /Ta:\\tarnis", "",
       [](SyncOptions& o) {
         o.journal = 1;
         o.fetchNew = 0;
         o.beep = 1;
         std::strcpy(o.targetList, "a:\\tarnis");
       },
       "",
       [](SyncOptions& o) {
         o.journal = 1;
         o.fetchNew = 0;
         o.beep = 1;
         std::strcpy(o.targetList, "a:\\tarnis");
       }},
      {"-s /ab", "", ab, "", ab},
      {"-s/a/-b", "", ab, "", ab},
      {"-s\\ab", "", [](SyncOptions& o) { Source(o, "\\ab"); }, "",
       [](SyncOptions& o) { Source(o, "\\ab"); }},
      {"-s/", "", same, "", same},
      {"-s/?", "", help, "", help},
      {"-?", "", help, "", help},
      {"/?", "", help, "", help},
      {"-a?", "",
       [](SyncOptions& o) {
         o.ask = 0;
         o.help = 1;
       },
       "",
       [](SyncOptions& o) {
         o.ask = 0;
         o.help = 1;
       }},
      {"-s\"My Work\"", "", myWork, "", myWork},
      {"-s \"My Work\"", "", myWork, "", myWork},
      {"-s\"My\" Work", "Bogus arguement 'W'\n",
       [](SyncOptions& o) {
         // The closing quote does not end the value; the blank after it does, and so "Work" is
         // stray.
         Source(o, "My");
         o.strayText = 1;
       },
       "Bogus arguement 'W'\n",
       [](SyncOptions& o) {
         Source(o, "My");
         o.strayText = 1;
       }},
      {"-s\"/ab\"", "", [](SyncOptions& o) { Source(o, "/ab"); }, "",
       [](SyncOptions& o) { Source(o, "/ab"); }},
      {"-t\"A:\\My Work\\*.TXT\" -sC:\\\"My  Documents\"\\x;y", "",
       [](SyncOptions& o) {
         // Quotes may surround the whole value or open in the middle of it. They are dropped, and
         // the blanks between them are kept as they are, both of them in "My  Documents".
         std::strcpy(o.targetList, "A:\\My Work\\*.TXT");
         Source(o, "C:\\My  Documents\\x;y");
       },
       "",
       [](SyncOptions& o) {
         std::strcpy(o.targetList, "A:\\My Work\\*.TXT");
         Source(o, "C:\\My  Documents\\x;y");
       }},
      {"-j\"my log.jnl\"-v", "",
       [](SyncOptions& o) {
         // Text right behind the closing quote still belongs to the value, so "-v" ends up in the
         // name and visualize stays as it was.
         o.journal = 1;
         std::strcpy(o.journalName, "my log.jnl-v");
       },
       "",
       [](SyncOptions& o) {
         o.journal = 1;
         std::strcpy(o.journalName, "my log.jnl-v");
       }},
      {"-s\"\" -a", "", [](SyncOptions& o) { o.ask = 0; }, "",
       [](SyncOptions& o) { o.ask = 0; }},
      {"-a -s\"My Work -v", "Bogus arguement '\"'\n",
       [](SyncOptions& o) {
         // A quote that is never closed is reported as the quote itself. The source keeps its
         // default, and the -v swallowed by the quote is not applied.
         o.ask = 0;
         o.strayText = 1;
       },
       "Bogus arguement '\"'\n",
       [](SyncOptions& o) {
         o.ask = 0;
         o.strayText = 1;
       }},
  };
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.text);
    const struct {
      const char* edition;
      Reading reading;
      const char* screen;
      void (*expect)(SyncOptions&);
    } editions[] = {{"POSIX", kPosixReading, c.posixScreen, c.posix},
                    {"Windows", kWindowsReading, c.windowsScreen, c.windows}};
    // The reading is passed in each time, so both editions are checked wherever the test is built.
    for (const auto& e : editions) {
      SCOPED_TRACE(e.edition);
      SyncOptions got = kDefaultOptions;
      test::ScreenCapture screen;
      ParseOptions(c.text, got, e.reading);
      EXPECT_EQ(test::OnScreen(e.screen), screen.Take());
      SyncOptions want = kDefaultOptions;
      e.expect(want);
      ExpectSameRecord(want, got);
    }
  }
}

TEST(ParseOptions, QuotedValueThatDoesNotFitIsNeverCut) {
  // 1000 + 1 + 22 = 1023 characters between the quotes, the longest value that is accepted; the
  // quotes themselves do not count.
  const std::string fits =
      "\"" + std::string(1000, 'x') + " " + std::string(22, 'x') + "\"";
  const std::string overlong = "\"" + std::string(1024, 'y') + "\"";
  SyncOptions options = kDefaultOptions;
  ParseOptions(("-s" + fits + " -t" + overlong).c_str(), options);
  EXPECT_EQ(1023u, std::strlen(options.sourceList));
  EXPECT_EQ(' ', options.sourceList[1000]);
  // The value of 1024 characters is dropped whole: the target keeps its default, and
  // overlongLetter names the option it was meant for.
  EXPECT_STREQ("A:\\", options.targetList);
  EXPECT_EQ('t', options.overlongLetter);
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
  // -a starts at position 70000, beyond the 65535 a 16-bit index can reach; such an index would
  // wrap around among the blanks.
  std::string text(70000, ' ');
  text += "-a";
  SyncOptions options = kDefaultOptions;
  ParseOptions(text.c_str(), options);
  EXPECT_EQ(0, options.ask);
}

class EnvironmentTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args, std::vector<std::string> env) {
    // Both lists are stored before their pointers are handed on, and as members they outlive this
    // call, for the functions the test calls afterwards.
    argv_ = test::ExecList(std::move(args));
    envp_ = test::ExecList(std::move(env));
    PlatformStartFromArguments(argv_.size(), argv_.data(), envp_.data());
  }

  test::ExecList argv_, envp_;
};

TEST_F(EnvironmentTest, ArgumentTailJoinsArgumentsAndSkipsBlanks) {
  // The blank argument leaves no trace, not even a second separator.
  Start({"tarnis", " ", "-a", "-s", "work"}, {});
  const char* tail = GetArgumentTail();
  ASSERT_NE(nullptr, tail);
  EXPECT_STREQ("-a -s work", tail);

  // With nothing but the program's name, or only blank arguments after it, the tail is a null
  // pointer and not an empty string.
  Start({"tarnis"}, {});
  EXPECT_EQ(nullptr, GetArgumentTail());
  Start({"tarnis", "", "  "}, {});
  EXPECT_EQ(nullptr, GetArgumentTail());
}

// The POSIX edition matches the name exactly; the Windows edition in any
// case, as the system finds a variable there ("set tarnis=-a").
TEST_F(EnvironmentTest, ValueOfTarnisOnly) {
  struct Case {
    std::vector<std::string> env;
    std::size_t capacity;
    const char* posix;
    const char* windows;
    bool tooLong;
  };
  // Names must match in full: neither TARNISX nor TARNI counts. Of several matches the first wins,
  // which is why the Windows reading of the third case takes "-q" from "Tarnis" and the POSIX
  // reading "-a".
  const Case cases[] = {
      {{"PATH=/bin", "TARNIS=-a -b"}, 1024, "-a -b", "-a -b", false},
      {{"tarnis=-a"}, 1024, "", "-a", false},
      {{"Tarnis=-q", "TARNIS=-a"}, 1024, "-a", "-q", false},
      {{"TARNISX=-a", "TARNI=-b", "tarnisx=-c"}, 1024, "", "", false},
      {{"TARNIS="}, 1024, "", "", false},
      {{"TARNIS=-q", "TARNIS=-a"}, 1024, "-q", "-q", false},
      {{"TARNIS=abcdef"}, 4, "abcd", "abcd", true},
      {{"TARNIS=abcd"}, 4, "abcd", "abcd", false},
      {{}, 1024, "", "", false},
  };
  for (const Case& c : cases) {
    // An empty environment has no first entry to name the case by.
    SCOPED_TRACE(c.env.empty() ? "(none)" : c.env[0]);
    Start({"tarnis", "-a"}, c.env);
    ASSERT_NE(nullptr, GetArgumentTail());
    for (const auto& [reading, value] :
         {std::pair{kPosixReading, c.posix},
          std::pair{kWindowsReading, c.windows}}) {
      SCOPED_TRACE(reading.nameInAnyCase ? "Windows" : "POSIX");
      // The capacity does not count the terminator: with 4, "abcdef" gives "abcd" and a zero, five
      // bytes. The largest capacity used, 1024, thus needs 1025.
      char buffer[1025];
      // Starts as the opposite of what is expected, so the case fails if GetEnvValue leaves the
      // flag unwritten.
      bool tooLong = !c.tooLong;
      // The length returned is that of the text stored, 4 for the shortened "abcdef", not that of
      // the variable.
      EXPECT_EQ(std::strlen(value),
                GetEnvValue("TARNIS", buffer, c.capacity, &tooLong, reading));
      EXPECT_STREQ(value, buffer);
      EXPECT_EQ(c.tooLong, tooLong);
    }
  }
}

// On POSIX the tail is made of the arguments: a blank inside an argument
// stays in the value it stands in, and still separates options.
TEST_F(EnvironmentTest, ArgumentWithBlanksKeepsThemInItsValue) {
  struct Case {
    std::vector<std::string> args;
    void (*expect)(SyncOptions&);
  };
  const Case cases[] = {
      {{"-s", "My Work"}, [](SyncOptions& o) { Source(o, "My Work"); }},
      {{"-sMy Work"}, [](SyncOptions& o) { Source(o, "My Work"); }},
      {{"-s My Work"}, [](SyncOptions& o) { Source(o, "My Work"); }},
      {{"-s", "\"My Work\""}, [](SyncOptions& o) { Source(o, "My Work"); }},
      {{"-s", "a  b\tc", "-v"},
       [](SyncOptions& o) {
         // The double blank and the tab come from inside one argument and stay; -v is an argument
         // of its own and ends the value.
         Source(o, "a  b\tc");
         o.visualize = 1;
       }},
      {{"-a -v", " -s", "x "},
       [](SyncOptions& o) {
         // An argument may hold several options, and blanks at its edges do not become part of the
         // value "x".
         o.ask = 0;
         o.visualize = 1;
         Source(o, "x");
       }},
      {{"-s/home/me/My Work", "-tA:\\My Work"},
       [](SyncOptions& o) {
         Source(o, "/home/me/My Work");
         std::strcpy(o.targetList, "A:\\My Work");
       }},
      {{"-s /x y -q"},
       [](SyncOptions& o) {
         // Inside one argument a blank followed by plain text continues the value, while a blank
         // followed by a switch ends it.
         Source(o, "/x y");
         o.quiet = 1;
       }},
      {{"-ajs My"},
       [](SyncOptions& o) {
         // J takes the rest of its argument as the name, so the "s" after it is the name's first
         // letter and not the source switch.
         o.ask = 0;
         o.journal = 1;
         std::strcpy(o.journalName, "s My");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The program's name comes first, as in a real argument list; GetArgumentTail leaves it out.
    std::vector<std::string> args = {"tarnis"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Start(args, {});
    const char* tail = GetArgumentTail();
    ASSERT_NE(nullptr, tail);
    SyncOptions got = kDefaultOptions;
    test::ScreenCapture screen;
    ParseOptions(tail, got, kPosixReading);
    // The joined tail is shown on a failure, since that is what the parser read, not the separate
    // arguments.
    EXPECT_EQ("", screen.Take()) << tail;
    SyncOptions want = kDefaultOptions;
    c.expect(want);
    ExpectSameRecord(want, got);
  }
}

// A word of two dashes and a letter, wherever it stands outside quotes, is
// found whole; "--" alone, more dashes and dashes inside a word are not.
TEST(LongOptionIn, FindsTheFirstLongOptionAsAWhole) {
  const struct {
    const char* text;
    const char* found;  // nullptr: none
  } cases[] = {
      {"--dry-run", "--dry-run"},
      {"-sw -a --dry-run -v", "--dry-run"},
      {"\t--Verbose", "--Verbose"},
      {"-a --x --y", "--x"},
      {"--", nullptr},
      {"-- -a", nullptr},
      {"---x", nullptr},
      {"--1", nullptr},
      {"-a--b", nullptr},
      {"-s--x", nullptr},
      {"-s\"my --dir\" -a", nullptr},
      {"-s\"my dir\" --go", "--go"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t length = 0;
    const char* word = LongOptionIn(c.text, &length);
    if (c.found == nullptr) {
      EXPECT_EQ(nullptr, word);
    } else {
      ASSERT_NE(nullptr, word);
      // The word points into the text and has no terminator at its end: "--dry-run -v" goes on
      // after the nine characters that `length` gives.
      EXPECT_EQ(c.found, std::string(word, length));
    }
  }
}

}  // namespace
