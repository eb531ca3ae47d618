/*
 * Sorts evaluation descriptions into families and builds the metadata that binds one to a live
 * visual. classify_live_eval_family picks the family from an ordered candidate list;
 * live_eval_bind_metadata then applies that family's rules for frames and policy references, and
 * passes the finished object through the secret walk before returning it. Glimmerbench is handled
 * inside the harbor branch, with stricter pins in place of the usual reference check. The stream
 * address check stands apart from this path.
 */
#include "visuals/live_eval_policy.h"

#include <vector>

#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/url.h"
#include "visuals/live_secrets.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;
using orvex::json::member;
using orvex::json::text_member;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Takes the pointer member() gives, so a missing member and one of another type both count as "no
// text".
bool is_non_empty_text(const json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The order is the precedence: classify_live_eval_family stops at the first candidate it
// recognises, so the hint decides only when nothing in the description does.
std::vector<std::string> family_candidates(const json& description, const std::optional<std::string>& hint) {
  std::vector<std::string> out;
  for (std::string_view key : {"runtime_family", "env_family", "task_family", "target_id"}) {
    if (std::optional<std::string> text = text_member(description, key)) out.push_back(ascii_lower(*text));
  }
  if (const json* chain = member(description, "adapter_chain"); chain && chain->is_array()) {
    for (const json& item : *chain) {
      if (item.is_string()) out.push_back(ascii_lower(item.get_ref<const std::string&>()));
    }
  }
  if (hint) out.push_back(ascii_lower(*hint));
  return out;
}

// Harbor and delve.bench stream no frames; a description that claims otherwise is refused.
void check_no_live_frames(LiveEvalFamily family, const json& description) {
  // An absent declaration counts as "unsupported" and passes; "Native" or "TRUE" is refused, since
  // case is ignored.
  std::optional<std::string> declared = text_member(description, "live_frames");
  std::string value = declared ? *declared : "unsupported";
  if (equals_ignore_ascii_case(value, "true") || equals_ignore_ascii_case(value, "native")) {
    std::string who = family == LiveEvalFamily::harbor ? "Harbor" : "delve.bench";
    throw Error(who + " must not advertise live_frames=" + value);
  }
}

// The bind of a delve.bench policy reference: its own mcp_bind, else its config's; a value that
// is not text counts as empty.
std::string delvebench_bind(const json& ref) {
  // The config is consulted only when the reference has no mcp_bind of its own, so an own value
  // that is not text gives an empty bind rather than the config's.
  const json* bind = member(ref, "mcp_bind");
  if (!bind) {
    if (const json* config = member(ref, "config")) bind = member(*config, "mcp_bind");
  }
  return bind && bind->is_string() ? bind->get<std::string>() : std::string();
}

// These go through the same checks as given references, so the pair must stay one basic and one
// agentic entry.
json delvebench_defaults() {
  return json::array({{{"harness", "react_legal_actions"}, {"config", "react_legal_actions"}},
                      {{"harness", "codex"}, {"config", "agentic_codex"}, {"mcp_bind", "delvebench-mcp"}}});
}

json harbor_defaults() {
  return json::array(
      {{{"harness", "harbor_fused"}, {"config", "luna_med"}}, {{"harness", "harbor_fused"}, {"config", "sol_med"}}});
}

json glimmerbench_default() {
  return json::array(
      {{{"harness", "harbor_fused"}, {"config", "luna_med"}, {"policy", "codex"}, {"mcp_bind", "orvex_visuals"}}});
}

// Any non-null value will do, an object or even an empty text; the Glimmerbench pins are stricter
// and want a non-empty text.
bool has_config(const json& ref) {
  const json* config = member(ref, "config");
  return config && !config->is_null();
}

// A basic (ReAct / next-action) and an agentic (Codex with the delvebench MCP server) reference.
json validate_delvebench_refs(const std::optional<json>& given) {
  json refs = given ? *given : delvebench_defaults();
  if (!refs.is_array()) throw Error("delve.bench policyRefs must be an array of policy_ref objects");
  // Counted before the items are looked at, so a single faulty reference is reported as a missing
  // pair. Two basic references pass here and fail at the final test.
  if (refs.size() < 2) throw Error("C8-04: delve.bench requires basic and agentic policy_refs before start_session");
  bool basic = false;
  bool agentic = false;
  for (const json& ref : refs) {
    if (!is_non_empty_text(member(ref, "harness"))) throw Error("C8-04: delve.bench policy_ref requires harness");
    if (!has_config(ref)) throw Error("C8-04: delve.bench policy_ref requires config");
    // The dereference depends on the harness check above, which has proved the member present and
    // a text.
    const std::string& harness = member(ref, "harness")->get_ref<const std::string&>();
    std::string bind = delvebench_bind(ref);
    // A harness outside these names is accepted if it has a config, but counts as neither basic
    // nor agentic: "react", a bound "codex" and a third name pass together, while "react" and the
    // third name alone do not.
    if (harness == "react" || harness == "react_legal_actions") {
      if (bind == "delvebench-mcp") throw Error("C8-04: basic delve.bench harness must leave mcp_bind unused");
      basic = true;
    } else if (harness == "codex") {
      if (bind != "delvebench-mcp")
        throw Error("C8-04: agentic delve.bench policy_ref requires mcp_bind=delvebench-mcp");
      agentic = true;
    }
  }
  if (!basic || !agentic) {
    throw Error(
        "C8-04: delve.bench requires basic (ReAct/next-action) and agentic (Codex + delvebench-mcp) policy_refs");
  }
  return refs;
}

// Unlike the delve.bench rule, harness names are not told apart here; the default pair shares one
// harness and differs in config.
json validate_harbor_refs(const std::optional<json>& given) {
  json refs = given ? *given : harbor_defaults();
  if (!refs.is_array()) throw Error("Harbor policyRefs must be an array of policy_ref objects");
  if (refs.size() < 2) throw Error("C5-02: Harbor requires two policy_refs registered before start");
  for (const json& ref : refs) {
    if (!is_non_empty_text(member(ref, "harness"))) throw Error("C5-02: Harbor policy_ref requires harness");
    if (!has_config(ref)) throw Error("C5-02: Harbor policy_ref requires config");
  }
  return refs;
}

// A substring test on lower-cased text, so a dataset named "GlimmerBench-v2" counts. It reads
// benchmark_family and dataset, which family classification does not, so a container must first be
// classed as harbor by other fields.
bool is_glimmerbench(const json& description) {
  for (std::string_view key : {"benchmark_family", "task_family", "target_id", "dataset"}) {
    std::optional<std::string> text = text_member(description, key);
    if (text && contains(ascii_lower(*text), "glimmerbench")) return true;
  }
  return false;
}

bool text_equals(const json* value, std::string_view expected) {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

// The return after the switch is reached only by a value outside the enum.
std::string_view live_eval_family_text(LiveEvalFamily family) {
  switch (family) {
    case LiveEvalFamily::craftax:
      return "craftax";
    case LiveEvalFamily::harbor:
      return "harbor";
    case LiveEvalFamily::delvebench:
      return "delvebench";
  }
  return "craftax";
}

std::string_view live_eval_template_id(LiveEvalFamily family) {
  switch (family) {
    case LiveEvalFamily::craftax:
      return "live.craftax.v1";
    case LiveEvalFamily::harbor:
      return "live.harbor_eval.v1";
    case LiveEvalFamily::delvebench:
      return "live.delvebench.v1";
  }
  return "live.craftax.v1";
}

// Compares with live_eval_family_text so that the spellings live in one place. The match is exact
// ("Harbor" gives nullopt), and a new family has to be added to this list to be parsed.
std::optional<LiveEvalFamily> parse_live_eval_family(std::string_view text) {
  for (LiveEvalFamily family : {LiveEvalFamily::craftax, LiveEvalFamily::harbor, LiveEvalFamily::delvebench}) {
    if (live_eval_family_text(family) == text) return family;
  }
  return std::nullopt;
}

std::optional<LiveEvalFamily> classify_live_eval_family(const json& description,
                                                        const std::optional<std::string>& hint) {
  // The candidate's position outranks the order of the tests: runtime_family "craftax" with
  // target_id "harbor-1" gives craftax. The test order matters only within one text, where
  // "harbor-craftax" gives harbor.
  for (const std::string& candidate : family_candidates(description, hint)) {
    if (contains(candidate, "harbor")) return LiveEvalFamily::harbor;
    if (contains(candidate, "delvebench") || contains(candidate, "delve.bench")) return LiveEvalFamily::delvebench;
    if (contains(candidate, "craftax")) return LiveEvalFamily::craftax;
  }
  return std::nullopt;
}

json live_eval_bind_metadata(LiveEvalFamily family, const json& description, const std::optional<json>& policy_refs) {
  // Only craftax may declare live frames; for the others the description is refused before
  // anything is built.
  if (family != LiveEvalFamily::craftax) check_no_live_frames(family, description);
  json out = json::object();
  out["family"] = live_eval_family_text(family);
  out["templateId"] = live_eval_template_id(family);
  out["slot"] = "stream";
  switch (family) {
    case LiveEvalFamily::craftax:
      // Both members are optional for craftax: what is absent stays out of the result, with no
      // default filled in.
      if (const json* frames = member(description, "live_frames")) out["liveFrames"] = *frames;
      if (policy_refs) out["policyRefs"] = *policy_refs;
      break;
    case LiveEvalFamily::delvebench:
      out["liveFrames"] = "unsupported";
      out["policyRefs"] = validate_delvebench_refs(policy_refs);
      break;
    case LiveEvalFamily::harbor:
      out["liveFrames"] = "unsupported";
      // The pins replace the two-reference rule, so a Glimmerbench container may bind with a
      // single reference where other harbor containers need two.
      if (is_glimmerbench(description)) {
        out["benchmarkFamily"] = "glimmerbench";
        out["mcpBind"] = "orvex_visuals";
        out["requiresVisualsMcp"] = true;
        out["policyRefs"] = glimmerbench_policy_pins(policy_refs);
      } else {
        out["policyRefs"] = validate_harbor_refs(policy_refs);
      }
      break;
  }
  // Runs last because liveFrames and policyRefs may hold values copied from the caller; a
  // credential in them throws here, before the object is returned.
  walk_for_live_secrets(out, "");
  return out;
}

json glimmerbench_policy_pins(const std::optional<json>& policy_refs) {
  if (!policy_refs) return glimmerbench_default();
  if (!policy_refs->is_array()) throw Error("Glimmerbench policyRefs must be an array");
  // An empty array is not the same as no argument: nullopt yields the default pin, [] is refused.
  if (policy_refs->empty()) throw Error("Glimmerbench requires an explicitly pinned Codex policy_ref");
  for (const json& ref : *policy_refs) {
    // All four comparisons are case-sensitive, and a missing member fails like a wrong one.
    bool pinned = text_equals(member(ref, "harness"), "harbor_fused") && is_non_empty_text(member(ref, "config")) &&
                  text_equals(member(ref, "policy"), "codex") && text_equals(member(ref, "mcp_bind"), "orvex_visuals");
    if (!pinned) throw Error("Glimmerbench policy_ref requires harbor_fused + Codex + mcp_bind=orvex_visuals");
  }
  return *policy_refs;
}

// Wrapped in a one-item array to reuse the pin check; the returned copy is dropped because only
// the throw matters.
void require_glimmerbench_start_policy(const json& policy_ref) { glimmerbench_policy_pins(json::array({policy_ref})); }

void assert_declared_stream_source(std::string_view address) {
  // Query and fragment go first, so that a "/" or "://" inside them cannot be taken for part of
  // the path.
  std::string_view cut = address.substr(0, address.find_first_of("?#"));
  std::string_view path = cut;
  if (size_t scheme_end = cut.find("://"); scheme_end != std::string_view::npos) {
    std::string_view rest = cut.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find("://"));
    size_t slash = rest.find('/');
    // A bare host has no slash and counts as the root path, which passes.
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  path = without_trailing_slashes(path);
  if (path == "/events") {
    throw Error("Refusing guessed stream URL \"" + std::string(address) +
                "\"; bind the declared stream.id from create-rollout");
  }
}

}  // namespace orvex::visuals
