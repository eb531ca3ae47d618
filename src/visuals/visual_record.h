// A visual as it leaves the desktop application: VisualRecord, the visual in its current state
// (one row of the visuals table), and VisualRevision, one numbered revision of it (one row of
// visual_revisions). The registry builds them and the page and the loopback server receive
// them; neither is ever read back from JSON. An absent optional field is left out of the JSON,
// never written as null. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "visuals/visual_status.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::visuals {

/// The schema id every VisualRecord carries.
inline constexpr std::string_view kVisualRecordSchema = "orvex.desktop-visual.v1";

struct VisualRecord {
  std::string schema_version{kVisualRecordSchema};
  /// "vis_" and 32 hex digits when the registry made it.
  std::string id;
  /// Number of the current revision, from 1.
  std::int64_t current_revision = 1;
  std::string title;
  std::string template_id;
  VisualStatus status = VisualStatus::Draft;
  RendererKind renderer_kind = RendererKind::Template;
  /// The canonical bindings envelope; an empty object when nothing usable is stored.
  nlohmann::json bindings = nlohmann::json::object();
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> run_id;
  std::optional<std::string> trace_id;
  /// The visual this one was forked from.
  std::optional<std::string> parent_visual_id;
  std::optional<std::string> source_agent_id;
  std::optional<std::string> source_model;
  /// Content-store digest of the visual's source content.
  std::optional<std::string> content_digest;
  /// Content-store digest of a stored preview rendering.
  std::optional<std::string> preview_digest;
  nlohmann::json metadata = nlohmann::json::object();
  std::string created_at;
  std::string updated_at;
};

struct VisualRevision {
  std::string visual_id;
  std::int64_t revision = 1;
  std::string template_id;
  RendererKind renderer_kind = RendererKind::Template;
  std::optional<std::string> content_digest;
  /// Digest of the canonical bindings of this revision.
  std::optional<std::string> bindings_digest;
  std::optional<nlohmann::json> bindings;
  std::optional<std::string> preview_digest;
  std::optional<std::string> author_agent_id;
  std::optional<std::int64_t> parent_revision;
  std::string created_at;
};

/// camelCase keys; ordered_json keeps the declaration order (the page's compact text), json
/// sorts them (loopback replies). Absent optional fields are left out.
void to_json(nlohmann::ordered_json& j, const VisualRecord& record);
void to_json(nlohmann::json& j, const VisualRecord& record);
void to_json(nlohmann::ordered_json& j, const VisualRevision& revision);
void to_json(nlohmann::json& j, const VisualRevision& revision);

/// Describes `VisualRecord` and `VisualRevision` for the page.
void describe_visual_records(contract::CommandRegistry& registry);

}  // namespace orvex::visuals
