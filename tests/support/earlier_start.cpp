#include "support/earlier_start.h"

#include <gtest/gtest.h>

namespace orvex::test {

std::string earlier_mark(std::string_view owner) {
  return std::string(owner) + ":0123456789abcdef0123456789abcdef";
}

SpawnOptions started_earlier(const std::string& mark) {
  SpawnOptions options;
  options.set_env(kProcessMarkVariable, mark);
  options.kill_on_drop = true;
  return options;
}

ProcessRecord left_by_earlier_start(Child& child, const std::string& mark) {
  std::optional<ProcessRecord> record = record_of(child);
  EXPECT_TRUE(record) << "pid " << child.pid() << " has ended";
  if (!record) return {};
  // A child that ran and was reaped stands for the application that is gone.
  Child gone = spawn({"true"});
  gone.wait();
  record->mark = mark;
  record->recorder = gone.pid();
  record->recorder_ticks = 1;
  return *record;
}

}  // namespace orvex::test
