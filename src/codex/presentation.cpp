// A conversation's title and presentation as the agent sets them through its session tool: the
// live thread, the agent's record and the session row are kept in step, so that the agent's next
// start (which writes the record's values into the row) keeps them.
#include "codex/manager.h"
#include "core/error.h"
#include "core/json_members.h"
#include "core/report.h"
#include "core/text.h"

namespace orvex::codex {

namespace {

std::optional<std::string> text_of(const nlohmann::json& metadata, const char* key) {
  const nlohmann::json* value = json::member(metadata, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

void apply_change(std::optional<std::string>& stored, const session::PresentationChange& change) {
  switch (change.op) {
    case session::PresentationChange::Op::Keep:
      break;
    case session::PresentationChange::Op::Clear:
      stored.reset();
      break;
    case session::PresentationChange::Op::Set:
      stored = change.value;
      break;
  }
}

}  // namespace

void CodexManager::set_thread_name(const std::string& session_id, const std::string& title) const {
  const std::string name(trim(title));
  if (name.empty()) throw Error("session title must not be empty");
  const std::shared_ptr<Session> live = attachments_->find(session_id);
  // The agent's refusal ends the call before anything is stored.
  if (live && live->server) live->server->request("thread/name/set", {{"threadId", live->thread_id}, {"name", name}});
  {
    std::unique_lock lock(records_->mutex);
    if (auto it = records_->map.find(session_id); it != records_->map.end()) {
      it->second.title = name;
      it->second.title_origin = "manual";
    }
  }
  try {
    persist_records();
  } catch (...) {
    report("write " + records_path_.string() + ": " + to_error(std::current_exception()).chain());
  }
  try {
    auto change = core_.set_title(session_id, name, session::TitleOrigin::Manual);
    if (change && change->event) core_.broadcast_committed(*change->event);
  } catch (...) {
    report("store the title of session " + session_id + ": " + to_error(std::current_exception()).chain());
  }
}

nlohmann::json CodexManager::set_presentation(const std::string& session_id, const session::PresentationChange& emotion,
                                              const session::PresentationChange& summary) const {
  std::optional<session::DomainMutation<session::SessionRecord>> change =
      core_.set_presentation(session_id, emotion, summary);
  if (change && change->event) {
    try {
      core_.broadcast_committed(*change->event);
    } catch (...) {
      // The change is committed; the page reads it from the journal.
    }
  }
  std::optional<CodexSessionRecord> record;
  {
    std::unique_lock lock(records_->mutex);
    if (auto it = records_->map.find(session_id); it != records_->map.end()) {
      if (change) {
        it->second.presentation_emotion = text_of(change->record.metadata, "presentationEmotion");
        it->second.presentation_summary = text_of(change->record.metadata, "presentationSummary");
      } else {
        apply_change(it->second.presentation_emotion, emotion);
        apply_change(it->second.presentation_summary, summary);
      }
      record = it->second;
    }
  }
  if (record) {
    try {
      persist_records();
    } catch (...) {
      report("write " + records_path_.string() + ": " + to_error(std::current_exception()).chain());
    }
  }
  // The row's values where it changed, else the record's.
  auto shown = [&](const char* key, const std::optional<std::string>& kept) -> nlohmann::json {
    if (change) {
      if (const nlohmann::json* value = json::member(change->record.metadata, key)) return *value;
    }
    return kept ? nlohmann::json(*kept) : nlohmann::json();
  };
  nlohmann::json title;
  if (change) {
    title = change->record.title;
  } else if (record && record->title) {
    title = *record->title;
  }
  return nlohmann::json{{"sessionId", session_id},
                        {"title", std::move(title)},
                        {"emotion", shown("presentationEmotion", record ? record->presentation_emotion : std::nullopt)},
                        {"summary", shown("presentationSummary", record ? record->presentation_summary : std::nullopt)}};
}

}  // namespace orvex::codex
