// The research-agent wire records: what the request checks refuse and in which order, how
// receipts map to local outcomes, how answers are read (leniently, a projection keeping what it
// does not know) and how requests are written.
#include "cloud/vantel/models.h"

#include <gtest/gtest.h>

#include "cloud/vantel/normalize.h"
#include "core/json.h"
#include "support/errors.h"
#include "vantel_fake.h"

namespace orvex::cloud::vantel {
namespace {

using Json = nlohmann::json;
using orvex::test::error_message;
using orvex::test::kNoError;

SyncCommandRequest sync_command(SyncCommandKind kind, Json payload) {
  SyncCommandRequest request;
  request.command_id = "cmd_1";
  request.idempotency_key = "cmd_1";
  request.command_kind = kind;
  request.payload = std::move(payload);
  return request;
}

AsyncCommandRequest async_command(AsyncCommandKind kind, Json payload) {
  AsyncCommandRequest request;
  request.command_id = "cmd_1";
  request.idempotency_key = "cmd_1";
  request.command_kind = kind;
  request.payload = std::move(payload);
  return request;
}

TEST(VantelModels, SyncCommandChecksRunInOrderAndNeedTextInTheKindsMembers) {
  struct Case {
    SyncCommandRequest request;
    std::string error;
  };
  SyncCommandRequest blank_id = sync_command(SyncCommandKind::Pause, Json::object());
  blank_id.command_id = "  ";
  blank_id.mode = "async";  // not looked at before the id
  SyncCommandRequest wrong_mode = sync_command(SyncCommandKind::Resume, Json::object());
  wrong_mode.mode = "Sync";
  const std::vector<Case> cases = {
      {blank_id, "command_id is required"},
      {wrong_mode, "sync command mode must be sync"},
      {sync_command(SyncCommandKind::OperatorMessage, {{"body", " "}}), "body requires body"},
      {sync_command(SyncCommandKind::Close, {{"status", "done"}}), "reason requires reason or rationale"},
      {sync_command(SyncCommandKind::Close, {{"reason", "r"}}), "outcome requires outcome or status"},
      {sync_command(SyncCommandKind::Close, {{"outcome", "closed"}, {"rationale", "r"}}), kNoError},
      {sync_command(SyncCommandKind::AnswerInteraction, {{"interaction_id", 7}, {"answer", "yes"}}),
       "interaction_id requires interaction_id"},
      {sync_command(SyncCommandKind::AnswerInteraction, {{"interaction_id", "i"}, {"answer", "yes"}}), kNoError},
      {sync_command(SyncCommandKind::Pause, {{"reason", 5}}), "reason requires reason or rationale"},
      {sync_command(SyncCommandKind::Resume, Json::object()), kNoError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message([&] { c.request.validate(); }), c.error) << c.request.payload.dump();
  }
}

TEST(VantelModels, AsyncRequestChecks) {
  struct Case {
    std::function<void()> check;
    std::string error;
  };
  auto ensure = [](std::uint8_t wait, std::uint64_t runs) {
    AsyncEnsureRequest request;
    request.objective = "o";
    request.idempotency_key = "k";
    request.factory_ready_wait_seconds = wait;
    request.budget.maximum_concurrent_runs = runs;
    return request;
  };
  const std::vector<Case> cases = {
      {[&] { ensure(60, 1).validate(); }, kNoError},
      {[&] { ensure(61, 1).validate(); }, "factory_ready_wait_seconds must be <= 60"},
      {[&] { ensure(0, 0).validate(); }, "maximum_concurrent_runs must be >= 1"},
      {[&] {
         AsyncEnsureRequest request = ensure(0, 1);
         request.objective = "\n";
         request.validate();
       },
       "objective is required"},
      {[] { async_command(AsyncCommandKind::RequestCheckpoint, {{"body", "  "}}).validate(); }, kNoError},
      {[] { async_command(AsyncCommandKind::RequestCheckpoint, {{"body", 3}}).validate(); }, kNoError},
      {[] { async_command(AsyncCommandKind::RequestCheckpoint, {{"body", "x"}}).validate(); },
       "request_checkpoint does not accept body"},
      {[] { async_command(AsyncCommandKind::Cancel, {{"rationale", "r"}}).validate(); }, "reason requires reason"},
      {[] { async_command(AsyncCommandKind::ProvideInput, {{"interaction_id", "i"}}).validate(); }, "body requires body"},
      {[] { async_command(AsyncCommandKind::RedirectObjective, {{"body", "b"}}).validate(); }, kNoError},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(error_message(cases[i].check), cases[i].error) << i;
}

TEST(VantelModels, ReceiptsMapToLocalOutcomesAndAreCheckedAgainstTheCommandSent) {
  CommandReceipt receipt = command_receipt_spec().read_text(
      R"({"schema_version": "tmq.vantel-runtime-command-receipt.v1", "command_id": "c1", "runtime_kind": "sync",
          "runtime_id": "r", "status": "applied", "previous_generation": 4, "state_generation": 4,
          "decision_code": "ok", "created_at": "t", "actuation": null, "extra": 1})");
  EXPECT_FALSE(receipt.actuation);
  EXPECT_FALSE(receipt.duplicate);
  EXPECT_EQ(error_message([&] { receipt.validate_for("c1"); }), kNoError);  // equal generations pass
  // Written back whole, actuation as null, in declared order.
  EXPECT_EQ(::orvex::json::dump_compact(nlohmann::ordered_json(receipt)),
            R"({"schema_version":"tmq.vantel-runtime-command-receipt.v1","command_id":"c1","runtime_kind":"sync",)"
            R"("runtime_id":"r","status":"applied","previous_generation":4,"state_generation":4,"decision_code":"ok",)"
            R"("created_at":"t","actuation":null,"duplicate":false})");

  const std::vector<std::pair<std::string, std::string>> statuses = {
      {"noop", "completed"},      {"applied", "completed"}, {"received", "completed"},
      {"delivered", "completed"}, {"refused", "rejected"},  {"conflict", "rejected"},
      {"superseded", "rejected"},
  };
  for (const auto& [status, local] : statuses) {
    receipt.status = status;
    EXPECT_EQ(receipt.local_terminal_status(), local) << status;
  }
  receipt.status = "Applied";
  EXPECT_EQ(error_message([&] { receipt.validate_for("c1"); }), "unsupported command receipt status: Applied");
  receipt.status = "applied";
  EXPECT_EQ(error_message([&] { receipt.validate_for("c2"); }), "command receipt identity drifted");
  receipt.previous_generation = 5;
  EXPECT_EQ(error_message([&] { receipt.validate_for("c1"); }), "receipt generation regressed");
  receipt.schema_version = "v2";
  EXPECT_EQ(error_message([&] { receipt.validate_for("c1"); }), "unsupported receipt schema");

  std::string wrong_kind = R"({"schema_version": "s", "command_id": "c1", "runtime_kind": "Sync", "runtime_id": "r",
      "status": "applied", "previous_generation": 4, "state_generation": 4, "decision_code": "ok", "created_at": "t"})";
  EXPECT_NE(error_message([&] { command_receipt_spec().read_text(wrong_kind); }).find("unknown variant `Sync`"),
            std::string::npos);
  EXPECT_NE(error_message([&] { command_receipt_spec().read_text(R"({"command_id": "c1"})"); })
                .find("missing field `schema_version`"),
            std::string::npos);
}

TEST(VantelModels, AProjectionKeepsWhatItDoesNotNameAndNeedsStatusAndGeneration) {
  RuntimeProjection projection =
      runtime_projection_spec().read_text(R"({"status": "ready", "state_generation": 3, "phase": "plan"})");
  EXPECT_EQ(projection.last_event_sequence, 0u);
  EXPECT_EQ(Json(projection), (Json{{"status", "ready"},
                                    {"state_generation", 3},
                                    {"last_event_sequence", 0},
                                    {"sync_session_id", nullptr},
                                    {"async_runtime_id", nullptr},
                                    {"async_assignment_id", nullptr},
                                    {"phase", "plan"}}));
  EXPECT_NE(error_message([] { runtime_projection_spec().read_text(R"({"state_generation": 3})"); })
                .find("missing field `status`"),
            std::string::npos);
  EXPECT_NE(error_message([] { runtime_projection_spec().read_text(R"({"status": "ready"})"); })
                .find("missing field `state_generation`"),
            std::string::npos);
}

TEST(VantelModels, AnEventPageComesInFourShapesAndABadEventSpoilsTheWholePage) {
  Json event = test::event_json("r", 1);
  const std::vector<std::pair<Json, std::size_t>> readable = {
      {Json::array({event, test::event_json("r", 2)}), 2},
      {{{"events", {event}}, {"next", "x"}}, 1},
      {{{"items", Json::array()}}, 0},
      {{{"data", {event}}}, 1},
  };
  for (const auto& [page, count] : readable) {
    ::orvex::json::Document document = ::orvex::json::parse_document_with_positions(page.dump());
    EXPECT_EQ(read_event_page(::orvex::json::Input(document)).size(), count) << page.dump();
  }
  Json no_command = event;
  no_command.erase("command_id");
  for (const Json& page : {Json{{"results", {event}}}, Json{{"items", {no_command}}}, Json::array({no_command})}) {
    ::orvex::json::Document document = ::orvex::json::parse_document_with_positions(page.dump());
    EXPECT_NE(error_message([&] { read_event_page(::orvex::json::Input(document)); })
                  .find("data did not match any variant of untagged enum EventListResponse"),
              std::string::npos)
        << page.dump();
  }
}

TEST(VantelModels, EventChecks) {
  struct Case {
    std::function<void(VantelEvent&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](VantelEvent&) {}, kNoError},
      {[](VantelEvent& e) { e.schema_version = "v0"; }, "unsupported Vantel event schema"},
      {[](VantelEvent& e) { e.sequence = 0; }, "Vantel event sequence must be >= 1"},
      {[](VantelEvent& e) { e.previous_state_generation = 6, e.state_generation = 5; }, "Vantel event generation is invalid"},
      {[](VantelEvent& e) { e.previous_state_generation = 5, e.state_generation = 5; }, kNoError},
      {[](VantelEvent& e) { e.state_generation = 0, e.previous_state_generation = 0; }, "Vantel event generation is invalid"},
      {[](VantelEvent& e) { e.event_id = " "; }, "event_id is required"},
      {[](VantelEvent& e) { e.runtime_id = ""; }, "runtime_id is required"},
      {[](VantelEvent& e) { e.command_id = ""; }, kNoError},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    VantelEvent event = vantel_event_spec().read(test::event_json("r", 3));
    cases[i].change(event);
    EXPECT_EQ(error_message([&] { event.validate(); }), cases[i].error) << i;
  }
}

TEST(VantelModels, RequestsAreWrittenInDeclaredOrderWithAbsentMembersLeftOut) {
  SyncCreateRequest create;
  create.objective = "o";
  create.idempotency_key = "k";
  create.binding.run_id = "run-1";
  create.require_operator_approval = true;
  EXPECT_EQ(::orvex::json::dump_compact(nlohmann::ordered_json(create)),
            R"({"objective":"o","idempotency_key":"k","binding":{"run_id":"run-1"},"metadata":{},)"
            R"("execution_mode":"standard","require_operator_approval":true})");

  AsyncEnsureRequest ensure;
  EXPECT_EQ(::orvex::json::dump_compact(nlohmann::ordered_json(ensure)),
            R"({"objective":"","idempotency_key":"","binding":{},"budget":{"maximum_concurrent_runs":1},)"
            R"("metadata":{},"factory_ready_wait_seconds":0})");

  SyncCommandRequest message = SyncCommandRequest::operator_message("c1", "c1", 7, "hi");
  EXPECT_EQ(::orvex::json::dump_compact(nlohmann::ordered_json(message)),
            R"({"command_id":"c1","idempotency_key":"c1","expected_generation":7,"command_kind":"operator_message",)"
            R"("payload":{"body":"hi","context":{},"turn_id":"c1"},"execution_mode":"standard","mode":"sync",)"
            R"("evidence_refs":[]})");
  EXPECT_EQ(Json(AsyncCommandRequest::message("c1", "c1", 0, "hi", Json::object()).payload),
            (Json{{"body", "hi"}, {"context", Json::object()}}));
}

TEST(VantelModels, NormalizationStampsTheProvenanceIntoAnObjectPayload) {
  auto normalized = [](Json payload, bool async = false) {
    VantelEvent event = vantel_event_spec().read(test::event_json("rt", 4, "k", std::move(payload), async, "e4"));
    return normalize_event(std::move(event)).payload;
  };
  const Json provenance = {{"eventId", "e4"}, {"runtimeKind", "sync"}, {"runtimeId", "rt"}, {"stateGeneration", 5}};
  EXPECT_EQ(normalized(42), (Json{{"value", 42}, {"vantel", provenance}}));
  EXPECT_EQ(normalized(nullptr), (Json{{"value", nullptr}, {"vantel", provenance}}));
  EXPECT_EQ(normalized({{"value", 1}, {"vantel", "x"}}), (Json{{"value", 1}, {"vantel", provenance}}));
  Json kept = provenance;
  kept["note"] = "n";
  EXPECT_EQ(normalized({{"vantel", {{"eventId", "old"}, {"note", "n"}}}}), (Json{{"vantel", kept}}));
  EXPECT_EQ(normalized(Json::object(), true)["vantel"]["runtimeKind"], "async");
}

}  // namespace
}  // namespace orvex::cloud::vantel
