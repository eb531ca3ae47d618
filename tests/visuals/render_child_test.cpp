// The render child's command line and its confinement to the temporary directory.
#include "visuals/render_child.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>


#include <fstream>

#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "support/errors.h"
#include "support/roots.h"
#include "support/temp_dir.h"

namespace orvex::visuals::mermaid {
namespace {

namespace fs = std::filesystem;

class RenderChildTest : public ::testing::Test {
 protected:
  RenderChildTest() {
    env_.set("TMPDIR", tmp_.path().string());
    std::ofstream(tmp_ / "in.mmd") << "graph TD\nA-->B\n";
  }
  std::string run(std::vector<std::string> flags) {
    flags.insert(flags.begin(), std::string(kHiddenModeArgument));
    return test::error_chain([&] { run_render_request(flags); });
  }
  std::string in() const { return (tmp_ / "in.mmd").string(); }

  test::TempDir tmp_;
  test::TempDir outside_;
  test::ScopedEnv env_;
};

TEST_F(RenderChildTest, FlagsArePairsAndTheLastOneWins) {
  const std::string out = (tmp_ / "deeper/out.svg").string();
  EXPECT_EQ(run({"--input", "nowhere", "--input", in(), "--output", out, "--theme", "DARK", "--size"}), test::kNoError);
  EXPECT_NE(read_file(out).find("#101828"), std::string::npos);  // the dark background

  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "require --input"},
      {{"--input", in()}, "require --output"},
      {{"--input"}, "missing --input"},
      {{"--input", in(), "--output", out, "--theme"}, "missing --theme"},
      {{"--format"}, "missing --format"},
      {{"--input", "--output"}, "require --output"},  // a value is never taken for a flag
      {{"--quiet", "x"}, "unknown mermaid render flag: --quiet"},
      {{"--input", in(), "--output", out, "--format", "png"}, "Vurl renderer emits svg only (requested png)"},
      {{"--input", (tmp_ / "none.mmd").string(), "--output", out}, "read mermaid source: failed to read " +
                                                                         (tmp_ / "none.mmd").string() +
                                                                         ": No such file or directory"},
      {{"--input", (outside_ / "in.mmd").string(), "--output", out},
       "mermaid render paths must stay under the process temp directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.flags), c.message) << c.flags.size();
}

TEST_F(RenderChildTest, FailuresAreOneLineAndStatusOne) {
  testing::internal::CaptureStderr();
  int status = run_hidden_mode({std::string(kHiddenModeArgument), "--input", in(), "--output",
                                (tmp_ / "x.png").string(), "--format", "png"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mermaid render failed: Vurl renderer emits svg only (requested png)\n");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(run_hidden_mode({std::string(kHiddenModeArgument), "--input", in(), "--output",
                             (tmp_ / "x.svg").string()}),
            0);
  EXPECT_TRUE(hidden_mode_requested({"__render-mermaid"}));
  EXPECT_FALSE(hidden_mode_requested({"--automation", "__render-mermaid"}));
  EXPECT_FALSE(hidden_mode_requested({}));
}

TEST_F(RenderChildTest, PathsMustResolveUnderTheTemporaryDirectory) {
  fs::create_directories(tmp_ / "sub");
  fs::create_directory_symlink(outside_.path(), tmp_ / "leak");
  std::ofstream(outside_ / "in.mmd") << "graph TD\nA-->B\n";
  auto check = [](const fs::path& path) {
    try {
      assert_temp_path(path);
      return true;
    } catch (const Error&) {
      return false;
    }
  };
  EXPECT_TRUE(check(tmp_ / "in.mmd"));
  EXPECT_TRUE(check(tmp_ / "sub/new.svg"));
  EXPECT_TRUE(check(tmp_ / "missing/dir/new.svg"));
  EXPECT_FALSE(check(outside_ / "in.mmd"));
  EXPECT_FALSE(check(tmp_ / "leak/in.mmd"));        // an existing file behind a link
  EXPECT_FALSE(check(tmp_ / "leak/new.svg"));       // a new file behind a link
  EXPECT_FALSE(check(tmp_ / "../etc/passwd"));      // ".." out of the folder
  EXPECT_FALSE(check(tmp_ / "missing/../../x.svg"));
  EXPECT_FALSE(check("relative.svg"));
}

TEST_F(RenderChildTest, NeverWritesThroughALinkAndReadsOnlyARegularFileUpToTheLimit) {
  // A folder below the temporary directory that is a link to elsewhere.
  fs::create_directory_symlink(outside_.path(), tmp_ / "l");
  EXPECT_EQ(run({"--input", in(), "--output", (tmp_ / "l/new/o.svg").string()}),
            "write mermaid svg: mermaid render output must not pass through a link");
  EXPECT_TRUE(fs::is_empty(outside_.path()));
  EXPECT_EQ(run({"--input", in(), "--output", (tmp_ / "real/new/o.svg").string()}), test::kNoError);
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "real/new/o.svg"));

  // A large file is refused with its size...
  std::ofstream(tmp_ / "big.mmd") << "graph TD\n" << std::string(1 << 20, 'A');
  EXPECT_EQ(run({"--input", (tmp_ / "big.mmd").string(), "--output", (tmp_ / "o.svg").string()}),
            "read mermaid source: mermaid source exceeds 65536 bytes (got " + std::to_string((1 << 20) + 9) + ")");
  // A FIFO is refused before it is opened: nobody ever writes to this one, so opening it to
  // read would block the child until it was killed. The child is a process of its own here, so
  // that the old fault shows as a time-out instead of a hung test.
  const fs::path fifo = tmp_ / "stream.mmd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SpawnOptions options;
  options.set_env("TMPDIR", tmp_.path().string());
  RunOutput child = run_to_completion({fs::read_symlink("/proc/self/exe").string(), std::string(kHiddenModeArgument),
                                       "--input", fifo.string(), "--output", (tmp_ / "o.svg").string()},
                                      options, std::chrono::minutes(2));
  EXPECT_EQ(child.status.code(), 1);
  EXPECT_EQ(child.err, "mermaid render failed: read mermaid source: " + fifo.string() + " is not a regular file\n");
}

}  // namespace
}  // namespace orvex::visuals::mermaid
