// The window icon decoded at build time from resources/icon.png.
#include "app/window_icon.h"

#include <gtest/gtest.h>

namespace orvex::app {
namespace {

TEST(WindowIcon, IsTheIconDecodedTo512By512Rgba) {
  const shell::WindowIcon& icon = window_icon();
  EXPECT_EQ(icon.width, 512);
  EXPECT_EQ(icon.height, 512);
  ASSERT_EQ(icon.size, 1048576u);
  ASSERT_NE(icon.rgba, nullptr);
  auto pixel = [&](int x, int y) {
    const unsigned char* p = icon.rgba + (static_cast<std::size_t>(y) * 512 + x) * 4;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // The rounded square leaves the corners transparent; its inside is the deep blue, and the
  // ring crosses the middle row in white.
  EXPECT_EQ(pixel(0, 0)[3], 0);
  EXPECT_EQ(pixel(511, 511)[3], 0);
  EXPECT_EQ(pixel(256, 256), (std::vector<int>{0x1e, 0x2a, 0x44, 255}));
  EXPECT_EQ(pixel(256 - 138, 256), (std::vector<int>{0xf3, 0xf5, 0xf8, 255}));
}

}  // namespace
}  // namespace orvex::app
