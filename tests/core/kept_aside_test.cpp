// keep_aside: the copy of a state file its reader could not take, named by the file as it
// stands so that the same file is kept once, made whole or not at all, the file left as it was.
#include "core/kept_aside.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/digest.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/temp_dir.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

TEST(KeptAside, TheBytesReadAreKeptOncePerContentBesideTheFile) {
  test::TempDir dir;
  const fs::path file = dir / "state.json";
  const std::string damaged = "{\"a\": 1,, \xff}";
  test::spit(file, damaged);

  const std::optional<fs::path> kept = keep_aside(file, damaged);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir / ("state.json.damaged-" + sha256_hex(damaged).substr(0, 12)));
  EXPECT_EQ(test::slurp(*kept), damaged);
  EXPECT_EQ(test::mode_of(*kept), 0600u);
  EXPECT_EQ(test::slurp(file), damaged);

  // Seen again (the next start, the next save): already kept, nothing made or changed.
  EXPECT_EQ(keep_aside(file, damaged), std::nullopt);
  EXPECT_EQ(test::names_in(dir.path()), (std::vector<std::string>{"state.json", kept->filename().string()}));

  // Other damage is other content, kept under its own name.
  const std::optional<fs::path> other = keep_aside(file, std::string_view("{"));
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *kept);
  EXPECT_EQ(test::slurp(*other), "{");
  EXPECT_EQ(test::slurp(*kept), damaged);
}

TEST(KeptAside, AFileWhoseBytesWereNotReadIsCopiedUnderItsSizeAndTime) {
  test::TempDir dir;
  const fs::path file = dir / "settings.json";
  // Past the bound of the reader that gave up on it; copied whole all the same.
  std::string big(3 << 20, 'x');
  big += "\xfe tail";
  test::spit(file, big);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);

  const std::optional<fs::path> kept = keep_aside(file, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir / fmt::format("settings.json.unreadable-{}-{}", info.st_size, info.st_mtim.tv_sec));
  EXPECT_EQ(test::slurp(*kept), big);
  EXPECT_EQ(test::slurp(file), big);
  EXPECT_EQ(keep_aside(file, std::nullopt), std::nullopt);
  EXPECT_EQ(test::names_in(dir.path()).size(), 2u);
}

TEST(KeptAside, WhatIsNoFileCannotBeKeptAndNothingIsMade) {
  for (test::Planted kind : {test::Planted::fifo, test::Planted::folder, test::Planted::link_to_dev_zero}) {
    SCOPED_TRACE(test::planted_name(kind));
    test::TempDir dir;
    const fs::path file = dir / "state.json";
    test::plant(file, kind, 0);
    const std::string told = test::run_in_child([&] {
      try {
        keep_aside(file, std::nullopt);
        return std::string("kept");
      } catch (const Error& e) {
        return e.chain();
      }
    });
    EXPECT_EQ(told, "keep " + file.string() + " aside: failed to read " + file.string() + ": " +
                        test::planted_refusal(kind, 0));
    EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{"state.json"});
  }
  test::TempDir dir;
  EXPECT_EQ(test::error_message([&] { keep_aside(dir / "missing", std::nullopt); }),
            "keep " + (dir / "missing").string() + " aside");
  EXPECT_TRUE(test::names_in(dir.path()).empty());
}

}  // namespace
}  // namespace orvex
