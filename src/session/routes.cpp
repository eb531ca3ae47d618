// POST /v1/sessions/present: the agent sets its conversation's title, mascot emotion and
// summary. The session service validates and journals each change; the route only reads the
// body's three-state fields (absent: keep, null: clear, text: set). Where the agent session
// manager is shared (the running application), it makes the changes, renaming the live agent
// thread and keeping its own record in step; otherwise the route changes the session row and
// sends the committed events on.
#include "core/error.h"
#include "core/json_members.h"
#include "core/text.h"
#include "ipc/route_table.h"
#include "session/conversation_presenter.h"
#include "session/routes.h"
#include "session/session_service.h"
#include "storage/committed_events.h"

namespace orvex::session {

namespace {

using ipc::RouteCall;

std::optional<PresentationChange> presentation_field(const nlohmann::json& body, const char* key) {
  const nlohmann::json* value = orvex::json::member(body, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_null()) return PresentationChange::clear();
  if (value->is_string()) return PresentationChange::set(value->get<std::string>());
  throw Error("presentation field must be a string or null");
}

nlohmann::json reply_of(const std::string& id, const SessionRecord& record) {
  auto stored = [&](const char* key) -> nlohmann::json {
    if (record.metadata.is_object() && record.metadata.contains(key)) return record.metadata[key];
    return nullptr;
  };
  return nlohmann::json{{"sessionId", id},
                        {"title", record.title},
                        {"emotion", stored("presentationEmotion")},
                        {"summary", stored("presentationSummary")}};
}

nlohmann::json present(const RouteCall& call) {
  const nlohmann::json& body = call.input;
  const nlohmann::json* id_value = orvex::json::member(body, "sessionId");
  if (id_value == nullptr) id_value = orvex::json::member(body, "session_id");
  if (id_value == nullptr || !id_value->is_string() || is_blank(id_value->get_ref<const std::string&>())) {
    throw Error("sessionId is required");
  }
  const std::string id(trim(id_value->get_ref<const std::string&>()));

  std::optional<std::string> title;
  if (const nlohmann::json* given = orvex::json::member(body, "title"); given && given->is_string() && !is_blank(given->get_ref<const std::string&>())) {
    title = std::string(trim(given->get_ref<const std::string&>()));
  }
  const std::optional<PresentationChange> emotion = presentation_field(body, "emotion");
  const std::optional<PresentationChange> summary = presentation_field(body, "summary");
  if (!title && !emotion && !summary) throw Error("session_present requires title, emotion, or summary");

  auto sessions = call.shared<SessionService>("the session service");
  auto events = call.shared<storage::CommittedEvents>("the event broadcast");
  std::shared_ptr<const contract::SharedObjects> shared = call.context.shared.lock();
  std::shared_ptr<ConversationPresenter> presenter =
      shared ? shared->get<ConversationPresenter>() : nullptr;
  // The title is committed before the presentation is checked: a refused emotion or summary
  // leaves the new title in place.
  if (title && presenter) {
    presenter->set_thread_name(id, *title);
  } else if (title) {
    DomainMutation<SessionRecord> renamed = sessions->set_title(id, *title, TitleOrigin::Manual);
    if (renamed.event) events->send(std::move(*renamed.event));
  }
  if (!emotion && !summary) {
    std::optional<SessionRecord> record = sessions->get(id);
    if (!record) throw Error("session not found");
    return reply_of(record->id, *record);
  }
  if (presenter) {
    return presenter->set_presentation(id, emotion.value_or(PresentationChange{}), summary.value_or(PresentationChange{}));
  }
  DomainMutation<SessionRecord> presented =
      sessions->set_presentation(id, emotion.value_or(PresentationChange{}), summary.value_or(PresentationChange{}));
  if (presented.event) events->send(std::move(*presented.event));
  return reply_of(id, presented.record);
}

}  // namespace

void register_routes(ipc::RouteTable& routes) {
  routes.add(ipc::RouteFamily::session_presentation, [](const RouteCall& call) -> std::optional<nlohmann::json> {
    if (call.method == "POST" && call.path == "/v1/sessions/present") return present(call);
    return std::nullopt;
  });
}

SessionRecord require_session(const RouteCall& call, const std::string& session_id) {
  std::optional<SessionRecord> found = call.shared<SessionService>("the session service")->get(session_id);
  if (!found) throw Error("session `" + session_id + "` does not exist");
  return std::move(*found);
}

}  // namespace orvex::session
