// The objects start-up shares on behalf of services above the command areas: the release
// channel read from the plugin registry file, what a saved backend change drops and records, the
// hydrator's live-evaluation checks, and the handle's refusal of URLs that are not web pages.
#include "app/services.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/app_handle.h"
#include "cloud/account_settings.h"
#include "core/error.h"
#include "runtime/core_runtime.h"
#include "support/fake_account_service.h"
#include "support/page_events.h"
#include "support/roots.h"
#include "support/temp_dir.h"

namespace orvex::app {
namespace {

using nlohmann::json;

// Drives the start-up services with temporary directories, a fake account service and a handle
// that has no window. The install state is questioned again after each rewrite of one registry
// file, so its answers have to follow the file. The two backend-settings tests start from a filled
// account cache, because a drop can only be seen on a cache that held something. The evaluation
// hooks and the URL check are called directly with small inputs.
TEST(InstallState, TheDevChannelNeedsAReadableRegistryThatSaysExactlyDev) {
  test::TempDir dir;
  const std::filesystem::path file = dir / "plugins" / "optimizers.json";
  auto manager = optimizers::manager::OptimizerManager::with_home(dir / "optimizers");
  InstallStateOnDisk state(dir.path(), manager);
  EXPECT_FALSE(state.dev_channel());  // no file: the official channel

  // Neither the plugin id's value nor a false "enabled" matters, but a missing id or a non-boolean
  // "enabled" makes the whole file count as unreadable, even with "dev" in it. The entry with
  // "releaseChannel" twice expects false although its last value is "dev", so a parser that lets
  // the last duplicate win would fail here.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"pluginId": "optimizers", "enabled": true, "releaseChannel": "dev", "receipts": []})", true},
      {R"({"pluginId": "other", "enabled": false, "releaseChannel": "dev"})", true},
      {R"({"pluginId": "optimizers", "enabled": true, "releaseChannel": "official"})", false},
      {R"({"pluginId": "optimizers", "enabled": true, "releaseChannel": "Dev"})", false},
      {R"({"pluginId": "optimizers", "enabled": true})", false},
      {R"({"enabled": true, "releaseChannel": "dev"})", false},
      {R"({"pluginId": "optimizers", "enabled": "yes", "releaseChannel": "dev"})", false},
      {R"({"pluginId": "optimizers", "enabled": true, "releaseChannel": "official", "releaseChannel": "dev"})", false},
      {R"(["dev"])", false},
      {"not json", false},
  };
  std::filesystem::create_directories(file.parent_path());
  for (const auto& [text, dev] : cases) {
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_EQ(state.dev_channel(), dev) << text;
  }
  // The registry file only names a channel; nothing has been installed through the manager yet, so
  // there is no version.
  EXPECT_EQ(state.installed_optimizer_version(), std::nullopt);

  // The installed optimizer version is the manager's selected one.
  test::ScopedEnv env;
  env.set("ORVEX_OPTIMIZER_FIXTURE_INSTALL", "1");
  manager->install_version(std::nullopt);
  // The state was built before the install but shares the manager, so the same object that
  // answered nullopt above now answers 0.2.14.
  EXPECT_EQ(state.installed_optimizer_version(), "0.2.14");
}


// A client whose cache holds a snapshot of the fake account service, and that identity.
struct FilledAccountCache {
  // Declared first because the initializer of identity calls service.base_url(); members are also
  // destroyed in reverse, so the service outlives the client.
  test::FakeAccountService service;
  std::shared_ptr<cloud::AccountCloudClient> client = std::make_shared<cloud::AccountCloudClient>();
  // Must be computed from the same URL and key that the constructor passes to read(), or
  // cached_for() would look for another connection.
  std::uint64_t identity = cloud::connection_identity(service.base_url(), "key");

  FilledAccountCache() {
    service.serve_snapshot(test::snapshot_document());
    client->read(service.base_url(), std::string("key"), time::now(), true);
    // Proves the cache is filled; without this check, the tests' later expectation of an empty
    // cache could pass for the wrong reason.
    EXPECT_TRUE(client->cached_for(identity));
  }
};

TEST(BackendSettings, AnEnteredKeyDropsTheAccountCacheAndRecordsOnlyTheFirstPairing) {
  test::TempRoots roots;
  auto runtime = runtime::CoreRuntime::open_default();
  FilledAccountCache account;
  BackendSettingsLink link(runtime, account.client);
  link.api_key_entered();
  EXPECT_FALSE(account.client->cached_for(account.identity));
  std::optional<std::string> first = cloud::read_setting(runtime->storage.database, cloud::kPairedOnceSetting);
  ASSERT_TRUE(first);
  EXPECT_TRUE(json::parse(*first).is_string()) << *first;

  link.api_key_entered();
  // Compares the whole stored value with the first one, so a second pairing that overwrote it with
  // a new value would fail.
  EXPECT_EQ(cloud::read_setting(runtime->storage.database, cloud::kPairedOnceSetting), first);
}

TEST(BackendSettings, AReloadDropsTheAccountCacheReloadsTheResearchAgentAndFailsWhenTheBackendCannotBeResolved) {
  test::TempRoots roots;
  auto runtime = runtime::CoreRuntime::open_default();
  FilledAccountCache account;
  BackendSettingsLink link(runtime, account.client);
  // With no key entered, the reload still succeeds and drops the cache, but leaves the research
  // agent without a client.
  EXPECT_NO_THROW(link.reload_backend());
  EXPECT_FALSE(account.client->cached_for(account.identity));
  EXPECT_FALSE(runtime->vantel->has_client());
  // A key entered since: the research-agent runtime is reloaded with it.
  roots.env().set("ORVEX_API_KEY", "key-1");
  link.reload_backend();
  EXPECT_TRUE(runtime->vantel->has_client());

  // The table header is never closed, so the file is not valid TOML and resolving the backend has
  // to fail.
  std::ofstream(roots.config_path()) << "[vantel\nbroken";
  try {
    link.reload_backend();
    FAIL() << "an unreadable config.toml resolved";
  } catch (const Error& failure) {
    EXPECT_EQ(failure.message(), "resolve Orvex backend");
  }
}

TEST(ContainerHydration, TheLiveEvaluationHooksAreTheVisualAreasChecks) {
  data::LiveEvalHooks hooks = live_eval_hooks();
  // The family comes from the metadata when it names one ("CraftaxClassic" gives "craftax"), or
  // from the separate string when the metadata is empty ("harbor-x" gives "harbor"); with neither,
  // there is no family.
  EXPECT_EQ(hooks.classify(json{{"env_family", "CraftaxClassic"}}, std::nullopt), std::optional<std::string>("craftax"));
  EXPECT_EQ(hooks.classify(json::object(), std::string("harbor-x")), std::optional<std::string>("harbor"));
  EXPECT_EQ(hooks.classify(json::object(), std::nullopt), std::nullopt);
  json bound = hooks.bind("craftax", json{{"env_family", "craftax"}}, std::nullopt);
  EXPECT_EQ(bound["family"], "craftax");
  EXPECT_EQ(bound["templateId"], "live.craftax.v1");
  EXPECT_THROW(hooks.bind("chess", json::object(), std::nullopt), Error);
}

TEST(AppHandle, OpensOnlyWebPagesAndNeedsAWindow) {
  // The scheme is matched without regard to case and backslashes pass for slashes, but a host is
  // required and the port must fit 16 bits, so 99999 is refused.
  const std::vector<std::pair<std::string, bool>> urls = {
      {"https://orvex.example/billing?tier=pro", true},
      {"http://127.0.0.1:8080/", true},
      {"HTTPS://Orvex.example", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"smb://host/share", false},
      {"https://", false},
      {"/relative", false},
      {"", false},
      {"https:\\\\orvex.example\\billing", true},
      {"\xEF\xBD\x88ttps://orvex.example", false},  // a full-width letter makes no scheme
      {"https://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.example", false},
      {"https://orvex.example:99999/", false},
  };
  for (const auto& [url, openable] : urls) EXPECT_EQ(is_openable_url(url), openable) << url;

  ShellHandle handle;
  EXPECT_THROW(handle.open_url("file:///etc/passwd"), Error);
  EXPECT_THROW(handle.open_url("https://orvex.example/"), Error);  // no window
  EXPECT_NO_THROW(handle.emit("runtime:event", "{}"));             // dropped without a window
  // The payload is checked as JSON even though there is no window to deliver it to, so a malformed
  // event fails instead of being dropped.
  EXPECT_THROW(handle.emit("runtime:event", "{not json"), Error);
  bool answered = false;
  handle.choose_folder("Choose", [&](std::optional<std::string>) { answered = true; });
  // Without a window the callback has not run when choose_folder returns, not even with an empty
  // choice.
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace orvex::app
