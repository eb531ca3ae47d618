// The page's bindings generator run for real (node tools/gen-bindings.mjs) on the description of
// a test table, and the checker that compares bindings with a list of registered commands.

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "contract/description.h"
#include "contract/registry.h"
#include "core/files.h"
#include "core/json.h"
#include "support/temp_dir.h"

namespace orvex::contract {
namespace {

// Runs the Node scripts on a description of six commands built in C++, so the describing code and
// the page's generator are tested as a pair. The fixture builds the table, writes its description
// as JSON into a temporary directory, and a test then calls generate() to get a bindings file. One
// test looks for exact pieces of the generated TypeScript, one feeds that output to the checker
// with three lists of names, and one swaps in a broken description. No test dispatches a command,
// so the handlers in the table only have to fit their parameter lists.
struct Runtime {};

struct Outcome {
  // No exit code can equal -1, so a command that did not exit normally fails each comparison with
  // 0 or 1.
  int status = -1;
  std::string output;
};

// Runs `command` through the shell with its output captured.
Outcome run(const std::string& command, const std::filesystem::path& log) {
  // The order of the redirections matters: stdout goes to the log first, then stderr follows it
  // there. Each run truncates the log, so one file can serve several runs in a test.
  int raw = std::system((command + " >" + log.string() + " 2>&1").c_str());
  Outcome r;
  // system() returns a wait status, not the exit code. The macros unpack it, so a script that
  // exits with 1 gives 1 here, and one ended by a signal gives -1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.output = read_file(log);
  return r;
}

// Inside single quotes the shell leaves spaces, dollar signs and backslashes in a path alone.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The macro is supplied by the build and may be an empty string, which SetUp turns into a failure.
std::string node() { return ORVEX_NODE; }
std::filesystem::path tool(const char* name) { return std::filesystem::path(ORVEX_SOURCE_DIR) / "tools" / name; }

// The rows are added in another order than the one the first test expects in the output, so
// insertion order cannot pass for the description's order.
CommandRegistry bindings_registry() {
  CommandRegistry r;
  r.structure("ContextSnapshot", "orvex::context").field("workspace", "text").optional_field("agents_text", "text?");
  // An enumeration without a tag becomes a union of string literals. The next one has a tag, so
  // each of its variants becomes an object that carries its word under "status".
  r.enumeration("WorkspaceAccessMode", "orvex::approvals").word("read_only").word("read_write");
  r.enumeration("SignInPoll", "orvex::cloud").tag("status").variant("pending").field("interval_ms", "u32").word("complete");
  r.structure("TerminalInfo", "orvex::terminal").field("terminal_id", "text").field("tags", "{text}");

  // The shared Runtime is supplied on the C++ side and must not show up in the bindings: the
  // generated function takes workspaceId alone.
  r.add({.name = "terminal_list", .mode = Mode::sync, .result = "[TerminalInfo]", .error = ErrorKind::none},
        params(shared<Runtime>("terminals"), arg<std::optional<std::string>>("workspace_id")),
        [](Runtime&, std::optional<std::string>) { return nlohmann::json::array(); });
  r.add({.name = "context_snapshot", .mode = Mode::sync, .result = "ContextSnapshot"}, params(arg<std::string>("workspace")),
        [](std::string) { return nlohmann::json(); });
  r.add({.name = "account_poll_sign_in", .mode = Mode::async, .result = "SignInPoll"}, params(app()),
        [](AppHandle&) { return nlohmann::json(); });
  // The handler takes a plain string, but described_as makes the generated parameter a
  // WorkspaceAccessMode.
  r.add({.name = "workspace_scope_choose_and_attach", .mode = Mode::async, .result = "ContextSnapshot?"},
        params(app(), arg<std::string>("session_id"), arg<std::string>("proposed_access").described_as("WorkspaceAccessMode")),
        [](AppHandle&, std::string, std::string) { return nlohmann::json(); });
  r.add({.name = "devure_model_delete", .mode = Mode::async, .result = "nothing", .error = ErrorKind::text},
        params(arg<std::string>("model_id")), [](std::string) {});
  // The names cover two special cases: leading underscores, and a word that JavaScript reserves
  // and so cannot be a parameter name.
  r.add({.name = "reports_promote", .mode = Mode::async, .result = "json"},
        params(arg<std::string>("_publication_id"), arg<std::string>("_slug"), arg<std::optional<OpaqueInteger>>("default")),
        [](std::string, std::string, std::optional<std::int64_t>) { return nlohmann::json(); });
  return r;
}

class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no script is started
    // without node.
    ASSERT_FALSE(node().empty()) << "node was not found when the build was configured";
    description = dir / "description.json";
    // SetUp does not create the "out" directory; the generator is left to deal with that.
    bindings = dir / "out" / "bindings.ts";
    write_file_atomic(description, json::dump_pretty(describe(bindings_registry())));
  }

  // `extra` is appended as it stands, so it must start with a space and already be fit for the
  // shell.
  Outcome generate(const std::string& extra = "") {
    return run(node() + " " + quoted(tool("gen-bindings.mjs")) + " " + quoted(description) + " " + quoted(bindings) +
                   extra,
               dir / "log");
  }

  orvex::test::TempDir dir;
  std::filesystem::path description, bindings;
};

TEST_F(BindingsTest, OneFunctionPerCommandInDescriptionOrder) {
  Outcome g = generate(" --invoke-from ../bridge/invoke");
  ASSERT_EQ(g.status, 0) << g.output;
  std::string ts = read_file(bindings);

  std::vector<std::string> functions;
  // Only exported async functions match, so type declarations and the import line stay out of the
  // list.
  std::regex fn(R"(export async function (\w+)\()");
  // Matches come in text order, so the comparison below checks the order of the functions as well
  // as their names.
  for (auto it = std::sregex_iterator(ts.begin(), ts.end(), fn); it != std::sregex_iterator(); ++it) {
    functions.push_back((*it)[1]);
  }
  EXPECT_EQ(functions, (std::vector<std::string>{"reportsPromote", "accountPollSignIn", "workspaceScopeChooseAndAttach",
                                                 "devureModelDelete", "contextSnapshot", "terminalList"}));
  EXPECT_NE(ts.find(R"(import { invoke } from "../bridge/invoke";)"), std::string::npos);

  // A fallible command resolves to {status, data | error}; a bridge failure is rethrown.
  EXPECT_NE(ts.find("export async function contextSnapshot(workspace: string): Promise<Result<ContextSnapshot, AppError>> {\n"
                    "  try {\n"
                    "    return { status: \"ok\", data: await invoke<ContextSnapshot>(\"context_snapshot\", { workspace }) };\n"
                    "  } catch (e) {\n"
                    "    if (e instanceof Error) throw e;\n"
                    "    return { status: \"error\", error: e as AppError };\n"
                    "  }\n"
                    "}\n"),
            std::string::npos)
      << ts;
  // A command that cannot fail resolves to its result.
  EXPECT_NE(ts.find("export async function terminalList(workspaceId: string | null): Promise<TerminalInfo[]> {\n"
                    "  return await invoke<TerminalInfo[]>(\"terminal_list\", { workspaceId });\n"
                    "}\n"),
            std::string::npos)
      << ts;
  // No described argument: no argument object. Text errors are strings; nothing is null.
  EXPECT_NE(ts.find("invoke<SignInPoll>(\"account_poll_sign_in\")"), std::string::npos);
  EXPECT_NE(ts.find("devureModelDelete(modelId: string): Promise<Result<null, string>>"), std::string::npos);
  EXPECT_NE(ts.find("workspaceScopeChooseAndAttach(sessionId: string, proposedAccess: WorkspaceAccessMode): "
                    "Promise<Result<ContextSnapshot | null, AppError>>"),
            std::string::npos);
  // Keys drop leading underscores; a reserved word gets a safe local name.
  EXPECT_NE(ts.find("reportsPromote(publicationId: string, slug: string, default_: JsonValue | null)"), std::string::npos);
  // The local name changes but the key sent stays `default`, since the key is what the command's
  // argument is looked up by.
  EXPECT_NE(ts.find("{ publicationId, slug, default: default_ }"), std::string::npos);

  // Named types.
  EXPECT_NE(ts.find("export type ContextSnapshot = {\n  workspace: string;\n  agentsText?: string | null;\n};"),
            std::string::npos);
  EXPECT_NE(ts.find(R"(export type WorkspaceAccessMode = "read_only" | "read_write";)"), std::string::npos);
  EXPECT_NE(ts.find("export type SignInPoll = {\n  \"status\": \"pending\";\n  intervalMs: number;\n} | {\n  \"status\": "
                    "\"complete\";\n};"),
            std::string::npos)
      << ts;
  // Braces around a type in the table, as in "{text}", stand for a map with string keys.
  EXPECT_NE(ts.find("tags: { [key: string]: string };"), std::string::npos);
}

TEST_F(BindingsTest, CheckerComparesWithTheRegisteredNames) {
  ASSERT_EQ(generate().status, 0);
  std::string names;
  CommandRegistry registry = bindings_registry();
  // One name per line, in the order of entries(). The checker compares by position, so this order
  // has to agree with the one describe() gave the generator.
  for (const CommandEntry* e : registry.entries()) names += e->name + "\n";
  write_file_atomic(dir / "names.txt", names);
  Outcome ok = run(node() + " " + quoted(tool("check-bindings.mjs")) + " " + quoted(bindings) + " " + quoted(dir / "names.txt"),
               dir / "log");
  EXPECT_EQ(ok.status, 0) << ok.output;

  // Another order, or one command more, is reported.
  write_file_atomic(dir / "swapped.txt", "account_poll_sign_in\nreports_promote\nworkspace_scope_choose_and_attach\n"
                                         "devure_model_delete\ncontext_snapshot\nterminal_list\n");
  // The first two names are exchanged, so the first mismatch is at position 0, counted from zero.
  Outcome swapped = run(node() + " " + quoted(tool("check-bindings.mjs")) + " " + quoted(bindings) + " " +
                        quoted(dir / "swapped.txt"),
                    dir / "log");
  EXPECT_EQ(swapped.status, 1);
  EXPECT_NE(swapped.output.find("#0: expected accountPollSignIn calling account_poll_sign_in, found reportsPromote "
                                "calling reports_promote"),
            std::string::npos)
      << swapped.output;
  // Six commands fill positions 0 to 5, so the added name is reported at 6.
  write_file_atomic(dir / "more.txt", names + "terminal_close\n");
  Outcome more = run(node() + " " + quoted(tool("check-bindings.mjs")) + " " + quoted(bindings) + " " + quoted(dir / "more.txt"),
                 dir / "log");
  EXPECT_EQ(more.status, 1);
  EXPECT_NE(more.output.find("#6: no function for terminal_close"), std::string::npos) << more.output;
}

TEST_F(BindingsTest, GeneratorRefusesADescriptionWithAnUnknownType) {
  // This replaces the description from SetUp. The result names DataCounts while "types" is empty,
  // so the reference cannot be resolved.
  write_file_atomic(description,
                    R"({"commands":[{"name":"data_counts","docs":"","asynchronous":true,"arguments":[],)"
                    R"("result":{"ok":{"kind":"named","name":"DataCounts"}}}],"types":{}})");
  Outcome g = generate();
  EXPECT_EQ(g.status, 1);
  EXPECT_NE(g.output.find("type DataCounts is referred to but not in the catalog"), std::string::npos) << g.output;
  // The directory is new for this test, so a missing file means that the generator wrote no
  // bindings before it failed.
  EXPECT_FALSE(std::filesystem::exists(bindings));
}

}  // namespace
}  // namespace orvex::contract
