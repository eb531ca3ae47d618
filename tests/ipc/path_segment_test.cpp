// Ids in route paths come back from the one percent-encoded segment the tool servers write.
#include "ipc/path_segment.h"

#include <gtest/gtest.h>

namespace orvex::ipc {
namespace {

TEST(PathSegment, DecodesEveryEscapeAndLeavesTheRestAsSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"ctr_1", "ctr_1"},
      {"a%2Fb%3Fc%20d%0D%0A", "a/b?c d\r\n"},
      {"%c3%B6", "\xc3\xb6"},
      {"100%", "100%"},          // a "%" without two hex digits stays
      {"%2", "%2"},
      {"%zz%41", "%zzA"},
      {"a+b", "a+b"},            // "+" is no blank in a path
      {"%252F", "%2F"},          // decoded once only
  };
  for (const auto& [segment, id] : cases) EXPECT_EQ(decode_path_segment(segment), id) << segment;
}

}  // namespace
}  // namespace orvex::ipc
