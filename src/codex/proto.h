// The records that cross the boundary of the agent commands: what the page sends to attach a
// conversation to the coding agent, start, send and steer turns, read threads and decide
// approvals; what the host answers (CodexSessionInfo, the typed CodexTurnFailure); and the
// per-conversation record that CodexManager keeps in threads.json and lists to the page.
//
// Request types are only read, CodexSessionInfo and CodexTurnFailure only written, and
// CodexSessionRecord both. Each request reads from an object (keys camelCase, unknown keys
// ignored) or from a positional array, with the JSON reader's fixed messages. Plain values;
// thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "approvals/commands.h"
#include "config/multi_agent.h"
#include "core/error.h"
#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::codex {

/// "workspace-write": the sandbox mode when a start names none.
std::string default_sandbox();
/// "untrusted": the approval policy when a start names none.
std::string default_approval_policy();

/// Attaches the agent to a conversation (starting it when needed) with a model provider and
/// policies. The page leaves apiKey out; the host stages it during provider preparation.
struct CodexSessionStartRequest {
  std::string session_id;
  std::string workspace;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::optional<std::string> provider_name;
  std::optional<std::string> provider_title;
  std::optional<std::string> provider_env_key;
  std::optional<std::string> approval_policy;
  std::optional<std::string> sandbox;
  std::optional<std::string> service_tier;
  std::optional<std::string> thread_id;
  std::optional<config::MultiAgentVersion> multi_agent_version;
  std::optional<std::uint64_t> auto_compact_token_limit;
  /// Whatever the page sends here is discarded before launch; the host sets the conversation's
  /// granted roots.
  std::vector<std::string> writable_roots;

  // Host only: never read from the page, never written.
  /// The local model catalogue envelope, set after the local model's residency check.
  std::optional<nlohmann::json> local_model_catalog;
  /// Set when api_key holds a user credential that must move into the credential proxy before
  /// any child process can see it.
  bool broker_credential = false;
};

/// Starts a turn on an attached conversation.
struct CodexTurnStartRequest {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> effort;
  /// The page's optimistic message id, reused by the journalled "message.created" event.
  std::optional<std::string> client_message_id;
};

/// Attach when needed, then start the turn: one intent of the page.
struct CodexTurnSendRequest {
  CodexSessionStartRequest start;
  std::string prompt;
  std::optional<std::string> effort;
  bool compact_before_model_switch = false;
  std::optional<std::string> client_message_id;
  /// Image files that go with the prompt, by absolute path; see turn_images.h.
  std::vector<std::string> images;
};

/// Names a conversation.
struct CodexSessionRequest {
  std::string session_id;
};

struct CodexThreadReadRequest {
  std::string session_id;
  std::string thread_id;
  bool include_turns = true;
};

struct CodexThreadItemsRequest {
  std::string session_id;
  std::string thread_id;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};

/// The user's decision on one pending approval; the approval broker owns the record and its
/// page command.
using CodexApprovalDecisionRequest = approvals::CodexApprovalDecisionRequest;

struct CodexSteerRequest {
  std::string session_id;
  std::string text;
};

/// The answer of the attach and turn commands.
struct CodexSessionInfo {
  std::string session_id;
  std::string thread_id;
  std::optional<std::string> turn_id;
};

/// A failure the page can react to without parsing free text: a lost agent process, or any
/// other reason why a turn did not start.
struct CodexTurnFailure {
  std::string code;
  std::string message;
  std::string session_id;
  std::string detail;

  /// "codex_session_detached": the agent process went away before the turn started.
  static CodexTurnFailure detached(const std::string& session_id, std::string detail);
  /// "codex_turn_start_failed": the error's outermost message, and its developer rendering.
  static CodexTurnFailure rejected(const std::string& session_id, const Error& error);
};

/// One conversation's record, kept by CodexManager and stored in threads.json.
struct CodexSessionRecord {
  std::string session_id;
  std::string thread_id;
  std::string workspace;
  std::string model;
  std::string provider_name;
  std::string provider_title;
  std::string base_url;
  std::string status;
  std::optional<std::string> title;
  std::optional<std::string> title_origin;
  std::optional<std::string> presentation_emotion;
  std::optional<std::string> presentation_summary;
  std::string approval_policy = default_approval_policy();
  std::string sandbox = default_sandbox();

  bool operator==(const CodexSessionRecord&) const = default;
};

// Readers. Each reads an object or a positional array and throws the reader's Error.
const json::RecordSpec<CodexSessionStartRequest>& session_start_request_spec();
const json::RecordSpec<CodexTurnStartRequest>& turn_start_request_spec();
const json::RecordSpec<CodexTurnSendRequest>& turn_send_request_spec();
const json::RecordSpec<CodexSessionRequest>& session_request_spec();
const json::RecordSpec<CodexThreadReadRequest>& thread_read_request_spec();
const json::RecordSpec<CodexThreadItemsRequest>& thread_items_request_spec();
const json::RecordSpec<CodexApprovalDecisionRequest>& approval_decision_request_spec();
const json::RecordSpec<CodexSteerRequest>& steer_request_spec();
const json::RecordSpec<CodexSessionRecord>& session_record_spec();

// Writers: every field under its key in declaration order, a missing value as null.
void to_json(nlohmann::ordered_json& j, const CodexSessionInfo& info);
void to_json(nlohmann::ordered_json& j, const CodexSessionRecord& record);
/// A value whose keys come out sorted: code, detail, message, sessionId.
void to_json(nlohmann::json& j, const CodexTurnFailure& failure);

/// Describes the eleven types to the command contract's type catalog.
void register_types(contract::CommandRegistry& registry);

}  // namespace orvex::codex
