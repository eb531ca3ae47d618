/*
 * Creates, messages, controls and lists Vantel sessions, keeping local records in step with the
 * remote side. Creation stores a local session first, asks the client for the remote one, then
 * stores its identity and generation and starts the provider. Messages and controls record an
 * accepted command, call the client and let one shared step write the outcome to the receipt and,
 * for a message, to its run. A wrapper around that stretch closes what an unexpected failure
 * leaves open. Changes to the stores are published as events right after they are written. The
 * specs at the end read the page's requests and the to_json functions write the answers.
 */
#include "cloud/vantel/api.h"

#include <functional>
#include <limits>
#include <mutex>
#include <variant>

#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "session/runtime_target.h"
#include "session/session_run.h"

namespace orvex::cloud::vantel {

namespace {

using json::RecordSpec;
using nlohmann::ordered_json;
using storage::EventSource;

// Both the search for the async session and the page's list pass this number to the store and
// filter by kind afterwards, so sessions of other kinds use up part of it.
constexpr std::int64_t kSessionScan = 2000;
constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

// Async creations run one at a time, so that a second one finds the session the first made.
std::mutex& async_binding_lock() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together. It holds back creations in this process only.
  static std::mutex lock;
  return lock;
}

// The remote counts generations in unsigned 64 bits, the local records in signed ones. A value
// above 9223372036854775807 throws here, because the cast would otherwise store it as a negative
// number.
std::int64_t signed_generation(std::uint64_t generation) {
  if (generation > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw Error(std::string(kOutOfRange));
  }
  return static_cast<std::int64_t>(generation);
}

// A session without a stored generation expects 0, and so does one with a negative value: casting
// -1 directly would give 18446744073709551615.
std::uint64_t expected_generation(const session::SessionRecord& session) {
  return session.state_generation && *session.state_generation >= 0 ? static_cast<std::uint64_t>(*session.state_generation)
                                                                    : 0;
}

// The remote answer to a command: its receipt, or the client's failure.
using Outcome = std::variant<CommandReceipt, Error>;

// Holding the failure as a value lets finish_command close the local records first and throw
// afterwards, with one path for both kinds of answer.
Outcome remote_outcome(const std::function<CommandReceipt()>& call) {
  try {
    return call();
  } catch (...) {
    return to_error(std::current_exception());
  }
}

// Marks the session failed with {"error": text}.
void fail_session(const VantelService& service, const std::string& session_id, const std::string& text) {
  service.publish(service.sessions()
                      .transition(session_id, session::SessionStatus::Failed, EventSource::Vantel, {{"error", text}})
                      .event);
}

// This desktop's async research-agent session, the first of the most recently updated.
std::optional<session::SessionRecord> existing_async_binding(const VantelService& service) {
  for (session::SessionRecord& session : service.sessions().list(kSessionScan)) {
    // A session without a remote id, such as one whose creation failed before the remote answered,
    // is passed over, so a later request can create a new one.
    if (!session.remote_id || session.kind != "vantel" || !session.metadata.is_object()) continue;
    auto runtime = session.metadata.find("runtime");
    if (runtime == session.metadata.end() || !runtime->is_string() || *runtime != kVantelRuntimeMarker) continue;
    auto transport = session.metadata.find("vantelTransport");
    if (transport != session.metadata.end() && transport->is_string() && *transport == "demo") continue;
    const auto* target = std::get_if<session::VantelTarget>(&session.target.value());
    if (!target || target->mode != session::VantelMode::Async) continue;
    // The loop variable is a reference, so without the move this return would copy the whole
    // record.
    return std::move(session);
  }
  return std::nullopt;
}

// After a failure that left the command or the run open, closes both as failed, so that no run
// stays "running" and no receipt "accepted" for a command whose outcome is settled. What cannot
// be settled stays as it is; the original failure is what the caller sees.
void settle_open_records(const VantelService& service, const std::string& command_id,
                         const std::optional<std::string>& run_id, const std::string& text) {
  nlohmann::json failure = {{"error", text}};
  try {
    std::optional<session::CommandReceiptRecord> receipt = service.runs().command_receipt(command_id);
    // finish_command may already have written a final status. Only a receipt still "accepted" is
    // resolved here, so a settled one is not overwritten.
    if (receipt && receipt->status == "accepted") {
      service.publish(service.runs().resolve_command(command_id, "failed", failure, std::nullopt).event);
    }
  } catch (...) {
  }
  if (!run_id) return;
  // A try block of its own, so that trouble with the receipt above does not keep the run from
  // being closed.
  try {
    std::optional<session::RunRecord> run = service.runs().get(*run_id);
    if (run && (run->status == "running" || run->status == "created")) {
      service.publish(service.runs().transition(*run_id, session::RunStatus::Failed, failure, EventSource::Vantel).event);
    }
  } catch (...) {
  }
}

// Passes the result of the body through. Anything thrown is turned into an Error, and the open
// records are settled before it goes on to the caller. Failures that finish_command throws after
// its own writes pass through here too, and the status checks in settle_open_records keep those
// records from being closed a second time.
template <class F>
auto settling(const VantelService& service, const std::string& command_id, const std::optional<std::string>& run_id,
              F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    Error failure = to_error(std::current_exception());
    settle_open_records(service, command_id, run_id, failure.message());
    throw failure;
  }
}

// Resolves the local receipt (and the send's run) from the remote outcome. Returns the receipt
// and whether it was completed; a remote failure and a rejected send are thrown.
std::pair<CommandReceipt, bool> finish_command(const VantelService& service, const std::string& command_id,
                                               const std::optional<std::string>& run_id, Outcome outcome) {
  if (Error* failure = std::get_if<Error>(&outcome)) {
    nlohmann::json response = {{"error", failure->message()}};
    // A failed call has no remote generation to report, so the receipt is resolved without a
    // cursor. Receipt and run are both written before the throw below, because nothing after it
    // runs.
    service.publish(service.runs().resolve_command(command_id, "failed", response, std::nullopt).event);
    if (run_id) {
      service.publish(
          service.runs().transition(*run_id, session::RunStatus::Failed, response, EventSource::Vantel).event);
    }
    throw *failure;
  }
  CommandReceipt& receipt = std::get<CommandReceipt>(outcome);
  std::string status = receipt.local_terminal_status();
  // Taken as JSON now, since the receipt itself is moved out at the end, and used for both the
  // stored response and a rejected run's outcome.
  nlohmann::json response = receipt;
  // Converted before anything is written: if the generation does not fit, this throws while the
  // receipt is still "accepted", and settling then closes the records as failed.
  std::int64_t cursor = signed_generation(receipt.state_generation);
  service.publish(service.runs().resolve_command(command_id, status, response, cursor).event);
  bool completed = status == "completed";
  // The two callers part here. A message passes its run, so an answer other than "completed" fails
  // that run and throws. A control passes none, so the same answer is returned with false beside
  // it.
  if (run_id) {
    if (completed) {
      service.publish(
          service.runs().transition(*run_id, session::RunStatus::Completed, std::nullopt, EventSource::Vantel).event);
    } else {
      nlohmann::json outcome_json = {{"reason", "remote_command_rejected"}, {"receipt", response}};
      service.publish(
          service.runs().transition(*run_id, session::RunStatus::Failed, outcome_json, EventSource::Vantel).event);
      throw Error("Vantel command was " + receipt.status + " (" + receipt.decision_code + ")");
    }
  }
  return {std::move(receipt), completed};
}

// Checks only that the record exists. A session of another sort is refused by vantel_identity,
// which both callers use next.
session::SessionRecord require_vantel_session(const VantelService& service, const std::string& id) {
  std::optional<session::SessionRecord> session = service.sessions().get(id);
  if (!session) throw Error("Vantel session not found");
  return std::move(*session);
}

// How a control word becomes a remote command in each mode, with its payload defaults.
struct ControlPlan {
  // The alternative held here also selects the client call in control: command_sync for the first,
  // send_async_command for the second.
  std::variant<SyncCommandKind, AsyncCommandKind> kind;
  std::vector<std::pair<std::string, std::string>> defaults;
};

// "cancel" and "close" lead to the same command within a mode: Close for sync, Cancel for async.
// "request_checkpoint" exists for async only. An empty result makes control refuse the word before
// it has recorded anything.
std::optional<ControlPlan> control_plan(std::string_view kind, bool async) {
  if (!async) {
    if (kind == "pause") return ControlPlan{SyncCommandKind::Pause, {{"reason", "operator pause"}}};
    if (kind == "resume") return ControlPlan{SyncCommandKind::Resume, {}};
    if (kind == "cancel" || kind == "close") {
      return ControlPlan{SyncCommandKind::Close, {{"outcome", "closed"}, {"reason", "operator close"}}};
    }
    return std::nullopt;
  }
  if (kind == "pause") return ControlPlan{AsyncCommandKind::Pause, {{"reason", "operator request"}}};
  if (kind == "resume") return ControlPlan{AsyncCommandKind::Resume, {}};
  if (kind == "cancel" || kind == "close") return ControlPlan{AsyncCommandKind::Cancel, {{"reason", "operator request"}}};
  if (kind == "request_checkpoint") return ControlPlan{AsyncCommandKind::RequestCheckpoint, {}};
  return std::nullopt;
}

}  // namespace

// Narrows the stored statuses to those the page is given; a word not listed here shows as "ready".
// For the first four the result is a view of the caller's own text, so it must be copied before
// that text goes away, as VantelSessionWire::from does.
std::string_view page_status(std::string_view stored) {
  if (stored == "created" || stored == "ready" || stored == "running" || stored == "failed") return stored;
  if (stored == "interrupted") return "paused";
  if (stored == "closed") return "completed";
  return "ready";
}

// Takes the record by value and moves its texts and metadata out, so a caller that is done with
// its record should pass it with std::move to avoid a copy. Only the target and the status change
// form.
VantelSessionWire VantelSessionWire::from(session::SessionRecord record) {
  VantelSessionWire wire;
  wire.id = std::move(record.id);
  wire.title = std::move(record.title);
  wire.target = record.target.to_json_value();
  wire.project_id = std::move(record.project_id);
  wire.remote_id = std::move(record.remote_id);
  wire.created_at = std::move(record.created_at);
  wire.updated_at = std::move(record.updated_at);
  wire.status = std::string(page_status(record.status));
  wire.state_generation = record.state_generation;
  wire.latest_cursor = record.latest_cursor;
  wire.active_run_id = std::move(record.active_run_id);
  wire.metadata = std::move(record.metadata);
  return wire;
}

// Returns the mode word and the remote id, the two things a command needs. A session whose
// creation never got a remote identity is refused here, before send or control writes any record.
std::pair<std::string_view, std::string> vantel_identity(const session::SessionRecord& session) {
  const auto* target = std::get_if<session::VantelTarget>(&session.target.value());
  if (!target) throw Error("Vantel session mode is missing");
  if (!session.remote_id) throw Error("Vantel remote identity is missing");
  return {session::vantel_mode_text(target->mode), *session.remote_id};
}

// The request is checked in full before the lock is taken or anything is stored, so a bad one
// leaves no trace. From the first stored write on, failures of the remote call and of the provider
// start are marked on the session and thrown on.
VantelSessionWire create(const VantelService& service, VantelSessionCreateRequest request) {
  std::optional<session::VantelMode> mode;
  // The mode is parsed only for the kind "vantel", so a wrong kind and an unknown mode end in the
  // same error.
  if (request.target.kind == "vantel") mode = session::parse_vantel_mode(request.target.mode);
  if (!mode) throw Error("Vantel target must use sync or async mode");
  const bool async = *mode == session::VantelMode::Async;
  std::string objective(trim(request.objective));
  if (objective.empty()) throw Error("Vantel objective is required");
  VantelBindingRequest binding = with_context("invalid Vantel target binding", [&] {
    return vantel_binding_spec().read(request.target.binding.value_or(nlohmann::json::object()));
  });

  // Declared outside the block below so that an async creation holds the lock until it returns,
  // remote call included. If it were released after the search, two requests could both find
  // nothing and both create a session. Sync creations do not take it.
  std::unique_lock<std::mutex> serialized;
  if (async) {
    serialized = std::unique_lock(async_binding_lock());
    if (std::optional<session::SessionRecord> existing = existing_async_binding(service)) {
      // The existing session is returned as it is: the objective, title and binding of this
      // request are not applied to it.
      return VantelSessionWire::from(std::move(*existing));
    }
  }
  // Fetched before the first write, so that if no client can be had and this throws, no session
  // record is left behind.
  std::shared_ptr<const VantelClient> client = service.runtime().client();

  const std::string session_id = "ses_" + uuid_v4_simple();
  const std::string title = request.title ? *request.title : (async ? "Background Vantel" : "Live Vantel");
  session::SessionCreate write;
  write.id = session_id;
  write.title = title;
  write.kind = session::SessionKind::Vantel;
  write.target = session::VantelTarget{*mode, binding};
  write.project_id = request.project_id;
  write.status = session::SessionStatus::Created;
  write.metadata = {{"objective", objective}, {"runtime", kVantelRuntimeMarker}};
  write.source = EventSource::Vantel;
  // Stored before the remote call, so that a failure of that call has a session to be marked on.
  service.publish(service.sessions().create_or_update(write).event);

  // Built from the new session id, so each creation that gets this far has a key of its own.
  const std::string key = "desktop-create-" + session_id;
  RuntimeBinding remote_binding{binding.factory_id, binding.project_id, binding.effort_id, binding.run_id};
  RuntimeProjection projection;
  try {
    if (async) {
      AsyncEnsureRequest ensure;
      ensure.objective = objective;
      ensure.idempotency_key = key;
      ensure.binding = remote_binding;
      ensure.budget.maximum_concurrent_runs = 1;
      ensure.factory_ready_wait_seconds = 0;
      projection = client->ensure_async(ensure);
    } else {
      SyncCreateRequest create;
      create.objective = objective;
      create.idempotency_key = key;
      create.binding = remote_binding;
      create.execution_mode = ExecutionMode::Standard;
      create.require_operator_approval = true;
      projection = client->create_sync_session(create);
    }
  } catch (const Error& failure) {
    // The record is kept with the error in it, and the bare throw passes the same exception on to
    // the caller.
    fail_session(service, session_id, failure.message());
    throw;
  }

  // The sync id wins if both are present. Both arms are members of the same type, so the reference
  // binds to the projection itself and stays valid as long as that does.
  const std::optional<std::string>& identity =
      projection.sync_session_id ? projection.sync_session_id : projection.async_runtime_id;
  if (!identity) {
    const std::string text = "Vantel response omitted runtime identity";
    fail_session(service, session_id, text);
    throw Error(text);
  }
  const std::int64_t generation = signed_generation(projection.state_generation);

  write.project_id = std::nullopt;  // keeps the stored one
  write.remote_id = *identity;
  write.status = session::SessionStatus::Ready;
  write.state_generation = generation;
  // existing_async_binding recognises the session by its runtime marker, so this second write
  // carries the marker as well as the new projection.
  write.metadata = {{"objective", objective}, {"projection", projection}, {"runtime", kVantelRuntimeMarker}};
  session::DomainMutation<session::SessionRecord> ready = service.sessions().create_or_update(write);
  service.publish(ready.event);

  try {
    // Comes last because the provider's binding needs the remote identity, which is stored by now.
    // If the start fails, the session goes from ready to failed.
    service.start_provider(VantelSessionBinding{session_id, *identity, title, async});
  } catch (const Error& failure) {
    fail_session(service, session_id, failure.message());
    throw;
  }
  return VantelSessionWire::from(std::move(ready.record));
}

// A blank body is refused, but one that passes is sent as written, with its surrounding white
// space. The run is stored before the receipt, which names it. Returning a run id means that the
// remote side completed the command; other outcomes are thrown.
VantelSendResult send(const VantelService& service, const VantelSessionSendRequest& request) {
  if (is_blank(request.body)) throw Error("message body is required");
  session::SessionRecord session = require_vantel_session(service, request.session_id);
  const auto [mode_word, remote_id] = vantel_identity(session);
  // Plain names for the two parts, since the lambdas below capture them and not every compiler
  // lets a lambda capture a structured binding.
  const std::string_view mode = mode_word;
  const std::string& remote = remote_id;
  std::shared_ptr<const VantelClient> client = service.runtime().client();

  const std::string command_id = "cmd_" + uuid_v4_simple();
  const std::string run_id = "run_" + uuid_v4_simple();
  session::RunCreate run;
  run.id = run_id;
  run.session_id = session.id;
  run.mode = std::string(mode);
  run.metadata = {{"commandId", command_id}};
  run.source = EventSource::Vantel;
  // Stays outside settling: if the start itself throws, there is neither a run nor a receipt to
  // close.
  service.publish(service.runs().start(run).event);

  return settling(service, command_id, run_id, [&] {
    session::CommandReceiptInput receipt;
    receipt.command_id = command_id;
    receipt.session_id = session.id;
    receipt.run_id = run_id;
    receipt.source = EventSource::Vantel;
    receipt.kind = "message";
    receipt.request = {{"body", request.body}};
    service.publish(service.runs().accept_command(receipt).event);

    // Taken from the session as read at the start of this call, not read again before sending.
    const std::uint64_t expected = expected_generation(session);
    Outcome outcome = remote_outcome([&] {
      if (mode == "sync") {
        // The command id is passed twice, the second time as the idempotency key, as control does
        // with its own commands.
        return client->command_sync(
            remote, SyncCommandRequest::operator_message(command_id, command_id, expected, request.body));
      }
      return client->send_async_message(
          AsyncCommandRequest::message(command_id, command_id, expected, request.body, nlohmann::json::object()));
    });
    // The result can be dropped: with a run id given, this returns only for a completed command
    // and throws otherwise.
    finish_command(service, command_id, run_id, std::move(outcome));
    return VantelSendResult{run_id};
  });
}

// Unlike send, this starts no run, and it reports a command the remote side did not complete
// through the result's accepted flag instead of throwing. A failed remote call still throws.
VantelControlResult control(const VantelService& service, const VantelSessionControlRequest& request) {
  session::SessionRecord session = require_vantel_session(service, request.session_id);
  const auto [mode_word, remote_id] = vantel_identity(session);
  const std::string_view mode = mode_word;
  const std::string& remote = remote_id;
  std::shared_ptr<const VantelClient> client = service.runtime().client();
  const bool async = mode == "async";
  std::optional<ControlPlan> plan = control_plan(request.kind, async);
  if (!plan) throw Error(request.kind + " is not supported for " + std::string(mode) + " Vantel");

  const std::string command_id = "cmd_" + uuid_v4_simple();
  session::CommandReceiptInput receipt;
  receipt.command_id = command_id;
  receipt.session_id = session.id;
  // Recorded for reference only. settling and finish_command are given no run below, so a control
  // that fails does not mark the active run as failed.
  receipt.run_id = session.active_run_id;
  receipt.source = EventSource::Vantel;
  receipt.kind = request.kind;
  // The receipt keeps the payload as the page sent it. The defaults are added later, to the copy
  // that goes to the remote side.
  receipt.request = request.payload;
  service.publish(service.runs().accept_command(receipt).event);

  return settling(service, command_id, std::nullopt, [&] {
    // A default fills only a member the page left out; a member given stays whatever it holds.
    nlohmann::json payload = request.payload;
    // For a sync pause, {} becomes {"reason": "operator pause"}, while {"reason": "lunch"} is sent
    // unchanged.
    for (const auto& [key, value] : plan->defaults) {
      if (!payload.contains(key)) payload[key] = value;
    }
    const std::uint64_t expected = expected_generation(session);
    Outcome outcome = remote_outcome([&] {
      if (const auto* kind = std::get_if<SyncCommandKind>(&plan->kind)) {
        SyncCommandRequest command;
        command.command_id = command_id;
        command.idempotency_key = command_id;
        command.expected_generation = expected;
        command.command_kind = *kind;
        command.payload = payload;
        return client->command_sync(remote, command);
      }
      AsyncCommandRequest command;
      command.command_id = command_id;
      command.idempotency_key = command_id;
      command.expected_generation = expected;
      command.command_kind = std::get<AsyncCommandKind>(plan->kind);
      command.payload = payload;
      return client->send_async_command(command);
    });
    auto [answer, accepted] = finish_command(service, command_id, std::nullopt, std::move(outcome));
    return VantelControlResult{accepted, std::move(answer)};
  });
}

// Keeps the store's order and gives statuses in the page's words.
std::vector<VantelSessionWire> list(const VantelService& service) {
  std::vector<VantelSessionWire> out;
  for (session::SessionRecord& session : service.sessions().list(kSessionScan)) {
    if (session.kind == "vantel") out.push_back(VantelSessionWire::from(std::move(session)));
  }
  return out;
}

// The binding stays raw JSON at this stage. create reads it with vantel_binding_spec, so an error
// in it carries the "invalid Vantel target binding" context.
const RecordSpec<VantelTarget>& vantel_target_spec() {
  using R = VantelTarget;
  static const RecordSpec<R> spec =
      RecordSpec<R>("VantelTarget").field("kind", &R::kind).field("mode", &R::mode).defaulted("binding", &R::binding);
  return spec;
}

// All four ids may be missing, so the empty object that create substitutes for an absent binding
// reads without error.
const RecordSpec<VantelBindingRequest>& vantel_binding_spec() {
  using R = VantelBindingRequest;
  static const RecordSpec<R> spec = RecordSpec<R>("VantelBindingRequest")
                                        .defaulted("factoryId", &R::factory_id)
                                        .defaulted("projectId", &R::project_id)
                                        .defaulted("effortId", &R::effort_id)
                                        .defaulted("runId", &R::run_id);
  return spec;
}

// A missing title is filled in by create according to the mode. An objective of white space gets
// past this spec and is refused there after trimming.
const RecordSpec<VantelSessionCreateRequest>& vantel_create_request_spec() {
  using R = VantelSessionCreateRequest;
  static const RecordSpec<R> spec = RecordSpec<R>("VantelSessionCreateRequest")
                                        .field("target", &R::target, vantel_target_spec())
                                        .field("objective", &R::objective)
                                        .defaulted("title", &R::title)
                                        .defaulted("projectId", &R::project_id);
  return spec;
}

const RecordSpec<VantelSessionSendRequest>& vantel_send_request_spec() {
  using R = VantelSessionSendRequest;
  static const RecordSpec<R> spec =
      RecordSpec<R>("VantelSessionSendRequest").field("sessionId", &R::session_id).field("body", &R::body);
  return spec;
}

// The payload is read as a map because control looks up its members by name and adds the missing
// ones.
const RecordSpec<VantelSessionControlRequest>& vantel_control_request_spec() {
  using R = VantelSessionControlRequest;
  static const RecordSpec<R> spec =
      RecordSpec<R>("VantelSessionControlRequest")
          .field("sessionId", &R::session_id)
          .field("kind", &R::kind)
          .defaulted("payload", &R::payload, [](const json::Input& in) { return json::read_map(in); });
  return spec;
}

// ordered_json writes members in the order they are added here. Absent optional values appear as
// null, so the page finds the same members in each session.
void to_json(ordered_json& j, const VantelSessionWire& wire) {
  j = ordered_json::object();
  j["id"] = wire.id;
  j["title"] = wire.title;
  j["target"] = json::to_document(wire.target);
  j["projectId"] = json::or_null(wire.project_id);
  j["remoteId"] = json::or_null(wire.remote_id);
  j["createdAt"] = wire.created_at;
  j["updatedAt"] = wire.updated_at;
  j["status"] = wire.status;
  j["stateGeneration"] = json::or_null(wire.state_generation);
  j["latestCursor"] = wire.latest_cursor;
  j["activeRunId"] = json::or_null(wire.active_run_id);
  j["metadata"] = json::to_document(wire.metadata);
}

void to_json(ordered_json& j, const VantelSendResult& result) { j = ordered_json{{"runId", result.run_id}}; }

void to_json(ordered_json& j, const VantelControlResult& result) {
  j = ordered_json::object();
  j["accepted"] = result.accepted;
  j["receipt"] = result.receipt;
}

}  // namespace orvex::cloud::vantel
