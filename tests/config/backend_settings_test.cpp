// orvex_config_update through the dispatcher: what it writes, what it refuses before writing
// anything, and what it asks of the runtime afterwards.
#include "config/backend_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "config/backend_settings_observer.h"
#include "config/commands.h"
#include "config/config_file.h"
#include "core/error.h"
#include "support/command_harness.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::config {
namespace {

using test::CommandHarness;
using test::TempRoots;
namespace fs = std::filesystem;

using test::slurp;
using test::spit;

// The runtime side of an update, as the cloud layer will supply it.
struct RecordingObserver : BackendSettingsObserver {
  // Atomic because the harness hands asynchronous rows to a worker pool, so the callbacks may run
  // on another thread than the assertions.
  std::atomic<int> reloads{0}, keys{0};
  std::atomic<bool> fail_reload{false};
  void reload_backend() override {
    ++reloads;
    // Thrown after the count goes up, so a failed reload is still recorded as an attempt.
    if (fail_reload) throw Error("reconfigure the Vantel runtime");
  }
  void api_key_entered() override { ++keys; }
};

// Members are built in this order and destroyed in reverse, so the temporary roots exist before
// the harness registers its commands and outlive its worker pool.
struct Update : ::testing::Test {
  TempRoots roots;
  CommandHarness page{register_commands};
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();

  // Registered under the interface type, while the fixture keeps its own pointer to read the
  // counters and to switch on the reload failure.
  Update() { page.shared().put<BackendSettingsObserver>(observer); }

  test::PageAnswer update(const nlohmann::json& request) {
    return page.call("orvex_config_update", nlohmann::json{{"request", request}}.dump());
  }

  // A request that is accepted as it stands and carries no key. Tests change one field of it, so a
  // refusal can be laid to that field. The URL ends in a slash so that a stored value shows
  // whether it was normalized.
  nlohmann::json request(std::string profile = "local") const {
    return {{"profile", profile},
            {"backendUrl", "http://127.0.0.1:9000/"},
            {"envFile", "~/keys/orvex.env"},
            {"apiKeyEnv", "ORVEX_API_KEY"}};
  }
};

TEST_F(Update, WritesSettingsStoresTheKeyAndReloads) {
  // An unrelated table is planted first, so that the last check on the document shows the update
  // merging into the file instead of replacing it.
  spit(roots.config_path(), "[desktop.permissions]\napproval_policy = \"never\"\n");
  // The profile is trimmed and lowercased on the way in: " Staging " is stored and answered as
  // "staging", which also becomes the key under endpoints.
  nlohmann::json r = request(" Staging ");
  r["backendUrl"] = "https://staging.example.com//";
  r["apiKey"] = "  sk-abc  ";
  test::PageAnswer got = update(r);
  ASSERT_TRUE(got.ok) << got.body;
  EXPECT_EQ(page.mismatches("orvex_config_update", got), std::vector<std::string>{});

  const fs::path env_file = roots.home() / "keys" / "orvex.env";
  EXPECT_EQ(got.value["profile"], "staging");
  EXPECT_EQ(got.value["envFile"], env_file.string());
  EXPECT_EQ(got.value["apiKeyConfigured"], true);
  EXPECT_EQ(got.value["apiKeySource"], env_file.string());
  // The raw body is searched, not one field, so the key is caught wherever in the answer it might
  // turn up.
  EXPECT_EQ(got.body.find("sk-abc"), std::string::npos) << "the key came back to the page";

  const toml::table document = read_toml(roots.config_path());
  EXPECT_EQ(document["vantel"]["profile"].value<std::string>(), "staging");
  // The file keeps the path as it was typed, tilde included, while the answer above shows it
  // expanded under the home folder.
  EXPECT_EQ(document["vantel"]["env_file"].value<std::string>(), "~/keys/orvex.env");
  EXPECT_EQ(document["vantel"]["api_key_env"].value<std::string>(), "ORVEX_API_KEY");
  EXPECT_EQ(document["vantel"]["endpoints"]["staging"].value<std::string>(), "https://staging.example.com");
  EXPECT_EQ(document["desktop"]["permissions"]["approval_policy"].value<std::string>(), "never");

  EXPECT_EQ(slurp(env_file), "ORVEX_API_KEY=sk-abc\n");
  struct stat info {};
  ASSERT_EQ(::stat(env_file.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions. The key file must be
  // readable and writable by its owner only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(observer->reloads, 1);
  EXPECT_EQ(observer->keys, 1);
}

TEST_F(Update, StoredEndpointDoesNotMoveTheBackend) {
  nlohmann::json r = request("local");
  // Null means no key was entered and is accepted. A blank string is a key that was entered but is
  // empty, and is refused in the table of cases below.
  r["apiKey"] = nullptr;
  test::PageAnswer got = update(r);
  ASSERT_TRUE(got.ok) << got.body;
  // The URL sent is port 9000, but the active route of the local profile stays on port 8000. The
  // sent value is only recorded under vantel.endpoints, without its trailing slash.
  EXPECT_EQ(got.value["backendUrl"], "http://127.0.0.1:8000");
  EXPECT_EQ(read_toml(roots.config_path())["vantel"]["endpoints"]["local"].value<std::string>(),
            "http://127.0.0.1:9000");
  EXPECT_FALSE(fs::exists(roots.home() / "keys"));  // a null key touches no env file
  EXPECT_EQ(observer->reloads, 1);
  EXPECT_EQ(observer->keys, 0);
}

// Each case takes a good request with a key and spoils one field. Comparing both files as raw text
// shows that all checks run before the first write, so a refusal cannot leave new settings beside
// an old key.
TEST_F(Update, RefusedRequestsWriteNothing) {
  const std::string config_before = "[vantel]\nprofile = \"prod\"\nenv_file = \"keys.env\"\n";
  const std::string env_before = "ORVEX_API_KEY=old\n";
  spit(roots.root() / "afile", "x");
  struct Case {
    const char* field;
    nlohmann::json value;
    const char* message;
  };
  // Must outlive the table below, because Case keeps only the pointer from c_str().
  const std::string profile_chars = "profile must use letters, numbers, - or _";
  const Case cases[] = {
      {"profile", "qa", "Desktop profile `qa` has no source-owned backend route; network access is blocked"},
      {"profile", "sta ging", profile_chars.c_str()},
      {"profile", "local.1", profile_chars.c_str()},
      {"profile", "   ", profile_chars.c_str()},
      {"backendUrl", "http://example.com",
       "backend URL must use https (http is allowed only for loopback development)"},
      {"apiKeyEnv", "1KEY", "API key environment name is invalid"},
      {"apiKeyEnv", "ORVEX-KEY", "API key environment name is invalid"},
      {"envFile", "  ", "env file path is required"},
      {"apiKey", "   ", "pairing returned an empty API key"},
      {"apiKey", "sk-1\nsk-2", "API key cannot contain a newline"},
      {"apiKey", "'sk-1", "API key cannot begin or end with a quote character"},
      {"apiKey", "sk-1\"", "API key cannot begin or end with a quote character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + c.value.dump());
    // Both files are put back for every case, so a case that did write something fails alone and
    // does not upset the next.
    spit(roots.config_path(), config_before);
    spit(roots.root() / "keys.env", env_before);
    nlohmann::json r = request();
    r["envFile"] = (roots.root() / "keys.env").string();
    r["apiKey"] = "sk-new";
    // Assigned last, so that the cases on envFile and apiKey replace the good values set just
    // above.
    r[c.field] = c.value;
    test::PageAnswer got = update(r);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.message(), c.message);
    EXPECT_EQ(slurp(roots.config_path()), config_before);
    EXPECT_EQ(slurp(roots.root() / "keys.env"), env_before);
  }
  // An env file that cannot take the key (not UTF-8) is found out before config.toml changes.
  spit(roots.config_path(), config_before);
  // Byte 0xE9 opens a three-byte sequence in UTF-8, but a line break follows it, so the text
  // cannot be decoded. The key line itself is fine, which shows that the whole file is checked.
  const std::string latin1 = "# caf\xe9\nORVEX_API_KEY=old\n";
  spit(roots.root() / "keys.env", latin1);
  nlohmann::json r = request();
  r["envFile"] = (roots.root() / "keys.env").string();
  r["apiKey"] = "sk-new";
  test::PageAnswer got = update(r);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.message(), (roots.root() / "keys.env").string() + " is not valid UTF-8 text");
  EXPECT_EQ(slurp(roots.config_path()), config_before);
  EXPECT_EQ(slurp(roots.root() / "keys.env"), latin1);
  // The counter is never reset, so this covers the refusals in the loop as well as the last one.
  EXPECT_EQ(observer->reloads, 0);
}

TEST_F(Update, EnvFileMustBeARegularFileOrCreatable) {
  spit(roots.root() / "afile", "x");
  fs::create_directories(roots.root() / "folder");
  fs::create_symlink(roots.root() / "folder", roots.root() / "link-to-folder");
  // Asserted because a missing fifo would leave an ordinary path that can be created, and the case
  // would then be accepted.
  ASSERT_EQ(::mkfifo((roots.root() / "fifo").c_str(), 0600), 0);
  // The link is judged by the folder it points to. The last two paths have a regular file among
  // their parents, one directly and one a level higher, so their folders can never be created.
  for (const fs::path& refused : {roots.root() / "folder", roots.root() / "link-to-folder", roots.root() / "fifo",
                                  roots.root() / "afile" / "inside.env", roots.root() / "afile" / "a" / "b.env"}) {
    SCOPED_TRACE(refused.string());
    nlohmann::json r = request();
    r["envFile"] = refused.string();
    test::PageAnswer got = update(r);
    EXPECT_FALSE(got.ok);
    EXPECT_NE(got.message().find("env file"), std::string::npos) << got.message();
    // The accepted paths have to stay in a later loop: the first of them creates config.toml, and
    // this check would fail from then on.
    EXPECT_FALSE(fs::exists(roots.config_path()));
  }
  // A file in folders still to be created, and an existing regular file, are fine.
  for (const fs::path& accepted : {roots.root() / "new" / "deeper" / "k.env", roots.root() / "afile"}) {
    nlohmann::json r = request();
    r["envFile"] = accepted.string();
    EXPECT_TRUE(update(r).ok) << accepted;
  }
}

TEST_F(Update, ProfileForcedByTheEnvironmentMustResolveToo) {
  roots.env().set("ORVEX_VANTEL_PROFILE", "nowhere");
  // The request names local, which has a route of its own. The update is still refused, because
  // the forced profile is the one that would be resolved afterwards.
  test::PageAnswer got = update(request());
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.message(), "Desktop profile `nowhere` has no source-owned backend route; network access is blocked");
  EXPECT_FALSE(fs::exists(roots.config_path()));
}

TEST_F(Update, VantelOfAnotherTypeIsRefused) {
  // Resolving treats a vantel value of the wrong type as unset, but an update has to write into
  // the table, so here it is an error and the value is not overwritten.
  spit(roots.config_path(), "vantel = \"x\"\n");
  test::PageAnswer got = update(request());
  EXPECT_EQ(got.message(), "[vantel] must be a TOML table");
  EXPECT_EQ(slurp(roots.config_path()), "vantel = \"x\"\n");
}

TEST_F(Update, ReloadFailureRejectsButKeepsTheSettings) {
  observer->fail_reload = true;
  nlohmann::json r = request();
  r["apiKey"] = "sk-1";
  test::PageAnswer got = update(r);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.message(), "reconfigure the Vantel runtime");
  // The settings are written before the reload and are not rolled back when it throws. The page
  // gets a rejection although the new profile is already on disk.
  EXPECT_EQ(read_toml(roots.config_path())["vantel"]["profile"].value<std::string>(), "local");
  // The key callback comes after the reload, so a reload that throws leaves it uncalled even
  // though the request carried a key.
  EXPECT_EQ(observer->keys, 0);
}

// A plain TEST, since the fixture's constructor would register the observer. The empty request
// could not be decoded either, so this answer also shows that shared objects are looked up before
// the arguments are read.
TEST(UpdateSharing, WithoutTheObserverTheCallIsRefusedNamingItsKey) {
  TempRoots roots;
  CommandHarness page{register_commands};
  test::PageAnswer got = page.call("orvex_config_update", R"({"request":{}})");
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.body, R"("shared object `state` is not registered for command `orvex_config_update`")");
  EXPECT_FALSE(fs::exists(roots.config_path()));
}

TEST_F(Update, UndecodableRequestIsRejectedBeforeAnythingRuns) {
  nlohmann::json r = request();
  // Erased rather than set to null, so the decoder meets a field that is missing altogether and
  // names it in the rejection.
  r.erase("apiKeyEnv");
  test::PageAnswer got = update(r);
  EXPECT_FALSE(got.ok);
  EXPECT_NE(got.message().find("missing field `apiKeyEnv`"), std::string::npos) << got.body;
  EXPECT_FALSE(fs::exists(roots.config_path()));
  EXPECT_EQ(observer->reloads, 0);
}

}  // namespace
}  // namespace orvex::config
