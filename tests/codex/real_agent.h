// What the tests against the real coding agent share: where the agent is installed (npm
// @openai/codex, pinned, installed by scripts/bootstrap into tests/codex/agent) and a folder
// beside the test program for its homes and workspaces. Not /tmp: there the agent cannot set up
// its sandbox helper, and every command it runs fails.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/ids.h"

namespace orvex::codex::test {

inline std::filesystem::path real_codex_program() {
  if (const char* path = std::getenv("ORVEX_REAL_CODEX")) return path;
  return ORVEX_REAL_CODEX;
}

/// Skips the test when the real agent is not installed.
#define ORVEX_REQUIRE_REAL_CODEX()                                                                           \
  do {                                                                                                       \
    if (!std::filesystem::exists(::orvex::codex::test::real_codex_program())) {                             \
      GTEST_SKIP() << "the real coding agent is not installed at "                                          \
                   << ::orvex::codex::test::real_codex_program() << " (run scripts/bootstrap)";              \
    }                                                                                                        \
  } while (false)

/// A fresh folder beside the test program, removed afterwards.
class BuildTreeDir {
 public:
  BuildTreeDir()
      : path_(std::filesystem::canonical("/proc/self/exe").parent_path() / "codex-homes" / uuid_v4_simple()) {
    std::filesystem::create_directories(path_);
  }
  ~BuildTreeDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BuildTreeDir(const BuildTreeDir&) = delete;
  BuildTreeDir& operator=(const BuildTreeDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvex::codex::test
