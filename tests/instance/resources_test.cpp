/*
 * Checks which folder is chosen as the resource root, using folder trees built in a TempDir.
 * find_forgeway_root gets the executable and an optional checkout as arguments, so its order is
 * tested without the environment; forgeway_root is tested through the override variable.
 */
#include "instance/resources.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "support/errors.h"
#include "support/roots.h"

namespace orvex::instance {
namespace {

using std::filesystem::path;

void make_marker(const path& root) { std::filesystem::create_directories(root / kForgewayMarker); }

using test::error_message;

const char* kMissing =
    "Orvex Desktop Devure resources are missing. Reinstall the app or set ORVEX_FORGEWAY_ROOT to "
    "a checkout containing services/devure-daemon/devure_daemon.";

TEST(ForgewayRoot, SearchOrderBesideTheExecutable) {
  test::TempDir dir;
  const path exe = dir / "prefix/bin/orvex-desktop";
  std::filesystem::create_directories(exe.parent_path());

  EXPECT_EQ(error_message([&] { find_forgeway_root(exe, std::nullopt); }), kMissing);

  // Candidates are created from the last in the order to the first, and the earlier ones stay in
  // place. Each new one must therefore beat all those before it.
  make_marker(dir / "checkout");
  EXPECT_EQ(find_forgeway_root(exe, dir / "checkout"), dir / "checkout");
  make_marker(dir / "prefix/resources");
  EXPECT_EQ(find_forgeway_root(exe, dir / "checkout"), dir / "prefix/resources");
  make_marker(dir / "prefix/share/orvex");
  EXPECT_EQ(find_forgeway_root(exe, dir / "checkout"), dir / "prefix/share/orvex");
  make_marker(dir / "prefix/bin/resources");
  EXPECT_EQ(find_forgeway_root(exe, dir / "checkout"), dir / "prefix/bin/resources");
  make_marker(dir / "prefix/bin");
  EXPECT_EQ(find_forgeway_root(exe, dir / "checkout"), dir / "prefix/bin");
}

TEST(ForgewayRoot, OnlyAFolderQualifies) {
  test::TempDir dir;
  // The parent folders must exist, because ofstream creates none and would fail silently, leaving
  // no marker file to reject.
  std::filesystem::create_directories(dir / "a/services/devure-daemon");
  std::ofstream(dir / "a" / kForgewayMarker) << "not a folder";
  EXPECT_FALSE(is_forgeway_root(dir / "a"));

  make_marker(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(is_forgeway_root(dir / "link"));
  // The result keeps the path through the link instead of the resolved folder.
  EXPECT_EQ(find_forgeway_root(dir / "link/orvex-desktop", std::nullopt), dir / "link");
}

TEST(ForgewayRoot, OverrideIsTheOnlyCandidate) {
  test::TempRoots roots;
  test::TempDir dir;
  // This folder is never created, so the override fails with its own message instead of falling
  // back to a search.
  roots.env().set(kForgewayRootVariable, (dir / "empty").string());
  EXPECT_EQ(error_message([] { forgeway_root(); }),
            "ORVEX_FORGEWAY_ROOT=" + (dir / "empty").string() +
                " does not contain the required Devure sidecar resources");

  make_marker(dir / "full");
  roots.env().set(kForgewayRootVariable, (dir / "full").string());
  EXPECT_EQ(forgeway_root(), dir / "full");

  // The empty value is the working folder.
  struct RestoreCwd {
    // The working folder belongs to the whole process. This object is declared after dir and so
    // destroyed before it, which moves the process out of the temporary folder first.
    path saved = std::filesystem::current_path();
    ~RestoreCwd() { std::filesystem::current_path(saved); }
  } restore;
  std::filesystem::current_path(dir / "full");
  roots.env().set(kForgewayRootVariable, "");
  EXPECT_EQ(forgeway_root(), path());
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(error_message([] { forgeway_root(); }),
            "ORVEX_FORGEWAY_ROOT= does not contain the required Devure sidecar resources");
}

}  // namespace
}  // namespace orvex::instance
