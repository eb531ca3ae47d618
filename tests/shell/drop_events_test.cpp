/*
 * Checks how a dropped URI list becomes local paths and how drag events are written as JSON.
 */
#include "shell/drop_events.h"

#include <gtest/gtest.h>

namespace orvex::shell {
namespace {

TEST(DropEvents, OnlyLocalFilesOfAUriListBecomePaths) {
  struct Case {
    const char* list;
    std::vector<std::string> paths;
  };
  // A bad line is skipped alone: bad%2 has a cut-off escape and nul%00byte a zero byte, yet
  // /ok%C3%A9 after them still gives its path.
  const Case cases[] = {
      {"file:///home/a/trace.json\r\nfile:///tmp/b%20c.zip\r\n", {"/home/a/trace.json", "/tmp/b c.zip"}},
      {"# a comment\nfile://localhost/srv/x\n\n", {"/srv/x"}},
      {"https://example.com/a.json\nfile://otherhost/x\nfile:relative\n", {}},
      {"file:///bad%2\nfile:///nul%00byte\nfile:///ok%C3%A9\n", {"/ok\xC3\xA9"}},
      {"file:///no-final-newline", {"/no-final-newline"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_from_uri_list(c.list), c.paths) << c.list;
}

TEST(DropEvents, PayloadsCarryThePathsAndThePosition) {
  EXPECT_EQ(drag_payload({"/a", "/b"}, 10, 20.5).dump(), R"({"paths":["/a","/b"],"position":{"x":10.0,"y":20.5}})");
  // Whole numbers come out as 1.0 and 2.0 because positions are floating point.
  EXPECT_EQ(drag_position(1, 2).dump(), R"({"position":{"x":1.0,"y":2.0}})");
}

}  // namespace
}  // namespace orvex::shell
