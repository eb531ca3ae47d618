// Canonical folders and containment by whole path components.
#include "scope/paths.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "support/temp_dir.h"

namespace orvex::scope {
namespace {

// The paths are compared as text, component by component: "/a/bc" starts with the characters of
// "/a/b", but "bc" is not "b", so it is outside. A folder is within itself, a trailing slash on
// either side changes nothing, and "/" contains every absolute path.
TEST(ScopePaths, ContainmentIsByWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool inside;
  } cases[] = {
      {"/Users/u/proj", "/Users/u/proj", true},
      {"/Users/u/proj/sub", "/Users/u/proj", true},
      {"/Users/u/proj", "/Users/u/proj/sub", false},
      {"/Users/u/proj-data", "/Users/u/proj", false},
      {"/a/bc", "/a/b", false},
      {"/a/b/", "/a/b", true},
      {"/a/b", "/a/b/", true},
      {"/a", "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(within(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(ScopePaths, CanonicalDirectoriesAndTheirRefusals) {
  test::TempDir tmp;
  std::filesystem::create_directories(tmp / "real" / "sub");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  std::ofstream(tmp / "file") << "x";
  // The expected path is resolved as well, since the temporary folder may itself be reached
  // through a link.
  const std::filesystem::path real = std::filesystem::canonical(tmp / "real");

  EXPECT_EQ(canonical_directory((tmp / "link").string()), real);
  EXPECT_EQ(canonical_directory((tmp / "real" / "sub" / "..").string()), real);

  // A relative path is refused before the file system is asked, even when it names a folder.
  std::filesystem::path here = std::filesystem::current_path();
  // From here "real" does name an existing folder, so only the check for an absolute path can
  // refuse it.
  std::filesystem::current_path(tmp.path());
  try {
    canonical_directory("real");
    ADD_FAILURE() << "a relative path was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "workspace paths must be absolute");
  }
  // The current directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(here);

  const std::string missing = (tmp / "gone").string();
  try {
    canonical_directory(missing);
    ADD_FAILURE() << "a missing folder was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "workspace folder does not exist: " + missing);
    EXPECT_EQ(e.links().size(), 2u);  // the file system's error below it
  }
  // The path exists and resolves, so the refusal has to come from a separate check that it is a
  // directory.
  try {
    canonical_directory((tmp / "file").string());
    ADD_FAILURE() << "a file was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "workspace path is not a directory");
  }
}

TEST(ScopePaths, PathTextReplacesBytesThatAreNotUtf8) {
  // The lone byte e9 becomes the replacement character, ef bf bd, while c3 a9 is valid UTF-8 and
  // passes through unchanged.
  EXPECT_EQ(path_text(std::filesystem::path("/w/caf\xe9")), "/w/caf\xef\xbf\xbd");
  EXPECT_EQ(path_text(std::filesystem::path("/w/caf\xc3\xa9")), "/w/caf\xc3\xa9");
}

}  // namespace
}  // namespace orvex::scope
