// The sweep of evaluation candidate sets whose staging died, beside a staging in progress: the
// real orvex-trace-import, a sweep in another process and the desktop's own start all leave a
// set whose writer lives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/process.h"
#include "optimizers/eval_candidates/eval_candidates.h"
#include "runtime/core_runtime.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/roots.h"

namespace orvex::runtime {
namespace {

namespace fs = std::filesystem;
namespace candidates = optimizers::eval_candidates;

constexpr const char* kSealToImport =
    R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s","closed":true},"events":[]})";

// The set folders of the candidate store other than `except`.
std::vector<fs::path> other_sets(const fs::path& except) {
  std::vector<fs::path> sets;
  for (const fs::directory_entry& entry : fs::directory_iterator(except.parent_path())) {
    if (entry.path() != except) sets.push_back(entry.path());
  }
  return sets;
}

TEST(CandidateSweep, ASetBeingStagedOutlivesAnImportAndEverySweep) {
  test::TempRoots roots;
  // A staging in progress: its set holds a copy and no manifest yet.
  OwnedFolder live = candidates::open_new_set();
  const fs::path staged = live.path() / "artifacts" / "pending_1" / "policy.py";
  test::spit(staged, "print('staging')\n");
  // A staging that died mid-way (its process is gone) left a set of the same shape.
  EXPECT_EQ(test::run_in_child([]() -> std::string {
              OwnedFolder set = candidates::open_new_set();
              test::spit(set.path() / "artifacts" / "pending_1" / "policy.py", "x");
              return "";
            }),
            "");
  const std::vector<fs::path> dead = other_sets(live.path());
  ASSERT_EQ(dead.size(), 1u);

  // An import beside it: the real tool, which opens the runtime on the same data root.
  const fs::path input = roots.home() / "seal.json";
  test::spit(input, kSealToImport);
  const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
  ASSERT_NE(bin, nullptr) << "ORVEX_TEST_BIN_DIR is not set";
  RunOutput import =
      run_to_completion({(fs::path(bin) / "orvex-trace-import").string(), input.string()}, {}, std::chrono::seconds(60));
  ASSERT_EQ(import.status.code().value_or(-1), 0) << import.err;
  EXPECT_EQ(test::slurp(staged), "print('staging')\n");
  EXPECT_TRUE(fs::exists(dead[0])) << "the import leaves the sweep to the desktop";

  // A sweep from another process removes only the dead staging's set.
  EXPECT_EQ(test::run_in_child([]() -> std::string {
              const std::size_t removed = candidates::sweep_unfinished_sets();
              return removed == 1 ? "" : "removed " + std::to_string(removed);
            }),
            "");
  EXPECT_FALSE(fs::exists(dead[0]));
  EXPECT_EQ(test::slurp(staged), "print('staging')\n");

  // And so does the desktop's start, while the staging goes on.
  CoreRuntime::open_default();
  EXPECT_EQ(test::slurp(staged), "print('staging')\n");
  EXPECT_TRUE(other_sets(live.path()).empty());
}

}  // namespace
}  // namespace orvex::runtime
