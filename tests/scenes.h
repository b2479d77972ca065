// One file, NOTES.TXT, in each of four situations, and what the program
// shows and does for it under every switch that changes it: the table that
// the end-to-end tests of every edition run, and the usage text they expect.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "tests/scene.h"
#include "tests/test_util.h"

namespace scenes {

inline const std::string kUsage =
    "Tarnis [options]\n"
    "  Tarnis updates a source and target directories so that all required "
    "files\n"
    "  are the same. If no options are specified the Environment variable "
    "TARNIS\n"
    "  is used to supply the options.\n"
    "\n"
    "  -s  source path (don't include file name) <defaults to \"*.*\">\n"
    "  -t  target path (file name with wild cards only) <defaults to A:\\>\n"
    "  -a  don't ask before updating source.\n"
    "  -u  don't update the source directory\n"
    "  -c  don't copy files that are on target but not on source\n"
    "  -r  don't update target.\n"
    "  -b  beep when done\n"
    "  -v  visualize the process only, don't actually copying anything\n"
    "  -d  don't show date time of changed file\n"
    "  -e  use environment options with these options, environment has "
    "precedence\n"
    "  -j  journal file, create journal file of copies <defaults to "
    "tarnis.jnl>\n"
    "  -n  journal file, append to journal file\n"
    "  -l  display License\n"
    "  -w  walk the subdirectories of each target directory too\n"
    "  -k  keep track of both sides: the side that changed wins, conflicts "
    "keep both\n"
    "  -?  display this help\n"
    "  -f  journal the fetches that are not allowed (-c) too\n"
    "  -q  quiet: show only the questions and what failed\n"
    "  -h  display this help\n"
    "  -i  ignore files (with -w folders) whose names match <e.g. "
    "-i*.tmp,Thumbs.db>\n"
    "\n"
    "  example : tarnis /j/cb /Ta:\\tarnis\n"
    "\n";

/// What a run says before the first fetch into source directory `dir`
/// when it is not there.
inline std::string MissingSource(const std::string& dir) {
  return "The source directory " + dir +
         " does not exist: create it, or check the path given with -s; no "
         "file can be fetched into it until then\n";
}

/// What -t says of a target that names the file `path`, and the search's
/// code.
inline std::string TargetIsAFile(const std::string& path, int code) {
  return path + " is a file, not a directory (" + std::to_string(code) +
         "); -t takes a directory, or a directory and a pattern (A:\\*.TXT)\n";
}

/// What a run says of the long option `word`, and nothing else.
inline std::string LongOption(const std::string& word) {
  return "Unknown option " + word +
         ": the options are single letters (-h lists them), and -v shows "
         "what would be copied without copying; nothing was done.\n";
}

using test::kNew;
using test::kOld;

/// NOTES.TXT in each of the four situations.
inline const scene::Scene kTargetNewer = {
    {scene::File("src/NOTES.TXT", "old", kOld),
     scene::File("A/NOTES.TXT", "newer text", kNew)}};
inline const scene::Scene kSourceNewer = {
    {scene::File("src/NOTES.TXT", "newer text", kNew),
     scene::File("A/NOTES.TXT", "old", kOld)}};
inline const scene::Scene kOnlyTarget = {
    {scene::File("A/NOTES.TXT", "newer text", kNew)}};
inline const scene::Scene kEqualDates = {
    {scene::File("src/NOTES.TXT", "short", kOld),
     scene::File("A/NOTES.TXT", "much longer", kOld)}};
/// Both copies of NOTES.TXT after the copy of any of them.
inline const std::vector<scene::Entry> kNewerOnBoth = {
    scene::File("src/NOTES.TXT", "newer text", kNew),
    scene::File("A/NOTES.TXT", "newer text", kNew)};

struct SceneCase {
  const scene::Scene& scene;
  std::string switches;  // with the journal and source always given
  std::string line;      // report line and suffix; "" for none
  bool asked;
  bool copied;
  bool journaled;
  std::string summary;
};

inline const std::string kUpdateLine =
    "   updating src\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes";
inline const std::string kReplaceLine =
    "  replacing A:\\NOTES.TXT, 5 Mar 124, 14:07, +7 bytes";
inline const std::string kFetchLine =
    "   fetching A:\\NOTES.TXT, 1 Jun 124, 9:14, +10 bytes";
// A report line's end as the screen's lines end; the journal has "\r\n"
// (test::CrLf).
inline const std::string kOk = "\n";
inline const std::string kNot = ", NOT ALLOWED\n";
using test::kFetched;
using test::kNone;
using test::kReplaced;
using test::kUpdated;
// The header of the walk of src against drive A:, and the question.
using test::kHeader;
using test::kQuestion;

/// Every kind of copy under every switch that changes it: the report line,
/// whether the question comes, what is copied and journaled, the summary.
inline std::vector<SceneCase> EveryKindOfCopy() {
  return {
      {kTargetNewer, "", kUpdateLine + kOk, true, true, true, kUpdated},
      {kTargetNewer, "-a", kUpdateLine + kOk, false, true, true, kUpdated},
      {kTargetNewer, "-c", kUpdateLine + kOk, true, true, true, kUpdated},
      {kTargetNewer, "-u", kUpdateLine + kNot, false, false, true, kNone},
      {kTargetNewer, "-r", kUpdateLine + kOk, true, true, true, kUpdated},
      {kTargetNewer, "-v", kUpdateLine + kOk, false, false, true, kNone},
      {kTargetNewer, "-f", kUpdateLine + kOk, true, true, true, kUpdated},
      {kTargetNewer, "-q", kUpdateLine + kOk, true, true, true, kUpdated},
      {kTargetNewer, "-b", kUpdateLine + kOk, true, true, true, kUpdated},
      {kSourceNewer, "", kReplaceLine + kOk, false, true, true, kReplaced},
      {kSourceNewer, "-a", kReplaceLine + kOk, false, true, true, kReplaced},
      {kSourceNewer, "-c", kReplaceLine + kOk, false, true, true, kReplaced},
      {kSourceNewer, "-u", kReplaceLine + kOk, false, true, true, kReplaced},
      {kSourceNewer, "-r", kReplaceLine + kNot, false, false, true, kNone},
      {kSourceNewer, "-v", kReplaceLine + kOk, false, false, true, kNone},
      {kSourceNewer, "-f", kReplaceLine + kOk, false, true, true, kReplaced},
      {kSourceNewer, "-q", kReplaceLine + kOk, false, true, true, kReplaced},
      {kSourceNewer, "-b", kReplaceLine + kOk, false, true, true, kReplaced},
      {kOnlyTarget, "", kFetchLine + kOk, true, true, true, kFetched},
      {kOnlyTarget, "-a", kFetchLine + kOk, false, true, true, kFetched},
      {kOnlyTarget, "-c", kFetchLine + kNot, false, false, false, kNone},
      {kOnlyTarget, "-cf", kFetchLine + kNot, false, false, true, kNone},
      {kOnlyTarget, "-u", kFetchLine + kOk, true, true, true, kFetched},
      {kOnlyTarget, "-r", kFetchLine + kOk, true, true, true, kFetched},
      {kOnlyTarget, "-v", kFetchLine + kOk, false, false, true, kNone},
      {kOnlyTarget, "-f", kFetchLine + kOk, true, true, true, kFetched},
      {kOnlyTarget, "-q", kFetchLine + kOk, true, true, true, kFetched},
      {kOnlyTarget, "-b", kFetchLine + kOk, true, true, true, kFetched},
  };
}

inline const std::string kEmptyWalk =
    "\nupdate  A:\\*.*  <--  .\\*.*\n\nreplaced 0 files...\n";

/// A run that shows a text and ends, or walks nothing: its arguments, the
/// TARNIS variable, what it shows and its exit status.
struct TextCase {
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string want;
  int status = 0;
};

/// Every run that ends early or shows only texts, with the edition's
/// banner, licence text and message for a drive B: that is not there.
inline std::vector<TextCase> TextsAndEarlyEnds(const std::string& banner,
                                               const std::string& license,
                                               const std::string& noDriveB) {
  const std::string stray =
      "The options after the stray text were not read; nothing was done.\n";
  return {
      {{"-h"}, {}, banner + kUsage},
      {{"--help"}, {}, kUsage},
      {{"--version"}, {}, banner},
      {{"-s", "notes", "old", "-v"}, {}, "Bogus arguement 'o'\n" + stray, 2},
      {{}, {"TARNIS=work -v"}, "Bogus arguement 'w'\n" + stray, 2},
      {{"-e", "x"},
       {"TARNIS=-v"},
       "Bogus arguement 'x'\nBogus arguement 'x'\n" + stray,
       2},
      {{"-l"}, {}, banner + license},
      {{"-h", "-l"}, {}, banner + license},
      {{"-q", "-l", "-j"}, {}, license},
      {{"-q", "-h"}, {}, kUsage},
      {{}, {}, banner + kEmptyWalk},
      {{}, {"TARNIS=-h"}, banner + kUsage},
      {{"-a"}, {"TARNIS=-h"}, banner + kEmptyWalk},
      {{"-e"}, {"TARNIS=-h"}, banner + kUsage},
      {{"-x", "-e", "-h"},
       {},
       "Bogus arguement 'x'\nBogus arguement 'x'\n" + banner + kUsage},
      {{"-d", "-q"}, {}, "Bogus arguement 'd'\n"},
      {{"-e", "-sC:\\SRC"},
       {"TARNIS=-sD:\\WORK -tB:"},
       banner + "\nupdate  B:*.*  <--  C:\\SRC\\*.*\n" + noDriveB +
           "\nreplaced 0 files...\n",
       1},
      {{"-e"},
       {"TARNIS=-sD:\\WORK -tB:"},
       banner + "\nupdate  B:*.*  <--  D:\\WORK\\*.*\n" + noDriveB +
           "\nreplaced 0 files...\n",
       1},
      {{"-qb"}, {}, "\a"},
      {{"-?"}, {}, banner + kUsage},
      {{"/?"}, {}, banner + kUsage},
      {{"-a", "-s\"My Work"}, {}, "Bogus arguement '\"'\n" + stray, 2},
      {{"-s" + std::string(1024, 'w'), "-h"},
       {},
       "The value of option 's' (more than 1023 characters) is too long; "
       "nothing was done.\n",
       2},
      {{},
       {"TARNIS=-s" + std::string(1023, 'w')},
       "The value of TARNIS (more than 1024 characters) is too long; nothing "
       "was done.\n",
       2},
  };
}

/// A run that must say what failed and end with status 1: its arguments
/// (with src as its source, and A: holding NOTES.TXT alone), and what it
/// shows after the banner (everything, when `quiet`).
struct FailureCase {
  std::vector<std::string> args;
  bool quiet;
  std::string want;
};

/// Failures that would otherwise pass for a run in step, said the same way
/// by every edition.
inline std::vector<FailureCase> FailuresSaid(int notADirectory) {
  const std::string noPath = " (3: the path does not exist)";
  const std::string goesOn = "; the run goes on without it\n";
  return {
      {{"-ssrc", "-tA:\\WROK\\*.TXT,*.DOC"},
       false,
       "\nupdate  A:\\WROK\\*.TXT  <--  src\\*.*\n"
       "A:\\WROK\\*.TXT cannot be searched" +
           noPath +
           "\n"
           "\nupdate  A:\\WROK\\*.DOC  <--  src\\*.*\n"
           "A:\\WROK\\*.DOC cannot be searched" +
           noPath + "\n" + kNone},
      {{"-q", "-ssrc", "-tA:\\NOTES.TXT"},
       true,
       TargetIsAFile("A:\\NOTES.TXT", notADirectory)},
      {{"-ssrc", "-tA:\\NOTES.TXT\\*.TXT,*.DOC"},
       false,
       "\nupdate  A:\\NOTES.TXT\\*.TXT  <--  src\\*.*\n" +
           TargetIsAFile("A:\\NOTES.TXT", notADirectory) +
           "\nupdate  A:\\NOTES.TXT\\*.DOC  <--  src\\*.*\n" +
           TargetIsAFile("A:\\NOTES.TXT", notADirectory) + kNone},
      {{"-qv", "-ssrc", "-jnodir\\x.jnl"},
       true,
       "The journal nodir\\x.jnl cannot be created" + noPath + goesOn},
      {{"-qv", "-ssrc", "-jsrc"},
       true,
       "The journal src cannot be created (5: access is denied)" + goesOn},
      {{"-qv", "-ssrc", "-nsrc"},
       true,
       "The journal src cannot be opened (5: access is denied)" + goesOn},
      {{"-v", "-s" + std::string(300, 'w')},
       false,
       "Path too long, source list ends at: " + std::string(300, 'w') + "\n" +
           kNone},
  };
}

/// A group whose patterns lie in more than one directory, run twice with
/// -a -j -ssrc and `args`: what each run shows after the banner (all of it
/// when quiet), the status of both, the first run's journal, and the files
/// after both runs (`files` as they were but where `after` says).
struct GroupCase {
  const char* what;
  std::vector<std::string> args;
  std::vector<scene::Entry> files;
  std::vector<scene::Entry> after;
  std::string screen;
  std::string again;
  int status;
  std::string journal;
};

inline std::vector<GroupCase> GroupsOverDirectories() {
  const std::time_t middle = test::Utc(2024, 4, 2, 8, 0, 0);
  const std::string tail =
      " left out: both would be paired with the same source file\n";
  const std::string both = "A:\\X\\NOTES.TXT and A:\\X\\SUB\\NOTES.TXT" + tail;
  const std::string x = "\nupdate  A:\\X\\*.TXT  <--  src\\*.*\n";
  const std::string sub = "\nupdate  A:\\X\\SUB\\*.*  <--  src\\*.*\n";
  const std::vector<scene::Entry> twice = {
      {"A/X/NOTES.TXT", "old", kOld},
      {"A/X/SUB/NOTES.TXT", "newer text", kNew},
      {"src/NOTES.TXT", "middle", middle}};
  const std::vector<scene::Entry> once = {{"A/X/NOTES.TXT", "newer text", kNew},
                                          {"src/NOTES.TXT", "old", kOld}};
  const std::vector<scene::Entry> updated = {
      {"src/NOTES.TXT", "newer text", kNew}};
  const std::string update = kUpdateLine + "\n";
  const std::string fetch =
      "   fetching A:\\X\\SUB\\ONLY.TXT, 1 Jun 124, 9:14, +4 bytes\n";
  std::vector<scene::Entry> apart = once;
  apart.push_back({"A/X/SUB/ONLY.TXT", "only", kNew});
  const std::string n = "\nupdate  A:\\X\\N*.*  <--  src\\*.*\n";
  const std::string dot = "\nupdate  A:\\X\\.\\N*.*  <--  src\\*.*\n";
  return {
      {"SUB\\: the name in both, the source's between them",
       {"-tA:\\X\\*.TXT,SUB\\"},
       twice,
       {},
       x + both + sub + kNone,
       x + both + sub + kNone,
       1,
       ""},
      {"the same, quiet",
       {"-q", "-tA:\\X\\*.TXT,SUB\\"},
       twice,
       {},
       both,
       both,
       1,
       ""},
      {"SUB\\*.TXT: the name in both, none in the source",
       {"-tA:\\X\\*.TXT,SUB\\*.TXT"},
       {twice[0], twice[1]},
       {},
       x + both + "\nupdate  A:\\X\\SUB\\*.TXT  <--  src\\*.*\n" + kNone,
       x + both + "\nupdate  A:\\X\\SUB\\*.TXT  <--  src\\*.*\n" + kNone,
       1,
       ""},
      {"-w: the same in a subdirectory (.OLD, hidden, is not walked)",
       {"-w", "-tA:\\*.TXT,.OLD\\"},
       {scene::Dir("A/.OLD"),
        {"A/D/NOTES.TXT", "old", kOld},
        {"A/D/.OLD/NOTES.TXT", "newer text", kNew},
        {"src/D/NOTES.TXT", "middle", middle}},
       {},
       "\nupdate  A:\\*.TXT  <--  src\\*.*\n"
       "\nupdate  A:\\.OLD\\*.*  <--  src\\*.*\n"
       "\nupdate  A:\\D\\*.TXT  <--  src\\D\\*.*\n"
       "A:\\D\\NOTES.TXT and A:\\D\\.OLD\\NOTES.TXT" +
           tail + kNone,
       "\nupdate  A:\\*.TXT  <--  src\\*.*\n"
       "\nupdate  A:\\.OLD\\*.*  <--  src\\*.*\n"
       "\nupdate  A:\\D\\*.TXT  <--  src\\D\\*.*\n"
       "A:\\D\\NOTES.TXT and A:\\D\\.OLD\\NOTES.TXT" +
           tail + kNone,
       1,
       ""},
      {"a name in one of the directories alone is copied as before",
       {"-tA:\\X\\*.TXT,SUB\\"},
       apart,
       {updated[0], {"src/ONLY.TXT", "only", kNew}},
       x + update + sub + fetch +
           "\nreplaced 0 files...updated 1 files...fetched 1 files...\n",
       x + sub + kNone,
       0,
       update + fetch},
      {"one directory: a name two patterns find is copied once",
       {"-tA:\\X\\*.TXT,N*.*"},
       once,
       updated,
       x + update + n + kUpdated,
       x + n + kNone,
       0,
       update},
      {"another spelling of the one directory is no second directory",
       {"-tA:\\X\\*.TXT,.\\N*.*"},
       once,
       updated,
       x + update + dot + kUpdated,
       x + dot + kNone,
       0,
       update},
  };
}

}  // namespace scenes
