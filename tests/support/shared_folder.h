// The folder a death test's child writes to: the parent's, which the child (the test program run
// again up to the death statement) finds in the environment it inherited. The variable is cleared
// when the test ends, however it ends, so that no later test takes a folder that is gone. Making
// one also runs the test's death tests in the "threadsafe" style, as a fresh program. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace orvex::test {

class SharedFolder {
 public:
  SharedFolder() {
    const char* inherited = std::getenv(kVariable);
    if (!inherited) own_.emplace();
    path_ = inherited ? inherited : own_->path().string();
    ::setenv(kVariable, path_.c_str(), 1);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  }
  ~SharedFolder() { ::unsetenv(kVariable); }
  SharedFolder(const SharedFolder&) = delete;
  SharedFolder& operator=(const SharedFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  static constexpr const char* kVariable = "ORVEX_TEST_SHARED_FOLDER";
  std::optional<TempDir> own_;
  std::string path_;
};

}  // namespace orvex::test
