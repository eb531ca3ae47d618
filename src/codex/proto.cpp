/*
 * Converts the agent commands' records to and from JSON and describes their shapes to the command
 * contract. Input is read through the RecordSpec objects, answers and failures leave through the
 * to_json overloads, and CodexSessionRecord uses both ways. register_types lists the fields once
 * more for the page's bindings. A field therefore appears in the struct, in its spec or writer and
 * in the contract entry, and the compiler does not notice when one of these lists lacks it, so
 * change them together. Each spec defined here is built on first use and then shared unchanged.
 */
#include "codex/proto.h"

#include "contract/registry.h"
#include "core/json.h"

namespace orvex::codex {

// CodexSessionRecord calls this as a member initializer, so a record built without naming a
// sandbox still holds a usable mode, and its writer puts out a string for that key, not null.
std::string default_sandbox() { return "workspace-write"; }
// Fills CodexSessionRecord::approval_policy in the same way. In CodexSessionStartRequest the
// policy is an optional without this default, so an absent choice stays visible there until other
// code resolves it.
std::string default_approval_policy() { return "untrusted"; }

// Returns a reference to a function-local static. C++ initializes it once, on the first call, even
// when several threads arrive together, and the reference stays valid for later callers. The other
// specs built in this way follow the same pattern.
const json::RecordSpec<CodexSessionStartRequest>& session_start_request_spec() {
  using R = CodexSessionStartRequest;
  // The order of these calls matters to callers that send a positional array, so a field inserted
  // in the middle shifts the ones after it. The keys marked defaulted match the optional_field
  // entries in register_types. local_model_catalog and broker_credential have no key here, so a
  // page that sends one cannot set the member.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("CodexSessionStartRequest")
                                              .field("sessionId", &R::session_id)
                                              .field("workspace", &R::workspace)
                                              .field("baseUrl", &R::base_url)
                                              .defaulted("apiKey", &R::api_key)
                                              .field("model", &R::model)
                                              .field("providerName", &R::provider_name)
                                              .field("providerTitle", &R::provider_title)
                                              .field("providerEnvKey", &R::provider_env_key)
                                              .field("approvalPolicy", &R::approval_policy)
                                              .field("sandbox", &R::sandbox)
                                              .field("serviceTier", &R::service_tier)
                                              .field("threadId", &R::thread_id)
                                              .field("multiAgentVersion", &R::multi_agent_version,
                                                     config::multi_agent_version_spec())
                                              .defaulted("autoCompactTokenLimit", &R::auto_compact_token_limit)
                                              .defaulted("writableRoots", &R::writable_roots);
  return spec;
}

// Takes no provider or workspace settings, because it addresses a conversation that is already
// attached. CodexTurnSendRequest is the form that carries them.
const json::RecordSpec<CodexTurnStartRequest>& turn_start_request_spec() {
  using R = CodexTurnStartRequest;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("CodexTurnStartRequest")
                                              .field("sessionId", &R::session_id)
                                              .field("prompt", &R::prompt)
                                              .field("effort", &R::effort)
                                              .defaulted("clientMessageId", &R::client_message_id);
  return spec;
}

const json::RecordSpec<CodexTurnSendRequest>& turn_send_request_spec() {
  using R = CodexTurnSendRequest;
  // The start object is read with the spec of the plain attach request, so a key added there is
  // accepted here at once, nested under "start". The conversation's id also comes from that nested
  // object; this level has no sessionId of its own.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("CodexTurnSendRequest")
                                              .field("start", &R::start, session_start_request_spec())
                                              .field("prompt", &R::prompt)
                                              .field("effort", &R::effort)
                                              .defaulted("compactBeforeModelSwitch", &R::compact_before_model_switch)
                                              .defaulted("clientMessageId", &R::client_message_id)
                                              .defaulted("images", &R::images);
  return spec;
}

const json::RecordSpec<CodexSessionRequest>& session_request_spec() {
  using R = CodexSessionRequest;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("CodexSessionRequest").field("sessionId", &R::session_id);
  return spec;
}

const json::RecordSpec<CodexThreadReadRequest>& thread_read_request_spec() {
  using R = CodexThreadReadRequest;
  // include_turns starts as true in the struct, so a request whose member is left untouched asks
  // for the turns as well.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("CodexThreadReadRequest")
                                              .field("sessionId", &R::session_id)
                                              .field("threadId", &R::thread_id)
                                              .defaulted("includeTurns", &R::include_turns);
  return spec;
}

const json::RecordSpec<CodexThreadItemsRequest>& thread_items_request_spec() {
  using R = CodexThreadItemsRequest;
  // Both paging members are optionals without a value at first, which keeps "no cursor" and "no
  // limit" distinct from an empty cursor and a limit of 0.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("CodexThreadItemsRequest")
                                              .field("sessionId", &R::session_id)
                                              .field("threadId", &R::thread_id)
                                              .defaulted("cursor", &R::cursor)
                                              .defaulted("limit", &R::limit);
  return spec;
}

// The request type is an alias of the approvals record, so its spec is borrowed as well. A second
// field list here could drift from the one the approval code reads with.
const json::RecordSpec<CodexApprovalDecisionRequest>& approval_decision_request_spec() {
  return approvals::decision_request_spec();
}

const json::RecordSpec<CodexSteerRequest>& steer_request_spec() {
  using R = CodexSteerRequest;
  // Neither key is defaulted, in line with the contract entry, which has no optional field for a
  // steer.
  static const json::RecordSpec<R> spec =
      json::RecordSpec<R>("CodexSteerRequest").field("sessionId", &R::session_id).field("text", &R::text);
  return spec;
}

const json::RecordSpec<CodexSessionRecord>& session_record_spec() {
  using R = CodexSessionRecord;
  // Reads back what the CodexSessionRecord writer below produces, so the keys must stay identical
  // in both. The writer stores an unset title, origin, emotion or summary as null, which is why
  // those members are optionals. The first eight keys are not defaulted: a record is expected to
  // name its thread, workspace, model, provider and status.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("CodexSessionRecord")
                                              .field("sessionId", &R::session_id)
                                              .field("threadId", &R::thread_id)
                                              .field("workspace", &R::workspace)
                                              .field("model", &R::model)
                                              .field("providerName", &R::provider_name)
                                              .field("providerTitle", &R::provider_title)
                                              .field("baseUrl", &R::base_url)
                                              .field("status", &R::status)
                                              .defaulted("title", &R::title)
                                              .defaulted("titleOrigin", &R::title_origin)
                                              .defaulted("presentationEmotion", &R::presentation_emotion)
                                              .defaulted("presentationSummary", &R::presentation_summary)
                                              .defaulted("approvalPolicy", &R::approval_policy)
                                              .defaulted("sandbox", &R::sandbox);
  return spec;
}

// The message is fixed text without ids, so it can be shown to the user as it is. The specific
// cause travels in detail, which is taken by value and moved into the result.
CodexTurnFailure CodexTurnFailure::detached(const std::string& session_id, std::string detail) {
  return CodexTurnFailure{
      .code = "codex_session_detached",
      .message = "The local agent process disconnected before the turn started. Retry to reconnect.",
      .session_id = session_id,
      .detail = std::move(detail),
  };
}

// Splits one Error into two renderings: message() for the user and the fuller debug() text for
// developers. The code is the same whatever the error was, so the page can tell a lost agent from
// other failures but not those failures from each other.
CodexTurnFailure CodexTurnFailure::rejected(const std::string& session_id, const Error& error) {
  return CodexTurnFailure{
      .code = "codex_turn_start_failed",
      .message = error.message(),
      .session_id = session_id,
      .detail = error.debug(),
  };
}

void to_json(nlohmann::ordered_json& j, const CodexSessionInfo& info) {
  // Replaces whatever the caller's value held before, so no old keys survive. ordered_json keeps
  // insertion order, which makes the order of the assignments the order of the output.
  j = nlohmann::ordered_json::object();
  j["sessionId"] = info.session_id;
  j["threadId"] = info.thread_id;
  // The key is written even without a turn, as null, so a reader can rely on its presence.
  j["turnId"] = json::or_null(info.turn_id);
}

// Writes all members, including the unset optionals, so each record has the same keys whatever its
// state. A new member needs a line here and one in session_record_spec; without the first it is
// lost on saving, without the second on loading.
void to_json(nlohmann::ordered_json& j, const CodexSessionRecord& record) {
  j = nlohmann::ordered_json::object();
  j["sessionId"] = record.session_id;
  j["threadId"] = record.thread_id;
  j["workspace"] = record.workspace;
  j["model"] = record.model;
  j["providerName"] = record.provider_name;
  j["providerTitle"] = record.provider_title;
  j["baseUrl"] = record.base_url;
  j["status"] = record.status;
  j["title"] = json::or_null(record.title);
  j["titleOrigin"] = json::or_null(record.title_origin);
  j["presentationEmotion"] = json::or_null(record.presentation_emotion);
  j["presentationSummary"] = json::or_null(record.presentation_summary);
  // These two members are plain strings with defaults, so they need no or_null, and the contract
  // types them "text" rather than "text?".
  j["approvalPolicy"] = record.approval_policy;
  j["sandbox"] = record.sandbox;
}

void to_json(nlohmann::json& j, const CodexTurnFailure& failure) {
  // Each inner pair starts with a string, which makes nlohmann::json build an object from the list
  // instead of an array. The order of the pairs has no effect on the output, since this type sorts
  // its keys.
  j = nlohmann::json{{"code", failure.code},
                     {"message", failure.message},
                     {"sessionId", failure.session_id},
                     {"detail", failure.detail}};
}

// Describes the shapes under their C++ member names, in snake_case, while the specs above use the
// camelCase keys. Two properties are kept apart: a type ending in "?" may be null, and
// optional_field marks a key that may be left out. client_message_id is both, whereas
// provider_name in a start is nullable but not optional. Each field_docs call belongs to the field
// just before it.
void register_types(contract::CommandRegistry& registry) {
  constexpr std::string_view kModule = "orvex::codex::proto";

  registry.structure("CodexSessionStartRequest", kModule)
      .field("session_id", "text")
      .field("workspace", "text")
      .field("base_url", "text")
      .optional_field("api_key", "text")
      .field("model", "text")
      .field("provider_name", "text?")
      .field("provider_title", "text?")
      .field("provider_env_key", "text?")
      .field("approval_policy", "text?")
      .field("sandbox", "text?")
      .field("service_tier", "text?")
      .field("thread_id", "text?")
      .field("multi_agent_version", "MultiAgentVersion?")
      // The page may pass any value here; the host reads an unsigned 64-bit count or null.
      .optional_field("auto_compact_token_limit", "json")
      .optional_field("writable_roots", "[text]")
      .field_docs(" The host populates the exact writable roots for this conversation and\n"
                  " discards page input in `prepare_codex_start` before launch.");
  // The host-only fields (local model catalogue, credential brokering flag) are never read from
  // the page nor written, so the bindings do not offer them.

  registry.structure("CodexTurnStartRequest", kModule)
      .field("session_id", "text")
      .field("prompt", "text")
      .field("effort", "text?")
      .optional_field("client_message_id", "text?")
      .field_docs(" The page's optimistic message-bubble id. When present, the journalled\n"
                  " `message.created` event reuses it as the message id, so the host event\n"
                  " collapses onto the bubble already shown.");

  registry.structure("CodexTurnSendRequest", kModule)
      .docs(" One atomic intent of the page: attach the agent to the conversation when\n"
            " needed and start the turn. The page never sees an attachment without its\n"
            " turn.")
      .field("start", "CodexSessionStartRequest")
      .field("prompt", "text")
      .field("effort", "text?")
      .optional_field("compact_before_model_switch", "bool")
      .field_docs(" When the destination model differs from the live attachment, compact the\n"
                  " thread on the source model before re-binding. `modelSwitchPlan` sets it\n"
                  " only when the thread already has history; empty threads skip compaction.")
      .optional_field("client_message_id", "text?")
      .field_docs(" Same ownership as [`CodexTurnStartRequest::client_message_id`].")
      .optional_field("images", "[text]")
      .field_docs(" Absolute paths of image files sent with the prompt, each inside the\n"
                  " conversation's folders or the application's attachment folder; the agent\n"
                  " reads them and hands them to the model as pictures.");

  registry.structure("CodexSessionRequest", kModule).field("session_id", "text");

  registry.structure("CodexThreadReadRequest", kModule)
      .field("session_id", "text")
      .field("thread_id", "text")
      .optional_field("include_turns", "bool");

  registry.structure("CodexThreadItemsRequest", kModule)
      .field("session_id", "text")
      .field("thread_id", "text")
      .optional_field("cursor", "text?")
      .optional_field("limit", "u32?");

  registry.structure("CodexSteerRequest", kModule).field("session_id", "text").field("text", "text");

  registry.structure("CodexSessionInfo", kModule)
      .field("session_id", "text")
      .field("thread_id", "text")
      .field("turn_id", "text?");

  registry.structure("CodexTurnFailure", kModule)
      .docs(" A typed failure, so that the page can react to a lost agent process without\n"
            " parsing free-form text or showing raw ids in a toast.")
      .field("code", "text")
      .field("message", "text")
      .field("session_id", "text")
      .field("detail", "text")
      .field_docs(" Developer-facing text. The renderer keeps this out of user surfaces.");

  // provider_name and provider_title are plain text here but nullable in CodexSessionStartRequest,
  // so code that turns a start into a record must settle on a string for each.
  registry.structure("CodexSessionRecord", kModule)
      .field("session_id", "text")
      .field("thread_id", "text")
      .field("workspace", "text")
      .field("model", "text")
      .field("provider_name", "text")
      .field("provider_title", "text")
      .field("base_url", "text")
      .field("status", "text")
      .optional_field("title", "text?")
      .optional_field("title_origin", "text?")
      .optional_field("presentation_emotion", "text?")
      .optional_field("presentation_summary", "text?")
      .optional_field("approval_policy", "text")
      .optional_field("sandbox", "text");
}

}  // namespace orvex::codex
