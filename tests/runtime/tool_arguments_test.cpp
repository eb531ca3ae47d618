// Every tool of the seven tool servers takes the arguments its own schema names. The schemas are
// read from the servers themselves (--dump-tools); each tool is called through the real
// executable, as the agent calls it, against the real tool loopback server of a core on a
// temporary data root, and each named argument must be seen to take effect: its value comes back
// in the answer or in what was stored (echo), or another value changes the outcome (contrast).
// A tool or argument the table does not know fails the test, so a schema cannot gain a name the
// routes never read; and a name no schema gives is refused with that name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>

#include "core/digest.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/process.h"
#include "diagnostics/event.h"
#include "scope/operations.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"
#include "tools/desktop_request.h"
#include "tool_loopback_core.h"
#include "tools/tool_servers.h"

namespace orvex::runtime {
namespace {

using nlohmann::json;

// Gives the folder the server executables are started from. An unset variable throws, which fails
// the running test, so a run without it cannot pass by calling nothing.
std::filesystem::path bin_dir() {
  const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
  if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
  return bin;
}

// The tool list a server gives, read from the server.
json dumped_tools(std::string_view executable) {
  // Runs the same executable that the calls are later made to, in a process of its own and with a
  // limit of 30 seconds.
  RunOutput output = run_to_completion({(bin_dir() / executable).string(), "--dump-tools"}, SpawnOptions{},
                                       std::chrono::seconds(30), RunOptions{});
  EXPECT_EQ(output.status.code(), 0) << executable;
  // Spelt out as orvex::json because plain `json` in this file is the nlohmann type.
  return orvex::json::parse_value(output.out)["tools"];
}

// The names an argument schema gives: its properties, and those of an "arguments" object that
// describes its own (the front-door tools), as "arguments.{name}".
std::vector<std::string> argument_names(const json& descriptor) {
  // A schema with `operation` and an `arguments` object describing plugin_id and version gives
  // four names: operation, arguments, arguments.plugin_id and arguments.version. Only one level is
  // opened, and only under the name `arguments`; an object such as a viewport counts as a single
  // name whatever its schema describes.
  std::vector<std::string> names;
  // Both keys have to be in the descriptor: operator[] on a const nlohmann object has no defined
  // result for a missing key.
  const json& properties = descriptor["inputSchema"]["properties"];
  for (const auto& [name, schema] : properties.items()) {
    names.push_back(name);
    if (name == "arguments" && schema.contains("properties")) {
      for (const auto& [inner, unused] : schema["properties"].items()) names.push_back("arguments." + inner);
    }
  }
  return names;
}

// A tool call's outcome: the structured result, or {"failure": text} for a tool error.
json outcome_of(const json& result) {
  // A tool error keeps the text of its first content item: an error whose first text is "no such
  // run" becomes {"failure": "no such run"}. As an object it can be searched and compared like a
  // result, so a changed argument that turns a success into a refusal counts as a contrast.
  if (result.value("isError", false)) {
    const json& content = result["content"];
    return json{{"failure", content.is_array() && !content.empty() ? content[0].value("text", "") : ""}};
  }
  // Without structured content the whole result stands for the outcome, so there is still
  // something to search.
  return result.contains("structuredContent") ? result["structuredContent"] : result;
}

// Tests this value against the needle first and then goes down into its children, so a match at
// any depth is found. A match is looser than equality: text inside longer text, an object inside a
// larger one, or a key of that name all count. Distinctive values such as `probe-title` keep a hit
// meaningful, where a short common word could match something unrelated.
bool holds(const json& haystack, const json& needle) {
  // An array is split before the search goes down, so its elements may turn up in different places
  // and in any order: ["a", "b"] is held by {"x": "b", "y": ["a"]}. An empty array has nothing to
  // split and goes on to the equality test, where it needs another empty array.
  if (needle.is_array() && !needle.empty()) {
    for (const json& element : needle) {
      if (!holds(haystack, element)) return false;
    }
    return true;
  }
  // Containment is enough for text, so an id is also found inside a path or a failure message.
  if (needle.is_string() && haystack.is_string() &&
      haystack.get_ref<const std::string&>().find(needle.get_ref<const std::string&>()) != std::string::npos) {
    return true;
  }
  if (haystack == needle) return true;
  // A larger object matches when it has the same members: {"probe": "props"} is held by {"probe":
  // "props", "n": 1}. The members are compared with ==, so a nested value that gained a field does
  // not match. An empty object is kept out because it would match every object; it has to find an
  // equal one.
  if (needle.is_object() && haystack.is_object() && !needle.empty()) {
    bool all = true;
    for (const auto& [key, value] : needle.items()) all = all && haystack.contains(key) && haystack[key] == value;
    if (all) return true;
  }
  if (haystack.is_structured()) {
    for (const json& inner : haystack) {
      if (holds(inner, needle)) return true;
    }
    if (haystack.is_object()) {
      // A key can be the evidence as well, when an answer files its content under the value that
      // was given. Only text can match a key.
      for (const auto& [key, unused] : haystack.items()) {
        if (needle.is_string() && key == needle.get_ref<const std::string&>()) return true;
      }
    }
  }
  return false;
}

// Sets one argument under the name argument_names gives it, adding it when it is absent.
// `arguments.limit` with 0 sets the inner `limit` and leaves the other inner arguments alone;
// operator[] creates the outer object if there is none. The name is split at its first dot only.
void set_path(json& arguments, const std::string& name, json value) {
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) {
    arguments[name] = std::move(value);
  } else {
    arguments[name.substr(0, dot)][name.substr(dot + 1)] = std::move(value);
  }
}

// How one argument is seen to be taken.
struct Probe {
  // An echo searches the evidence of calls already made, a contrast makes one more call with
  // `other`, and an unobserved argument gets neither check. It still needs its entry, since a
  // schema name without a probe fails the test.
  enum Kind { echo, contrast, unobserved } kind = echo;
  /// For a contrast: the other value, whose outcome must differ.
  json other = nullptr;
  /// For an argument this test cannot observe: why.
  std::string reason = {};
  /// For an echo: what shows the value was taken, when not the value itself.
  json seen = nullptr;
};
// With `seen` left null, the argument's own value is looked for. The visual `content` probes pass
// the sha256_hex of the flowchart text, so the digest is searched for in place of the text.
Probe echo(json seen = nullptr) { return {Probe::echo, nullptr, {}, std::move(seen)}; }
Probe contrast(json other) { return {Probe::contrast, std::move(other)}; }
// The reason is a required parameter, so an argument cannot be left unchecked without saying why.
Probe unobserved(std::string reason) { return {Probe::unobserved, nullptr, std::move(reason)}; }

// A call made first in the same run of the server: a read that the call is made from.
using Lead = std::pair<std::string, json>;

// One tool: the calls made (full argument sets, in order; state carries from one to the next),
// a probe for every argument its schema names, what to read back after a call besides its
// outcome (the stored state the call changed), and the calls each call follows in its server.
struct Row {
  std::string tool;
  // A function and not a plain list, so a row can read current state when its turn comes:
  // report_update fetches the draft's digest this way, after the tools before it have run.
  std::function<std::vector<json>()> calls;
  std::map<std::string, Probe> probes;
  // Gets the arguments of the call just made, so it can narrow what it reads, as
  // visual_bind_data_source does to the slot of the call. Without one, the evidence has a null
  // readback.
  std::function<json(const json& arguments, const json& outcome)> readback = nullptr;
  // Worked out from the arguments of each call, so the read in front names the same report as the
  // call it precedes.
  std::function<std::vector<Lead>(const json& arguments)> leads = nullptr;
};

// The reading counterpart of set_path; null means that the call does not give the argument.
// Without a dot, substr(0, npos) is the whole name and the outer lookup is already the answer.
// With a dot, a missing outer object ends the search before the inner lookup.
const json* at_path(const json& arguments, const std::string& name) {
  const std::size_t dot = name.find('.');
  const json* outer = orvex::json::member(arguments, name.substr(0, dot));
  if (dot == std::string::npos || outer == nullptr) return outer;
  return orvex::json::member(*outer, name.substr(dot + 1));
}

// The outcome without what differs from call to call whatever the arguments (times, ids of
// journal events).
json steady(json value) {
  // The keys go at every depth, from outcome and readback alike, before a probe looks at either. A
  // value that is stored only under one of these names therefore cannot be echoed; a readback that
  // needs it has to copy it out from under the key, as the one for report_append_log does.
  if (value.is_object()) {
    for (const char* key : {"createdAt", "updatedAt", "recordedAt", "occurredAt", "expiresAt", "observedAt", "eventId",
                            "sequence", "reviewedAt", "captureTime", "generatedAt", "at"}) {
      value.erase(key);
    }
    for (auto& [key, inner] : value.items()) inner = steady(inner);
  } else if (value.is_array()) {
    for (json& inner : value) inner = steady(inner);
  }
  return value;
}

// An outcome without the identifiers a creating call makes afresh each time, for comparing two
// calls that differ in one argument.
json without_ids(json value) {
  if (value.is_object()) {
    for (const char* key : {"id", "runId", "optimizerRunId", "experimentId", "entryId", "reportId", "requestId",
                            "visualId", "primaryVisualId", "receiptDigest"}) {
      // Blanked and not erased, so the presence of an id still counts: a null primaryVisualId
      // differs from a filled one, while two freshly made ids compare equal. Only contrasts are
      // compared this way. Echoes keep the ids, because an argument such as `vis_args` may come
      // back as exactly that.
      if (value.contains(key) && value[key].is_string()) value[key] = "";
    }
    for (auto& [key, inner] : value.items()) inner = without_ids(inner);
  } else if (value.is_array()) {
    for (json& inner : value) inner = without_ids(inner);
  }
  return value;
}

// Holds one core and two ways to reach it. call() goes through a server executable and is what the
// test judges; route() asks the desktop routes directly, to set things up and to read stored state
// back without relying on the tool being checked.
class ToolArgumentsTest : public ::testing::Test {
 protected:
  // One tool call through the real executable, after the calls it follows in the same run.
  json call(std::string_view executable, const std::string& tool, const json& arguments, const std::vector<Lead>& leads = {}) {
    std::vector<Lead> calls = leads;
    // The call under test goes last, because only the last line of the output is kept.
    calls.emplace_back(tool, arguments);
    std::string input;
    // Writes one JSON-RPC request per line, with ids counting from 1. All of them are the input of
    // a single process, so a lead and the call that follows it share one run of the server.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      input += orvex::json::dump_compact(json{{"jsonrpc", "2.0"},
                                              {"id", i + 1},
                                              {"method", "tools/call"},
                                              {"params", {{"name", calls[i].first}, {"arguments", calls[i].second}}}}) +
               "\n";
    }
    RunOptions run;
    run.input = std::move(input);
    RunOutput output =
        run_to_completion({(bin_dir() / executable).string()}, SpawnOptions{}, std::chrono::seconds(60), run);
    // A refusal is an ordinary answer: the exit code is expected to be 0 for tool errors too.
    EXPECT_EQ(output.status.code(), 0) << tool;
    // Finds the newline in front of the last line by starting two characters from the end, which
    // steps over the closing newline. For `a`, newline, `bb`, newline (5 characters) the search
    // starts at index 3, finds the newline at 1, and the line starts at 2. With a single answer
    // nothing is found and the line starts at 0.
    const std::size_t last = output.out.rfind('\n', output.out.size() >= 2 ? output.out.size() - 2 : 0);
    const std::string line = output.out.substr(last == std::string::npos ? 0 : last + 1);
    // The answers to the leads are not looked at, so a lead that failed shows only through its
    // effect on the last call.
    return outcome_of(orvex::json::parse_value(line)["result"]);
  }

  // Uses the optimizers profile whatever the route, so visuals, reports and containers are set up
  // and read through it as well.
  static json route(std::string_view method, const std::string& path, std::optional<json> body = std::nullopt) {
    return tools::desktop_request(tools::optimizers_profile(), method, path, std::move(body));
  }

  // The rows pass this id as session_id and session_ref; `sess_other` in a contrast is a session
  // that the test does not set up.
  static constexpr const char* kSession = "sess_args";
  ToolLoopbackCore core_{kSession, "Arguments", [](test::ScopedEnv& env) {
                           env.set("ORVEX_VISUALS_ROOT", orvex::test::visuals_root());
                           // Diagrams are drawn in this process: the test program has no hidden render mode.
                           env.set("ORVEX_MERMAID_IN_PROCESS", "1");
                         }};
  // Has to stay below core_: members are initialised in the order they are declared, and this
  // reference is bound to a member of core_.
  std::shared_ptr<CoreRuntime>& runtime_ = core_.runtime;
};

// Works in three stages: it creates the objects the tools act on, lays out the table of rows, and
// then walks the tool lists of the servers, checking each tool against its row. As a single test,
// the rows share one core, and later calls can build on what earlier ones stored.
TEST_F(ToolArgumentsTest, EveryToolTakesTheArgumentsItsSchemaNames) {
  // What the calls work on.
  orvex::test::HttpServer container;
  container.on("GET", "/health", orvex::test::Reply::text(200, "fine"));
  // This container reports a family. The other server below has no /info route, so there the
  // task_family argument of container_register has no reported family to compete with.
  container.on("GET", "/info", orvex::test::Reply::json(200, R"({"env_family":"math"})"));
  const std::string container_id =
      route("POST", "/v1/containers", json{{"baseUrl", container.base_url()}})["container"]["id"];
  orvex::test::HttpServer plain;  // reports no family of its own
  plain.on("GET", "/health", orvex::test::Reply::text(200, "fine"));
  // The ids are fixed so that the rows can name them. Updating, binding and archiving each have a
  // visual of their own, which keeps those changes away from vis_args, the one that the reading,
  // annotating and review rows share.
  for (const char* id : {"vis_args", "vis_update", "vis_bind", "vis_archive"}) {
    route("POST", "/v1/visuals", json{{"templateId", "diagram.mermaid.v1"}, {"id", id}, {"title", "Args"},
                                      {"content", "flowchart LR\n  A --> B\n"}, {"sessionId", kSession}});
  }
  // Gives visual_annotate an existing annotation to name in supersedes_id.
  const json annotated = route("POST", "/v1/visuals/vis_args/annotations",
            json{{"visualRevision", 1}, {"selector", {{"type", "span"}}}, {"kind", "note"}, {"body", "first"}});
  const std::string annotation = annotated["annotation"]["id"];
  // Passed back as source_digest by visual_annotate, whose contrast sends `other` in its place.
  const json visual_digest = route("GET", "/v1/visuals/vis_args")["visual"]["contentDigest"];
  // The rows that edit a report all work on this one: update, blocks, trace, experiment and log.
  // Sealing is done to two others, sealed_report here in the setup and seal_report through the
  // tool, so no edit is aimed at a sealed report.
  const std::string report = route("POST", "/v1/reports", json{{"title", "Args report"}})["report"]["id"];
  const std::string entry = route("POST", "/v1/reports/" + report + "/log",
                                  json{{"entryKind", "idea"}, {"title", "t"}, {"body", "b"}})["entry"]["entryId"];
  const std::string sealed_report = route("POST", "/v1/reports", json{{"title", "Sealed report"}})["report"]["id"];
  // Sealed here so that report_get_seal and report_request_visibility have a receipt to name,
  // whatever the report_seal row does.
  const std::string receipt =
      route("POST", "/v1/reports/" + sealed_report + "/seal", json{{"revision", 1}})["seal"]["receiptDigest"];
  // run_control takes the cancel, pause and resume calls, which leaves run_args alone for the rows
  // that read it.
  for (const char* id : {"run_args", "run_control"}) {
    route("POST", "/v1/optimizers/runs", json{{"algorithmId", "gepa"}, {"id", id}, {"openVisual", false}});
  }
  // The run's own status and source become the filters of optimizer_list_runs, so the unchanged
  // call matches it without the table fixing what status a new run has.
  const json run = route("GET", "/v1/optimizers/runs/run_args")["run"];
  orvex::test::TempDir workspace;
  orvex::test::spit(workspace / "feed.jsonl", R"({"event_type": "gepa.rollout", "payload": {"rollouts": 1}})" "\n");
  // Ties the folder to the session before a row names a file in it;
  // optimizer_stage_eval_candidates gives the bare name `feed.jsonl` along with the session.
  scope::provision(runtime_->storage.database, kSession, workspace.path().string());
  // Two events, where feed.jsonl has one, so that at_seq 1 against 2 and limit 1 against 2 have
  // something to differ by.
  orvex::test::spit(workspace / "state.jsonl", R"({"event_type": "gepa.rollout", "payload": {"rollouts": 1}})" "\n"
                                               R"({"event_type": "gepa.rollout", "payload": {"rollouts": 2}})" "\n");
  // The imported run is addressed as `state` from here on, like the file without its extension.
  route("POST", "/v1/optimizers/import_local",
        json{{"path", (workspace / "state.jsonl").string()}, {"sessionRef", kSession}, {"openVisual", false}});
  const json batch = route("GET", "/v1/optimizers/runs/state/state/batch");
  std::string slice = "none";
  // Takes the first slice's id as sliceId or else as slice_id; `none` stays when the batch lists
  // no slices. contains() is asked first because batch is const, and operator[] must not be used
  // on it for a missing key.
  if (batch.contains("slices") && !batch["slices"].empty()) slice = batch["slices"][0].value("sliceId", batch["slices"][0].value("slice_id", "none"));
  // Written straight into the tables as a pair: the trace_index row carries the same digest,
  // sha256:d1, as the traces row. The id t1 is what trace_manage asks for and what the diagnostic
  // below carries.
  runtime_->data.database().with_conn([](storage::Connection& c) {
    c.execute("INSERT INTO traces (id, digest, title, source, created_at) VALUES ('t1', 'sha256:d1', 'first', "
              "'import', '2026-01-01T00:00:00+00:00')");
    c.execute("INSERT INTO trace_index (trace_digest, projector_version, model, reward, started_at, has_media, "
              "search_text, event_count) VALUES ('sha256:d1', 'v', 'm', NULL, '2026-01-01T00:00:00+00:00', 0, '', 3)");
  });
  // One diagnostic carrying every identity the diagnostics tool filters by.
  diagnostics::DiagnosticInput noted =
      diagnostics::DiagnosticInput::make(diagnostics::Severity::error, "mcp", "tool.failed", "mcp_call_failed", "boom");
  diagnostics::Correlation& c = noted.correlation;
  // These values have to be set before emit() and have to equal those in `identities`, so the two
  // lists change together. If one differed, the full query would find nothing, and its contrasts
  // would compare one empty answer with another.
  c.instance_id = "i-args", c.session_id = kSession, c.turn_id = "turn-args", c.tool_call_id = "call-args";
  c.command_id = "cmd-args", c.visual_id = "vis_args", c.container_id = "ctr-args", c.rollout_id = "roll-args";
  c.stream_id = "stream-args", c.optimizer_run_id = "run_args", c.trace_id = "t1";
  runtime_->diagnostics->emit(noted);
  // Keyed by the argument names of diagnostics_manage and used twice: as filters of the query, and
  // to generate one contrast for each name.
  const json identities = {{"instance_id", "i-args"},     {"session_id", kSession},     {"turn_id", "turn-args"},
                           {"tool_call_id", "call-args"}, {"command_id", "cmd-args"},   {"visual_id", "vis_args"},
                           {"container_id", "ctr-args"},  {"rollout_id", "roll-args"},  {"stream_id", "stream-args"},
                           {"optimizer_run_id", "run_args"}, {"trace_id", "t1"}};
  // A capture of the Mermaid visual, drawn offscreen, for the review.
  const json captured = call("orvex-visuals-mcp", "visual_capture_review",
                             {{"visual_id", "vis_args"}, {"viewport", {{"width", 800}, {"height", 600}}}});
  // Fatal, unlike the EXPECT checks: `captured` is const, so reading a missing screenshot_path on
  // the next line would be undefined, and visual_review has to be given a path from a capture.
  ASSERT_TRUE(captured.contains("screenshot_path")) << captured.dump();
  const json screenshot = captured["screenshot_path"];

  // Wraps a single argument set as a row's `calls`. Both lambdas hold a copy, so the values are
  // fixed when the table is built.
  auto one = [](json arguments) { return [arguments] { return std::vector<json>{arguments}; }; };
  // Each call() starts a new process, so a read made for an earlier row is not part of this run.
  // Rows that change an existing block therefore send the read again in front of the call.
  auto read_first = [](const json& arguments) {
    return std::vector<Lead>{{"report_get_revision", {{"report_id", arguments.value("report_id", "")}}}};
  };
  const std::string seal_report = route("POST", "/v1/reports", json{{"title", "Seal report"}})["report"]["id"];
  // Taken during setup and still current when report_seal uses it, because no other row touches
  // seal_report.
  const std::string seal_draft = route("GET", "/v1/reports/" + seal_report + "/revision")["revision"]["editDigest"];
  // Reads the whole draft after a call, so an argument counts as taken when it was stored, even if
  // the answer leaves it out. The captured references are to locals of this test, which outlive
  // the table.
  auto read_report = [&](const json&, const json&) { return route("GET", "/v1/reports/" + report + "/revision"); };
  auto read_visual = [](const std::string& id) {
    return [id](const json&, const json&) { return route("GET", "/v1/visuals/" + id); };
  };
  // The id doubles as the anchor, and `text` is what the rows vary: blk_added is added with
  // `probe-added` and later updated to `probe-updated`. An echo of a block compares each member
  // given here with ==, so all of them have to come back unchanged.
  auto block = [](const std::string& id, const std::string& text) {
    return json{{"blockId", id}, {"kind", "report.prose.v1"}, {"anchor", id}, {"payload", {{"markdown", text}}},
                {"accessState", "accessible"}, {"integrityState", "verified"}};
  };
  // Sets the filters together, each matching the one diagnostic emitted above. Changing a single
  // one to something that does not match then turns a hit into a miss, which is the difference the
  // contrasts look for.
  auto diagnostics_query = [&] {
    json arguments = identities;
    arguments.update(json{{"scope", {"mcp"}}, {"severity", {"error"}}, {"code", {"mcp_call_failed"}},
                          {"event", {"tool.failed"}}, {"since", "7d"}, {"limit", 5}});
    return arguments;
  };
  const std::string plugin = "read by the plugin service, which needs the desktop's optimizer manager (src/app)";
  const std::string cloud = "read for cloud runs only, which need a signed-in account and the hosted service";
  const std::string recipe = "read once the user approves the start in the conversation, which needs the approval broker";

  // A row reads: tool, calls, probes by argument name, then the optional readback and leads. Many
  // echoed values are spelt `probe-...`, so that a hit in the evidence comes from the argument. A
  // contrast suits an argument that selects or guards: a filter is changed to match nothing, an id
  // to one that was not created, a revision to 99. The order of the rows has no effect on the
  // order of the calls.
  const std::vector<Row> rows = {
      // --- orvex-plugins-mcp
      {"plugin_manage", one({{"operation", "status"}, {"arguments", {{"plugin_id", "optimizers"}}}}),
       {{"operation", contrast("remove")},
        {"arguments", unobserved(plugin)},
        {"arguments.plugin_id", unobserved(plugin)},
        {"arguments.version", unobserved(plugin)}}},
      // --- orvex-containers-mcp
      {"container_list", one(json::object()), {}},
      {"container_register",
       one({{"base_url", plain.base_url() + "/"}, {"name", "probe-name"}, {"location", "probe-location"},
            {"task_family", "probe-task_family"}, {"metadata", {{"probe", "metadata"}}}}),
       {{"base_url", contrast("ftp://x")}, {"name", echo()}, {"location", echo()}, {"task_family", echo()}, {"metadata", echo()}}},
      {"container_get", one({{"container_id", container_id}}), {{"container_id", echo()}}},
      {"container_probe", one({{"container_id", container_id}}), {{"container_id", echo()}}},
      {"container_prepare_rollout",
       one({{"container_id", container_id}, {"rollout_id", "probe-rollout_id"}, {"task_instance_id", "probe-task"},
            {"seed", 7}, {"policy_ref", {{"harness", "probe"}}}, {"require_trace_v5", true}, {"telemetry", json::object()}}),
       {{"container_id", contrast("ctr_none")},
        {"rollout_id", unobserved("read once the container advertises prepared rollouts")},
        {"task_instance_id", unobserved("read once the container advertises prepared rollouts")},
        {"seed", unobserved("read once the container advertises prepared rollouts")},
        {"policy_ref", unobserved("read once the container advertises prepared rollouts")},
        {"require_trace_v5", unobserved("read once the container advertises prepared rollouts")},
        {"telemetry", unobserved("read once the container advertises prepared rollouts")}}},
      {"container_start_prepared_rollout",
       one({{"container_id", container_id}, {"rollout_id", "probe-rollout_id"}, {"stream", {{"id", "s"}}},
            {"visual_id", "vis_args"}, {"seed", 7}, {"task_instance_id", "probe-task"}, {"policy_ref", {{"harness", "probe"}}},
            {"telemetry", json::object()}}),
       {{"container_id", contrast("ctr_none")},
        {"rollout_id", unobserved("read once the container advertises prepared rollouts")},
        {"stream", unobserved("read once the container advertises prepared rollouts")},
        {"visual_id", unobserved("read once the container advertises prepared rollouts")},
        {"seed", unobserved("read once the container advertises prepared rollouts")},
        {"task_instance_id", unobserved("read once the container advertises prepared rollouts")},
        {"policy_ref", unobserved("read once the container advertises prepared rollouts")},
        {"telemetry", unobserved("read once the container advertises prepared rollouts")}}},
      {"container_get_rollout", one({{"container_id", container_id}, {"rollout_id", "probe-rollout_id"}}),
       {{"container_id", contrast("ctr_none")}, {"rollout_id", unobserved("read once the rollout was prepared")}}},
      {"container_poll_rollout",
       one({{"container_id", container_id}, {"rollout_id", "probe-rollout_id"}, {"stream", {{"id", "s"}}}, {"after", 3}}),
       {{"container_id", contrast("ctr_none")}, {"rollout_id", unobserved("read once the rollout was prepared")},
        {"stream", contrast(json{{"transports", {{"poll", {{"url", "http://127.0.0.1:1/poll"}}}}}})},
        {"after", unobserved("read once the rollout was prepared")}}},
      {"container_run_rollouts",
       one({{"container_id", container_id}, {"count", 2}, {"seeds", {1, 2}}, {"actions", {"probe-actions"}}}),
       {{"container_id", contrast("ctr_none")}, {"count", contrast(0)}, {"seeds", contrast(json::array({1, 2, 3}))},
        {"actions", contrast(json::array())}}},
      // --- orvex-visuals-mcp
      {"visual_manage", one({{"operation", "get"}, {"arguments", {{"visual_id", "vis_args"}}}}),
       {{"operation", contrast("list_templates")}, {"arguments", contrast(json{{"visual_id", "vis_none"}})}}},
      {"visual_list_templates", one({{"genre", "diagram"}}), {{"genre", contrast("nothing")}}},
      {"visual_list", one({{"search", "Args"}, {"status", "draft"}, {"session_id", kSession}}),
       {{"search", contrast("nothing")}, {"status", contrast("archived")}, {"session_id", contrast("sess_other")}}},
      {"visual_get", one({{"visual_id", "vis_args"}}), {{"visual_id", echo()}}},
      {"visual_create",
       one({{"template_id", "diagram.mermaid.v1"}, {"title", "probe-title"}, {"content", "flowchart LR\n  P1 --> P2\n"},
            {"props", json::object()}, {"visual_config", {{"probe", "visual_config"}}}, {"presentation", "canvas"},
            {"session_id", kSession}, {"instance_id", "vis_probe_create"}}),
       {{"template_id", echo()}, {"title", echo()}, {"content", echo(sha256_hex("flowchart LR\n  P1 --> P2\n"))},
        {"props", unobserved("a Mermaid visual binds no data")},
        {"visual_config", echo()}, {"presentation", echo()}, {"session_id", echo()}, {"instance_id", echo()}},
       [](const json&, const json&) { return route("GET", "/v1/visuals/vis_probe_create/authoring"); }},
      {"visual_create_from_template",
       one({{"template_id", "trace.rollout_inspector.v1"}, {"title", "probe-title"}, {"instance_id", "vis_probe_template"},
            {"props", {{"schemaVersion", "orvex.visual-bindings.v1"},
                       {"slots", {{{"slot", "primary"}, {"kind", "inline"}, {"data", {{"probe", "props"}}}}}}}}}),
       {{"template_id", echo()}, {"title", echo()}, {"props", echo()}, {"instance_id", echo()}}},
      {"visual_update",
       one({{"visual_id", "vis_update"}, {"title", "probe-title"}, {"content", "flowchart LR\n  U1 --> U2\n"},
            {"bindings", {{"schemaVersion", "orvex.visual-bindings.v1"}, {"slots", {{{"slot", "primary"}, {"kind", "inline"}, {"data", {{"probe", "bindings"}}}}}}}},
            {"status", "saved"}, {"visual_config", {{"probe", "visual_config"}}}, {"presentation", "canvas"}}),
       {{"visual_id", echo()}, {"title", echo()}, {"content", echo(sha256_hex("flowchart LR\n  U1 --> U2\n"))}, {"bindings", echo()},
        {"status", echo()},
        {"visual_config", echo()}, {"presentation", echo()}},
       read_visual("vis_update")},
      {"visual_bind_data_source",
       [] {
         // The first call describes one entry by kind, source, poll_url, path and schema; the
         // second hands over whole entries in `bindings`. The second uses a slot of its own, so
         // `probe-slot` still holds just the first call's entry when the contrast repeats that
         // call with `append`.
         return std::vector<json>{
             {{"instance_id", "vis_bind"}, {"slot", "probe-slot"}, {"mode", "replace"}, {"kind", "live_sse"},
              {"source", "http://127.0.0.1:1/probe-source"}, {"poll_url", "http://127.0.0.1:1/probe-poll_url"}, {"path", "probe-path"},
              {"schema", "probe-schema"}},
             {{"instance_id", "vis_bind"}, {"slot", "probe-other"},
              {"bindings", {{{"kind", "inline"}, {"data", {{"probe", "bindings"}}}}}}}};
       },
       {{"instance_id", echo()}, {"slot", echo()}, {"mode", contrast("append")}, {"kind", echo()}, {"source", echo()},
        {"poll_url", echo()}, {"path", echo()}, {"schema", echo()}, {"bindings", echo()}},
       [](const json& arguments, const json&) {
         // The entries of the call's slot only, so that a second bind into it shows.
         json slots = json::array();
         for (const json& slot : route("GET", "/v1/visuals/vis_bind")["visual"]["bindings"]["slots"]) {
           if (slot.value("slot", "") == arguments.value("slot", "")) slots.push_back(slot);
         }
         return slots;
       }},
      {"visual_show", one({{"visual_id", "vis_args"}, {"session_id", kSession}}),
       {{"visual_id", echo()}, {"session_id", contrast("sess_other")}}},
      {"visual_open_in_pane", one({{"instance_id", "vis_args"}}), {{"instance_id", echo()}}},
      {"visual_fork", one({{"visual_id", "vis_args"}, {"title", "probe-title"}}), {{"visual_id", echo()}, {"title", echo()}}},
      {"visual_authoring_context", one({{"visual_id", "vis_args"}}), {{"visual_id", echo()}}},
      {"visual_list_annotations", one({{"visual_id", "vis_args"}}), {{"visual_id", echo()}}},
      {"visual_annotate",
       one({{"visual_id", "vis_args"}, {"revision", 1}, {"selector", {{"type", "frame"}, {"probe", "selector"}}}, {"kind", "bug"},
            {"body", "probe-body"}, {"source_digest", visual_digest}, {"supersedes_id", annotation}}),
       {{"visual_id", echo()}, {"revision", contrast(99)}, {"selector", echo()}, {"kind", echo()}, {"body", echo()},
        {"source_digest", contrast("other")}, {"supersedes_id", echo()}}},
      {"visual_review",
       one({{"visual_id", "vis_args"}, {"revision", 1}, {"viewport", {{"width", 800}, {"height", 600}}},
            {"checks", {{"rendered", true}, {"probe", "checks"}}}, {"findings", {"probe-findings"}}, {"screenshot_path", screenshot}}),
       {{"visual_id", echo()}, {"revision", contrast(99)}, {"viewport", echo()}, {"checks", echo()}, {"findings", echo()},
        {"screenshot_path", echo()}}},
      {"visual_capture_review", one({{"visual_id", "vis_args"}, {"viewport", {{"width", 801}, {"height", 601}}}}),
       {{"visual_id", echo()}, {"viewport", contrast(json{{"width", 10}, {"height", 10}})}}},
      {"visual_mark_ready", one({{"visual_id", "vis_args"}, {"revision", 1}}),
       {{"visual_id", contrast("vis_none")}, {"revision", contrast(99)}}},
      {"visual_seal", one({{"visual_id", "vis_args"}, {"revision", 1}}),
       {{"visual_id", contrast("vis_none")}, {"revision", contrast("1")}}},
      {"visual_list_seals", one({{"visual_id", "vis_args"}}),
       {{"visual_id", unobserved("no visual here passes the quality gate that sealing asks, so there is no seal to filter")}}},
      {"visual_get_seal", one({{"receipt_digest", "probe-receipt"}}),
       {{"receipt_digest", unobserved("no visual here passes the quality gate that sealing asks, so there is no seal to read")}}},
      {"visual_archive", one({{"visual_id", "vis_archive"}}), {{"visual_id", echo()}}},
      {"report_list", one({{"search", "Args report"}, {"status", "draft"}}),
       {{"search", contrast("nothing")}, {"status", contrast("sealed")}}},
      {"report_get", one({{"report_id", report}}), {{"report_id", echo()}}},
      {"report_get_revision", one({{"report_id", report}, {"revision", 1}}), {{"report_id", echo()}, {"revision", contrast(99)}}},
      {"report_create",
       one({{"title", "probe-title"}, {"summary", "probe-summary"}, {"authors", {"probe-authors"}}, {"id", "rep_probe_create"},
            {"project_ref", "probe-project_ref"}, {"created_by", "probe-created_by"}, {"blocks", {block("blk_created", "probe-blocks")}}}),
       {{"title", echo()}, {"summary", echo()}, {"authors", echo()}, {"id", echo()}, {"project_ref", echo()}, {"created_by", echo()},
        {"blocks", echo()}},
       [](const json&, const json&) { return route("GET", "/v1/reports/rep_probe_create/revision"); }},
      {"report_update",
       [&] {
         // The digest of the draft as read just now: the update is made from what the agent saw.
         const json read = route("GET", "/v1/reports/" + report + "/revision")["revision"];
         // One call carries all the arguments probed. Sources, claims and limitations are arrays
         // of objects: each object is looked for by itself, and the stored one may have further
         // members as long as those given here are equal.
         return std::vector<json>{
             {{"report_id", report}, {"expected_revision", 1}, {"base_digest", read["editDigest"]}, {"title", "probe-title"},
              {"summary", "probe-summary"}, {"authors", {"probe-authors"}}, {"project_ref", "probe-project_ref"},
              {"blocks", {block("blk_update", "probe-blocks")}},
              {"sources", {{{"sourceId", "src_probe"}, {"resourceKind", "trace"}, {"resourceId", "probe-sources"},
                            {"relation", "cites"}, {"accessState", "accessible"}, {"integrityState", "unknown"}}}},
              {"claims", {{{"claimId", "clm_probe"}, {"statement", "probe-claims"}, {"status", "draft"}, {"evidenceRefs", json::array()}}}},
              {"limitations", {{{"limitationId", "lim_probe"}, {"body", "probe-limitations"}}}}}};
       },
       {{"report_id", echo()}, {"expected_revision", contrast(99)}, {"base_digest", contrast("stale")}, {"title", echo()},
        {"summary", echo()}, {"authors", echo()}, {"project_ref", echo()}, {"blocks", echo()}, {"sources", echo()},
        {"claims", echo()}, {"limitations", echo()}},
       read_report},
      {"report_block_add", one({{"report_id", report}, {"expected_revision", 1}, {"block", block("blk_added", "probe-added")}}),
       {{"report_id", echo()}, {"expected_revision", contrast(99)}, {"block", echo()}}, read_report},
      // A block is changed from the agent's read of it.
      {"report_block_update", one({{"report_id", report}, {"expected_revision", 1}, {"block", block("blk_added", "probe-updated")}}),
       {{"report_id", echo()}, {"expected_revision", contrast(99)}, {"block", echo()}}, read_report, read_first},
      {"report_block_remove", one({{"report_id", report}, {"expected_revision", 1}, {"block_id", "blk_added"}}),
       {{"report_id", echo()}, {"expected_revision", contrast(99)}, {"block_id", contrast("blk_none")}}, read_report, read_first},
      {"report_attach_trace",
       one({{"report_id", report}, {"trace_digest", "probe-trace_digest"}, {"trace_id", "probe-trace_id"}, {"label", "probe-label"},
            {"collection_id", "probe-collection_id"}, {"projection", {{"probe", "projection"}}}}),
       {{"report_id", echo()}, {"trace_digest", echo()}, {"trace_id", echo()}, {"label", echo()}, {"collection_id", echo()},
        {"projection", unobserved("decoded but never used: the route attaches the projection it resolves itself")}},
       read_report},
      // Made from a stale read first, then from the draft as it is.
      {"report_seal",
       [&] {
         // A contrast starts from the first call that gives its argument, here the one with
         // `stale`. So base_digest goes from `stale` to the draft's digest, and revision 99 is
         // compared with the stale attempt too.
         return std::vector<json>{{{"report_id", seal_report}, {"revision", 1}, {"base_digest", "stale"}},
                                  {{"report_id", seal_report}, {"revision", 1}, {"base_digest", seal_draft}}};
       },
       {{"report_id", echo()}, {"revision", contrast(99)}, {"base_digest", contrast(seal_draft)}}},
      {"report_list_seals", one({{"report_id", sealed_report}}), {{"report_id", contrast("rep_none")}}},
      {"report_get_seal", one({{"receipt_digest", receipt}}), {{"receipt_digest", echo()}}},
      {"report_upsert_experiment",
       [&] {
         // The second call repeats the experiment_id with only the title changed, so the same
         // experiment is written twice. Both calls are searched, each for its own values.
         json first = {{"report_id", report}, {"experiment_id", "exp_probe"}, {"title", "probe-title"}, {"hypothesis", "probe-hypothesis"},
                       {"status", "running"}, {"protocol_digest", "probe-protocol_digest"}, {"arms", {"probe-arms"}},
                       {"runs", {"probe-runs"}}, {"results", {"probe-results"}}, {"evaluator_refs", {"probe-evaluator_refs"}},
                       {"trace_collection_refs", {"probe-trace_collection_refs"}}, {"claim_refs", {"probe-claim_refs"}},
                       {"research_log_refs", {"probe-research_log_refs"}}, {"limitations", {"probe-limitations"}},
                       {"created_by", "probe-created_by"}};
         json second = first;
         second["title"] = "probe-title-again";
         return std::vector<json>{first, second};
       },
       {{"report_id", echo()}, {"experiment_id", echo()}, {"title", echo()}, {"hypothesis", echo()}, {"status", echo()},
        {"protocol_digest", echo()}, {"arms", echo()}, {"runs", echo()}, {"results", echo()}, {"evaluator_refs", echo()},
        {"trace_collection_refs", echo()}, {"claim_refs", echo()}, {"research_log_refs", echo()}, {"limitations", echo()},
        {"created_by", echo()}},
       [&](const json&, const json&) { return route("GET", "/v1/reports/" + report + "/experiments"); }},
      {"report_append_log",
       one({{"report_id", report}, {"entry_kind", "decision"}, {"title", "probe-title"}, {"body", "probe-body"}, {"author", "probe-author"},
            {"actor_kind", "agent"}, {"claim_effect", "probe-claim_effect"}, {"supersedes_entry_id", entry}, {"links", {"probe-links"}},
            {"occurred_at", "2026-02-03T04:05:06Z"}, {"tags", {"probe-tags"}}}),
       {{"report_id", echo()}, {"entry_kind", echo()}, {"title", echo()}, {"body", echo()}, {"author", echo()}, {"actor_kind", echo()},
        {"claim_effect", echo()}, {"supersedes_entry_id", echo()}, {"links", echo()}, {"occurred_at", echo()}, {"tags", echo()}},
       [&](const json&, const json&) {
         // The times of the entries kept aside: the comparison drops every "occurredAt".
         const json log = route("GET", "/v1/reports/" + report + "/log");
         // The comparison removes keys, not bare values, so the times survive as plain array
         // elements. The echo of occurred_at finds `2026-02-03T04:05:06Z` here, among the times of
         // all the entries in the log.
         json times = json::array();
         for (const json& e : log["entries"]) times.push_back(e["occurredAt"]);
         return json{{"log", log}, {"times", times}};
       }},
      {"report_archive", one({{"report_id", sealed_report}}), {{"report_id", echo()}}},
      {"report_restore", one({{"report_id", sealed_report}}), {{"report_id", echo()}}},
      {"report_request_visibility",
       one({{"report_id", sealed_report}, {"receipt_digest", receipt}, {"target", "public"}, {"slug", "probe-slug"}, {"reason", "probe-reason"}}),
       {{"report_id", echo()}, {"receipt_digest", echo()}, {"target", echo()}, {"slug", echo()}, {"reason", echo()}}},
      {"report_list_visibility_requests", one({{"report_id", sealed_report}}), {{"report_id", contrast("rep_none")}}},
      // --- orvex-optimizers-mcp
      {"optimizer_manage", one({{"operation", "get_run"}, {"arguments", {{"optimizer_run_id", "run_args"}}}}),
       {{"operation", contrast("list_algorithms")}, {"arguments", contrast(json{{"optimizer_run_id", "run_none"}})}}},
      {"optimizer_list_algorithms", one(json::object()), {}},
      {"optimizer_list_recipes", one(json::object()), {}},
      {"optimizer_start_recipe",
       one({{"recipe_id", "eval.fixture.policy-smoke.v1"}, {"session_ref", kSession}, {"open_visual", false},
            {"base_model", "probe-base_model"}, {"dataset_shard", "train_b"}, {"candidate_set_id", "probe-candidate_set_id"}}),
       {{"recipe_id", unobserved(recipe)}, {"session_ref", unobserved(recipe)}, {"open_visual", unobserved(recipe)},
        {"base_model", unobserved(recipe)}, {"dataset_shard", unobserved(recipe)}, {"candidate_set_id", unobserved(recipe)}}},
      {"optimizer_stage_eval_candidates",
       one({{"session_ref", kSession}, {"candidates", {{{"label", "probe-label"}, {"path", "feed.jsonl"}}}}}),
       {{"session_ref", contrast("sess_other")}, {"candidates", contrast(json::array({{{"label", "x"}, {"path", "missing.py"}}}))}}},
      {"optimizer_list_runs",
       one({{"status", run["status"]}, {"algorithm_id", "gepa"}, {"source", run["source"]}, {"search", "run_args"}}),
       {{"status", contrast("probe-status")}, {"algorithm_id", contrast("probe-algorithm")}, {"source", contrast("probe-source")},
        {"search", contrast("nothing")}}},
      {"optimizer_get_run", one({{"optimizer_run_id", "run_args"}}), {{"optimizer_run_id", echo()}}},
      {"optimizer_create_run",
       [&] {
         // The ways to create a run exclude one another in the table: a plain local run with an
         // objective, one from a local file, one from a seed fixture, and a cloud run. The
         // contrasts of algorithm_id, source and open_visual all start from the first call, which
         // gives source `local` and open_visual false.
         return std::vector<json>{
             {{"algorithm_id", "gepa"}, {"objective", "probe-objective"}, {"session_ref", kSession}, {"source", "local"}, {"open_visual", false}},
             {{"algorithm_id", "gepa"}, {"session_ref", kSession}, {"local_path", (workspace / "feed.jsonl").string()}, {"open_visual", false}},
             {{"algorithm_id", "gepa"}, {"session_ref", kSession}, {"seed_fixture", "probe-seed_fixture"}, {"open_visual", false}},
             {{"algorithm_id", "gepa"}, {"session_ref", kSession}, {"source", "cloud"}, {"cloud_config", {{"probe", "cloud"}}}}};
       },
       {{"algorithm_id", contrast("probe-algorithm")}, {"objective", echo()}, {"session_ref", echo()}, {"source", contrast("cloud")},
        {"local_path", echo()}, {"seed_fixture", echo()}, {"cloud_config", unobserved(cloud)},
        {"open_visual", contrast(true)}}},
      {"optimizer_import_local", one({{"path", (workspace / "feed.jsonl").string()}, {"session_ref", kSession}, {"open_visual", false}}),
       {{"path", echo()}, {"session_ref", contrast("sess_other")}, {"open_visual", contrast(true)}}},
      {"optimizer_list_cloud", one({{"algorithm", "gepa"}, {"status", "running"}, {"limit", 5}}),
       {{"algorithm", unobserved(cloud)}, {"status", unobserved(cloud)}, {"limit", unobserved(cloud)}}},
      {"optimizer_reconcile_cloud", one({{"optimizer_run_id", "run_args"}, {"after_seq", 3}, {"open_visual", false}}),
       {{"optimizer_run_id", unobserved(cloud)}, {"after_seq", unobserved(cloud)}, {"open_visual", unobserved(cloud)}}},
      {"optimizer_get_state",
       [&] {
         // `slice_id` and `slices` name the slice in two forms, so each gets a call of its own.
         // The at_seq contrast repeats the first call with 2, the second of the two events in
         // state.jsonl.
         return std::vector<json>{{{"optimizer_run_id", "state"}, {"slice_id", slice}, {"at_seq", 1}},
                                  {{"optimizer_run_id", "state"}, {"slices", {slice}}, {"at_seq", 1}}};
       },
       {{"optimizer_run_id", contrast("run_none")}, {"slice_id", echo()}, {"slices", echo()}, {"at_seq", contrast(2)}}},
      {"optimizer_watch_run", one({{"optimizer_run_id", "state"}, {"after_seq", 0}, {"limit", 1}}),
       {{"optimizer_run_id", contrast("run_none")}, {"after_seq", contrast(1000000)}, {"limit", contrast(2)}}},
      {"optimizer_cancel_run", one({{"optimizer_run_id", "run_control"}}), {{"optimizer_run_id", echo()}}},
      {"optimizer_pause_run", one({{"optimizer_run_id", "run_control"}}), {{"optimizer_run_id", contrast("run_none")}}},
      {"optimizer_resume_run", one({{"optimizer_run_id", "run_control"}}), {{"optimizer_run_id", contrast("run_none")}}},
      {"optimizer_open_visual", one({{"optimizer_run_id", "run_args"}, {"session_ref", kSession}}),
       {{"optimizer_run_id", echo()}, {"session_ref", contrast("sess_other")}}},
      // --- orvex-session-mcp
      {"session_present", one({{"title", "probe-title"}, {"emotion", "working"}, {"summary", "probe-summary"}}),
       {{"title", echo()}, {"emotion", echo()}, {"summary", echo()}}},
      // --- orvex-traces-mcp
      {"trace_manage",
       [] {
         // Each operation is given the inner argument that belongs to it, and the probe of an
         // inner argument uses the first call that has it: `arguments.query` is contrasted from
         // the second call. For snapshot_id an answer that only names the id is enough, since the
         // text of a failure is part of the evidence.
         return std::vector<json>{{{"operation", "get"}, {"arguments", {{"trace_id", "t1"}}}},
                                  {{"operation", "query"}, {"arguments", {{"query", {{"limit", 1}}}}}},
                                  {{"operation", "snapshot"}, {"arguments", {{"snapshot_id", "probe-snapshot"}}}}};
       },
       {{"operation", contrast("list")}, {"arguments", contrast(json{{"trace_id", "t_none"}})}, {"arguments.trace_id", contrast("t_none")},
        {"arguments.query", contrast(json{{"limit", "many"}})}, {"arguments.snapshot_id", echo()}}},
      // --- orvex-diagnostics-mcp
      {"diagnostics_manage",
       [&] {
         json until = diagnostics_query();
         until["until"] = "1m";  // ends a minute ago, before the one diagnostic
         json after = diagnostics_query();
         after["cursor"] = 0;  // a page after the start of the journal
         json component = diagnostics_query();  // a component filter stands in for the scope
         component.erase("scope");
         component["component"] = {"mcp"};
         // The contrasts of since, limit and the identities start from the plain query; those of
         // until, cursor and component start from the call that adds them. For until and cursor
         // the other value is null, which is sent as a JSON null and not left out.
         return std::vector<json>{{{"operation", "query"}, {"arguments", diagnostics_query()}},
                                  {{"operation", "query"}, {"arguments", until}},
                                  {{"operation", "query"}, {"arguments", after}},
                                  {{"operation", "query"}, {"arguments", component}}};
       },
       [&] {
         // Called on the spot, so the probes are complete when the table is built; the lambda is
         // needed for the loop that adds the identity names.
         std::map<std::string, Probe> probes = {{"operation", contrast("status")}, {"arguments", contrast(json::object())},
                                                {"arguments.scope", contrast(json::array({"storage"}))},
                                                {"arguments.component", contrast(json::array({"nothing"}))},
                                                {"arguments.severity", contrast(json::array({"debug"}))},
                                                {"arguments.code", contrast(json::array({"nothing"}))},
                                                {"arguments.event", contrast(json::array({"nothing"}))},
                                                {"arguments.since", contrast("1s")},
                                                {"arguments.until", contrast(nullptr)},
                                                {"arguments.limit", contrast(0)},
                                                {"arguments.cursor", contrast(nullptr)}};
         // For example, `arguments.turn_id` goes from `turn-args` to `nothing`, which has to
         // change the answer although the other ten identities still match.
         for (const auto& [name, unused] : identities.items()) probes["arguments." + name] = contrast("nothing");
         return probes;
       }()},
  };
  std::map<std::string, const Row*> by_tool;
  // Points into `rows`, which is const and outlives the map. A second row for the same tool would
  // take the place of the first.
  for (const Row& row : rows) by_tool[row.tool] = &row;
  // The servers decide what is checked and in which order; the table is only looked up. Rows that
  // build on one another rely on that order: report_block_update and report_block_remove name
  // blk_added, which report_block_add stores.
  for (const tools::ToolServerEntry& entry : tools::kToolServers) {
    for (const json& descriptor : dumped_tools(entry.executable)) {
      const std::string tool = descriptor["name"];
      // Puts the tool's name into failures raised further down, including those of helpers that do
      // not mention it.
      SCOPED_TRACE(tool);
      auto found = by_tool.find(tool);
      if (found == by_tool.end()) {
        // Not fatal, so one run names all the tools that lack a row.
        ADD_FAILURE() << "no row for " << tool << " of " << entry.executable;
        continue;
      }
      const Row& row = *found->second;
      std::vector<std::pair<json, json>> done;  // arguments, evidence
      // Makes one call and gathers what it is judged by: the outcome, failures included, and the
      // stored state read afterwards. The row's own calls and the contrasts both go through here,
      // so the two sides of a comparison are made alike. A contrast is a real call, and what it
      // changes stays for the calls that follow.
      auto evidence = [&](const json& arguments) {
        json outcome = call(entry.executable, tool, arguments, row.leads ? row.leads(arguments) : std::vector<Lead>{});
        json read = row.readback ? row.readback(arguments, outcome) : json();
        return steady(json{{"outcome", outcome}, {"readback", read}});
      };
      // Asked for once, when the tool's turn has come, so a digest read in here reflects what
      // earlier tools stored.
      const std::vector<json> calls = row.calls();
      // All calls are made before the first probe is looked at. `done` therefore no longer grows
      // when pointers into it are taken below, and contrasts run on the state that the whole
      // sequence left.
      for (const json& arguments : calls) done.emplace_back(arguments, evidence(arguments));
      // A name the schema does not give is refused with that name, never dropped unseen; so is
      // one inside the arguments a front door passes on to the tool of its operation.
      if (!calls.empty() && calls.front().is_object()) {
        // The unknown name is added to an otherwise complete first call, so it is the only thing
        // new there. A tool without arguments is checked as well, since its empty object can take
        // the extra name.
        std::vector<std::string> misspelt = {"probe_unknown"};
        if (calls.front().contains("arguments") && calls.front()["arguments"].is_object()) misspelt.push_back("arguments.probe_unknown");
        for (const std::string& name : misspelt) {
          json arguments = calls.front();
          set_path(arguments, name, "x");
          // Sent without leads, so for the block rows no read goes in front, and the refusal still
          // has to name the unknown argument.
          const json refused = call(entry.executable, tool, arguments);
          const std::string failure = refused.value("failure", "");
          // The name is looked for in its backquotes and without the `arguments.` prefix, so both
          // cases expect the same text. A call that was accepted has no such failure text, and the
          // message then shows its outcome.
          EXPECT_NE(failure.find("`probe_unknown`"), std::string::npos)
              << tool << " did not refuse `" << name << "`: " << orvex::json::dump_compact(refused).substr(0, 600);
        }
      }
      for (const std::string& name : argument_names(descriptor)) {
        auto probe = row.probes.find(name);
        if (probe == row.probes.end()) {
          ADD_FAILURE() << tool << ": no probe for `" << name << "`";
          continue;
        }
        if (probe->second.kind == Probe::unobserved) continue;
        const std::pair<json, json>* first = nullptr;
        bool echoed = false;
        for (const std::pair<json, json>& made : done) {
          const json* value = at_path(made.first, name);
          if (value == nullptr) continue;
          // Remembers the first call that gives the argument; a contrast is built from it and
          // measured against it.
          if (first == nullptr) first = &made;
          // Each call is searched for the value it gave itself, and one hit among them is enough.
          echoed = echoed || holds(made.second, probe->second.seen.is_null() ? *value : probe->second.seen);
        }
        // Neither check can be made for an argument that no call gives, so an observed argument
        // has to appear in at least one call of its row.
        if (first == nullptr) {
          ADD_FAILURE() << tool << ": no call gives `" << name << "`";
          continue;
        }
        if (probe->second.kind == Probe::echo) {
          EXPECT_TRUE(echoed) << tool << " did not take `" << name << "`: "
                              << orvex::json::dump_compact(first->second).substr(0, 600);
        } else {
          // A copy, so the recorded arguments stay as they were for the next name. One name
          // changes at a time; for `arguments` itself that replaces the whole inner object.
          json changed = first->first;
          set_path(changed, name, probe->second.other);
          const json other = evidence(changed);
          // Ids are blanked on both sides because a creating call such as optimizer_create_run
          // could differ by its new run id alone, and the contrast would then pass for an argument
          // that has no effect.
          EXPECT_NE(without_ids(other), without_ids(first->second)) << tool << " gives the same outcome whatever `" << name << "` is: "
                                          << orvex::json::dump_compact(other).substr(0, 600);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvex::runtime
