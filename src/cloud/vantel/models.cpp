#include "cloud/vantel/models.h"

#include "core/error.h"
#include "core/text.h"

namespace orvex::cloud::vantel {

namespace {

using json::RecordSpec;
using nlohmann::ordered_json;

void require_text(std::string_view value, std::string_view name) {
  if (is_blank(value)) throw Error(std::string(name) + " is required");
}

// Whether the payload's member is a string with a visible character.
bool has_text(const nlohmann::json& payload, std::string_view name) {
  if (!payload.is_object()) return false;
  auto member = payload.find(std::string(name));
  return member != payload.end() && member->is_string() && !is_blank(member->get_ref<const std::string&>());
}

void put_optional(ordered_json& j, const char* key, const std::optional<std::string>& value) {
  if (value) j[key] = *value;
}

void put_optional(ordered_json& j, const char* key, const std::optional<std::uint64_t>& value) {
  if (value) j[key] = *value;
}

struct EventsShape {
  std::vector<VantelEvent> events;
};

const RecordSpec<EventsShape>& events_shape(const char* member) {
  // One description per member name; they live as long as the program.
  static const RecordSpec<EventsShape> events =
      RecordSpec<EventsShape>("EventsPage").field("events", &EventsShape::events, vantel_event_spec()).object_only();
  static const RecordSpec<EventsShape> items =
      RecordSpec<EventsShape>("ItemsPage").field("items", &EventsShape::events, vantel_event_spec()).object_only();
  static const RecordSpec<EventsShape> data =
      RecordSpec<EventsShape>("DataPage").field("data", &EventsShape::events, vantel_event_spec()).object_only();
  std::string_view name(member);
  if (name == "events") return events;
  if (name == "items") return items;
  return data;
}

}  // namespace

const json::EnumSpec<RuntimeKind>& runtime_kind_spec() {
  static const json::EnumSpec<RuntimeKind> spec("RuntimeKind", {{"sync", RuntimeKind::Sync}, {"async", RuntimeKind::Async}});
  return spec;
}

std::string_view runtime_kind_text(RuntimeKind kind) { return runtime_kind_spec().word(kind); }

std::string_view execution_mode_text(ExecutionMode mode) {
  static const json::EnumSpec<ExecutionMode> spec(
      "ExecutionMode",
      {{"fast", ExecutionMode::Fast}, {"standard", ExecutionMode::Standard}, {"deep", ExecutionMode::Deep}});
  return spec.word(mode);
}

std::string_view sync_command_kind_text(SyncCommandKind kind) {
  static const json::EnumSpec<SyncCommandKind> spec("SyncCommandKind",
                                                    {{"operator_message", SyncCommandKind::OperatorMessage},
                                                     {"intervene", SyncCommandKind::Intervene},
                                                     {"answer_interaction", SyncCommandKind::AnswerInteraction},
                                                     {"pause", SyncCommandKind::Pause},
                                                     {"resume", SyncCommandKind::Resume},
                                                     {"close", SyncCommandKind::Close}});
  return spec.word(kind);
}

std::string_view async_command_kind_text(AsyncCommandKind kind) {
  static const json::EnumSpec<AsyncCommandKind> spec("AsyncCommandKind",
                                                     {{"pause", AsyncCommandKind::Pause},
                                                      {"resume", AsyncCommandKind::Resume},
                                                      {"cancel", AsyncCommandKind::Cancel},
                                                      {"provide_input", AsyncCommandKind::ProvideInput},
                                                      {"answer_interaction", AsyncCommandKind::AnswerInteraction},
                                                      {"message", AsyncCommandKind::Message},
                                                      {"intervene", AsyncCommandKind::Intervene},
                                                      {"redirect_objective", AsyncCommandKind::RedirectObjective},
                                                      {"request_checkpoint", AsyncCommandKind::RequestCheckpoint}});
  return spec.word(kind);
}

void require_payload_text(const nlohmann::json& payload, std::string_view first, std::optional<std::string_view> second) {
  if (has_text(payload, first)) return;
  if (second && has_text(payload, *second)) return;
  std::string names(first);
  if (second) names += " or " + std::string(*second);
  throw Error(std::string(first) + " requires " + names);
}

SyncCommandRequest SyncCommandRequest::operator_message(std::string command_id, std::string idempotency_key,
                                                        std::uint64_t expected_generation, std::string body) {
  SyncCommandRequest request;
  request.payload = {{"body", std::move(body)}, {"context", nlohmann::json::object()}, {"turn_id", command_id}};
  request.command_id = std::move(command_id);
  request.idempotency_key = std::move(idempotency_key);
  request.expected_generation = expected_generation;
  request.command_kind = SyncCommandKind::OperatorMessage;
  return request;
}

void SyncCommandRequest::validate() const {
  require_text(command_id, "command_id");
  require_text(idempotency_key, "idempotency_key");
  if (mode != "sync") throw Error("sync command mode must be sync");
  switch (command_kind) {
    case SyncCommandKind::OperatorMessage:
    case SyncCommandKind::Intervene: require_payload_text(payload, "body"); break;
    case SyncCommandKind::AnswerInteraction:
      require_payload_text(payload, "interaction_id");
      require_payload_text(payload, "body", "answer");
      break;
    case SyncCommandKind::Pause: require_payload_text(payload, "reason", "rationale"); break;
    case SyncCommandKind::Resume: break;
    case SyncCommandKind::Close:
      require_payload_text(payload, "outcome", "status");
      require_payload_text(payload, "reason", "rationale");
      break;
  }
}

void AsyncEnsureRequest::validate() const {
  require_text(objective, "objective");
  require_text(idempotency_key, "idempotency_key");
  if (factory_ready_wait_seconds > 60) throw Error("factory_ready_wait_seconds must be <= 60");
  if (budget.maximum_concurrent_runs == 0) throw Error("maximum_concurrent_runs must be >= 1");
}

AsyncCommandRequest AsyncCommandRequest::message(std::string command_id, std::string idempotency_key,
                                                 std::uint64_t expected_generation, std::string body,
                                                 nlohmann::json context) {
  AsyncCommandRequest request;
  request.command_id = std::move(command_id);
  request.idempotency_key = std::move(idempotency_key);
  request.expected_generation = expected_generation;
  request.command_kind = AsyncCommandKind::Message;
  request.payload = {{"body", std::move(body)}, {"context", std::move(context)}};
  return request;
}

void AsyncCommandRequest::validate() const {
  require_text(command_id, "command_id");
  require_text(idempotency_key, "idempotency_key");
  switch (command_kind) {
    case AsyncCommandKind::Pause:
    case AsyncCommandKind::Cancel: require_payload_text(payload, "reason"); break;
    case AsyncCommandKind::Resume: break;
    case AsyncCommandKind::ProvideInput:
    case AsyncCommandKind::AnswerInteraction:
      require_payload_text(payload, "interaction_id");
      require_payload_text(payload, "body");
      break;
    case AsyncCommandKind::Message:
    case AsyncCommandKind::Intervene:
    case AsyncCommandKind::RedirectObjective: require_payload_text(payload, "body"); break;
    case AsyncCommandKind::RequestCheckpoint:
      if (has_text(payload, "body")) throw Error("request_checkpoint does not accept body");
      break;
  }
}

std::string CommandReceipt::local_terminal_status() const {
  for (std::string_view done : {"noop", "applied", "received", "delivered"}) {
    if (status == done) return "completed";
  }
  for (std::string_view refused : {"refused", "conflict", "superseded"}) {
    if (status == refused) return "rejected";
  }
  throw Error("unsupported command receipt status: " + status);
}

void CommandReceipt::validate_for(std::string_view sent_command_id) const {
  if (schema_version != kReceiptSchema) throw Error("unsupported receipt schema");
  if (command_id != sent_command_id) throw Error("command receipt identity drifted");
  if (state_generation < previous_generation) throw Error("receipt generation regressed");
  local_terminal_status();
}

bool RuntimeProjection::async_identity_drifted() const {
  return async_runtime_id && async_assignment_id && *async_runtime_id != *async_assignment_id;
}

void VantelEvent::validate() const {
  if (schema_version != kEventSchema) throw Error("unsupported Vantel event schema");
  if (sequence == 0) throw Error("Vantel event sequence must be >= 1");
  if (state_generation == 0 || state_generation < previous_state_generation) {
    throw Error("Vantel event generation is invalid");
  }
  require_text(event_id, "event_id");
  require_text(runtime_id, "runtime_id");
}

void to_json(ordered_json& j, const RuntimeBinding& binding) {
  j = ordered_json::object();
  put_optional(j, "factory_id", binding.factory_id);
  put_optional(j, "project_id", binding.project_id);
  put_optional(j, "effort_id", binding.effort_id);
  put_optional(j, "run_id", binding.run_id);
}

void to_json(ordered_json& j, const SyncCreateRequest& request) {
  j = ordered_json::object();
  j["objective"] = request.objective;
  j["idempotency_key"] = request.idempotency_key;
  j["binding"] = request.binding;
  j["metadata"] = json::to_document(request.metadata);
  j["execution_mode"] = execution_mode_text(request.execution_mode);
  j["require_operator_approval"] = request.require_operator_approval;
}

void to_json(ordered_json& j, const SyncCommandRequest& request) {
  j = ordered_json::object();
  j["command_id"] = request.command_id;
  j["idempotency_key"] = request.idempotency_key;
  j["expected_generation"] = request.expected_generation;
  j["command_kind"] = sync_command_kind_text(request.command_kind);
  j["payload"] = json::to_document(request.payload);
  j["execution_mode"] = execution_mode_text(request.execution_mode);
  j["mode"] = request.mode;
  j["evidence_refs"] = request.evidence_refs;
}

void to_json(ordered_json& j, const AsyncBudget& budget) {
  j = ordered_json::object();
  put_optional(j, "maximum_cost_cents", budget.maximum_cost_cents);
  put_optional(j, "maximum_daily_cost_cents", budget.maximum_daily_cost_cents);
  put_optional(j, "maximum_monthly_cost_cents", budget.maximum_monthly_cost_cents);
  put_optional(j, "maximum_cycles", budget.maximum_cycles);
  j["maximum_concurrent_runs"] = budget.maximum_concurrent_runs;
}

void to_json(ordered_json& j, const AsyncEnsureRequest& request) {
  j = ordered_json::object();
  j["objective"] = request.objective;
  j["idempotency_key"] = request.idempotency_key;
  j["binding"] = request.binding;
  j["budget"] = request.budget;
  j["metadata"] = json::to_document(request.metadata);
  j["factory_ready_wait_seconds"] = request.factory_ready_wait_seconds;
}

void to_json(ordered_json& j, const AsyncCommandRequest& request) {
  j = ordered_json::object();
  j["command_id"] = request.command_id;
  j["idempotency_key"] = request.idempotency_key;
  j["expected_generation"] = request.expected_generation;
  j["command_kind"] = async_command_kind_text(request.command_kind);
  j["payload"] = json::to_document(request.payload);
}

void to_json(ordered_json& j, const CommandReceipt& receipt) {
  j = ordered_json::object();
  j["schema_version"] = receipt.schema_version;
  j["command_id"] = receipt.command_id;
  j["runtime_kind"] = runtime_kind_text(receipt.runtime_kind);
  j["runtime_id"] = receipt.runtime_id;
  j["status"] = receipt.status;
  j["previous_generation"] = receipt.previous_generation;
  j["state_generation"] = receipt.state_generation;
  j["decision_code"] = receipt.decision_code;
  j["created_at"] = receipt.created_at;
  j["actuation"] = receipt.actuation ? json::to_document(*receipt.actuation) : ordered_json();
  j["duplicate"] = receipt.duplicate;
}

void to_json(nlohmann::json& j, const CommandReceipt& receipt) { j = json::to_value(ordered_json(receipt)); }

void to_json(nlohmann::json& j, const RuntimeProjection& projection) {
  j = projection.extra.is_object() ? projection.extra : nlohmann::json::object();
  j["sync_session_id"] = json::or_null(projection.sync_session_id);
  j["async_runtime_id"] = json::or_null(projection.async_runtime_id);
  j["async_assignment_id"] = json::or_null(projection.async_assignment_id);
  j["status"] = projection.status;
  j["state_generation"] = projection.state_generation;
  j["last_event_sequence"] = projection.last_event_sequence;
}

const RecordSpec<CommandReceipt>& command_receipt_spec() {
  using R = CommandReceipt;
  static const RecordSpec<R> spec = RecordSpec<R>("CommandReceipt")
                                        .field("schema_version", &R::schema_version)
                                        .field("command_id", &R::command_id)
                                        .field("runtime_kind", &R::runtime_kind, runtime_kind_spec())
                                        .field("runtime_id", &R::runtime_id)
                                        .field("status", &R::status)
                                        .field("previous_generation", &R::previous_generation)
                                        .field("state_generation", &R::state_generation)
                                        .field("decision_code", &R::decision_code)
                                        .field("created_at", &R::created_at)
                                        .defaulted("actuation", &R::actuation)
                                        .defaulted("duplicate", &R::duplicate);
  return spec;
}

const RecordSpec<RuntimeProjection>& runtime_projection_spec() {
  using R = RuntimeProjection;
  static const RecordSpec<R> spec = RecordSpec<R>("RuntimeProjection")
                                        .field("sync_session_id", &R::sync_session_id)
                                        .field("async_runtime_id", &R::async_runtime_id)
                                        .field("async_assignment_id", &R::async_assignment_id)
                                        .field("status", &R::status)
                                        .field("state_generation", &R::state_generation)
                                        .defaulted("last_event_sequence", &R::last_event_sequence)
                                        .keep_unknown(&R::extra);
  return spec;
}

const RecordSpec<VantelEvent>& vantel_event_spec() {
  using R = VantelEvent;
  static const RecordSpec<R> spec = RecordSpec<R>("VantelEvent")
                                        .field("schema_version", &R::schema_version)
                                        .field("event_id", &R::event_id)
                                        .field("runtime_kind", &R::runtime_kind, runtime_kind_spec())
                                        .field("runtime_id", &R::runtime_id)
                                        .field("sequence", &R::sequence)
                                        .field("previous_state_generation", &R::previous_state_generation)
                                        .field("state_generation", &R::state_generation)
                                        .field("event_kind", &R::event_kind)
                                        .field("command_id", &R::command_id)
                                        .field("payload", &R::payload)
                                        .field("created_at", &R::created_at);
  return spec;
}

std::vector<VantelEvent> read_event_page(const json::Input& in) {
  using Shape = std::function<std::vector<VantelEvent>(const json::Input&)>;
  return json::read_untagged<std::vector<VantelEvent>>(
      in, "EventListResponse",
      {Shape([](const json::Input& value) { return json::read<std::vector<VantelEvent>>(value, vantel_event_spec()); }),
       Shape([](const json::Input& value) { return events_shape("events")(value).events; }),
       Shape([](const json::Input& value) { return events_shape("items")(value).events; }),
       Shape([](const json::Input& value) { return events_shape("data")(value).events; })});
}

}  // namespace orvex::cloud::vantel
