// The credential files of agent homes: the subscription's auth.json (owner-only, no refresh
// token), the placeholder for other providers, and the scrub at disconnect.
#include "codex/home_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "codex/home_skills.h"
#include "context/agent_home.h"
#include "core/files.h"
#include "support/errors.h"
#include "support/outside_files.h"
#include "support/roots.h"
#include "tools/tool_servers.h"

namespace orvex::codex::home {
namespace {

using nlohmann::json;

// The mask keeps just the nine permission bits, so the file type in st_mode does not disturb a
// comparison with 0600u. If stat fails, the zeroed struct gives 0 next to the recorded failure,
// not stray memory.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

class HomeFilesTest : public ::testing::Test {
 protected:
  orvex::test::TempRoots roots;
  // Built from roots, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::filesystem::path home = roots.root() / "home-a";
  HomeFilesTest() { std::filesystem::create_directories(home); }
};

TEST_F(HomeFilesTest, TheSubscriptionFileIsOwnerOnlyAndHoldsNoRefreshToken) {
  // An auth.json that others can read is already there, so the test covers replacement as well as
  // creation: the old 0644 must not carry over to the file that holds tokens.
  write_file_atomic(home / "auth.json", "{}", 0644);
  // With a umask such as 077 even a file requested as 0666 would end up 0600, and the mode check
  // would pass without the writer asking for it. Zero takes that help away. The mask belongs to
  // the whole process, so it is put back right after the call.
  const mode_t old_mask = ::umask(0);
  // The last value is a time in milliseconds since 1970: 1'785'542'400 seconds are exactly 20666
  // days, which is 2026-08-01 at midnight UTC, and the remaining 123 become the ".123" of
  // last_refresh.
  write_subscription_auth(home, {"at-1", "acct-1", "it-1", 1'785'542'400'123});
  ::umask(old_mask);
  EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
  const std::string text = read_file(home / "auth.json");
  // Comparing the whole object also rejects an extra key. The refresh_token key stays present,
  // with the placeholder as its value.
  EXPECT_EQ(json::parse(text), json({{"auth_mode", "chatgpt"},
                                     {"last_refresh", "2026-08-01T00:00:00.123+00:00"},
                                     {"tokens",
                                      {{"access_token", "at-1"},
                                       {"account_id", "acct-1"},
                                       {"id_token", "it-1"},
                                       {"refresh_token", kPlaceholderSecret}}}}));
  // Parsing hides the layout, so the two-space indentation and the leading key are checked on the
  // raw text.
  EXPECT_TRUE(text.starts_with("{\n  \"auth_mode\": \"chatgpt\",\n"));

  // A time too large to be written as a date does not fail the call: the file is still written,
  // and last_refresh reads as null.
  write_subscription_auth(home, {"at-1", "acct-1", "it-1", INT64_MAX});
  EXPECT_EQ(json::parse(read_file(home / "auth.json"))["last_refresh"], nullptr);
}

TEST_F(HomeFilesTest, OtherProvidersGetThePlaceholderUnlessTheUserHasAKey) {
  // The expected bytes include the indentation and the final newline, because the checks below
  // compare text, not parsed values.
  const std::string placeholder = json{{"OPENAI_API_KEY", kPlaceholderSecret}}.dump(2) + "\n";
  settle_api_key_auth(home);
  EXPECT_EQ(read_file(home / "auth.json"), placeholder);

  // The user's key is written on one line without a final newline. Parsing and saving it again in
  // the placeholder's layout would change those bytes, so the comparison proves that the file is
  // left alone, not just that the key survives.
  write_file_atomic(home / "auth.json", R"({"OPENAI_API_KEY": "sk-users-own"})");
  settle_api_key_auth(home);
  EXPECT_EQ(read_file(home / "auth.json"), R"({"OPENAI_API_KEY": "sk-users-own"})");

  // A home that moves from the subscription to another provider still has the token file. It
  // carries no OPENAI_API_KEY, so it does not count as the user's own and the placeholder replaces
  // it, tokens included.
  write_subscription_auth(home, {"at-1", "acct-1", "it-1", 0});
  settle_api_key_auth(home);
  EXPECT_EQ(read_file(home / "auth.json"), placeholder);
}

TEST_F(HomeFilesTest, DisconnectScrubsSubscriptionHomesOnly) {
  const std::filesystem::path root = roots.root() / "codex";
  EXPECT_NO_THROW(scrub_oauth_auth_files(root));  // no homes yet

  // Writes a home whose provider is named in config.toml, on the second line, after the model. The
  // auth.json is the same in every home that gets one, so the scrub can tell the homes apart by
  // their config alone.
  const auto make_home = [&](const std::string& id, const std::string& provider, bool with_auth) {
    const std::filesystem::path dir = home_path(root, id);
    std::filesystem::create_directories(dir);
    write_file_atomic(dir / "config.toml", "model = \"m\"\nmodel_provider = \"" + provider + "\"\n");
    if (with_auth) write_file_atomic(dir / "auth.json", "{}");
    return dir;
  };
  const auto subscribed = make_home("s1", "openai-codex-oauth", true);
  const auto routed = make_home("s2", "openrouter", true);
  // Two homes with nothing to remove: one has the subscription provider but no auth.json, the
  // other folder has no config.toml. Neither may end the pass with an error, since homes that come
  // after them would keep their tokens.
  make_home("s3", "openai-codex-oauth", false);
  std::filesystem::create_directories(root / "homes" / "no-config");

  scrub_oauth_auth_files(root);
  EXPECT_FALSE(std::filesystem::exists(subscribed / "auth.json"));
  EXPECT_TRUE(std::filesystem::exists(routed / "auth.json"));

  // oauth_auth_path is given an id and no root, so the root has to come from the environment; the
  // calls above were handed theirs.
  roots.env().set("ORVEX_CODEX_HOME", root.string());
  EXPECT_EQ(oauth_auth_path("s1"), subscribed / "auth.json");
}

// The agent may leave anything where its auth.json or config.toml was (a FIFO, a link to
// /dev/zero, a folder, a huge file): preparing a home and the scrub at disconnect read them
// without waiting and within a bound, take them as unreadable, and go on.
TEST_F(HomeFilesTest, WhatTheAgentLeavesInItsHomeNeverHoldsTheReaders) {
  const std::filesystem::path root = roots.root() / "codex";
  const std::filesystem::path agent_home = home_path(root, "s1");
  // Pairs each file with the function that reads it, so both readers meet the same set of
  // obstacles. The scrub reads config.toml first to learn the provider, which is why that file is
  // the one planted for it.
  const std::pair<std::filesystem::path, std::function<void()>> places[] = {
      {home / "auth.json", [&] { settle_api_key_auth(home); }},
      {agent_home / "config.toml", [&] { scrub_oauth_auth_files(root); }},
  };
  for (const auto& [file, read] : places) {
    for (orvex::test::Planted kind : orvex::test::planted_kinds()) {
      // The size passed is 1,048,577 bytes, one more than 1 MiB.
      orvex::test::plant(file, kind, (1 << 20) + 1);
      // The read runs in a child process, so a reader that blocks or takes too much memory does
      // not do so in the test process. The outcome comes back as text: the error chain, or
      // kNoError.
      const std::string report = orvex::test::run_in_child([&] { return orvex::test::error_chain(read); });
      EXPECT_EQ(report, orvex::test::kNoError) << file.filename() << " as " << orvex::test::planted_name(kind);
      // Clears the place for the next kind, whether the planted object or a file written over it
      // is there now. remove_all also takes a folder with contents, and removes a link without
      // touching its target.
      std::filesystem::remove_all(file);
    }
  }
}

// Leaves api_key at its default; the subscription test fills it in itself.
CodexSessionStartRequest start_request(const std::string& provider) {
  CodexSessionStartRequest r;
  r.session_id = "s1";
  r.workspace = "/w";
  r.base_url = "https://provider.example";
  r.model = "m-1";
  r.provider_name = provider;
  return r;
}

TEST_F(HomeFilesTest, TheWholeHomeIsWrittenAndTheAgentsOwnFilesStay) {
  std::filesystem::create_directories(home / "sessions" / "2026");
  write_file_atomic(home / "sessions" / "2026" / "rollout.jsonl", "agent's own");
  write_file_atomic(home / "history.jsonl", "agent's own");
  orvex::test::TempDir tools;
  // The loop can name the namespace although a local variable is also called tools: a name before
  // "::" is looked up among namespaces and types only. Each configured server gets a file under
  // its executable's name in the folder that the setting points to.
  for (const tools::ToolServerEntry& server : tools::kToolServers) write_file_atomic(tools.path() / server.executable, "");
  ToolServerSetting setting = tool_server_setting("s1", true);
  setting.executable_folder = tools.path();

  const CodexSessionStartRequest request = start_request("openrouter");
  ensure_home(home, request, setting);

  EXPECT_EQ(read_file(home / "AGENTS.md"), context::agent_home_context().agents_md);
  for (std::string_view id : builtin_skill_ids()) {
    const std::string skill = read_file(home / "skills" / id / "SKILL.md");
    // The name in the skill's header must equal its folder's name.
    EXPECT_TRUE(skill.starts_with("---\nname: " + std::string(id) + "\ndescription: ")) << id;
  }
  for (const SkillFile& file : home_skill_files()) EXPECT_EQ(read_file(home / "skills" / file.path), file.text);
  // The expected text is built by the same two functions in the same order, so this shows how
  // ensure_home combines them. The literal search after it shows that a server table really is in
  // the result.
  EXPECT_EQ(read_file(home / "config.toml"),
            tool_server_entries(agent_config_text(request, home), setting));
  EXPECT_NE(read_file(home / "config.toml").find("[mcp_servers.orvex_diagnostics]"), std::string::npos);
  EXPECT_EQ(json::parse(read_file(home / "auth.json")), json({{"OPENAI_API_KEY", kPlaceholderSecret}}));
  EXPECT_EQ(read_file(home / "sessions" / "2026" / "rollout.jsonl"), "agent's own");
  EXPECT_EQ(read_file(home / "history.jsonl"), "agent's own");
  // The data root's connection file and the application's name go into each entry.
  EXPECT_NE(read_file(home / "config.toml").find((roots.root() / "visuals-ipc.json").string()), std::string::npos);
}

TEST_F(HomeFilesTest, TheSubscriptionHomeTakesItsTokensFromTheCredential) {
  ToolServerSetting no_tools;
  // Without tool servers config.toml is exactly agent_config_text, which the last check of this
  // test relies on.
  no_tools.enabled = false;
  CodexSessionStartRequest request = start_request("openai-codex-oauth");
  // For this provider api_key carries the whole credential as JSON. Its expires_ms lies just after
  // 1970, and the home is still written: an expired token does not stop the preparation.
  request.api_key = R"({"access_token":"at-1","refresh_token":"rt-secret","id_token":"it-1","expires_ms":1,)"
                    R"("account_id":"acct-1","account_hint":null,"last_refresh_ms":0})";
  ensure_home(home, request, no_tools);
  EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
  const std::string auth = read_file(home / "auth.json");
  EXPECT_EQ(json::parse(auth)["tokens"]["access_token"], "at-1");
  // A last_refresh_ms of 0 is a valid time, the start of 1970, and is written without a fraction,
  // unlike the ".123" case above.
  EXPECT_EQ(json::parse(auth)["last_refresh"], "1970-01-01T00:00:00+00:00");
  // Searches the raw text, so the refresh token would be found under any key.
  EXPECT_EQ(auth.find("rt-secret"), std::string::npos);

  // A key that is not the credential fails the home after config.toml was written.
  std::filesystem::remove(home / "config.toml");
  request.api_key = R"({"access_token":"at-1"})";
  const Error error = orvex::test::expect_error([&] { ensure_home(home, request, no_tools); });
  EXPECT_EQ(error.message(), "ChatGPT subscription credential was unavailable");
  // The whole chain is searched, not just the message, because an inner cause could quote the
  // credential it failed to read.
  EXPECT_EQ(error.chain().find("at-1"), std::string::npos) << error.chain();
  EXPECT_EQ(read_file(home / "config.toml"), agent_config_text(request, home));
}

}  // namespace
}  // namespace orvex::codex::home
