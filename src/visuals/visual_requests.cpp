/*
 * Holds the field tables by which the create, update and list requests are decoded, and describes
 * the same requests to the command registry. Each from_json fetches its table and lets it read the
 * whole request in one call. A table pairs a JSON key with a struct member, and its order matters
 * because a request may also arrive as an array of values without keys. The description repeats
 * the members under their snake_case names, so a change to one list has to be made in the other.
 */
#include "visuals/visual_requests.h"

#include "contract/registry.h"

namespace orvex::visuals {

// The table is built on the first call and shared from then on; the language guarantees that
// concurrent first calls build it once. The reference stays valid until the program ends.
const json::RecordSpec<VisualCreateRequest>& visual_create_request_spec() {
  using R = VisualCreateRequest;
  // In the array form the place in this chain decides the member: element 0 is template_id, 1 is
  // title, 2 is bindings, 3 is id. Inserting a field in the middle shifts the meaning of each
  // later element. The two enumerations pass their strict specs, so a misspelt status is refused
  // and does not become Draft.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("VisualCreateRequest")
                                              .field("templateId", &R::template_id)
                                              .field("title", &R::title)
                                              .field("bindings", &R::bindings)
                                              .field("id", &R::id)
                                              .field("status", &R::status, visual_status_spec())
                                              .field("rendererKind", &R::renderer_kind, renderer_kind_spec())
                                              .field("sessionId", &R::session_id)
                                              .field("messageId", &R::message_id)
                                              .field("runId", &R::run_id)
                                              .field("traceId", &R::trace_id)
                                              .field("parentVisualId", &R::parent_visual_id)
                                              .field("sourceAgentId", &R::source_agent_id)
                                              .field("sourceModel", &R::source_model)
                                              .field("content", &R::content)
                                              .field("metadata", &R::metadata);
  return spec;
}

// Every member is optional, so {} decodes to a request without changes. Since null counts as a
// missing key, {"title": null} keeps the stored title and does not clear it. Keys such as
// templateId or sessionId have no entry here and are ignored in the object form.
const json::RecordSpec<VisualUpdateRequest>& visual_update_request_spec() {
  using R = VisualUpdateRequest;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("VisualUpdateRequest")
                                              .field("title", &R::title)
                                              .field("bindings", &R::bindings)
                                              .field("status", &R::status, visual_status_spec())
                                              .field("rendererKind", &R::renderer_kind, renderer_kind_spec())
                                              .field("messageId", &R::message_id)
                                              .field("runId", &R::run_id)
                                              .field("traceId", &R::trace_id)
                                              .field("content", &R::content)
                                              .field("metadata", &R::metadata)
                                              .field("bumpRevision", &R::bump_revision);
  return spec;
}

// Status is plain text here, without the enumeration's spec, so "Live" with a capital passes
// decoding although the create request would refuse it. No range is attached to limit or offset
// either; bounding them is left to the listing.
const json::RecordSpec<VisualQuery>& visual_query_spec() {
  using R = VisualQuery;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("VisualQuery")
                                              .field("status", &R::status)
                                              .field("sessionId", &R::session_id)
                                              .field("templateId", &R::template_id)
                                              .field("search", &R::search)
                                              .field("limit", &R::limit)
                                              .field("offset", &R::offset);
  return spec;
}

void from_json(const nlohmann::json& j, VisualCreateRequest& request) {
  // The assignment replaces the whole request: members missing from the JSON return to their
  // defaults and do not keep earlier contents. When the read throws, the assignment is not reached
  // and the request stays as it was.
  request = visual_create_request_spec().read(j);
}
void from_json(const nlohmann::json& j, VisualUpdateRequest& request) {
  request = visual_update_request_spec().read(j);
}
void from_json(const nlohmann::json& j, VisualQuery& query) { query = visual_query_spec().read(j); }

void describe_visual_requests(contract::CommandRegistry& registry) {
  constexpr std::string_view kModule = "orvex::visuals::models";
  // Free JSON and the paging integers are exported as the opaque value; no field is marked as
  // one that may be left out.
  registry.structure("VisualCreateRequest", kModule)
      .field("template_id", "text")
      .field("title", "text?")
      .field("bindings", "json")
      .field("id", "text?")
      .field("status", "VisualStatus?")
      .field("renderer_kind", "RendererKind?")
      .field("session_id", "text?")
      .field("message_id", "text?")
      .field("run_id", "text?")
      .field("trace_id", "text?")
      .field("parent_visual_id", "text?")
      .field("source_agent_id", "text?")
      .field("source_model", "text?")
      .field("content", "text?")
      .field("metadata", "json");
  // The field_docs call names no field; its text belongs to bump_revision just before it, so the
  // two have to stay together.
  registry.structure("VisualUpdateRequest", kModule)
      .field("title", "text?")
      .field("bindings", "json")
      .field("status", "VisualStatus?")
      .field("renderer_kind", "RendererKind?")
      .field("message_id", "text?")
      .field("run_id", "text?")
      .field("trace_id", "text?")
      .field("content", "text?")
      .field("metadata", "json")
      .field("bump_revision", "bool?")
      .field_docs(" When true, content/bindings changes create a new revision.");
  // Status is described as text to match the decoding table, where the create and update requests
  // name the VisualStatus type.
  registry.structure("VisualQuery", kModule)
      .field("status", "text?")
      .field("session_id", "text?")
      .field("template_id", "text?")
      .field("search", "text?")
      .field("limit", "json")
      .field("offset", "json");
}

}  // namespace orvex::visuals
