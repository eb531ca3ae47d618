#include "core/ids.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace orvex {
namespace {

TEST(Ids, UuidV4Forms) {
  const std::regex hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    const std::string compact = uuid_v4_simple();
    EXPECT_TRUE(std::regex_match(id, hyphenated)) << id;
    EXPECT_TRUE(std::regex_match(compact, simple)) << compact;
    EXPECT_TRUE(is_uuid(id));
    seen.insert(id);
    seen.insert(compact);
  }
  EXPECT_EQ(seen.size(), 400u);
}

TEST(Ids, UuidRecognition) {
  EXPECT_TRUE(is_uuid("123E4567-e89b-12d3-a456-426614174000"));
  EXPECT_FALSE(is_uuid("123e4567e89b12d3a456426614174000"));
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3-a456-42661417400g"));
  EXPECT_FALSE(is_uuid("123e4567-e89b-12d3-a456_426614174000"));
  EXPECT_FALSE(is_uuid(""));
}

TEST(Ids, RandomBytesHaveTheAskedSizeAndDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(100'000).size(), 100'000u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
  const std::string hex = random_hex(16);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace orvex
