#include "core/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/process_records.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

using test::mode_of;
using test::names_in;

// Sets the process umask for one test and restores it.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
  ~UmaskScope() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(Files, AtomicWriteCreatesAndReplacesWithTheAskedMode) {
  UmaskScope umask(022);
  test::TempDir dir;
  const fs::path file = dir / "config.toml";

  write_file_atomic(file, std::string("a\0b", 3));
  EXPECT_EQ(read_file(file), std::string("a\0b", 3));
  EXPECT_EQ(mode_of(file), 0644u);

  write_file_atomic(file, "secret=1\n", kSecretFileMode);
  EXPECT_EQ(read_file(file), "secret=1\n");
  EXPECT_EQ(mode_of(file), 0600u);

  write_file_atomic(file, "");
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.toml"});
}

// What a file of ours opened for writing keeps of what it held, and where its writes land when
// another writer (a process of an earlier start) extends it after the open; a new one gets the
// asked mode through the umask.
TEST(Files, AFileOpenedForWritingKeepsWhatItsModeSaysAndWritesWhereItSays) {
  UmaskScope umask(022);
  test::TempDir dir;
  struct Case {
    Existing existing;
    std::string after;  // the file after "earlier\n", another writer's "other\n" and our "ours\n"
  };
  const std::vector<Case> cases = {
      {Existing::truncate, "ours\n\n"},           // over the other writer's
      {Existing::append, "earlier\nours\n\n"},    // the same, after what was kept
      {Existing::append_each_write, "earlier\nother\nours\n"},  // after both
  };
  for (const Case& c : cases) {
    const fs::path file = dir / ("log-" + std::to_string(static_cast<int>(c.existing)));
    test::spit(file, "earlier\n");
    UniqueFd fd = open_file_for_writing(file, c.existing);
    { std::ofstream(file, std::ios::app) << "other\n"; }
    ASSERT_EQ(::write(fd.get(), "ours\n", 5), 5);
    EXPECT_EQ(read_file(file), c.after) << static_cast<int>(c.existing);
  }
  for (unsigned mode : {0600u, 0666u}) {
    const fs::path file = dir / ("new-" + std::to_string(mode));
    open_file_for_writing(file, Existing::append, mode);
    EXPECT_EQ(mode_of(file), mode & ~022u) << mode;
  }
}

TEST(Files, AtomicWriteReplacesALinkInsteadOfWritingThroughIt) {
  test::TempDir dir;
  write_file_atomic(dir / "target", "original");
  fs::create_symlink(dir / "target", dir / "link");
  write_file_atomic(dir / "link", "new");
  EXPECT_EQ(read_file(dir / "target"), "original");
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "link"), "new");
}

TEST(Files, FailedAtomicWriteLeavesNoTemporaryAndKeepsTheOldState) {
  test::TempDir dir;
  fs::create_directory(dir / "occupied");
  write_file_atomic(dir / "occupied" / "inner", "kept");
  // Renaming a file over a folder fails after the temporary file was written.
  EXPECT_THROW(write_file_atomic(dir / "occupied", "x"), Error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"occupied"});
  EXPECT_EQ(read_file(dir / "occupied" / "inner"), "kept");

  try {
    write_file_atomic(dir / "missing-folder" / "file", "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("missing-folder/file"), std::string::npos) << e.message();
  }
  EXPECT_THROW(write_file_atomic(dir.path() / "", "x"), Error);
}

TEST(Files, ConcurrentWritersNeverMixContents) {
  test::TempDir dir;
  const fs::path file = dir / "shared.json";
  std::vector<std::string> contents;
  for (int i = 0; i < 8; ++i) contents.push_back(std::string(50'000 + i, static_cast<char>('a' + i)));
  {
    std::vector<std::jthread> writers;
    for (const std::string& content : contents) {
      writers.emplace_back([&file, &content] {
        for (int round = 0; round < 10; ++round) write_file_atomic(file, content);
      });
    }
  }
  const std::string final_content = read_file(file);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_content), contents.end());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(Files, RemovesTheTemporariesOfAtomicWritersThatDied) {
  test::TempDir tmp;
  // A pid that is free: a child that has ended and been reaped.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string dead = std::to_string(child);
  const std::string live = std::to_string(::getpid());

  struct Case {
    std::string name;
    bool removed;
  };
  const Case cases[] = {
      {".cursor.json.tmp-" + dead + "-0-a1b2c3", true},
      {".descriptor.json.tmp-" + dead + "-7-ffffff", true},
      {".cursor.json.tmp-" + live + "-0-a1b2c3", false},  // its writer still runs
      {"cursor.json.tmp-" + dead + "-0-a1b2c3", false},   // not a name write_file_atomic makes
      {".cursor.json.tmp-x" + dead + "-0-a1b2c3", false},
      {"cursor.json", false},
  };
  for (const Case& c : cases) write_file_atomic(tmp / c.name, "x");
  fs::create_directories(tmp / "below");
  write_file_atomic(tmp / "below" / (".a.tmp-" + dead + "-0-abcdef"), "x");

  EXPECT_EQ(remove_abandoned_temporaries(tmp.path()), 2u);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(tmp / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(tmp / "below" / (".a.tmp-" + dead + "-0-abcdef")));
  EXPECT_EQ(remove_abandoned_temporaries(tmp / "missing"), 0u);
}

// A folder's writer is known by its pid and its start time: once the pid is given to another
// process (a busy machine hands pids out again within seconds), the folder counts as left behind,
// while a folder whose writer lives, or whose mark holds the pid alone, is kept.
TEST(Files, AFolderWhosePidNowNamesAnotherProcessIsLeftBehind) {
  test::TempDir tmp;
  const std::optional<std::uint64_t> own = process_start_ticks(::getpid());
  ASSERT_TRUE(own.has_value());
  {
    OwnedFolder live(tmp.path(), "set-");
    EXPECT_FALSE(folder_left_behind(live.path())) << "its writer holds the mark";
  }
  struct Case {
    std::string mark;
    bool left_behind;
  };
  const std::string pid = std::to_string(::getpid());
  const Case cases[] = {
      {pid + " " + std::to_string(*own), false},      // this process, young mark
      {pid, false},                                   // an older mark: the pid alone
      {pid + " " + std::to_string(*own + 1), true},   // the pid now names another process
      {pid + " " + std::to_string(*own - 1), true},
  };
  for (const Case& c : cases) {
    const fs::path folder = tmp / ("set-" + std::to_string(&c - cases));
    fs::create_directories(folder);
    test::spit(folder / ".owner", c.mark);
    EXPECT_EQ(folder_left_behind(folder), c.left_behind) << c.mark;
  }
}

TEST(Files, ReadingMissingOrUnreadableFiles) {
  test::TempDir dir;
  EXPECT_EQ(read_file_if_exists(dir / "nope"), std::nullopt);
  try {
    read_file(dir / "nope");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to read " + (dir / "nope").string() + ": No such file or directory");
  }
  EXPECT_THROW(read_file(dir.path()), Error);
  write_file_atomic(dir / "there", "x");
  EXPECT_EQ(read_file_if_exists(dir / "there"), "x");
}

// A file from outside never holds the reader: whatever sits at the path answers at once, with an
// error that names the file and says what it is.
TEST(Files, OutsideFilesAreReadWithoutWaitingAndWithinTheirBound) {
  test::TempDir dir;
  const std::uint64_t bound = 1 << 20;
  for (test::Planted kind : test::planted_kinds()) {
    const fs::path path = dir / ("AGENTS-" + std::to_string(static_cast<int>(kind)) + ".md");
    test::plant(path, kind, bound + 1);
    const std::string report = test::run_in_child([&] {
      try {
        read_outside_file(path, bound);
        return std::string("read without an error");
      } catch (const Error& e) {
        return e.message();
      }
    });
    EXPECT_EQ(report, "failed to read " + path.string() + ": " + test::planted_refusal(kind, bound))
        << test::planted_name(kind);
    EXPECT_THROW(open_outside_file(path, bound), Error) << test::planted_name(kind);
    // The tail of a child's log is read from the end of a regular file only.
    if (kind == test::Planted::oversized) continue;
    const std::string tail = test::run_in_child([&] { return test::error_message([&] { read_file_tail(path, 10); }); });
    EXPECT_EQ(tail, "failed to read " + path.string() + ": " + test::planted_refusal(kind, bound))
        << test::planted_name(kind);
  }

  write_file_atomic(dir / "exact", std::string(16, 'x'));
  EXPECT_EQ(read_outside_file(dir / "exact", 16), std::string(16, 'x'));
  EXPECT_EQ(open_outside_file(dir / "exact", 16).size, 16u);
  EXPECT_THROW(read_outside_file(dir / "exact", 15), Error);
  EXPECT_EQ(read_outside_file_if_exists(dir / "missing", 16), std::nullopt);
  EXPECT_FALSE(open_outside_file_if_exists(dir / "missing", 16).has_value());

  // A link to a regular file is followed, unless links are refused.
  fs::create_symlink(dir / "exact", dir / "link");
  EXPECT_EQ(read_outside_file(dir / "link", 16), std::string(16, 'x'));
  try {
    read_outside_file(dir / "link", 16, Links::refuse);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "failed to read " + (dir / "link").string() + ": is a symbolic link");
  }
}

// The end of a file, read without the rest: a cut inside a UTF-8 character drops its cut-off
// bytes.
TEST(Files, TheTailOfAFile) {
  test::TempDir dir;
  EXPECT_EQ(read_file_tail(dir / "nope", 10), std::nullopt);
  write_file_atomic(dir / "log", std::string(100000, 'a') + "\xc3\xa9xyz");
  struct Case {
    std::size_t bytes;
    std::string tail;
  } cases[] = {{3, "xyz"}, {4, "xyz"}, {5, "\xc3\xa9xyz"}, {6, "a\xc3\xa9xyz"}};
  for (const Case& c : cases) EXPECT_EQ(read_file_tail(dir / "log", c.bytes), c.tail) << c.bytes;
  EXPECT_EQ(read_file_tail(dir / "log", 1 << 20)->size(), 100005u);
  EXPECT_THROW(read_file_tail(dir.path(), 10), Error);
}

class RootCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = canonical_path(dir_.path());
    root_ = base_ / "root";
    fs::create_directories(root_ / "a");
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "root2");
    write_file_atomic(root_ / "a" / "f", "in");
    write_file_atomic(base_ / "outside" / "secret", "out");
    fs::create_directory_symlink(base_ / "outside", root_ / "out");
    fs::create_directory_symlink("a", root_ / "in");
    fs::create_directory_symlink("../outside", root_ / "up");
    fs::create_symlink(base_ / "outside" / "not-yet", root_ / "dangling");
    fs::create_directory_symlink(root_, base_ / "root-link");
  }

  test::TempDir dir_;
  fs::path base_;
  fs::path root_;
};

TEST_F(RootCheck, AcceptsPathsThatStayInside) {
  struct Case {
    fs::path candidate;
    fs::path expected;
  };
  const Case cases[] = {
      {"a/f", root_ / "a" / "f"},
      {"a/../a/./f", root_ / "a" / "f"},
      {"in/f", root_ / "a" / "f"},
      {"new/deeper/file", root_ / "new" / "deeper" / "file"},
      {"new/../a", root_ / "a"},
      {".", root_},
      {root_ / "a" / "f", root_ / "a" / "f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_inside_root(root_, c.candidate), c.expected) << c.candidate;
    EXPECT_TRUE(is_inside_root(root_, c.candidate)) << c.candidate;
  }
  // A root reached through a link is resolved first.
  EXPECT_EQ(resolve_inside_root(base_ / "root-link", "a/f"), root_ / "a" / "f");
}

TEST_F(RootCheck, RefusesEscapes) {
  const fs::path cases[] = {
      "..",
      "../outside/secret",
      "a/../../outside",
      "new/../../outside",
      "out/secret",
      "up/secret",
      "dangling",  // would create a file outside when written
      "in/../../outside",
      "out/../a",  // ".." after a link climbs from where the link leads: the base folder
      base_ / "outside" / "secret",
      base_ / "root2",
      "/etc/passwd",
  };
  for (const fs::path& candidate : cases) {
    EXPECT_FALSE(is_inside_root(root_, candidate)) << candidate;
    EXPECT_THROW(resolve_inside_root(root_, candidate), Error) << candidate;
  }
  try {
    resolve_inside_root(root_, "../x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "path `../x` is outside `" + root_.string() + "`");
  }
}

// An entry is reached inside the folder through descriptors: links that stay inside are
// followed, whatever leads out (a link at the entry, in a folder above it, a link to a link out,
// "..", an absolute target that only starts inside) is refused as leading out.
TEST_F(RootCheck, EntriesAreReachedInsideTheFolderOnly) {
  fs::create_symlink("in/f", root_ / "in-f");
  fs::create_symlink(root_ / "a" / "f", root_ / "absolute-in");
  fs::create_symlink("dangling", root_ / "hop");
  fs::create_symlink(root_ / ".." / "outside" / "secret", root_ / "climbs");
  fs::create_symlink("a/../../outside/secret", root_ / "climbs-relative");
  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");

  // The folder and name reached, as the entry that lies at `expected`.
  const auto reaches = [](const EntryInside& entry, const fs::path& expected) {
    struct stat folder {}, wanted {};
    return ::fstat(entry.folder.get(), &folder) == 0 && ::stat(expected.parent_path().c_str(), &wanted) == 0 &&
           folder.st_ino == wanted.st_ino && folder.st_dev == wanted.st_dev && entry.name == expected.filename();
  };
  struct Inside {
    fs::path root;
    fs::path relative;
    fs::path expected;
  };
  const Inside inside[] = {
      {root_, "a/f", root_ / "a" / "f"},
      {root_, "a/../a/./f", root_ / "a" / "f"},
      {root_, "in/f", root_ / "a" / "f"},
      {root_, "in-f", root_ / "a" / "f"},
      {root_, "absolute-in", root_ / "a" / "f"},
      {root_, "new", root_ / "new"},
      {root_, "in/missing", root_ / "a" / "missing"},
      {base_ / "root-link", "in-f", root_ / "a" / "f"},
  };
  for (const Inside& c : inside) {
    SCOPED_TRACE(c.relative);
    EXPECT_TRUE(reaches(resolve_entry_inside(c.root, c.relative), c.expected));
  }

  const fs::path out[] = {"..", "../outside/secret", "a/../../outside/secret", "out/secret", "up/secret", "dangling",
                          "hop", "climbs", "climbs-relative", "out/../a/f", base_ / "outside" / "secret"};
  for (const fs::path& relative : out) {
    SCOPED_TRACE(relative);
    try {
      resolve_entry_inside(root_, relative);
      ADD_FAILURE() << "reached";
    } catch (const Error& e) {
      EXPECT_TRUE(error_is<LeadsOutside>(e)) << e.message();
    }
  }
  EXPECT_EQ(test::error_message([&] { resolve_entry_inside(root_, "up"); }),
            (root_ / "up").string() + " leads out of " + root_.string());

  // A way that names no entry fails without leading anywhere.
  struct Failure {
    fs::path relative;
    std::string reason;
  };
  const Failure failures[] = {
      {"a/f/x", "Not a directory"},
      {"missing/x", "No such file or directory"},
      {"loop-a", "too many symbolic links"},
      {".", "names no entry of the folder"},
  };
  for (const Failure& c : failures) {
    EXPECT_EQ(test::error_message([&] { resolve_entry_inside(root_, c.relative); }),
              "failed to resolve " + (root_ / c.relative).string() + ": " + c.reason);
  }
}

TEST_F(RootCheck, CanonicalForms) {
  EXPECT_EQ(canonical_path(root_ / "in" / "f"), root_ / "a" / "f");
  EXPECT_THROW(canonical_path(root_ / "missing"), Error);
  EXPECT_EQ(weakly_canonical_path(root_ / "up" / "later" / ".." / "x"), base_ / "outside" / "x");
  EXPECT_EQ(weakly_canonical_path(root_ / "dangling"), base_ / "outside" / "not-yet");

  fs::create_symlink("loop-b", root_ / "loop-a");
  fs::create_symlink("loop-a", root_ / "loop-b");
  EXPECT_THROW(weakly_canonical_path(root_ / "loop-a" / "x"), Error);

  EXPECT_TRUE(path_is_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_is_within("/a/b/", "/a/b/c"));
  EXPECT_FALSE(path_is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(path_is_within("/a/b", "/a"));
  EXPECT_TRUE(path_is_within("/", "/anything"));
}

}  // namespace
}  // namespace orvex
