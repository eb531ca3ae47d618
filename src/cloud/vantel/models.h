// The records exchanged with the hosted research-agent runtime Vantel, with snake_case member
// names: the request bodies the client writes (members in declared order, compact JSON), the
// answers it reads leniently (unknown members ignored; a projection keeps them), and the checks
// that give the records their meaning: required texts per command kind, generations that never
// go back, the receipt statuses this desktop understands and the schema identifiers.
//
// Values only; every function here is pure and thread-safe. Validation failures throw an
// orvex::Error whose message is the rule's text ("command_id is required", ...); the client
// turns them into its protocol error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::cloud::vantel {

inline constexpr std::string_view kReceiptSchema = "tmq.vantel-runtime-command-receipt.v1";
inline constexpr std::string_view kEventSchema = "tmq.vantel-runtime-event.v1";

enum class RuntimeKind { Sync, Async };
enum class ExecutionMode { Fast, Standard, Deep };
enum class SyncCommandKind { OperatorMessage, Intervene, AnswerInteraction, Pause, Resume, Close };
enum class AsyncCommandKind {
  Pause,
  Resume,
  Cancel,
  ProvideInput,
  AnswerInteraction,
  Message,
  Intervene,
  RedirectObjective,
  RequestCheckpoint,
};

/// The written words: "sync", "standard", "operator_message", "request_checkpoint", ...
std::string_view runtime_kind_text(RuntimeKind kind);
std::string_view execution_mode_text(ExecutionMode mode);
std::string_view sync_command_kind_text(SyncCommandKind kind);
std::string_view async_command_kind_text(AsyncCommandKind kind);

/// Exactly "sync" or "async" (case-sensitive); anything else fails with the unknown-variant text.
const json::EnumSpec<RuntimeKind>& runtime_kind_spec();

/// Where in the maker's hierarchy a runtime works. Absent members are not written.
struct RuntimeBinding {
  std::optional<std::string> factory_id;
  std::optional<std::string> project_id;
  std::optional<std::string> effort_id;
  std::optional<std::string> run_id;

  bool operator==(const RuntimeBinding&) const = default;
};

struct SyncCreateRequest {
  std::string objective;
  std::string idempotency_key;
  RuntimeBinding binding;
  nlohmann::json metadata = nlohmann::json::object();
  ExecutionMode execution_mode = ExecutionMode::Standard;
  bool require_operator_approval = false;
};

struct SyncCommandRequest {
  std::string command_id;
  std::string idempotency_key;
  std::uint64_t expected_generation = 0;
  SyncCommandKind command_kind = SyncCommandKind::OperatorMessage;
  nlohmann::json payload = nlohmann::json::object();
  ExecutionMode execution_mode = ExecutionMode::Standard;
  std::string mode = "sync";
  std::vector<std::string> evidence_refs;

  /// An operator message: payload {"body", "context": {}, "turn_id": the command id}, standard
  /// execution, mode "sync", no evidence references.
  static SyncCommandRequest operator_message(std::string command_id, std::string idempotency_key,
                                             std::uint64_t expected_generation, std::string body);

  /// The ids, the mode and the payload members the kind needs, in that order.
  void validate() const;
};

/// The async runtime's limits; the four caps are written only when present.
struct AsyncBudget {
  std::optional<std::uint64_t> maximum_cost_cents;
  std::optional<std::uint64_t> maximum_daily_cost_cents;
  std::optional<std::uint64_t> maximum_monthly_cost_cents;
  std::optional<std::uint64_t> maximum_cycles;
  std::uint64_t maximum_concurrent_runs = 1;
};

struct AsyncEnsureRequest {
  std::string objective;
  std::string idempotency_key;
  RuntimeBinding binding;
  AsyncBudget budget;
  nlohmann::json metadata = nlohmann::json::object();
  std::uint8_t factory_ready_wait_seconds = 0;

  void validate() const;
};

struct AsyncCommandRequest {
  std::string command_id;
  std::string idempotency_key;
  std::uint64_t expected_generation = 0;
  AsyncCommandKind command_kind = AsyncCommandKind::Message;
  nlohmann::json payload = nlohmann::json::object();

  /// A message: payload {"body", "context"}.
  static AsyncCommandRequest message(std::string command_id, std::string idempotency_key,
                                     std::uint64_t expected_generation, std::string body, nlohmann::json context);

  void validate() const;
};

/// The runtime's answer to a command.
struct CommandReceipt {
  std::string schema_version;
  std::string command_id;
  RuntimeKind runtime_kind = RuntimeKind::Sync;
  std::string runtime_id;
  std::string status;
  std::uint64_t previous_generation = 0;
  std::uint64_t state_generation = 0;
  std::string decision_code;
  std::string created_at;
  std::optional<nlohmann::json> actuation;  ///< null reads as absent; written as null
  bool duplicate = false;

  /// "completed" for noop, applied, received and delivered; "rejected" for refused, conflict
  /// and superseded; any other status throws "unsupported command receipt status: {status}".
  std::string local_terminal_status() const;
  /// Schema, echoed command id, generations not going back, a known status, in that order.
  void validate_for(std::string_view command_id) const;

  bool operator==(const CommandReceipt&) const = default;
};

/// The runtime's current view of a sync session or of the async runtime. Members this record
/// does not name are kept in `extra` and written back beside the named ones.
struct RuntimeProjection {
  std::optional<std::string> sync_session_id;
  std::optional<std::string> async_runtime_id;
  std::optional<std::string> async_assignment_id;
  std::string status;
  std::uint64_t state_generation = 0;
  std::uint64_t last_event_sequence = 0;
  nlohmann::json extra = nlohmann::json::object();

  /// True when both async ids are present and differ.
  bool async_identity_drifted() const;

  bool operator==(const RuntimeProjection&) const = default;
};

/// One event of a runtime's stream.
struct VantelEvent {
  std::string schema_version;
  std::string event_id;
  RuntimeKind runtime_kind = RuntimeKind::Sync;
  std::string runtime_id;
  std::uint64_t sequence = 0;
  std::uint64_t previous_state_generation = 0;
  std::uint64_t state_generation = 0;
  std::string event_kind;
  std::string command_id;
  nlohmann::json payload;
  std::string created_at;

  /// Schema, sequence from 1, a generation that is not 0 and not below the previous one, then
  /// non-blank event and runtime ids.
  void validate() const;

  bool operator==(const VantelEvent&) const = default;
};

/// Succeeds when the payload's member `first`, or else `second`, is a non-blank string;
/// otherwise throws "{first} requires {first}[ or {second}]".
void require_payload_text(const nlohmann::json& payload, std::string_view first,
                          std::optional<std::string_view> second = std::nullopt);

// Writers. Requests and receipts keep their declared member order in the ordered form; the
// value forms (sorted keys) are what the desktop stores and forwards.
void to_json(nlohmann::ordered_json& j, const RuntimeBinding& binding);
void to_json(nlohmann::ordered_json& j, const SyncCreateRequest& request);
void to_json(nlohmann::ordered_json& j, const SyncCommandRequest& request);
void to_json(nlohmann::ordered_json& j, const AsyncBudget& budget);
void to_json(nlohmann::ordered_json& j, const AsyncEnsureRequest& request);
void to_json(nlohmann::ordered_json& j, const AsyncCommandRequest& request);
void to_json(nlohmann::ordered_json& j, const CommandReceipt& receipt);
void to_json(nlohmann::json& j, const CommandReceipt& receipt);
/// The six named members (absent ids as null) and every kept member.
void to_json(nlohmann::json& j, const RuntimeProjection& projection);

// Readers of answers; they throw the JSON reader's messages.
const json::RecordSpec<CommandReceipt>& command_receipt_spec();
const json::RecordSpec<RuntimeProjection>& runtime_projection_spec();
const json::RecordSpec<VantelEvent>& vantel_event_spec();
/// One page of events in any of its four shapes: a bare array, or an object with "events",
/// "items" or "data". Fails with "data did not match any variant of untagged enum
/// EventListResponse" when none fits.
std::vector<VantelEvent> read_event_page(const json::Input& in);

}  // namespace orvex::cloud::vantel
