// The file form of the secret store: owner-only file, one secret per service and account, and a
// damaged file reported instead of overwritten.
#include "config/secret_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/process.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::config {
namespace {

namespace fs = std::filesystem;

using test::slurp;
using test::mode_of;

TEST(FileSecretStore, SaveLoadRemove) {
  test::TempRoots roots;
  FileSecretStore store(roots.root() / "nested" / "secrets.json");
  EXPECT_EQ(store.load("svc", "acct"), std::nullopt);
  store.remove("svc", "acct");  // nothing stored: success, no file
  EXPECT_FALSE(fs::exists(store.file()));

  store.save("svc", "acct", "s3cret \"quoted\"\n");
  store.save("svc", "other", "two");
  store.save("svc2", "acct", "three");
  EXPECT_EQ(mode_of(store.file()), 0600u);
  EXPECT_EQ(store.load("svc", "acct"), "s3cret \"quoted\"\n");
  EXPECT_EQ(FileSecretStore(store.file()).load("svc2", "acct"), "three");

  store.save("svc", "acct", "replaced");
  store.remove("svc", "other");
  EXPECT_EQ(store.load("svc", "acct"), "replaced");
  EXPECT_EQ(store.load("svc", "other"), std::nullopt);
  EXPECT_EQ(mode_of(store.file()), 0600u);
}

TEST(FileSecretStore, DamagedFileIsReportedAndKept) {
  test::TempRoots roots;
  const fs::path file = roots.root() / "secrets.json";
  for (const char* damaged : {"{not json", "[]", "{\"svc\": {\"acct\": 5}}"}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    FileSecretStore store(file);
    EXPECT_THROW(store.load("svc", "acct"), Error);
    EXPECT_THROW(store.save("svc", "acct", "x"), Error);
    EXPECT_EQ(slurp(file), damaged);
  }
}

// Another process that changes the file the same way, under the lock file beside it, loses
// nothing to this one's changes made at the same time, nor they to its.
TEST(FileSecretStore, ChangesOfAnotherProcessUnderTheLockFileAreKept) {
  test::TempRoots roots;
  const fs::path file = roots.root() / "secrets.json";
  FileSecretStore store(file);
  store.save("svc", "first", "1");
  constexpr int kRounds = 300;
  constexpr int kTheirs = 3000;
  const std::string script = R"(
import fcntl, json, os, sys
path = sys.argv[1]
for n in range(int(sys.argv[2])):
    with open(path + '.lock', 'a+') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path) as f:
            store = json.load(f)
        store.setdefault('other', {})['acct-%d' % n] = 'v'
        with open(path + '.next', 'w') as f:
            json.dump(store, f)
        os.replace(path + '.next', path)
)";
  Child other = spawn({"python3", "-c", script, file.string(), std::to_string(kTheirs)}, SpawnOptions{});
  // Ours go in while theirs do: from their first on.
  ASSERT_TRUE(test::eventually([&] { return slurp(file).find("\"other\"") != std::string::npos; }, std::chrono::seconds(60)));
  for (int n = 0; n < kRounds; ++n) store.save("svc", "acct-" + std::to_string(n), "v");
  ASSERT_TRUE(other.wait().success());
  const nlohmann::json stored = nlohmann::json::parse(slurp(file));
  EXPECT_EQ(stored["svc"].size(), kRounds + 1u);
  EXPECT_EQ(stored["other"].size(), static_cast<std::size_t>(kTheirs));
}

TEST(SystemSecretStore, FallsBackToTheFileWithoutASessionBus) {
  test::TempRoots roots;
  roots.env().unset("DBUS_SESSION_BUS_ADDRESS");
  roots.env().set("XDG_RUNTIME_DIR", roots.root().string());
  std::unique_ptr<SecretStore> store = system_secret_store();
  EXPECT_EQ(store->kind(), "file");
  store->save("svc", "acct", "v");
  EXPECT_EQ(mode_of(roots.root() / "secrets.json"), 0600u);
}

}  // namespace
}  // namespace orvex::config
