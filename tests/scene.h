// The tests' one vocabulary for a run of the binary: a Scene says what the
// source, the target and the run's directory hold before it (files with
// their content and date, directories, links, a record); Lay lays it out
// for an edition's Roots. An Expect says what the run shows and leaves (the
// screen, the exit status, the journal, both trees, the record); Check
// compares a run with it and says what differs.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/record_bytes.h"
#include "tests/test_util.h"

namespace scene {

/// One name of a scene. Its path says where it lies: "src/..." in the
/// source, "A/..." on the target (drive A:), anything else in the run's
/// directory beside them. The directories on its way are made.
struct Entry {
  enum class Kind { kFile, kDirectory, kLink };
  std::string path;
  std::string content;   ///< a file's bytes; what a link points to
  std::time_t time = 0;  ///< a file's last write; 0 leaves it at now
  Kind kind = Kind::kFile;
};

inline Entry File(std::string path, std::string content, std::time_t time) {
  return {std::move(path), std::move(content), time, Entry::Kind::kFile};
}
inline Entry Dir(std::string path) {
  return {std::move(path), "", 0, Entry::Kind::kDirectory};
}
/// A symbolic link at `path` to `to`, as it stands (relative or absolute).
inline Entry Link(std::string path, std::string to) {
  return {std::move(path), std::move(to), 0, Entry::Kind::kLink};
}

/// What a run starts from, besides an empty source and target.
struct Scene {
  std::vector<Entry> entries;
  std::string record;  ///< the target's record, its bytes; "" for none
};

/// Where an edition's run happens.
struct Roots {
  std::string home;     ///< the run's directory; the source is "src" in it
  std::string target;   ///< drive A:'s directory
  std::string journal;  ///< the journal that -j writes
  /// The path of a scene's `name` ("src/NOTES.TXT", "A/NOTES.TXT").
  std::string Path(const std::string& name) const {
    if (name.rfind("A/", 0) != 0) return home + "/" + name;
    const char last = target.empty() ? '/' : target.back();
    return target + (last == '/' || last == '\\' ? "" : "/") + name.substr(2);
  }
  std::string Record() const { return Path("A/" + recorded::kRecord); }
};

/// Lays `scene` out at `roots`, making the source and the target where they
/// are not there; a name that cannot be made fails the test.
inline void Lay(const Scene& scene, const Roots& roots) {
  namespace fs = std::filesystem;
  for (const std::string& root : {roots.home + "/src", roots.target}) {
    std::error_code error;
    fs::create_directories(root, error);
  }
  for (const Entry& e : scene.entries) {
    const fs::path path = roots.Path(e.path);
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    switch (e.kind) {
      case Entry::Kind::kFile:
        test::WriteFile(path.string(), e.content, e.time);
        break;
      case Entry::Kind::kDirectory:
        fs::create_directory(path, error);
        break;
      case Entry::Kind::kLink:
        fs::create_symlink(e.content, path, error);
        break;
    }
    EXPECT_FALSE(error) << e.path << ": " << error.message();
  }
  if (!scene.record.empty()) test::WriteFile(roots.Record(), scene.record);
}

/// Every name under the roots, keyed as a scene names it, with what it is
/// and holds as test::Snapshot says it; the roots themselves, the journal
/// and the records of the target's directories are left out (the Expect
/// checks those apart).
using Tree = std::map<std::string, std::string>;

inline Tree TreeOf(const Roots& roots) {
  // The target may lie in the run's directory (POSIX's "disk"): its names
  // are keyed "A/" there.
  std::string target = roots.target;
  while (!target.empty() && (target.back() == '/' || target.back() == '\\'))
    target.pop_back();
  // The key of `path` under `root`, "" when it lies elsewhere.
  const auto under = [](const std::string& root, const std::string& path) {
    for (const char* separator : {"/", "\\"})
      if (path.rfind(root + separator, 0) == 0)
        return path.substr(root.size() + 1);
    return std::string();
  };
  const std::string targetKey = under(roots.home, target);
  const std::string inTarget = under(target, roots.journal);
  const std::string journalKey =
      inTarget.empty() ? under(roots.home, roots.journal) : "A/" + inTarget;
  Tree tree;
  for (const auto& [key, what] : test::Snapshot(roots.home)) {
    const bool onTarget =
        !targetKey.empty() &&
        (key == targetKey || key.rfind(targetKey + "/", 0) == 0);
    if (onTarget || key == "src" || key == journalKey) continue;
    tree[key] = what;
  }
  for (const auto& [key, what] : test::Snapshot(roots.target)) {
    // Each directory's record, under -w too.
    const std::size_t slash = key.rfind('/');
    const std::string name =
        slash == std::string::npos ? key : key.substr(slash + 1);
    if (name != recorded::kRecord && "A/" + key != journalKey)
      tree["A/" + key] = what;
  }
  return tree;
}

/// The tree that `entries` make when laid out, every file dated: the
/// directories on their way too, but not the roots.
inline Tree Planned(const std::vector<Entry>& entries) {
  Tree tree;
  for (const Entry& e : entries) {
    for (std::size_t slash = e.path.find('/'); slash != std::string::npos;
         slash = e.path.find('/', slash + 1)) {
      const std::string dir = e.path.substr(0, slash);
      if (dir != "src" && dir != "A") tree[dir] = "dir";
    }
    switch (e.kind) {
      case Entry::Kind::kFile:
        EXPECT_NE(0, e.time) << e.path << " needs a date to be planned";
        tree[e.path] = "file @" + std::to_string(e.time) + " " +
                       test::ContentSummary(e.content);
        break;
      case Entry::Kind::kDirectory:
        tree[e.path] = "dir";
        break;
      case Entry::Kind::kLink:
        tree[e.path] = "link -> " + e.content;
        break;
    }
  }
  return tree;
}

/// `tree` where `changed` says otherwise: each entry replaces the one of
/// its path or comes in beside them.
inline Tree With(Tree tree, const std::vector<Entry>& changed) {
  for (const auto& [key, what] : Planned(changed)) tree[key] = what;
  return tree;
}

/// The names two trees disagree on, one line each; "" when they agree.
inline std::string Diff(const Tree& want, const Tree& got) {
  std::string lines;
  for (const auto& [key, what] : want) {
    const auto found = got.find(key);
    if (found == got.end())
      lines += "  missing  " + key + ": " + what + "\n";
    else if (found->second != what)
      lines += "  changed  " + key + ": " + found->second + ", wanted " + what +
               "\n";
  }
  for (const auto& [key, what] : got)
    if (want.find(key) == want.end())
      lines += "  unwanted " + key + ": " + what + "\n";
  return lines;
}

/// What a run shows and leaves. What is not set is not checked.
struct Expect {
  std::string screen;  ///< all it shows, its lines ending in "\n"
  int status = 0;
  std::optional<std::string> journal;  ///< its lines, or "<missing>"
  std::optional<Tree> tree;            ///< both sides and beside them
  /// This computer's entries ("home", identity "id-home") for "src".
  std::optional<std::map<std::string, recorded::Entry>> record;
};

/// Compares `run`, made at `roots`, with `want`.
inline void Check(const test::RunResult& run, const Expect& want,
                  const Roots& roots) {
  EXPECT_EQ(test::OnScreen(want.screen), run.out) << "the screen";
  EXPECT_EQ(want.status, run.exitStatus) << "the exit status";
  if (want.journal) {
    EXPECT_EQ(test::CrLf(*want.journal), test::ReadFile(roots.journal))
        << "the journal";
  }
  if (want.tree) {
    const std::string diff = Diff(*want.tree, TreeOf(roots));
    EXPECT_EQ("", diff) << "the trees after the run";
  }
  if (want.record) {
    EXPECT_EQ(*want.record, recorded::EntriesIn(test::ReadFile(roots.Record()),
                                                "home", "id-home"))
        << "the record after the run";
  }
}

}  // namespace scene
