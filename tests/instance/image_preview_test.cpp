// desktop_image_preview through the dispatcher: the media type from the name, the checks in
// their order, and the capped read.
#include "instance/image_preview.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <csignal>
#include <thread>

#include "core/app_error.h"
#include "instance/commands.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvex::instance {
namespace {

using test::CommandHarness;
namespace fs = std::filesystem;

using test::spit;

struct Preview : ::testing::Test {
  test::TempDir dir;
  CommandHarness page{register_commands};

  test::PageAnswer preview(const fs::path& path) {
    return page.call("desktop_image_preview", nlohmann::json{{"path", path.string()}}.dump());
  }
};

TEST_F(Preview, DataUrls) {
  const std::string png = "\x89PNG\r\n\x1a\n";  // a PNG signature; Base64 "iVBORw0KGgo="
  spit(dir / "shot.png", png);
  spit(dir / "SHOT.PNG", png);
  spit(dir / "actually-png.jpg", png);
  spit(dir / "a.gif", "abc");
  fs::create_symlink(dir / "a.gif", dir / "link.png");
  spit(dir / "e.png", "");
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "shot.png", "data:image/png;base64,iVBORw0KGgo="},
      {dir / "SHOT.PNG", "data:image/png;base64,iVBORw0KGgo="},
      {dir / "actually-png.jpg", "data:image/jpeg;base64,iVBORw0KGgo="},
      {dir / "link.png", "data:image/gif;base64,YWJj"},
      {dir / "e.png", "data:image/png;base64,"},
  };
  for (const auto& [path, url] : cases) {
    test::PageAnswer got = preview(path);
    EXPECT_TRUE(got.ok) << path << ": " << got.body;
    EXPECT_EQ(got.value, url) << path;
  }
}

TEST_F(Preview, RefusalsInTheirOrder) {
  spit(dir / "x.tiff", "x");
  spit(dir / "noext", "x");
  spit(dir / ".png", "x");
  fs::create_directories(dir / "folder.png");
  struct Case {
    fs::path path;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {dir / "missing.png", "io", "Screenshot is unavailable"},
      {dir / "x.tiff", "internal", "Screenshot format is unsupported"},
      {dir / "noext", "internal", "Screenshot has no supported format"},
      {dir / ".png", "internal", "Screenshot has no supported format"},
      {dir / "folder.png", "internal", "Screenshot must be a file smaller than 20 MB"},
  };
  for (const Case& c : cases) {
    test::PageAnswer got = preview(c.path);
    EXPECT_FALSE(got.ok) << c.path;
    EXPECT_EQ(got.code(), c.code) << c.path;
    EXPECT_EQ(got.message(), c.message) << c.path;
  }
}

TEST_F(Preview, SizeLimit) {
  spit(dir / "ten.png", std::string(10, 'x'));
  EXPECT_NO_THROW(image_preview_data_url(dir / "ten.png", 10));
  try {
    image_preview_data_url(dir / "ten.png", 9);
    ADD_FAILURE() << "a file above the limit was read";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "Screenshot must be a file smaller than 20 MB");
  }
}

// A source that keeps delivering past the limit (as a file growing while it is read) is cut off
// after the limit and reported, never read to its end.
TEST(ReadCapped, StopsAtTheLimit) {
  // The reader closes its end early; the writer must see EPIPE, not die of SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    const std::string chunk(4096, 'y');
    for (int i = 0; i < 4; ++i) {
      if (::write(fds[1], chunk.data(), chunk.size()) < 0) break;
    }
    ::close(fds[1]);
  });
  EXPECT_EQ(read_capped(fds[0], 5000), std::nullopt);
  ::close(fds[0]);
  writer.join();

  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "12345", 5), 5);
  ::close(fds[1]);
  EXPECT_EQ(read_capped(fds[0], 5), "12345");
  ::close(fds[0]);
}

}  // namespace
}  // namespace orvex::instance
