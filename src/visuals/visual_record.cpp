/*
 * Writes a visual's current state and its numbered revisions as JSON objects, and gives the
 * command registry the shape of both. One template body per struct serves both nlohmann JSON
 * flavours, so the paired to_json overloads cannot drift apart in their keys. The field names are
 * spelled by hand in two places, camelCase in the writers and snake_case in the description, so a
 * new struct field has to be added to both.
 */
#include "visuals/visual_record.h"

#include "contract/registry.h"
#include "core/json_record_writer.h"

namespace orvex::visuals {
namespace {

using json::embed;
using json::put_present;

// J is nlohmann::json or nlohmann::ordered_json. With ordered_json the order of these statements
// is the order of the keys in the text, so it follows the struct's declaration.
template <class J>
void write_record(J& j, const VisualRecord& r) {
  // Starting from a fresh object drops whatever the caller's value held, so no stale key survives
  // beside the new ones.
  j = J::object();
  j["schemaVersion"] = r.schema_version;
  j["id"] = r.id;
  j["currentRevision"] = r.current_revision;
  j["title"] = r.title;
  j["templateId"] = r.template_id;
  j["status"] = std::string(visual_status_text(r.status));
  j["rendererKind"] = std::string(renderer_kind_text(r.renderer_kind));
  // The member is a plain nlohmann::json while J may be the ordered flavour, hence embed. Keys
  // inside the bindings are sorted in either case, because the plain flavour had already sorted
  // them.
  j["bindings"] = embed<J>(r.bindings);
  put_present(j, "sessionId", r.session_id);
  put_present(j, "messageId", r.message_id);
  put_present(j, "runId", r.run_id);
  put_present(j, "traceId", r.trace_id);
  put_present(j, "parentVisualId", r.parent_visual_id);
  put_present(j, "sourceAgentId", r.source_agent_id);
  put_present(j, "sourceModel", r.source_model);
  put_present(j, "contentDigest", r.content_digest);
  put_present(j, "previewDigest", r.preview_digest);
  j["metadata"] = embed<J>(r.metadata);
  j["createdAt"] = r.created_at;
  j["updatedAt"] = r.updated_at;
}

template <class J>
void write_revision(J& j, const VisualRevision& r) {
  j = J::object();
  j["visualId"] = r.visual_id;
  j["revision"] = r.revision;
  j["templateId"] = r.template_id;
  j["rendererKind"] = std::string(renderer_kind_text(r.renderer_kind));
  put_present(j, "contentDigest", r.content_digest);
  put_present(j, "bindingsDigest", r.bindings_digest);
  // Bindings are optional on a revision but not on a record: a revision without them gets no key,
  // where a record would show an empty object.
  put_present(j, "bindings", r.bindings);
  put_present(j, "previewDigest", r.preview_digest);
  put_present(j, "authorAgentId", r.author_agent_id);
  put_present(j, "parentRevision", r.parent_revision);
  j["createdAt"] = r.created_at;
}

}  // namespace

// These overloads stay outside the unnamed namespace, beside their types, so that nlohmann finds
// them by argument-dependent lookup.
void to_json(nlohmann::ordered_json& j, const VisualRecord& record) { write_record(j, record); }
void to_json(nlohmann::json& j, const VisualRecord& record) { write_record(j, record); }
void to_json(nlohmann::ordered_json& j, const VisualRevision& revision) { write_revision(j, revision); }
void to_json(nlohmann::json& j, const VisualRevision& revision) { write_revision(j, revision); }

void describe_visual_records(contract::CommandRegistry& registry) {
  constexpr std::string_view kModule = "orvex::visuals::models";
  // Revision numbers and free JSON reach the page as opaque values; optional fields are left
  // out while absent.
  registry.structure("VisualRecord", kModule)
      .field("schema_version", "text")
      .field("id", "text")
      .field("current_revision", "int")
      .field("title", "text")
      .field("template_id", "text")
      .field("status", "VisualStatus")
      .field("renderer_kind", "RendererKind")
      .field("bindings", "json")
      .optional_field("session_id", "text?")
      .optional_field("message_id", "text?")
      .optional_field("run_id", "text?")
      .optional_field("trace_id", "text?")
      .optional_field("parent_visual_id", "text?")
      .optional_field("source_agent_id", "text?")
      .optional_field("source_model", "text?")
      .optional_field("content_digest", "text?")
      .optional_field("preview_digest", "text?")
      .field("metadata", "json")
      .field("created_at", "text")
      .field("updated_at", "text");
  // The type words "VisualStatus" and "RendererKind" refer to the enumerations that
  // describe_visual_status registers under the same module name.
  registry.structure("VisualRevision", kModule)
      .field("visual_id", "text")
      .field("revision", "int")
      .field("template_id", "text")
      .field("renderer_kind", "RendererKind")
      .optional_field("content_digest", "text?")
      .optional_field("bindings_digest", "text?")
      .optional_field("bindings", "json")
      .optional_field("preview_digest", "text?")
      .optional_field("author_agent_id", "text?")
      .optional_field("parent_revision", "int")
      .field("created_at", "text");
}

}  // namespace orvex::visuals
