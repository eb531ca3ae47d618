// Lines on standard error: the prefix, and whole lines when many threads write at once.
#include "core/report.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvex {
namespace {

// Eight threads report 200 numbered lines each into captured standard error, and the captured text
// is then split and matched against the set of lines they should have produced.
TEST(Report, ThreadsWritingAtOnceLeaveWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  ::testing::internal::CaptureStderr();
  {
    // The vector's end of scope joins the threads, so all their output precedes the final line and
    // the capture's end.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) report("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
  }
  write_stderr_line("last, without a prefix");
  std::istringstream written(::testing::internal::GetCapturedStderr());

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.insert("orvex-desktop: thread " + std::to_string(t) + " line " + std::to_string(i));
    }
  }
  std::set<std::string> seen;
  std::string line, last;
  while (std::getline(written, line)) {
    last = line;
    if (line != "last, without a prefix") {
      EXPECT_TRUE(expected.count(line)) << "a torn line: " << line;
    }
    seen.insert(line);
  }
  // 8 * 200 prefixed lines plus the unprefixed one make 1601; a lost line lowers the count, while
  // an exact repeat goes unnoticed in a set.
  EXPECT_EQ(seen.size(), expected.size() + 1);
  EXPECT_EQ(last, "last, without a prefix");
}

}  // namespace
}  // namespace orvex
