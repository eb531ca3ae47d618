/*
 * Runs the current test again as a child process on a file system mounted just for it, and reports
 * the child's result. The outer process passes the mount point and the stage through two
 * environment variables, which small_disk_root and small_disk_stage read back in the child.
 * Filling and later stages build on that: one checks its path against the mount point, the other
 * starts the program with a new stage.
 */
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "core/files.h"
#include "core/process.h"
#include "support/temp_dir.h"

namespace orvex::test {

namespace {

constexpr const char* kRootVariable = "ORVEX_TEST_SMALL_DISK";
constexpr const char* kStageVariable = "ORVEX_TEST_SMALL_DISK_STAGE";

// Must be called while a test is running; gtest has no current test info otherwise.
std::string current_test() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Resolved here because /proc/self/exe, handed on unresolved, would name the shell that reads it.
std::string this_program() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

SmallDiskRun run(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // `ran` is true from here on, so a failed mount counts as a failed test, not as a skipped one.
  const RunOutput out = run_to_completion(argv, options, std::chrono::minutes(10));
  return {true, out.status.success(), out.out + out.err};
}

}  // namespace

std::optional<std::filesystem::path> small_disk_root() {
  const char* root = std::getenv(kRootVariable);
  if (root == nullptr) return std::nullopt;
  return std::filesystem::path(root);
}

std::string small_disk_stage() {
  const char* stage = std::getenv(kStageVariable);
  return stage ? stage : "";
}

namespace {

// Runs the current test again in a private mount namespace, `mount` (a shell command) having
// mounted the disk on "$1".
SmallDiskRun run_on_mount(const std::string& mount) {
  // unshare(1) makes the mounts of the namespace private, so the disk is seen by nobody else.
  if (!run_to_completion({"unshare", "-m", "true"}, SpawnOptions{}, std::chrono::seconds(30)).status.success()) {
    // The default result has `ran` false, which the macro turns into a skip.
    return {};
  }
  // Static, so the mount points outlive the call; each test gets a subfolder under its full name.
  static TempDir mounts;
  const std::filesystem::path point = mounts.path() / current_test();
  std::filesystem::create_directories(point);
  SpawnOptions options;
  options.set_env(kRootVariable, point.string());
  // temp_directory_path reads TMPDIR, so a TempDir made in the child lies on the mounted disk.
  options.set_env("TMPDIR", point.string());
  options.unset_env(kStageVariable);
  // The words after "sh" become $1 (mount point), $2 (program) and $3 (test name). With && the
  // test never starts on an unmounted folder.
  const std::string script = mount + " && exec \"$2\" --gtest_filter=\"$3\" --gtest_color=no";
  return run({"unshare", "-m", "sh", "-c", script, "sh", point.string(), this_program(), current_test()}, options);
}

}  // namespace

SmallDiskRun run_on_small_disk(std::uint64_t bytes) {
  return run_on_mount("mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs \"$1\"");
}

SmallDiskRun run_on_sizeless_disk() { return run_on_mount("mount -t ramfs ramfs \"$1\""); }

std::uint64_t fill_small_disk(const std::filesystem::path& path, std::uint64_t most) {
  const std::optional<std::filesystem::path> disk = small_disk_root();
  if (!disk) return 0;
  // Nothing is ever filled anywhere but on the small disk.
  const std::filesystem::path relative =
      std::filesystem::weakly_canonical(path).lexically_relative(std::filesystem::weakly_canonical(*disk));
  // For a disk at /d, /d/a gives "a" and passes, while /e/a gives "../e/a" and is refused.
  if (relative.empty() || *relative.begin() == "..") return 0;
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string block(1 << 16, 'f');
  std::uint64_t written = 0;
  for (ssize_t n; written < most && (n = ::write(fd.get(), block.data(), block.size())) > 0;) {
    written += static_cast<std::uint64_t>(n);
  }
  // Single bytes use up room that a 64 KiB block could not.
  for (ssize_t n; written < most && (n = ::write(fd.get(), "f", 1)) > 0;) ++written;
  return written;
}

SmallDiskRun run_stage_again(const std::string& stage) {
  SpawnOptions options;
  options.set_env(kStageVariable, stage);
  // Started without unshare, so it stays in the caller's mount namespace and sees the same disk.
  return run({this_program(), "--gtest_filter=" + current_test(), "--gtest_color=no"}, options);
}

}  // namespace orvex::test
