/*
 * Builds the tool list that clients see, as JSON descriptors with a name, a description and an
 * input schema. The visual descriptors are written out here, the report descriptors are appended
 * to them, and a last pass over both adds the behaviour hints from two name tables. The operation
 * table and the selector types are kept apart from the descriptors and copied into the schemas as
 * enums, so a new entry there reaches the list without a second edit. The schemas only describe
 * the input; nothing here checks a call's arguments against them.
 */
#include "tools/visuals_tools.h"

#include <algorithm>
#include <string>

#include "tools/schema.h"

namespace orvex::tools::visuals {

using namespace schema;

namespace {

// Tools that only read: they are also idempotent.
constexpr std::array<std::string_view, 13> kReadOnlyTools = {
    "visual_list_templates", "visual_list",     "visual_get",          "visual_authoring_context",
    "visual_list_annotations", "visual_list_seals", "visual_get_seal",  "report_list",
    "report_get",            "report_get_revision", "report_list_seals", "report_get_seal",
    "report_list_visibility_requests"};

// Names here must match the descriptor names exactly: a renamed tool silently loses its hint. The
// size is part of the type, so it has to grow with the list; too large a size would leave empty
// names at the end, which match a descriptor without a usable name.
constexpr std::array<std::string_view, 3> kDestructiveTools = {"visual_archive", "report_archive",
                                                               "report_block_remove"};

// Templated on the length so that both hint tables can share it. The search is linear and compares
// whole names, so "visual_get" does not match "visual_get_seal".
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Built on first use and then shared by several descriptors. It says nothing about whether the id
// is required; each descriptor decides that in its own input() call, and visual_list_seals leaves
// it optional.
const Properties& visual_id_only() {
  static const Properties properties = {{"visual_id", string()}};
  return properties;
}

// For the tools that act on one exact revision, visual_mark_ready and visual_seal; both name the
// two members as required.
const Properties& visual_revision() {
  static const Properties properties = {{"visual_id", string()}, {"revision", integer()}};
  return properties;
}

// Schema of the "bindings" member of visual_update. A slot entry needs only "slot" and "kind"; the
// rest may be absent. The version string stands in the constant and twice in the description, so a
// change of version has to touch all three places.
nlohmann::json bindings_envelope() {
  nlohmann::json slot = object_of({{"slot", string()},
                                   {"kind", string()},
                                   {"source", string()},
                                   {"poll_url", string()},
                                   {"path", string()},
                                   {"schema", string()},
                                   {"data", nlohmann::json::object()}},
                                  {"slot", "kind"});
  nlohmann::json envelope = object_of({{"schemaVersion", constant("string", "orvex.visual-bindings.v1")}, {"slots", array_of(std::move(slot))}},
                                      {"schemaVersion", "slots"});
  return described(std::move(envelope),
                   "Canonical orvex.visual-bindings.v1 envelope: "
                   "{\"schemaVersion\":\"orvex.visual-bindings.v1\",\"slots\":[{\"slot\":...,\"kind\":...,"
                   "\"source\":...}]}. A slot-keyed map such as {\"stream\":[...]} is legacy, is upgraded with a "
                   "warning, and will be refused in a later release. Prefer visual_bind_data_source.");
}

// Only "type" is constrained, to the names in annotation_selector_types(); the other members vary
// with the type and so are described in words instead of being listed.
nlohmann::json selector_schema() {
  nlohmann::json type = of_type("string");
  // The first push_back turns the missing "enum" member into an array, so the enum needs no
  // separate setup; its order is that of the type table.
  for (std::string_view name : annotation_selector_types()) type["enum"].push_back(name);
  return described(object_of({{"type", std::move(type)}}, {"type"}, true),
                   "Where the label points: an object whose \"type\" is one of the listed selector types; its "
                   "other members depend on the type and are kept as given.");
}

}  // namespace

// The array has static storage, so the returned reference and the views in it stay valid for the
// whole run.
const std::array<std::string_view, 5>& annotation_selector_types() {
  static constexpr std::array<std::string_view, 5> types = {"span", "frame", "trial", "candidate", "chart_mark"};
  return types;
}

// Pairs the short operation names offered by visual_manage with full tool names. A table is needed
// because adding a "visual_" prefix is not enough: "bind" stands for "visual_bind_data_source".
// "save" and "render" lead to tools that have no descriptor of their own below, so visual_manage
// is where the list makes them known. The row order is the order of the enum that tools() writes.
const std::array<VisualOperation, 20>& visual_operations() {
  static const std::array<VisualOperation, 20> operations = {{
      {"list_templates", "visual_list_templates"},
      {"list", "visual_list"},
      {"get", "visual_get"},
      {"create", "visual_create"},
      {"update", "visual_update"},
      {"bind", "visual_bind_data_source"},
      {"save", "visual_save"},
      {"show", "visual_show"},
      {"render", "visual_render"},
      {"capture_review", "visual_capture_review"},
      {"authoring_context", "visual_authoring_context"},
      {"list_annotations", "visual_list_annotations"},
      {"annotate", "visual_annotate"},
      {"review", "visual_review"},
      {"mark_ready", "visual_mark_ready"},
      {"seal", "visual_seal"},
      {"list_seals", "visual_list_seals"},
      {"get_seal", "visual_get_seal"},
      {"fork", "visual_fork"},
      {"archive", "visual_archive"},
  }};
  return operations;
}

// The descriptors come out in the order they are pushed. They are incomplete on their own: the
// enum of visual_manage and the hints of every tool are added by tools(), so a client should be
// given that result instead.
nlohmann::json visual_descriptors() {
  nlohmann::json list = nlohmann::json::array();
  // "operation" is a plain string at this point, and tools() finds this entry by its name to add
  // the allowed values. The arguments stay an open object because their shape depends on the
  // operation chosen.
  list.push_back(tool(
      "visual_manage",
      "Orvex visuals. Use author-orvex-diagrams; do not call MCP resources. Create/show, review PNGs wide and "
      "compact, revise defects, then mark_ready. Mermaid source goes in arguments.content.",
      input({{"operation", described(string(), "Visual operation.")},
             {"arguments", described(open_object(), "Operation arguments. capture_review returns a PNG and "
                                                      "screenshot_path; review and mark_ready use the current "
                                                      "revision.")}},
            {"operation", "arguments"})));
  list.push_back(tool("visual_list_templates", "List Orvex visual templates", input({{"genre", string()}})));
  list.push_back(tool("visual_list", "List visuals in the local registry",
                      input({{"search", string()}, {"status", string()}, {"session_id", string()}})));
  list.push_back(tool("visual_get", "Get a visual by id", input(visual_id_only(), {"visual_id"})));
  list.push_back(tool("visual_create",
                      "Create a visual from a trusted registered template. Interactive live viewers are configured "
                      "templates; arbitrary TSX is not executed.",
                      input({{"template_id", string()},
                             {"title", string()},
                             {"content", string()},
                             {"props", object()},
                             {"visual_config", object()},
                             {"presentation", one_of("string", {"canvas", "pane"})},
                             {"session_id", string()},
                             {"instance_id", string()}},
                            {"template_id"})));
  // Offers fewer members than visual_create: "content", "visual_config", "presentation" and
  // "session_id" are not described here.
  list.push_back(tool("visual_create_from_template", "Alias of visual_create",
                      input({{"template_id", string()},
                             {"title", string()},
                             {"props", object()},
                             {"instance_id", string()}},
                            {"template_id"})));
  list.push_back(tool("visual_update",
                      "Revise visual bindings, title, trusted-template configuration, or Mermaid content",
                      input({{"visual_id", string()},
                             {"title", string()},
                             {"content", string()},
                             {"bindings", bindings_envelope()},
                             {"status", string()},
                             {"visual_config", object()},
                             {"presentation", one_of("string", {"canvas", "pane"})}},
                            {"visual_id"})));
  // Only the instance and the slot are required, since a binding can be given in two ways: one
  // source through the top-level members, or several through "bindings". That is why "kind" is
  // optional at the top level but required in each entry of the array. The entries have no "slot"
  // member, because the top-level slot applies to them all.
  list.push_back(tool(
      "visual_bind_data_source",
      "Bind one slot on a visual. This is the only supported way to write bindings: it emits the canonical "
      "orvex.visual-bindings.v1 envelope. Use mode=append with bindings[] to put several sources on one slot, "
      "which a template slot marked multiple (such as a ten-rollout live stream) requires.",
      input({{"instance_id", string()},
             {"slot", string()},
             {"mode", described(one_of("string", {"replace", "append"}),
                                "replace (default) drops existing bindings on this slot; append adds to them")},
             {"kind", one_of("string", {"trace_v5", "local_cas", "live_sse", "fixture", "inline", "run_ref",
                                        "optimizer_run", "query_snapshot"})},
             {"source", string()},
             {"poll_url", described(string(), "Exact normalized poll URL declared beside a live SSE source")},
             {"path", string()},
             {"schema", string()},
             {"bindings", described(array_of(object_of({{"kind", string()},
                                                        {"source", string()},
                                                        {"poll_url", string()},
                                                        {"path", string()},
                                                        {"schema", string()}},
                                                       {"kind"}, false)),
                                    "Several descriptors for one slot. Each is {kind, source, poll_url?, path?, "
                                    "schema?}; the named slot is authoritative.")}},
            {"instance_id", "slot"})));
  list.push_back(tool("visual_show", "Open a visual in the Desktop right pane",
                      input({{"visual_id", string()}, {"session_id", string()}}, {"visual_id"})));
  // Names its visual by "instance_id", where visual_show takes "visual_id" and an optional
  // "session_id".
  list.push_back(tool("visual_open_in_pane", "Alias of visual_show", input({{"instance_id", string()}}, {"instance_id"})));
  list.push_back(tool("visual_fork", "Fork a visual", input({{"visual_id", string()}, {"title", string()}}, {"visual_id"})));
  list.push_back(tool("visual_authoring_context",
                      "Get the template contract, example evidence, revision, presentation, and outstanding quality "
                      "gate for one visual",
                      input(visual_id_only(), {"visual_id"})));
  list.push_back(tool("visual_list_annotations", "List durable labels for a visual and its current overlay digest",
                      input(visual_id_only(), {"visual_id"})));
  // The revision is required so that a label stays tied to the exact content it was written for.
  list.push_back(tool("visual_annotate", "Write a durable label anchored to one exact visual revision",
                      input({{"visual_id", string()},
                             {"revision", integer()},
                             {"selector", selector_schema()},
                             {"kind", one_of("string", {"note", "bug", "highlight", "reward", "acceptance"})},
                             {"body", string()},
                             {"source_digest", string()},
                             {"supersedes_id", string()}},
                            {"visual_id", "revision", "selector", "kind"})));
  // "findings" is required even when there is nothing to report, in which case an empty array fits
  // the schema. "screenshot_path" is optional and takes the path that visual_capture_review
  // returns.
  list.push_back(tool("visual_review",
                      "Record one rendered-view critique for the current revision. Include viewport and explicit "
                      "landmark checks.",
                      input({{"visual_id", string()},
                             {"revision", integer()},
                             {"viewport", object()},
                             {"checks", object()},
                             {"findings", array_of(string())},
                             {"screenshot_path", string()}},
                            {"visual_id", "revision", "viewport", "checks", "findings"})));
  // Width and height have separate ranges, so a narrow view of 390 by 844 fits, while 1280 by 300
  // does not because its height is below 400.
  list.push_back(tool("visual_capture_review",
                      "Render the current visual revision to a real PNG review image at the requested viewport. "
                      "Returns the PNG as tool image content and an absolute screenshot_path for visual_review.",
                      input({{"visual_id", string()},
                             {"viewport", object_of({{"width", integer_between(320, 2400)},
                                                     {"height", integer_between(400, 1800)}},
                                                    {"width", "height"}, false)}},
                            {"visual_id", "viewport"})));
  list.push_back(tool("visual_mark_ready",
                      "Mark the current revision ready after at least two passing rendered-view reviews",
                      input(visual_revision(), {"visual_id", "revision"})));
  list.push_back(tool("visual_seal", "Compile an E1-ready exact revision into a local immutable ArtifactBundle v1",
                      input(visual_revision(), {"visual_id", "revision"})));
  list.push_back(tool("visual_list_seals", "List local immutable visual seals", input(visual_id_only())));
  list.push_back(tool("visual_get_seal", "Get one local ArtifactBundle v1 by receipt digest",
                      input({{"receipt_digest", string()}}, {"receipt_digest"})));
  list.push_back(tool("visual_archive", "Archive a visual", input(visual_id_only(), {"visual_id"})));
  return list;
}

// Each call builds the whole list anew and returns it by value, so a caller may change its copy
// freely. The reports are appended first, so that the hint pass covers them too.
nlohmann::json tools() {
  nlohmann::json descriptors = visual_descriptors();
  for (nlohmann::json& descriptor : report_descriptors()) descriptors.push_back(std::move(descriptor));

  for (nlohmann::json& descriptor : descriptors) {
    const nlohmann::json& name = descriptor["name"];
    // The type is tested before get_ref, which throws when the value is not a string.
    if (name.is_string() && name.get_ref<const std::string&>() == "visual_manage") {
      nlohmann::json operations = nlohmann::json::array();
      for (const VisualOperation& row : visual_operations()) operations.push_back(row.operation);
      // The path must match the property names used in the visual_manage descriptor. Indexing
      // creates members that are absent, so after a rename there this line would add a second
      // "operation" property without any error.
      descriptor["inputSchema"]["properties"]["operation"]["enum"] = std::move(operations);
      break;
    }
  }
  // A separate loop, because the one above stops at visual_manage while the hints are needed on
  // every descriptor.
  for (nlohmann::json& descriptor : descriptors) {
    // A name that is not a string becomes empty, matches neither table and gets false for all
    // hints instead of ending the pass with an exception.
    const std::string name = descriptor["name"].is_string() ? descriptor["name"].get<std::string>() : std::string();
    const bool read_only = listed(kReadOnlyTools, name);
    nlohmann::json hints = nlohmann::json::object();
    hints["readOnlyHint"] = read_only;
    hints["destructiveHint"] = listed(kDestructiveTools, name);
    // Follows the read-only flag, so a tool that writes is never marked idempotent. For example,
    // visual_get gets read-only and idempotent true and destructive false; report_block_remove
    // gets the reverse; visual_create, in neither table, gets false for all three.
    hints["idempotentHint"] = read_only;
    hints["openWorldHint"] = false;
    descriptor["annotations"] = std::move(hints);
  }
  nlohmann::json list = nlohmann::json::object();
  list["tools"] = std::move(descriptors);
  return list;
}

}  // namespace orvex::tools::visuals
