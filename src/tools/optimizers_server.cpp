// orvex-optimizers-mcp: the agent prepares, starts, watches and steers optimizer runs. Every
// decision (gates, approvals, waiting for a visual) is the application's; the server renames
// arguments, fills in the session and a few defaults, and picks the route. A run id goes into
// its path as one encoded segment, so no id can reach another route.
#include <functional>
#include <map>

#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/url.h"
#include "tools/desktop_request.h"
#include "tools/schema.h"
#include "tools/servers.h"

namespace orvex::tools {

namespace {

using nlohmann::json;

// Builds the tool list anew on each call. It has two readers: the server's description, and
// call_tool, which checks optimizer_manage's arguments against it. The routes optimizer_prepare,
// optimizer_start, optimizer_await_ready and optimizer_get_result have no entry here; the agent
// learns of them through optimizer_manage's operations.
json optimizer_tools() {
  using namespace schema;
  // Shared by the tools that need nothing but a run: get, cancel, pause and resume. A field added
  // here appears in all four.
  const json run_id = input({{"optimizer_run_id", string()}}, {"optimizer_run_id"});
  json candidate = object_of({{"label", string()},
                              {"path", string()},
                              {"entrypoint", string()},
                              {"kind", string()},
                              {"baseline", boolean()}},
                             {"label", "path"}, false);
  json candidates = array_of(std::move(candidate));
  // Tells the agent to stage 1 to 16 candidates. The route itself forwards the array as given.
  candidates["minItems"] = 1;
  candidates["maxItems"] = 16;
  json list = json::array({
      tool("optimizer_manage",
           "Operate Orvex optimizer runs. Load the use-orvex-optimizers skill. Paid/plugin recipes enforce prepare, "
           "open_visual, await_ready, start. Local eval recipes enforce stage_eval_candidates, start_recipe. Never "
           "install the plugin from this tool.",
           input({{"operation", one_of("string", {"list_algorithms", "list_recipes", "prepare", "open_visual",
                                                  "await_ready", "start", "start_recipe", "stage_eval_candidates",
                                                  "list_runs", "get_run", "watch_run", "get_state", "get_result",
                                                  "reconcile_cloud", "cancel_run", "cancel", "pause_run", "resume_run",
                                                  "finalize"})},
                  {"arguments", open_object()}},
                 {"operation", "arguments"})),
      tool("optimizer_list_algorithms", "List optimizer algorithms and availability", input({})),
      tool("optimizer_list_recipes", "List product-owned bounded optimizer recipes and their hard limits", input({})),
      tool("optimizer_start_recipe",
           "Prepare an allowlisted paid/plugin recipe. For local eval.* recipes, start the fixed pinned recipe with a "
           "candidate_set_id staged by optimizer_stage_eval_candidates.",
           input({{"recipe_id",
                   one_of("string", {"gepa.banking77.smoke.v1", "gepa.banking77.luna.v1", "gepa.banking77.sol.v1",
                                     "gepa.craftax.smoke.v1", "vask.craftax.hosted.v1", "sft.craftax.gpt-oss.smoke.v1",
                                     "sft.hosted.fixture.v1", "sft.craftax.nemotron-nano.tinker.v1",
                                     "sft.banking77.nemotron-lightning.tinker.v1", "eval.fixture.policy-smoke.v1",
                                     "eval.craftax.code-policy.smoke.v1", "eval.playfold.craftax-code-policy.confirm.v1",
                                     "eval.craftax.llm-policy.smoke.v1", "eval.playfold.llm-policy.confirm.v1"})},
                  {"session_ref", string()},
                  {"open_visual", boolean()},
                  {"base_model", string()},
                  {"dataset_shard", one_of("string", {"train_a", "train_b"})},
                  {"candidate_set_id",
                   described(string(), "Required by eval.* recipes. An id returned by "
                                       "optimizer_stage_eval_candidates, never a path.")}},
                 {"recipe_id"})),
      tool("optimizer_stage_eval_candidates",
           "Freeze policy files from the session workspace into one immutable content-addressed candidate set and "
           "return its id. Paths are workspace-relative; absolute paths and traversal are refused.",
           input({{"session_ref", described(string(), "Optional. Defaults to the calling session; an agent has no way "
                                                      "to know its own id, so do not guess one.")},
                  {"candidates", candidates}},
                 {"candidates"})),
      tool("optimizer_list_runs", "List local optimizer run mirrors",
           input({{"status", string()}, {"algorithm_id", string()}, {"source", string()}, {"search", string()}})),
      tool("optimizer_get_run", "Get one optimizer run mirror", run_id),
      tool("optimizer_create_run", "Create an optimizer run (local stub, cloud-hosted, fixture, or local path import)",
           input({{"algorithm_id", string()},
                  {"objective", string()},
                  {"session_ref", string()},
                  {"source", one_of("string", {"local", "cloud"})},
                  {"local_path", string()},
                  {"seed_fixture", string()},
                  {"cloud_config", object()},
                  {"open_visual", boolean()}},
                 {"algorithm_id"})),
      tool("optimizer_import_local", "Import a local OSS GEPA or zazeveridu-vize VASK run directory / events.jsonl",
           input({{"path", string()}, {"session_ref", string()}, {"open_visual", boolean()}}, {"path"})),
      tool("optimizer_list_cloud", "List optimizer runs from Orvex Cloud (zazeveridu-vize / hosted GEPA/VASK)",
           input({{"algorithm", string()}, {"status", string()}, {"limit", integer()}})),
      tool("optimizer_reconcile_cloud", "Pull cloud-hosted run metadata + events into the local mirror",
           input({{"optimizer_run_id", string()}, {"after_seq", integer()}, {"open_visual", boolean()}},
                 {"optimizer_run_id"})),
      tool("optimizer_get_state", "Read one or more projected state slices",
           input({{"optimizer_run_id", string()},
                  {"slice_id", string()},
                  {"slices", array_of(string())},
                  {"at_seq", integer()}},
                 {"optimizer_run_id"})),
      tool("optimizer_watch_run", "Read optimizer events after a sequence",
           input({{"optimizer_run_id", string()}, {"after_seq", integer()}, {"limit", integer()}},
                 {"optimizer_run_id"})),
      tool("optimizer_cancel_run", "Cancel an optimizer run when capability allows", run_id),
      tool("optimizer_pause_run",
           "Hold a running optimizer when capability allows. An eval run stops dispatching new trials; trials already "
           "running finish and seal, and the run releases its semaphore capacity.",
           run_id),
      tool("optimizer_resume_run", "Resume a paused optimizer run where it left off. A pause changes timing, not "
                                   "evidence.",
           run_id),
      tool("optimizer_open_visual",
           "Create or reuse the optimizer's primary visual and show it live in the current Desktop conversation",
           input({{"optimizer_run_id", string()}, {"session_ref", string()}}, {"optimizer_run_id"})),
  });
  return json{{"tools", std::move(list)}};
}

// One call's arguments, read the way every row of the route table reads them.
struct Call {
  // A reference, so a Call must not outlive the arguments it was built from. run_tool makes one as
  // a temporary that lasts just as long as the route's call.
  const json& arguments;
  json session;  // the trimmed session_ref, else the trimmed ORVEX_SESSION_ID, else null

  // A missing argument becomes JSON null, so the request bodies below keep a fixed set of members
  // and the application sees null where the agent gave nothing.
  json get(std::string_view key) const {
    const json* value = orvex::json::member(arguments, key);
    return value ? *value : json();
  }
  // The fallback stands in for a missing key and does not replace a value that was found:
  // open_visual given as false stays false, while leaving it out sends true.
  json get_or(std::string_view key, json fallback) const {
    const json* value = orvex::json::member(arguments, key);
    return value ? *value : fallback;
  }
  // The run id as an encoded path segment.
  std::string run_path(std::string_view suffix = {}) const {
    const json* id = orvex::json::member(arguments, "optimizer_run_id");
    // Thrown while the path is still being built, so a call without a run id sends no request.
    if (id == nullptr || !id->is_string()) throw Error("optimizer_run_id required");
    // The id is encoded but the suffix is added as it stands, so a caller with variable text in
    // the suffix must encode it first. The id "a/b" with "/events" gives
    // /v1/optimizers/runs/a%2Fb/events.
    return "/v1/optimizers/runs/" + percent_encode(id->get_ref<const std::string&>()) + std::string(suffix);
  }
};

// Tries the argument first, then the environment, then settles for null. A session_ref that is
// blank or not a string counts as not given: "  s1 " yields "s1", while "   " falls through to
// ORVEX_SESSION_ID. This server has to do it itself because its profile has add_session_ref off.
json session_reference(const json& arguments) {
  if (const json* given = orvex::json::member(arguments, "session_ref"); given && given->is_string()) {
    std::string_view trimmed = trim(given->get_ref<const std::string&>());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  if (std::optional<std::string> session = agent_session_id()) return std::string(trim(*session));
  return nullptr;
}

using Route = std::function<json(const Call&)>;

// Puts each route under the optimizers profile, so every one of them may wait up to an hour for
// its next bytes. Without a body nothing follows the head and Content-Length is 0, as this profile
// has no {} default.
json send(std::string_view method, const std::string& path, std::optional<json> body = std::nullopt) {
  return desktop_request(optimizers_profile(), method, path, std::move(body));
}

// Maps a tool name to the function that sends its request. The table is built on the first call
// and is constant afterwards. std::less<> lets find take a string_view without making a string.
// The handlers translate argument names into the names each route expects, and those spellings
// differ between routes, so copy them with care.
const std::map<std::string, Route, std::less<>>& routes() {
  static const std::map<std::string, Route, std::less<>> table = {
      {"optimizer_list_algorithms", [](const Call&) { return send("GET", "/v1/optimizers/algorithms"); }},
      {"optimizer_list_recipes", [](const Call&) { return send("GET", "/v1/optimizers/recipes"); }},
      {"optimizer_prepare",
       [](const Call& c) {
         // Arguments arrive in snake_case and leave in camelCase. A missing recipe_id is not
         // refused here; it goes out as null and the application judges it.
         return send("POST", "/v1/optimizers/recipes/prepare",
                     json{{"recipeId", c.get("recipe_id")},
                          {"sessionRef", c.session},
                          {"openVisual", c.get_or("open_visual", true)}});
       }},
      {"optimizer_start",
       [](const Call& c) {
         // The run id travels in the body rather than in the path, so run_path's check does not
         // apply and a missing id is sent as null, as are a missing digest or receipt.
         return send("POST", "/v1/optimizers/runs/start",
                     json{{"optimizerRunId", c.get("optimizer_run_id")},
                          {"preparationDigest", c.get("preparation_digest")},
                          {"approvalReceiptId", c.get("approval_receipt_id")},
                          {"sessionRef", c.session}});
       }},
      {"optimizer_await_ready",
       [](const Call& c) { return send("GET", c.run_path("/ready"), json{{"timeout_ms", c.get("timeout_ms")}}); }},
      {"optimizer_open_visual",
       [](const Call& c) { return send("POST", c.run_path("/open_visual"), json{{"sessionRef", c.session}}); }},
      {"optimizer_start_recipe",
       [](const Call& c) {
         const json recipe = c.get("recipe_id");
         // The prefix picks the route: "eval.fixture.policy-smoke.v1" goes to /recipes/run and
         // starts, while "gepa.banking77.smoke.v1" goes to /recipes/prepare. The type is tested
         // first because get_ref throws on a value that is not a string; such a value, or a
         // missing one, takes the prepare route.
         const bool eval = recipe.is_string() && recipe.get_ref<const std::string&>().starts_with("eval.");
         // Both routes receive the same six members. Those that do not concern the chosen recipe,
         // such as candidateSetId for a recipe that takes none, are null unless the agent gave
         // them.
         return send("POST", eval ? "/v1/optimizers/recipes/run" : "/v1/optimizers/recipes/prepare",
                     json{{"recipeId", recipe},
                          {"sessionRef", c.session},
                          {"openVisual", c.get_or("open_visual", true)},
                          {"baseModel", c.get("base_model")},
                          {"datasetShard", c.get("dataset_shard")},
                          {"candidateSetId", c.get("candidate_set_id")}});
       }},
      {"optimizer_stage_eval_candidates",
       [](const Call& c) {
         return send("POST", "/v1/optimizers/eval/candidates",
                     json{{"sessionRef", c.session}, {"candidates", c.get("candidates")}});
       }},
      {"optimizer_list_runs",
       [](const Call& c) {
         // The filters of this GET travel as a JSON body, not as a query string, so their text
         // needs no URL encoding. A filter left out is null.
         return send("GET", "/v1/optimizers/runs",
                     json{{"status", c.get("status")},
                          {"algorithmId", c.get("algorithm_id")},
                          {"source", c.get("source")},
                          {"search", c.get("search")}});
       }},
      {"optimizer_get_run", [](const Call& c) { return send("GET", c.run_path()); }},
      {"optimizer_create_run",
       [](const Call& c) {
         // The body lists the members one by one, so a new create option needs a line here as well
         // as in the schema; an argument without a line is left behind. Opening the visual is the
         // default.
         return send("POST", "/v1/optimizers/runs",
                     json{{"algorithmId", c.get("algorithm_id")},
                          {"objective", c.get("objective")},
                          {"sessionRef", c.session},
                          {"source", c.get("source")},
                          {"localPath", c.get("local_path")},
                          {"seedFixture", c.get("seed_fixture")},
                          {"cloudConfig", c.get("cloud_config")},
                          {"openVisual", c.get_or("open_visual", true)}});
       }},
      {"optimizer_import_local",
       [](const Call& c) {
         return send("POST", "/v1/optimizers/import_local",
                     json{{"path", c.get("path")},
                          {"sessionRef", c.session},
                          {"openVisual", c.get_or("open_visual", true)}});
       }},
      {"optimizer_list_cloud",
       [](const Call& c) {
         return send("GET", "/v1/optimizers/cloud/runs",
                     json{{"algorithm", c.get("algorithm")}, {"status", c.get("status")}, {"limit", c.get("limit")}});
       }},
      {"optimizer_reconcile_cloud",
       [](const Call& c) {
         // Here openVisual has no default: left out, it is sent as null, unlike in create_run and
         // import_local, where it becomes true.
         return send("POST", "/v1/optimizers/reconcile_cloud",
                     json{{"optimizerRunId", c.get("optimizer_run_id")},
                          {"afterSeq", c.get("after_seq")},
                          {"openVisual", c.get("open_visual")}});
       }},
      {"optimizer_get_state",
       [](const Call& c) {
         const json* slice = orvex::json::member(c.arguments, "slice_id");
         // A string slice_id wins over `slices`, which is then not sent. The slice becomes part of
         // the path and is encoded before run_path appends it: "a/b" reads /state/a%2Fb under the
         // run. Without a string slice_id the batch route gets `slices`, or null when that is
         // missing too.
         if (slice && slice->is_string()) {
           return send("GET", c.run_path("/state/" + percent_encode(slice->get_ref<const std::string&>())),
                       json{{"at_seq", c.get("at_seq")}});
         }
         return send("GET", c.run_path("/state/batch"), json{{"slices", c.get("slices")}, {"at_seq", c.get("at_seq")}});
       }},
      {"optimizer_watch_run",
       [](const Call& c) {
         // Without after_seq the request asks for events after sequence 0. These members keep
         // their snake_case names, as at_seq and timeout_ms do on the other routes below a run.
         return send("GET", c.run_path("/events"), json{{"after_seq", c.get_or("after_seq", 0)}, {"limit", c.get("limit")}});
       }},
      {"optimizer_get_result", [](const Call& c) { return send("GET", c.run_path("/result")); }},
      {"optimizer_cancel_run", [](const Call& c) { return send("POST", c.run_path("/cancel")); }},
      {"optimizer_pause_run", [](const Call& c) { return send("POST", c.run_path("/pause")); }},
      {"optimizer_resume_run", [](const Call& c) { return send("POST", c.run_path("/resume")); }},
  };
  return table;
}

// optimizer_manage's operations and the tools they stand for.
const std::map<std::string, std::string, std::less<>>& operations() {
  // Two pairs share a tool: "finalize" sends the same GET as "get_result", and "cancel" the same
  // POST as "cancel_run". Each tool named on the right must have a row in routes(), or run_tool
  // fails with "unknown tool".
  static const std::map<std::string, std::string, std::less<>> table = {
      {"list_algorithms", "optimizer_list_algorithms"},
      {"list_recipes", "optimizer_list_recipes"},
      {"prepare", "optimizer_prepare"},
      {"open_visual", "optimizer_open_visual"},
      {"await_ready", "optimizer_await_ready"},
      {"start", "optimizer_start"},
      {"start_recipe", "optimizer_start_recipe"},
      {"stage_eval_candidates", "optimizer_stage_eval_candidates"},
      {"list_runs", "optimizer_list_runs"},
      {"get_run", "optimizer_get_run"},
      {"watch_run", "optimizer_watch_run"},
      {"get_state", "optimizer_get_state"},
      {"get_result", "optimizer_get_result"},
      {"finalize", "optimizer_get_result"},
      {"reconcile_cloud", "optimizer_reconcile_cloud"},
      {"cancel_run", "optimizer_cancel_run"},
      {"cancel", "optimizer_cancel_run"},
      {"pause_run", "optimizer_pause_run"},
      {"resume_run", "optimizer_resume_run"},
  };
  return table;
}

json run_tool(std::string_view name, const json& arguments) {
  // Both calls of routes() return the same static map, which is what makes comparing this iterator
  // with end() valid.
  auto route = routes().find(name);
  if (route == routes().end()) throw Error("unknown tool " + std::string(name));
  // The session is worked out once per call, before the route runs, so the handlers that send it
  // read c.session and do not look it up themselves.
  return route->second(Call{arguments, session_reference(arguments)});
}

// Takes two forms of call. A tool's own name goes straight to its route; optimizer_manage is
// unpacked first: the operation is read, the argument names are checked, the operation is mapped
// to a tool, and that tool runs with the inner arguments.
json call_tool(const std::string& name, const json& input) {
  if (name != "optimizer_manage") return run_tool(name, input);
  const json* operation = orvex::json::member(input, "operation");
  if (operation == nullptr || !operation->is_string()) throw Error("operation required");
  const std::string& op = operation->get_ref<const std::string&>();
  const json* given = orvex::json::member(input, "arguments");
  // Without "arguments" an empty object is used, so an operation such as list_recipes works on its
  // own.
  json arguments = given ? *given : json::object();
  if (arguments.is_object()) {
    const bool paths_allowed = op == "import_local" || op == "create_run";
    for (const auto& [key, value] : arguments.items()) {
      static const std::vector<std::string_view> kNever = {"url",     "env",         "token",      "command",
                                                           "api_key", "credential", "credentials"};
      // Looks at the top-level keys and not inside their values. An argument "path" next to
      // "operation": "get_run" is refused, while the "path" inside each entry of `candidates`,
      // which staging needs, is not touched.
      const bool refused = std::find(kNever.begin(), kNever.end(), key) != kNever.end() ||
                           (!paths_allowed && (key == "path" || key == "local_path"));
      if (refused) throw Error("optimizer arguments reject `" + key + "`");
    }
  }
  // Looked up after the key check, so a call with both a refused key and an unknown operation
  // fails with the text about the key.
  auto tool = operations().find(op);
  if (tool == operations().end()) throw Error("unknown optimizer operation " + op);
  // Compared with the tool the operation stands for, not with optimizer_manage, whose own schema
  // leaves `arguments` open. It runs before run_tool, so a refusal here means that no request was
  // sent.
  schema::refuse_undeclared_arguments(optimizer_tools(), tool->second, arguments);
  return run_tool(tool->second, arguments);
}

}  // namespace

ToolServer optimizers_server() { return ToolServer{"orvex-optimizers-mcp", "0.4.0", optimizer_tools, call_tool}; }

}  // namespace orvex::tools
