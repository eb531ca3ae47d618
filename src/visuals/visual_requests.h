// The three requests that create, change and list visuals, as they arrive from the page
// (`visuals_create`, `visuals_update`, `visuals_list`) and from the tool servers through the
// loopback server. Each reads from an object (camelCase keys exactly, unknown keys ignored, null
// the same as a missing key) or from an array of all its fields in declaration order, with the
// JSON reader's fixed messages. The registry's fork, save and archive operations build them in
// code. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "visuals/visual_status.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::visuals {

/// What a new visual is made from. Only the template is required.
struct VisualCreateRequest {
  std::string template_id;
  /// The registry supplies one when absent or blank.
  std::optional<std::string> title;
  /// Bindings in any shape canonicalize_bindings accepts; absent counts as {}.
  std::optional<nlohmann::json> bindings;
  /// The visual id to use; the registry makes one when absent or blank.
  std::optional<std::string> id;
  std::optional<VisualStatus> status;
  std::optional<RendererKind> renderer_kind;
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> run_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> parent_visual_id;
  std::optional<std::string> source_agent_id;
  std::optional<std::string> source_model;
  /// Source text read by the renderer (Mermaid source, for instance).
  std::optional<std::string> content;
  std::optional<nlohmann::json> metadata;
};

/// Changes to one visual: a present field replaces the stored value, an absent one keeps it.
/// The template, id, session, parent and authoring agent and model cannot be changed.
struct VisualUpdateRequest {
  std::optional<std::string> title;
  std::optional<nlohmann::json> bindings;
  std::optional<VisualStatus> status;
  std::optional<RendererKind> renderer_kind;
  std::optional<std::string> message_id;
  std::optional<std::string> run_id;
  std::optional<std::string> trace_id;
  std::optional<std::string> content;
  std::optional<nlohmann::json> metadata;
  /// When true, content/bindings changes create a new revision. Absent counts as true.
  std::optional<bool> bump_revision;
};

/// Filters and paging of a visual listing; the registry applies its own bounds.
struct VisualQuery {
  /// A status name as text; the listing, not the reader, refuses unknown names.
  std::optional<std::string> status;
  std::optional<std::string> session_id;
  std::optional<std::string> template_id;
  /// Looked for in the title, the template id and the visual id.
  std::optional<std::string> search;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

const json::RecordSpec<VisualCreateRequest>& visual_create_request_spec();
const json::RecordSpec<VisualUpdateRequest>& visual_update_request_spec();
const json::RecordSpec<VisualQuery>& visual_query_spec();

void from_json(const nlohmann::json& j, VisualCreateRequest& request);
void from_json(const nlohmann::json& j, VisualUpdateRequest& request);
void from_json(const nlohmann::json& j, VisualQuery& query);

/// Describes the three requests for the page.
void describe_visual_requests(contract::CommandRegistry& registry);

}  // namespace orvex::visuals
