// orvex-desktop started as the diagram render child: it renders and exits without a window.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "core/files.h"
#include "core/process.h"
#include "support/roots.h"
#include "support/temp_dir.h"

namespace orvex::app {
namespace {

// Runs the orvex-desktop binary from the directory that ORVEX_TEST_BIN_DIR names, passing 30
// seconds as the time limit, and hands back its exit status and captured output. The test below
// calls it twice on one Mermaid source, first for svg and then for png. An unset variable throws,
// so the test fails instead of being skipped.
RunOutput run_desktop(const std::vector<std::string>& args) {
  const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
  if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
  std::vector<std::string> argv{(std::filesystem::path(bin) / "orvex-desktop").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_to_completion(argv, SpawnOptions{}, std::chrono::seconds(30));
}

TEST(RenderChild, TheDesktopProgramRendersWithoutAWindow) {
  test::TempRoots roots;
  test::TempDir tmp;
  roots.env().set("TMPDIR", tmp.path().string());
  roots.env().unset("DISPLAY");
  roots.env().unset("WAYLAND_DISPLAY");
  const std::string in = (tmp / "source.mmd").string();
  const std::string out = (tmp / "diagram.svg").string();
  // The temporary stream closes at the end of this statement, so the source is complete on disk
  // before the child reads it.
  std::ofstream(in) << "sequenceDiagram\n  Alice->>Bob: Hi\n";

  RunOutput drawn = run_desktop(
      {"__render-mermaid", "--input", in, "--output", out, "--format", "svg", "--theme", "light", "--size", "pane"});
  EXPECT_EQ(drawn.status.code(), 0) << drawn.err;
  EXPECT_EQ(drawn.err, "");
  EXPECT_NE(read_file(out).find("<svg"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(roots.root() / "orvex.sqlite3"));  // no runtime was opened

  // The output path still holds the first run's svg, so the refusal is judged by exit code and
  // message, not by a missing file.
  RunOutput png = run_desktop({"__render-mermaid", "--input", in, "--output", out, "--format", "png"});
  EXPECT_EQ(png.status.code(), 1);
  EXPECT_EQ(png.err, "mermaid render failed: Vurl renderer emits svg only (requested png)\n");
}

}  // namespace
}  // namespace orvex::app
