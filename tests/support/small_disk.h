// A small file system of a test's own, that fills in seconds: the test program is run again in a
// private mount namespace (unshare -m, which needs root) with a tmpfs of the given size mounted on
// a fresh folder, and there runs the same test, which finds itself inside (small_disk_root) and
// does its work on that disk. The namespace, and the disk with it, go with the child. A stage of
// the same test run again inside the namespace (run_stage_again) is a later start of the
// application on the same disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvex::test {

/// Inside the child: the small disk's mount point; nothing in the test as first run.
std::optional<std::filesystem::path> small_disk_root();

/// The stage the test is run for inside the child ("" for the first).
std::string small_disk_stage();

/// What the child made of the test: whether it ran (unshare may be refused) and passed, and all it
/// printed.
struct SmallDiskRun {
  bool ran = false;
  bool passed = false;
  std::string output;
};

/// Runs the current test again on a tmpfs of `bytes`, with the temporary folder (TMPDIR) on it.
SmallDiskRun run_on_small_disk(std::uint64_t bytes);

/// The same on a file system that reports no size (a ramfs: statvfs gives 0 blocks).
SmallDiskRun run_on_sizeless_disk();

/// In a test's body, outside the child: runs the test in the child (`run`: one of the two above)
/// and ends it with the child's verdict, skipped where the namespace is refused.
#define ORVEX_END_WITH_THE_CHILDS_RUN(run)                                                              \
  do {                                                                                                 \
    const ::orvex::test::SmallDiskRun orvex_child_run = (run);                                         \
    if (!orvex_child_run.ran) {                                                                        \
      GTEST_SKIP() << "a disk of the test's own needs a private mount namespace (unshare -m, as root)"; \
    }                                                                                                  \
    EXPECT_TRUE(orvex_child_run.passed) << orvex_child_run.output;                                     \
    return;                                                                                            \
  } while (false)

/// Inside the child: writes `path` (on the small disk only) until the disk refuses more, as a file
/// of the user's that fills it would; never more than `most` bytes. Returns the bytes written.
std::uint64_t fill_small_disk(const std::filesystem::path& path, std::uint64_t most);

/// Inside the child: runs the current test once more in the same namespace, as stage `stage`.
SmallDiskRun run_stage_again(const std::string& stage);

}  // namespace orvex::test
