// The agent home's config.toml for each kind of provider, its tool-server entries, and the
// rules around homes: folder names, TOML quoting, reasoning efforts and ids in agent results.
#include "codex/home_config.h"

#include <gtest/gtest.h>

#include <toml++/toml.h>

#include "core/files.h"
#include "support/errors.h"
#include "support/temp_dir.h"
#include "tools/tool_servers.h"

namespace orvex::codex::home {
namespace {

using nlohmann::json;

// Inside the raw literal each \n is a backslash followed by an n, which TOML decodes, so the whole
// prompt stays on one line of the config. Only the ordinary "\n" joined on after it ends that
// line.
const std::string kCompactPrompt =
    R"(compact_prompt = "You are performing a CONTEXT CHECKPOINT COMPACTION for a coding agent.\nWrite a handoff for another LLM that will continue the same workspace task.\nInclude:\n- Goal and acceptance criteria\n- Files read/changed (paths + one-line why)\n- Commands/tests run and outcomes\n- Decisions and constraints\n- Open bugs / next concrete steps\n- Any secrets-safe identifiers (branch names, ticket ids) needed to continue\nOmit raw file dumps, full command logs, and superseded plans.\nBe concise and structured (bullets).")"
    "\n";

// The baseline the tests below alter field by field. It sets no provider name, which the first
// test expects to come out as "custom".
CodexSessionStartRequest custom_request() {
  CodexSessionStartRequest r;
  r.session_id = "s1";
  r.workspace = "/w";
  // Unsorted, with /w/b twice and the workspace itself in the middle. The expected file lists each
  // root once, as /w, /w/a, /w/b.
  r.writable_roots = {"/w/b", "/w", "/w/a", "/w/b"};
  r.base_url = "http://127.0.0.1:7333/";
  r.model = "m-1";
  r.auto_compact_token_limit = 100000;
  return r;
}

TEST(HomeConfig, ACustomEndpointWithTheDefaults) {
  // The whole text is compared, so key order and blank lines count too. The second raw literal
  // opens with a newline, which makes the blank line between the prompt and the sandbox table.
  const std::string expected = R"(model = "m-1"
model_provider = "custom"
approval_policy = "untrusted"
sandbox_mode = "workspace-write"
service_tier = "default"
model_auto_compact_token_limit = 100000
tool_output_token_limit = 12000
)" + kCompactPrompt + R"(
[sandbox_workspace_write]
writable_roots = ["/w", "/w/a", "/w/b"]

[model_providers."custom"]
name = "Orvex Responses Provider"
base_url = "http://127.0.0.1:7333/v1"
env_key = "ORVEX_DEVURE_API_KEY"
wire_api = "responses"
requires_openai_auth = false
# Codex selects provider-hosted compaction for OpenAI/Azure and local summarization otherwise.

[agents]
enabled = false

[features]
multi_agent = false
multi_agent_v2 = false
tool_call_mcp_elicitation = false
shell_tool = true
unified_exec = true
)";
  EXPECT_EQ(agent_config_text(custom_request(), "/nowhere"), expected);
}

TEST(HomeConfig, TheSubscriptionWithProviderCompactionAndMultiAgentV2) {
  CodexSessionStartRequest r = custom_request();
  // With no roots requested, the workspace must still be written as the only writable root.
  r.writable_roots.clear();
  r.provider_name = "openai-codex-oauth";
  r.provider_title = "OpenAI";
  // Both trailing slashes go, and unlike the custom endpoint no /v1 is appended.
  r.base_url = "https://chatgpt.example/backend-api/codex//";
  r.approval_policy = "never";
  r.sandbox = "danger-full-access";
  r.service_tier = "fast";
  // Must leave no trace: the expected provider table has requires_openai_auth = true and no
  // env_key line.
  r.provider_env_key = "IGNORED_KEY";
  // V2 switches three settings together: agents.enabled, multi_agent and multi_agent_v2.
  r.multi_agent_version = config::MultiAgentVersion::V2;
  // The request still carries the 100000 token limit, yet neither it, the tool output limit nor
  // the compact prompt is expected, since this provider compacts on its own side.
  const std::string expected = R"(model = "m-1"
model_provider = "openai-codex-oauth"
approval_policy = "never"
sandbox_mode = "danger-full-access"
service_tier = "fast"
cli_auth_credentials_store = "file"

[sandbox_workspace_write]
writable_roots = ["/w"]

[model_providers."openai-codex-oauth"]
name = "OpenAI"
base_url = "https://chatgpt.example/backend-api/codex"
wire_api = "responses"
requires_openai_auth = true
# Codex selects provider-hosted compaction for OpenAI/Azure and local summarization otherwise.

[agents]
enabled = true

[features]
multi_agent = true
multi_agent_v2 = true
tool_call_mcp_elicitation = false
shell_tool = true
unified_exec = true
)";
  EXPECT_EQ(agent_config_text(r, "/nowhere"), expected);
}

TEST(HomeConfig, WhatEachOtherProviderAdds) {
  orvex::test::TempDir home;
  // The catalogue exists for every case, so where its line is absent the provider name is the
  // cause and not a missing file.
  write_file_atomic(home.path() / "model-catalog.json", "{}");
  struct Case {
    const char* provider;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::string catalog_line = "model_catalog_json = \"" + (home.path() / "model-catalog.json").string() + "\"\n";
  // "Local-Devure" is spelt in mixed case on purpose: it must be recognised as the local provider,
  // while its table header keeps the spelling of the request.
  const Case cases[] = {
      {"orvex-cloud", {"disable_response_storage = true\n", "model_auto_compact_token_limit = 100000\n"}, {catalog_line}},
      {"Local-Devure", {catalog_line, "[model_providers.\"Local-Devure\"]\n"}, {"disable_response_storage"}},
      {"openrouter", {"env_key = \"ORVEX_DEVURE_API_KEY\"\n"}, {"disable_response_storage", catalog_line}},
      {"openai", {"[model_providers.\"openai\"]\n"}, {"compact_prompt", "model_auto_compact_token_limit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    CodexSessionStartRequest r = custom_request();
    r.provider_name = c.provider;
    const std::string text = agent_config_text(r, home.path());
    for (const std::string& part : c.present) EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
    for (const std::string& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part << "\n" << text;
    // Substring checks would pass on a malformed file; parsing throws on broken syntax or a key
    // defined twice.
    EXPECT_NO_THROW(toml::parse(text));
  }
  // Without the file the local provider names no catalogue.
  CodexSessionStartRequest local = custom_request();
  local.provider_name = "local-devure";
  EXPECT_EQ(agent_config_text(local, "/nowhere").find("model_catalog_json"), std::string::npos);
}

TEST(HomeConfig, StringsFromThePageCannotLeaveTheirValue) {
  // Every value that comes from outside passes through the TOML writer.
  CodexSessionStartRequest r = custom_request();
  // Written raw, the quote would end the value, the newline would start a new key, and the # would
  // hide the leftover quote.
  r.model = "m\"\ninjected = true\n#";
  r.workspace = "/w/\x01\t\x7f\\ \u00e9";
  r.writable_roots.clear();
  // Written raw, this would close the provider's table header and open another table.
  r.provider_name = "p\"]\n[evil";
  r.provider_title = "line\rbreak";
  const std::string text = agent_config_text(r, "/nowhere");
  const toml::table parsed = toml::parse(text);
  // Reading back through a real parser proves the round trip. value() gives an empty optional for
  // a missing key, so a lost entry fails as well.
  EXPECT_EQ(parsed["model"].value<std::string>(), r.model);
  EXPECT_FALSE(parsed.contains("injected"));
  EXPECT_EQ(parsed["sandbox_workspace_write"]["writable_roots"][0].value<std::string>(), r.workspace);
  EXPECT_EQ(parsed["model_providers"][*r.provider_name]["name"].value<std::string>(), "line\rbreak");
  EXPECT_FALSE(parsed.contains("evil"));

  // toml_string returns only the escaped contents, without surrounding quotes, whereas toml_key
  // below includes them. Non-ASCII text passes through unescaped.
  EXPECT_EQ(toml_string("a\\b\"c\nd"), R"(a\\b\"c\nd)");
  EXPECT_EQ(toml_key("tab\there"), R"("tab\there")");
  EXPECT_EQ(toml_key("\u00e9"), "\"\u00e9\"");
}

TEST(HomeConfig, ToolServerEntries) {
  orvex::test::TempDir beside, build;
  // Empty files are enough, because an entry depends on the executable being present and nothing
  // is launched here.
  for (const tools::ToolServerEntry& server : tools::kToolServers) write_file_atomic(build.path() / server.executable, "");
  // This one executable is in both folders, so the checks below can tell that the folder beside
  // the program wins and the build folder is the fallback.
  write_file_atomic(beside.path() / "orvex-visuals-mcp", "");
  ToolServerSetting setting{beside.path(), build.path(), true, "/data/visuals-ipc.json", "s1", "Orvex", ""};

  const std::string text = tool_server_entries("model = \"m\"\n", setting);
  const std::string visuals = "\n[mcp_servers.orvex_visuals]\ncommand = \"" + (beside.path() / "orvex-visuals-mcp").string() +
                              "\"\nargs = []\nenabled_tools = [\"visual_manage\"]\ndefault_tools_approval_mode = \"approve\"\n"
                              "env = { ORVEX_VISUALS_IPC_FILE = \"/data/visuals-ipc.json\", ORVEX_SESSION_ID = \"s1\", "
                              "ORVEX_DESKTOP_APP_NAME = \"Orvex\", ORVEX_DESKTOP_BUNDLE_ID = \"\" }\n";
  EXPECT_NE(text.find(visuals), std::string::npos) << text;
  std::vector<std::size_t> at;
  for (const tools::ToolServerEntry& server : tools::kToolServers) at.push_back(text.find("[mcp_servers." + std::string(server.key) + "]"));
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // Needed beside the sort check: npos is the largest value, so missing servers at the end of the
  // list would still look sorted.
  EXPECT_EQ(std::count(at.begin(), at.end(), std::string::npos), 0);
  EXPECT_EQ(text.find("command = \"" + (build.path() / "orvex-visuals-mcp").string()), std::string::npos);
  EXPECT_NE(text.find("command = \"" + (build.path() / "orvex-traces-mcp").string()), std::string::npos);
  std::size_t visuals_variables = 0;
  // Stepping one past each match counts every occurrence. Exactly one means the variables go to
  // the visuals server alone.
  for (std::size_t pos = 0; (pos = text.find("ORVEX_VISUALS_IPC_FILE", pos)) != std::string::npos; ++pos) ++visuals_variables;
  EXPECT_EQ(visuals_variables, 1u);
  const toml::table parsed = toml::parse(text);
  // This total and the tool counts below are fixed numbers, so changing the server list means
  // updating them.
  EXPECT_EQ(parsed["mcp_servers"].as_table()->size(), 7u);
  EXPECT_EQ(parsed["mcp_servers"]["orvex_containers"]["enabled_tools"].node(), nullptr);
  EXPECT_EQ(parsed["mcp_servers"]["orvex_optimizers"]["enabled_tools"].as_array()->size(), 3u);

  // Written once; a missing executable is left out; a disabled group lists none.
  EXPECT_EQ(tool_server_entries(text, setting), text);
  // The traces executable was only in the build folder, so removing it there leaves nowhere to
  // find it.
  std::filesystem::remove(build.path() / "orvex-traces-mcp");
  EXPECT_EQ(tool_server_entries("", setting).find("orvex_traces"), std::string::npos);
  setting.enabled = false;
  EXPECT_EQ(tool_server_entries("model = \"m\"\n", setting), "model = \"m\"\n");
  // Nor when the running executable cannot be found, though the build folder has them all.
  setting.enabled = true;
  // Without this folder the text must come back unchanged, even with the group enabled.
  setting.executable_folder.reset();
  EXPECT_EQ(tool_server_entries("model = \"m\"\n", setting), "model = \"m\"\n");
}

TEST(HomeConfig, HomeFolderNamesNeverCollide) {
  EXPECT_EQ(safe_component("3f2a9c1e-0d4b-4c7e-9a53-2f6d8e1b7c40"), "3f2a9c1e-0d4b-4c7e-9a53-2f6d8e1b7c40");
  // Replacing characters alone would make this id equal to the plain id "abc_def__", so a
  // rewritten name must also carry something that sets it apart.
  const std::string odd = safe_component("abc.def/\u00e9");
  EXPECT_TRUE(odd.starts_with("abc_def__")) << odd;
  EXPECT_NE(odd, safe_component("abc_def__"));
  EXPECT_NE(safe_component("a.b"), safe_component("a_b"));
  EXPECT_NE(safe_component("a.b"), safe_component("a/b"));
  EXPECT_EQ(safe_component("a.b"), safe_component("a.b"));
  // Too long, all dots, the parent folder and empty: each must still give a usable single folder
  // name of at most 97 characters.
  for (const std::string& id : {std::string(101, 'x'), std::string(5000, '.'), std::string("..") , std::string("")}) {
    const std::string name = safe_component(id);
    EXPECT_LE(name.size(), 97u);
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_"), std::string::npos);
    EXPECT_NE(name, ".");
    EXPECT_NE(name, "..");
    EXPECT_FALSE(name.empty());
  }
  // The length boundary: 100 valid characters are kept as they are, while 101 are already
  // rewritten to 97 or fewer.
  EXPECT_EQ(safe_component(std::string(100, 'x')), std::string(100, 'x'));
  EXPECT_NE(safe_component(std::string(101, 'x')), safe_component(std::string(102, 'x')));
}

TEST(HomeConfig, ReasoningEffortsAndIds) {
  for (const char* effort : {"none", "low", "medium", "high", "xhigh", "max"}) EXPECT_EQ(validate_reasoning_effort(effort), effort);
  // Matching is case-sensitive, and the error quotes the rejected value.
  EXPECT_EQ(orvex::test::error_message([] { validate_reasoning_effort("High"); }), "unsupported reasoning effort: High");

  EXPECT_EQ(nested_id(json::parse(R"({"thread":{"id":"t1"}})"), "threadId"), "t1");
  // The flat key wins over the nested object when both are present.
  EXPECT_EQ(nested_id(json::parse(R"({"threadId":"t2","thread":{"id":"t1"}})"), "threadId"), "t2");
  EXPECT_EQ(nested_id(json::parse(R"({"threadId":7})"), "threadId"), std::nullopt);
  // Every trailing "Id" is dropped to find the object's name, so turnIdId leads to turn. A numeric
  // id, flat or nested, counts as none.
  EXPECT_EQ(nested_id(json::parse(R"({"turn":{"id":"u1"}})"), "turnIdId"), "u1");
  EXPECT_EQ(nested_id(json::parse(R"({"turn":{"id":5}})"), "turnId"), std::nullopt);
}

}  // namespace
}  // namespace orvex::codex::home
