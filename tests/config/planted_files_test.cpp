// The user's settings files (config.toml, the env file of secrets, the file secret store) are
// read where anything can stand: a FIFO, a link to /dev/zero, a folder or a file far past what
// such a file holds fails the read at once with an error that names the file.
#include <gtest/gtest.h>

#include <functional>

#include "config/config_file.h"
#include "config/env_file.h"
#include "config/secret_store.h"
#include "support/errors.h"
#include "support/outside_files.h"
#include "support/temp_dir.h"

namespace orvex::config {
namespace {

namespace fs = std::filesystem;

TEST(PlantedFiles, SettingsFilesAreRefusedAtOnce) {
  test::TempDir dir;
  struct Place {
    fs::path file;
    std::uint64_t bound;
    std::function<void()> read;
  };
  const std::vector<Place> places = {
      {dir / "config.toml", 4 << 20, [&] { read_toml(dir / "config.toml"); }},
      {dir / ".env", kMaxEnvFileBytes, [&] { check_env_file_readable(dir / ".env"); }},
      {dir / "secrets.json", 1 << 20, [&] { FileSecretStore(dir / "secrets.json").load("service", "account"); }},
  };
  for (const Place& place : places) {
    for (test::Planted kind : test::planted_kinds()) {
      test::plant(place.file, kind, place.bound + 1);
      const std::string chain = test::run_in_child([&] { return test::error_chain(place.read); });
      EXPECT_NE(chain.find("failed to read " + place.file.string() + ": " + test::planted_refusal(kind, place.bound)),
                std::string::npos)
          << place.file.filename() << " as " << test::planted_name(kind) << ": " << chain;
      fs::remove_all(place.file);
    }
  }
}

}  // namespace
}  // namespace orvex::config
