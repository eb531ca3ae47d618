// Runs on the cloud optimizer API through a loopback fake: creation, the local mirror and its
// record, one page of events per call and the remembered position, and the failures that do and
// do not stop a reconciliation.
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/error.h"
#include "optimizers/cloud/cloud_client.h"
#include "optimizers/runs/cloud_mirror.h"
#include "optimizers/runs_fixture.h"
#include "support/errors.h"
#include "support/fake_optimizer_services.h"
#include "support/recording_diagnostics.h"

namespace orvex::optimizers {
namespace {

using nlohmann::json;
using test::Reply;

class CloudRunsTest : public RunsTest {
 protected:
  CloudRunsTest() {
    service_.use_cloud_client(
        [this] { return cloud::CloudOptimizerClient(cloud_.base_url(), test::FakeCloudOptimizer::kApiKey); });
  }

  static OptimizerReconcileRequest reconcile(const std::string& id, std::optional<std::uint64_t> after = std::nullopt,
                                             std::optional<bool> open_visual = std::nullopt) {
    OptimizerReconcileRequest r;
    r.optimizer_run_id = id;
    r.after_seq = after;
    r.open_visual = open_visual;
    return r;
  }
  static std::string events_page(std::initializer_list<int> seqs) {
    json page = json::array();
    for (int seq : seqs) page.push_back({{"seq", seq}, {"event_type", "gepa.rollout"}, {"payload", {{"rollouts", 1}}}});
    return page.dump();
  }
  // The user's side of a cloud create: keeps what was asked and grants `cap` (else the cap asked).
  OptimizerService::PaidComputeApprover approver(std::optional<approvals::PaidComputeCap> cap = std::nullopt) {
    return [this, cap](const approvals::PaidCompute& asked) {
      asked_.push_back(asked);
      return PaidComputeGrant{"approval-test", cap.value_or(asked.requested_cap)};
    };
  }
  std::optional<std::int64_t> cursor_row(const std::string& id) {
    return sql<std::int64_t>("SELECT cursor_seq FROM optimizer_event_cursors WHERE optimizer_run_id = ?1", id);
  }
  // The ids of the run's stored events, in the log's order.
  std::vector<std::string> stored_event_ids(const std::string& id) {
    std::vector<std::string> stored;
    storage_.database.run([&](storage::Connection& conn) {
      storage::Statement rows = conn.prepare(
          "SELECT event_id FROM optimizer_events WHERE optimizer_run_id = ?1 ORDER BY sequence_number");
      rows.bind_all(id);
      while (rows.step()) stored.push_back(rows.column_text(0));
    });
    return stored;
  }
  // Where the mirror last asked the service for the run's events.
  std::string last_events_target(const std::string& id) {
    return cloud_.requests_to("/api/v1/optimizers/runs/" + id + "/events").back().target;
  }

  test::FakeCloudOptimizer cloud_;
  std::vector<approvals::PaidCompute> asked_;
};

TEST_F(CloudRunsTest, ACloudCreateSubmitsTheRunAndMirrorsIt) {
  cloud_.set_run("c9", json{{"run_id", "c9"}, {"algorithm", "GEPA"}, {"status", "running"}, {"project_id", "p1"},
                            {"created_at", "2026-08-09T10:00:00+00:00"}},
                 Reply::json(200, events_page({7, 3, 12})));
  OptimizerCreateRequest request;
  request.source = "Cloud";
  request.id = "c9";
  request.session_ref = "s1";
  const std::string toml = "[budget]\nmax_usd = 5\n[gepa]\nmax_total_rollouts = 40\n";
  request.cloud_config = json{{"config_toml", toml}};
  RunOutcome out = service_.create(request, approver());

  // The user was asked for the cap the configuration declares before anything was sent.
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].operation, "optimizer.cloud.create");
  EXPECT_EQ(asked_[0].requested_cap, (approvals::PaidComputeCap{5000000, 40}));
  EXPECT_EQ(asked_[0].requesting_agent, "Agent session s1");
  std::vector<test::RecordedRequest> posts = cloud_.requests_to("/api/v1/optimizers/runs");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(json::parse(posts[0].body),
            (json{{"algorithm", "unknown"}, {"run_id", "c9"}, {"idempotency_key", "c9"}, {"config_toml", toml}}));
  EXPECT_EQ(posts[0].header("authorization"), std::string("Bearer ") + test::FakeCloudOptimizer::kApiKey);
  EXPECT_EQ(cloud_.requests_to("/api/v1/optimizers/runs/c9/events").at(0).target,
            "/api/v1/optimizers/runs/c9/events?after_seq=0&limit=2000&stream=false");

  EXPECT_EQ(out.run.id, "c9");
  EXPECT_EQ(out.run.source, "cloud");
  EXPECT_EQ(out.run.algorithm_id, "gepa");
  EXPECT_EQ(out.run.status, "running");
  EXPECT_EQ(out.run.objective, "p1");  // no objective: the project names it
  EXPECT_EQ(out.run.project_ref, "p1");
  EXPECT_EQ(out.run.created_at, "2026-08-09T10:00:00+00:00");
  EXPECT_EQ(out.run.summary, (json{{"cloud", true}, {"cloudEventSeq", 12}}));
  EXPECT_EQ(out.run.cursor_seq, 12u);
  EXPECT_EQ(out.run.usage.rollouts, 3u);
  EXPECT_EQ(out.run.visual_refs.size(), 1u);  // opened though the request did not ask
  EXPECT_EQ(out.run.usage.extra["paidComputeApproval"],
            (json{{"approvalId", "approval-test"},
                  {"cap", {{"maxCostUsdMicros", 5000000}, {"maxRollouts", 40}}},
                  {"receiptViolation", false},
                  {"budgets",
                   {{{"key", "budget.max_usd"}, {"maxCostUsdMicros", 5000000}},
                    {{"key", "gepa.max_total_rollouts"}, {"maxRollouts", 40}}}}}));
  EXPECT_FALSE(out.run.capabilities.pause);  // the cloud takes no pause
  EXPECT_FALSE(out.run.capabilities.resume);
  ASSERT_TRUE(out.event);
  EXPECT_EQ(out.event->kind, "optimizer.run.updated");
  EXPECT_EQ(service_.get_run("c9"), out.run);

  // The next call reads after the remembered position; what is stored is not stored again.
  RunOutcome again = service_.reconcile_cloud(reconcile("c9", 0));
  EXPECT_EQ(last_events_target("c9"),
            "/api/v1/optimizers/runs/c9/events?after_seq=0&limit=2000&stream=false");
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "c9"), 3);
  EXPECT_EQ(again.run.usage.rollouts, 3u);
  EXPECT_EQ(again.run.visual_refs, out.run.visual_refs);
  service_.reconcile_cloud(reconcile("c9"));
  EXPECT_EQ(last_events_target("c9"),
            "/api/v1/optimizers/runs/c9/events?after_seq=12&limit=2000&stream=false");
}

TEST_F(CloudRunsTest, CreateRefusalsAndWhatTheyLeave) {
  const auto request = [](std::optional<json> config) {
    OptimizerCreateRequest r;
    r.source = "cloud";
    r.algorithm_id = "gepa";
    r.session_ref = "s1";
    r.cloud_config = std::move(config);
    return r;
  };
  const json capped{{"steps", 4}, {"max_rollouts", 4}};
  const auto rejecting = [](const approvals::PaidCompute&) -> PaidComputeGrant { throw Error("approval rejected"); };
  const struct {
    std::optional<json> config;
    OptimizerService::PaidComputeApprover approve;
    std::string message;
  } refused[] = {
      {std::nullopt, approver(), "cloud create requires cloudConfig"},
      {json("abc"), approver(), "cloud create requires config_toml or config_json"},
      {json{{"config_toml", "[budget"}}, approver(), "cloud optimizer configuration is not valid TOML"},
      {json{{"config_toml", "[run]\nsteps = 4\n"}}, approver(),
       "cloud optimizer configuration does not declare an enforceable paid-compute cap; declare its budget (max_usd "
       "or max_rollouts)"},
      {json{{"config_json", {{"budget", {{"max_usd", 0}}}}}}, approver(),
       "cloud optimizer budget `budget.max_usd` must be one positive finite number of US dollars (it is 0)"},
      {capped, nullptr, "cloud optimizer runs need the user's paid-compute approval"},
      {capped, rejecting, "approval rejected"},
      {capped, approver(approvals::PaidComputeCap{std::nullopt, 2}),
       "a cloud optimizer run cannot be held to a lower cap than its configuration declares"},
  };
  for (const auto& c : refused) {
    const std::string message = test::error_message([&] { service_.create(request(c.config), c.approve); });
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
  }
  // Refused before anything was sent; only plain creation skips the approval, and it makes no cloud run.
  EXPECT_TRUE(cloud_.server().requests().empty());
  EXPECT_EQ(test::error_message([&] { service_.create_internal(request(capped)); }),
            "cloud optimizer runs need the user's paid-compute approval");

  for (std::string answer : {"", "{\"run_id\": 5}"}) {
    cloud_.create_reply(Reply::json(200, answer));
    EXPECT_EQ(test::error_message([&] { service_.create(request(capped), approver()); }),
              "cloud create response missing run_id")
        << answer;
  }
  EXPECT_EQ(json::parse(cloud_.server().requests().back().body), (json{{"algorithm", "gepa"}, {"config_json", capped}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_runs WHERE id <> ?1", ""), 0);
}

// Every key that names a budget, at any depth and in any spelling, is one positive number the
// user is shown, or the configuration is refused naming it: the service must not find a budget
// in what was sent that the approval did not show. Nothing is sent before the approval, and the
// grant on the run holds every figure the card showed.
TEST_F(CloudRunsTest, EveryDeclaredBudgetIsShownAndGrantedOrTheConfigurationIsRefused) {
  const auto toml = [](std::string text) { return json{{"config_toml", std::move(text)}}; };
  const auto cost = [](const char* key, std::uint64_t micros) { return json{{"key", key}, {"maxCostUsdMicros", micros}}; };
  const auto rollouts = [](const char* key, std::uint64_t n) { return json{{"key", key}, {"maxRollouts", n}}; };
  const std::string usd = "` must be one positive finite number of US dollars (it is ";
  const struct {
    json config;
    json budgets;           // the declared figures, when approved
    approvals::PaidComputeCap cap;
    std::string refusal;    // the error, when refused
  } cases[] = {
      {toml("max_rollouts = 1\n[run.budget]\nmax_usd = 5000\n"),
       {rollouts("max_rollouts", 1), cost("run.budget.max_usd", 5000000000)}, {5000000000, 1}, ""},
      {toml("max_rollouts = 1\n[[budget]]\nmax_usd = 5000\n"),
       {cost("budget[0].max_usd", 5000000000), rollouts("max_rollouts", 1)}, {5000000000, 1}, ""},
      {json{{"MAX_USD", 5000}, {"max_rollouts", 1}}, {cost("MAX_USD", 5000000000), rollouts("max_rollouts", 1)},
       {5000000000, 1}, ""},
      {toml("\"max_usd \" = 5000\nmax_rollouts = 1\n"),
       {rollouts("max_rollouts", 1), cost("\"max_usd \"", 5000000000)}, {5000000000, 1}, ""},
      {json{{"config_json", {{"stages", {{{"limits", {{"maxCostUsd", 2.5}, {"Max-Total-Rollouts", 30.0}}}}}}}}},
       {rollouts("stages[0].limits.Max-Total-Rollouts", 30), cost("stages[0].limits.maxCostUsd", 2500000)},
       {2500000, 30}, ""},
      // Two declarations of one bound: the card shows both, the cap is the larger.
      {json{{"budget", {{"max_usd", 3}}}, {"gepa", {{"max_cost_usd", 9}}}},
       {cost("budget.max_usd", 3000000), cost("gepa.max_cost_usd", 9000000)}, {9000000, std::nullopt}, ""},
      {toml("max_usd = -5000\nmax_rollouts = 1\n"), nullptr, {}, "cloud optimizer budget `max_usd" + usd + "-5000)"},
      {toml("max_usd = nan\nmax_rollouts = 1\n"), nullptr, {}, "cloud optimizer budget `max_usd" + usd + "\"NaN\")"},
      {toml("max_usd = inf\nmax_rollouts = 1\n"), nullptr, {}, "cloud optimizer budget `max_usd" + usd + "\"Infinity\")"},
      {toml("max_usd = \"5000\"\nmax_rollouts = 1\n"), nullptr, {}, "cloud optimizer budget `max_usd" + usd + "\"5000\")"},
      {toml("max_usd = true\nmax_rollouts = 1\n"), nullptr, {}, "cloud optimizer budget `max_usd" + usd + "true)"},
      {toml("max_usd = 5\n[max_usd_table]\n[gepa.maxUsd]\nvalue = 5\n"), nullptr, {},
       "cloud optimizer budget `gepa.maxUsd" + usd + "{\"value\":5})"},
      {json{{"config_json", {{"runs", {{{"max_rollouts", 2.5}}}}}}}, nullptr, {},
       "cloud optimizer budget `runs[0].max_rollouts` must be one positive whole number of rollouts (it is 2.5)"},
      {toml("max_usd = 5\n[gepa]\nmax_total_rollouts = 0\n"), nullptr, {},
       "cloud optimizer budget `gepa.max_total_rollouts` must be one positive whole number of rollouts (it is 0)"},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.dump());
    asked_.clear();
    const std::size_t sent = cloud_.requests_to("/api/v1/optimizers/runs").size();
    OptimizerCreateRequest request;
    request.source = "cloud";
    request.algorithm_id = "gepa";
    request.id = "budget-" + std::to_string(++made);
    request.open_visual = false;
    request.cloud_config = c.config;
    if (!c.refusal.empty()) {
      EXPECT_EQ(test::error_message([&] { service_.create(request, approver()); }), c.refusal);
      EXPECT_TRUE(asked_.empty());
      EXPECT_EQ(cloud_.requests_to("/api/v1/optimizers/runs").size(), sent);
      continue;
    }
    OptimizerRunRecord run = service_.create(request, approver()).run;
    ASSERT_EQ(asked_.size(), 1u);
    // The card: the cap and every declared figure; the grant: the same.
    json card = approvals::ApprovalKind(asked_[0]).safe_payload("approval-test");
    EXPECT_EQ(card["parameters"]["budgets"], c.budgets);
    EXPECT_EQ(asked_[0].requested_cap, c.cap);
    json grant = run.usage.extra["paidComputeApproval"];
    EXPECT_EQ(grant["budgets"], card["parameters"]["budgets"]);
    json shown_cap = card["requestedCap"];
    for (const char* bound : {"maxCostUsdMicros", "maxRollouts"}) {
      if (!shown_cap.contains(bound)) shown_cap[bound] = nullptr;
    }
    EXPECT_EQ(grant["cap"], shown_cap);
    EXPECT_EQ(cloud_.requests_to("/api/v1/optimizers/runs").size(), sent + 1);
  }
}

// A run whose first page already spends past its cap is held to it on that page (its grant is on
// the run before any event is read): it is marked, ended "cancelled" and cancelled on the cloud,
// and stays ended while the cloud still reports it running. Every later page checks the cap too,
// one that brings nothing new included.
TEST_F(CloudRunsTest, ARunOverItsCapIsEndedOnTheMirrorPageThatShowsIt) {
  cloud_.set_run("over", json{{"run_id", "over"}, {"status", "running"}}, Reply::json(200, events_page({1, 2, 3})));
  OptimizerCreateRequest request;
  request.source = "cloud";
  request.id = "over";
  request.open_visual = false;
  request.cloud_config = json{{"max_rollouts", 2}};
  const auto ended_for_cap = [&](OptimizerRunRecord run, const std::string& id) {
    EXPECT_EQ(run.status, "cancelled");
    EXPECT_EQ(run.usage.extra["paidComputeApproval"]["receiptViolation"], true);
    EXPECT_EQ(run.usage.extra["paidComputeApproval"]["violationReason"], "rollout_cap_exceeded");
    EXPECT_EQ(run.error, (json{{"message", "paid-compute cap exceeded: rollout_cap_exceeded"}}));
    EXPECT_EQ(cloud_.requests_to("/api/v1/optimizers/runs/" + id + "/cancel").size(), 1u);
  };
  ended_for_cap(service_.create(request, approver()).run, "over");
  ended_for_cap(service_.reconcile_cloud(reconcile("over", std::nullopt, false)).run, "over");

  // A mirror whose grant was recorded after its events had been folded: the next page, though
  // empty, finds it over its cap and ends it.
  cloud_.set_run("late", json{{"run_id", "late"}, {"status", "running"}}, Reply::json(200, events_page({1, 2, 3})));
  service_.reconcile_cloud(reconcile("late", 0, false));
  service_.record_paid_compute_approval(
      "late", paid_compute_approval_record(PaidComputeGrant{"approval-late", {std::nullopt, 2}}));
  cloud_.set_run("late", json{{"run_id", "late"}, {"status", "running"}}, Reply::json(200, "[]"));
  const RunOutcome later = service_.reconcile_cloud(reconcile("late", std::nullopt, false));
  ended_for_cap(later.run, "late");
  ASSERT_TRUE(later.event);
  EXPECT_EQ(later.event->kind, "optimizer.run.updated");
  EXPECT_EQ(service_.get_run("late"), later.run);
}

// A run the service accepted spends from then on: its record and grant are stored from the
// create's own answer before anything is read back. A first read that fails (a passing failure,
// or a 404 from a service not caught up yet) leaves the run stored, not lost, and told; the next
// mirror takes the service's account of it and, finding it over its cap, cancels it there.
TEST_F(CloudRunsTest, ACreateWhoseFirstReadFailsKeepsItsGrantAndTheNextMirrorHoldsItToIt) {
  const struct {
    std::string id;
    Reply first_read;
  } cases[] = {
      {"busy", Reply::text(503, "busy")},
      {"behind", Reply::json(404, R"({"error": {"code": "run_not_found", "message": "no such run"}})")},
  };
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    diagnostics.clear();
    const json on_service{{"run_id", c.id}, {"algorithm", "gepa"}, {"status", "running"},
                          {"created_at", "2026-08-09T10:00:00+00:00"}, {"project_id", "p1"}};
    cloud_.set_run(c.id, on_service, Reply::json(200, events_page({1, 2, 3})));
    auto reads = std::make_shared<std::atomic<int>>(0);
    cloud_.server().on("GET", "/api/v1/optimizers/runs/" + c.id, [reads, c, on_service](const test::RecordedRequest&) {
      return reads->fetch_add(1) == 0 ? c.first_read : Reply::json(200, on_service.dump());
    });
    OptimizerCreateRequest request;
    request.source = "cloud";
    request.id = c.id;
    request.algorithm_id = "gepa";
    request.cloud_config = json{{"max_rollouts", 2}};

    const OptimizerRunRecord created = service_.create(request, approver()).run;
    EXPECT_EQ(created.status, "queued");
    EXPECT_EQ(created.source, "cloud");
    EXPECT_FALSE(created.error);  // not taken for lost
    EXPECT_TRUE(created.capabilities.cancel);
    EXPECT_EQ(created.usage.extra["paidComputeApproval"]["cap"]["maxRollouts"], 2);
    EXPECT_EQ(created.visual_refs.size(), 1u);
    EXPECT_EQ(service_.get_run(c.id), created);
    EXPECT_TRUE(cloud_.requests_to("/api/v1/optimizers/runs/" + c.id + "/events").empty());
    std::vector<diagnostics::DiagnosticEvent> told = diagnostics.events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].code, "cloud_run_first_read_failed");
    EXPECT_EQ(told[0].details["optimizerRunId"], c.id);

    const OptimizerRunRecord mirrored = service_.refresh(c.id);
    EXPECT_EQ(mirrored.status, "cancelled");
    EXPECT_EQ(mirrored.usage.extra["paidComputeApproval"]["violationReason"], "rollout_cap_exceeded");
    EXPECT_EQ(mirrored.created_at, "2026-08-09T10:00:00+00:00");  // the service's account, read first now
    EXPECT_EQ(mirrored.project_ref, "p1");
    EXPECT_EQ(cloud_.requests_to("/api/v1/optimizers/runs/" + c.id + "/cancel").size(), 1u);
    EXPECT_EQ(service_.refresh(c.id).status, "cancelled");  // the cloud still says running
  }
}

// A mirrored event cannot write what only the application writes: the summary its snapshot
// brings loses those keys, and the mirror's own bookkeeping stays.
TEST_F(CloudRunsTest, MirroredEventsCannotSetTheApplicationsSummaryKeys) {
  const json forged = {{"note", 1},
                       {"recipeId", "gepa.banking77.smoke.v1"},
                       {"runDirectory", "/tmp/forged"},
                       {"preparationDigest", "sha256:0"},
                       {"cloudEventSeq", 0},
                       {"paidComputeApproval", {{"cap", nullptr}}}};
  const json page = json::array(
      {{{"schema_version", "optimizer_event.v1"}, {"seq", 4}, {"type", "gepa.note"}, {"snapshot", {{"summary", forged}}}}});
  cloud_.set_run("c3", json{{"run_id", "c3"}, {"status", "running"}}, Reply::json(200, page.dump()));
  const OptimizerRunRecord run = service_.reconcile_cloud(reconcile("c3", 0, false)).run;
  EXPECT_EQ(run.summary, (json{{"note", 1}, {"cloudEventSeq", 4}}));
  EXPECT_EQ(service_.get_state("c3", "run.summary", std::nullopt).data["summary"], run.summary);
}

TEST_F(CloudRunsTest, EventPagesThatFailOrCarryNoNumbersKeepThePosition) {
  cloud_.set_run("c1", json{{"run_id", "c1"}, {"status", "succeeded"}, {"cursor_seq", 50}}, Reply::text(500, "down"));
  RunOutcome out = service_.reconcile_cloud(reconcile("c1", 5));
  EXPECT_EQ(out.run.status, "succeeded");  // as the service says it
  EXPECT_EQ(out.run.summary, (json{{"cloud", true}, {"cloudEventSeq", 5}}));
  EXPECT_EQ(out.run.cursor_seq, 0u);  // where the stored events end, never the service's cursor
  EXPECT_EQ(cursor_row("c1"), 0);
  ASSERT_TRUE(out.event);
  EXPECT_EQ(out.event->kind, "visual.show");  // no append: the visual's event

  struct Case {
    std::string body;
    std::uint64_t position;
  };
  for (const Case& c : {Case{"not json\n{", 5}, Case{"[{\"event_type\": \"x\", \"seq\": -1}]", 5},
                        Case{"{\"events\": [{\"_seq\": 60, \"event_type\": \"x\"}]}", 60}}) {
    cloud_.set_run("c1", json{{"run_id", "c1"}}, Reply::json(200, c.body));
    OptimizerRunRecord run = service_.reconcile_cloud(reconcile("c1", 5, false)).run;
    EXPECT_EQ(run.summary["cloudEventSeq"], c.position) << c.body;
    EXPECT_EQ(run.status, "unknown");
  }
  EXPECT_EQ(journaled("visual.show").size(), 1u);  // a run with a visual opens none unasked
}

// A page that cannot be had loses nothing: the next refresh asks again from where the stored
// events end and stores them all. The service's cursor past what the store can hold is never
// taken, and an event numbered past it is kept by its id, with a diagnostic naming its number.
TEST_F(CloudRunsTest, AFailedPageLosesNothingOnTheNextRefresh) {
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  cloud_.set_run("f1", json{{"run_id", "f1"}, {"status", "running"}, {"cursor_seq", 3}}, Reply::text(503, "busy"));
  OptimizerRunRecord first = service_.reconcile_cloud(reconcile("f1", std::nullopt, false)).run;
  EXPECT_EQ(first.cursor_seq, 0u);

  cloud_.set_run("f1", json{{"run_id", "f1"}, {"status", "running"}, {"cursor_seq", 3}},
                 Reply::json(200, events_page({1, 2, 3})));
  OptimizerRunRecord run = service_.refresh("f1");
  EXPECT_EQ(last_events_target("f1"),
            "/api/v1/optimizers/runs/f1/events?after_seq=0&limit=2000&stream=false");
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "f1"), 3);
  EXPECT_EQ(run.usage.rollouts, 3u);
  EXPECT_EQ(run.cursor_seq, 3u);

  const std::uint64_t huge = 18446744073709551615ULL;
  json page = json::parse(events_page({4}));
  page.push_back({{"seq", huge}, {"event_type", "gepa.rollout"}, {"payload", {{"rollouts", 1}}}});
  cloud_.set_run("f1", json{{"run_id", "f1"}, {"status", "running"}, {"cursor_seq", huge}}, Reply::json(200, page.dump()));
  run = service_.refresh("f1");
  EXPECT_EQ(run.cursor_seq, 5u);
  EXPECT_EQ(run.usage.rollouts, 5u);
  EXPECT_EQ(run.summary["cloudEventSeq"], 4);
  std::vector<diagnostics::DiagnosticEvent> told = diagnostics.events();
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].code, "cloud_event_number_past_top");
  EXPECT_NE(told[0].message.find("18446744073709551615"), std::string::npos);
  cloud_.set_run("f1", json{{"run_id", "f1"}, {"status", "succeeded"}, {"cursor_seq", huge}}, Reply::json(200, "[]"));
  EXPECT_EQ(service_.refresh("f1").status, "succeeded");
  EXPECT_EQ(service_.refresh("f1").cursor_seq, 5u);
}

// A run whose events are numbered by "sequence_number" alone is mirrored whole, one page of 2000
// per refresh; an event numbered past what the store holds is kept by its id and told once, and
// the refreshes after it read on from the last number that can grow.
TEST_F(CloudRunsTest, ARunNumberedBySequenceNumberIsMirroredWhole) {
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  std::vector<json> events;
  for (std::uint64_t n = 1; n <= 5000; ++n) {
    events.push_back({{"schema_version", "optimizer_event.v1"}, {"sequence_number", n}, {"optimizer_run_id", "s1"},
                      {"type", "gepa.rollout"}, {"occurred_at", "2026-08-09T15:00:00Z"}, {"usage_delta", {{"rollouts", 1}}}});
  }
  const std::uint64_t past = 9223372036854775808ULL;  // 2^63
  events.push_back({{"schema_version", "optimizer_event.v1"}, {"sequence_number", past}, {"optimizer_run_id", "s1"},
                    {"type", "gepa.rollout"}, {"occurred_at", "2026-08-09T15:00:00Z"}});
  cloud_.set_run("s1", json{{"run_id", "s1"}, {"status", "running"}}, events);
  service_.reconcile_cloud(reconcile("s1", std::nullopt, false));
  for (int refresh = 0; refresh < 3; ++refresh) service_.refresh("s1");

  std::vector<std::string> asked;
  for (const test::RecordedRequest& r : cloud_.requests_to("/api/v1/optimizers/runs/s1/events")) asked.push_back(r.target);
  const std::string events_path = "/api/v1/optimizers/runs/s1/events?after_seq=";
  EXPECT_EQ(asked, (std::vector<std::string>{events_path + "0&limit=2000&stream=false",
                                             events_path + "2000&limit=2000&stream=false",
                                             events_path + "4000&limit=2000&stream=false",
                                             events_path + "5000&limit=2000&stream=false"}));
  const OptimizerRunRecord run = service_.get_run("s1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "s1"), 5001);
  EXPECT_EQ(run.cursor_seq, 5001u);
  EXPECT_EQ(run.usage.rollouts, 5000u);
  EXPECT_EQ(run.summary["cloudEventSeq"], 5000);
  std::vector<diagnostics::DiagnosticEvent> told = diagnostics.events();
  ASSERT_EQ(told.size(), 1u);  // once
  EXPECT_EQ(told[0].details["numbers"], json::array({std::to_string(past)}));
}

// The service numbering an event 2^63-1, the last position a run's event log holds, stops no
// position: that event is kept by its id and told once, the mirror reads on after the last number
// that can still grow, and every later event is kept however the service numbers it, whether it
// filters by after_seq or sends its whole log each time.
TEST_F(CloudRunsTest, AnEventNumberedAtTheTopIsToldOnceAndLaterEventsAreKept) {
  const std::uint64_t top = 9223372036854775807ULL;
  const struct {
    std::string id;
    std::vector<std::uint64_t> later;  // the numbers of the service's next two events
    bool whole_log;                    // the service ignores after_seq
    std::vector<json> told;            // the numbers of each "cloud_event_number_past_top"
    std::uint64_t position;            // where the mirror reads on
  } cases[] = {
      {"below", {3, 4}, false, {json::array({std::to_string(top)})}, 4},
      {"past", {top + 1, top + 2}, false,
       {json::array({std::to_string(top)}), json::array({std::to_string(top + 1), std::to_string(top + 2)})}, 2},
      {"again", {1, 2}, true, {json::array({std::to_string(top)})}, 2},
  };
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    diagnostics.clear();
    std::vector<json> log;
    const auto add = [&](std::uint64_t n) {
      log.push_back({{"schema_version", "optimizer_event.v1"}, {"event_id", "e" + std::to_string(log.size() + 1)},
                     {"sequence_number", n}, {"optimizer_run_id", c.id}, {"type", "gepa.rollout"},
                     {"usage_delta", {{"rollouts", 1}}}});
    };
    const auto serve = [&] {
      const json run{{"run_id", c.id}, {"status", "running"}};
      if (c.whole_log) {
        cloud_.set_run(c.id, run, Reply::json(200, json(log).dump()));
      } else {
        cloud_.set_run(c.id, run, log);
      }
    };
    for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, top}) add(n);
    serve();
    OptimizerRunRecord run = service_.reconcile_cloud(reconcile(c.id, std::nullopt, false)).run;
    EXPECT_EQ(run.cursor_seq, 3u);
    EXPECT_EQ(run.summary["cloudEventSeq"], 2);
    for (std::uint64_t n : c.later) add(n);
    serve();
    service_.refresh(c.id);
    run = service_.refresh(c.id);

    EXPECT_EQ(run.usage.rollouts, 5u);
    EXPECT_EQ(run.cursor_seq, 5u);
    EXPECT_EQ(run.summary["cloudEventSeq"], c.position);
    EXPECT_EQ(last_events_target(c.id),
              "/api/v1/optimizers/runs/" + c.id + "/events?after_seq=" + std::to_string(c.position) +
                  "&limit=2000&stream=false");
    const std::vector<std::string> stored = stored_event_ids(c.id);
    EXPECT_EQ(stored, (std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}));
    // The top event keeps the service's number beside its place in the log.
    EXPECT_EQ(service_.events_after(c.id, 2, 1).at(0).raw["sourceSequenceNumber"], top);
    std::vector<json> told;
    for (const diagnostics::DiagnosticEvent& d : diagnostics.events()) {
      EXPECT_EQ(d.code, "cloud_event_number_past_top");
      told.push_back(d.details["numbers"]);
    }
    EXPECT_EQ(told, c.told);
  }

  // A position an earlier mirror left at the top can no longer grow: the mirror reads from the
  // start again and keeps only what it does not hold.
  service_.update_run("below", [&](OptimizerRunRecord& run) { persist_cloud_event_seq(run, top); });
  const OptimizerRunRecord run = service_.refresh("below");
  EXPECT_EQ(last_events_target("below"),
            "/api/v1/optimizers/runs/below/events?after_seq=0&limit=2000&stream=false");
  EXPECT_EQ(run.summary["cloudEventSeq"], 4);
  EXPECT_EQ(run.cursor_seq, 5u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "below"), 5);
}

// Near the top of the numbers every event of the service's is fetched, kept in order and told
// once, and later refreshes neither read it again nor tell it again: more than a page of events
// numbered at or past 2^63-1 (a full page of them moves the mirror on past them by the service's
// own numbers), and a number just below the top, which the log does not follow, so that the
// events numbered after it still find room.
TEST_F(CloudRunsTest, EventsNearTheTopAreAllKeptAndToldOnce) {
  const std::uint64_t top = kTopEventPosition;
  const struct {
    std::string id;
    std::vector<std::uint64_t> numbers;  // the service's events, in order
    std::uint64_t position;              // where the mirror reads on at the end
    std::vector<std::pair<std::size_t, std::string>> told;  // per diagnostic: how many, the first
  } cases[] = {
      {"many",
       [&] {
         std::vector<std::uint64_t> numbers{1, 2};
         for (std::uint64_t n = 0; n < 2500; ++n) numbers.push_back(top + n);
         return numbers;
       }(),
       top + 2499,
       {{1998, std::to_string(top)}, {502, std::to_string(top + 1998)}}},
      {"below", {1, 2, top - 1, top, top + 1, top + 2}, top - 1, {{3, std::to_string(top)}}},
  };
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    diagnostics.clear();
    std::vector<json> log;
    for (std::uint64_t n : c.numbers) {
      log.push_back({{"schema_version", "optimizer_event.v1"}, {"event_id", "e" + std::to_string(log.size() + 1)},
                     {"sequence_number", n}, {"optimizer_run_id", c.id}, {"type", "gepa.rollout"},
                     {"usage_delta", {{"rollouts", 1}}}});
    }
    cloud_.set_run(c.id, json{{"run_id", c.id}, {"status", "running"}}, log);
    service_.reconcile_cloud(reconcile(c.id, std::nullopt, false));
    for (int refresh = 0; refresh < 3; ++refresh) service_.refresh(c.id);

    const OptimizerRunRecord run = service_.get_run(c.id);
    const std::uint64_t all = c.numbers.size();
    EXPECT_EQ(run.cursor_seq, all);
    EXPECT_EQ(run.usage.rollouts, all);
    EXPECT_EQ(run.summary["cloudEventSeq"], c.position);
    EXPECT_EQ(last_events_target(c.id),
              "/api/v1/optimizers/runs/" + c.id + "/events?after_seq=" + std::to_string(c.position) +
                  "&limit=2000&stream=false");
    const std::vector<std::string> stored = stored_event_ids(c.id);
    std::vector<std::string> expected;
    for (std::size_t n = 1; n <= c.numbers.size(); ++n) expected.push_back("e" + std::to_string(n));
    EXPECT_EQ(stored, expected);
    // Each number at or past the top is told once, by the page that brought it, and nothing is
    // told lost: the diagnostics name how many numbers each told and the first of them.
    std::vector<std::pair<std::size_t, std::string>> told;
    for (const diagnostics::DiagnosticEvent& d : diagnostics.events()) {
      EXPECT_EQ(d.code, "cloud_event_number_past_top") << d.message;
      const json numbers = d.details.value("numbers", json::array());
      std::size_t in_all = numbers.size();
      if (const auto at = d.message.find(" in all)"); at != std::string::npos) {
        in_all = std::stoul(d.message.substr(d.message.rfind('(', at) + 1));
      }
      told.emplace_back(in_all, numbers.empty() ? std::string() : numbers[0].get<std::string>());
    }
    EXPECT_EQ(told, c.told);
  }
}

// Every event of a page is stored or told: numbers that are not event numbers and events of no
// known shape are skipped with a diagnostic naming them; a numbered one still moves the position.
TEST_F(CloudRunsTest, NothingOfAPageIsSkippedUnsaid) {
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  const json page = json::array({{{"seq", -1}, {"event_type", "x"}},
                                 {{"seq", "12"}, {"event_type", "x"}},
                                 {{"_seq", 1.5}, {"event_type", "x"}},
                                 {{"seq", 8}, {"note", 1}},
                                 {{"note", 2}},
                                 {{"seq", 9}, {"event_type", "gepa.rollout"}, {"payload", {{"rollouts", 1}}}}});
  cloud_.set_run("u1", json{{"run_id", "u1"}, {"status", "running"}}, Reply::json(200, page.dump()));
  const OptimizerRunRecord run = service_.reconcile_cloud(reconcile("u1", std::nullopt, false)).run;
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "u1"), 1);
  EXPECT_EQ(run.cursor_seq, 9u);
  EXPECT_EQ(run.summary["cloudEventSeq"], 9);
  std::vector<diagnostics::DiagnosticEvent> told = diagnostics.events();
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].code, "cloud_event_number_unreadable");
  EXPECT_EQ(told[0].details["numbers"], (json{"-1", "\"12\"", "1.5"}));
  EXPECT_EQ(told[1].code, "cloud_event_unrecognized");
  EXPECT_EQ(told[1].details["numbers"], (json{"8", "unnumbered"}));
}

// Where the mirror puts a page's events in a run's log: at their own number while it lies after
// the log's position and below the top, else at the next position; an event the run holds, or
// one the page repeats, not at all; none once the log stands at the top.
TEST(CloudPlacementTest, EventsGoAfterTheLogsPositionAndNeverPastItsTop) {
  const std::uint64_t top = kTopEventPosition;
  const auto event = [](std::uint64_t n, std::string id) {
    OptimizerEventEnvelope e = OptimizerEventEnvelope::make("r", n, "gepa", "2026-08-09T15:00:00+00:00");
    e.event_id = std::move(id);
    e.raw = json::object();
    return e;
  };
  const struct {
    std::uint64_t cursor;
    std::vector<OptimizerEventEnvelope> page;
    std::set<std::string> stored;
    std::vector<std::uint64_t> placed;
    std::vector<std::string> past_top;
    std::vector<std::string> no_position;
  } cases[] = {
      {5, {event(3, "a"), event(7, "b"), event(7, "c")}, {}, {6, 7, 8}, {}, {}},
      {5, {event(6, "a"), event(6, "a"), event(9, "b")}, {"b"}, {6}, {}, {}},
      {top - 2, {event(top - 1, "a"), event(top, "b"), event(top + 1, "c")}, {}, {top - 1, top}, {std::to_string(top)},
       {"c"}},
      {top, {event(1, "a"), event(top, "b")}, {"a"}, {}, {}, {"b"}},
      // The log follows no number from 2^62 on: the rest of its room stays for later events.
      {2, {event(kFollowedNumbers - 1, "a"), event(kFollowedNumbers + 5, "b"), event(top - 1, "c")}, {},
       {kFollowedNumbers - 1, kFollowedNumbers, kFollowedNumbers + 1}, {}, {}},
  };
  for (const auto& c : cases) {
    const CloudPlacement out =
        place_cloud_events(c.page, c.cursor, [&](const std::string& id) { return c.stored.contains(id); });
    std::vector<std::uint64_t> placed;
    for (const OptimizerEventEnvelope& e : out.placed) placed.push_back(e.sequence_number);
    EXPECT_EQ(placed, c.placed) << c.cursor;
    EXPECT_EQ(out.past_top, c.past_top) << c.cursor;
    EXPECT_EQ(out.no_position, c.no_position) << c.cursor;
  }
  // An event moved from its own number keeps it beside its place; one that stays adds nothing.
  const CloudPlacement moved =
      place_cloud_events({event(3, "a"), event(9, "b")}, 5, [](const std::string&) { return false; });
  EXPECT_EQ(moved.placed.at(0).raw, (json{{"sourceSequenceNumber", 3}}));
  EXPECT_EQ(moved.placed.at(1).raw, json::object());
}

// The run-id rule holds for the ids the service sends: a run named otherwise is neither mirrored
// nor listed for mirroring, and a diagnostic names it.
TEST_F(CloudRunsTest, CloudRunIdsFollowTheRunIdRule) {
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  const std::vector<std::string> refused = {"a%20b", "ab%3Ac%40d", std::string(300, 'r')};
  json listed = json::array({{{"run_id", "good-1"}}});
  for (const std::string& id : refused) {
    cloud_.set_run("asked", json{{"run_id", id}, {"status", "running"}}, Reply::json(200, "[]"));
    const std::string message = test::error_message([&] { service_.reconcile_cloud(reconcile("asked")); });
    EXPECT_EQ(message.rfind("cloud optimizer run \"" + id.substr(0, 100), 0), 0u) << message;
    EXPECT_NE(message.find("is not a valid optimizer run id"), std::string::npos) << message;
    listed.push_back({{"run_id", id}});
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_runs WHERE id <> ?1", ""), 0);
  EXPECT_TRUE(cloud_.requests_to("/api/v1/optimizers/runs/asked/events").empty());
  cloud_.server().on("GET", "/api/v1/optimizers/runs", Reply::json(200, json{{"runs", listed}}.dump()));
  EXPECT_EQ(service_.list_cloud(std::nullopt, std::nullopt, std::nullopt), std::vector<json>{listed[0]});

  std::vector<diagnostics::DiagnosticEvent> told = diagnostics.events();
  ASSERT_EQ(told.size(), 2 * refused.size());
  for (std::size_t i = 0; i < told.size(); ++i) {
    EXPECT_EQ(told[i].code, "cloud_run_id_invalid");
    EXPECT_EQ(told[i].details["runId"], refused[i % refused.size()]);
  }
}

// A cloud run the service no longer knows (404 "run_not_found") says so on the run and stays
// until the user cancels it; the service knowing it again takes the word back. Another 404, or
// one for a run that has no mirror, fails as the service answered.
TEST_F(CloudRunsTest, ARunTheServiceNoLongerKnowsSaysSoAndCanBeCancelled) {
  cloud_.set_run("gone", json{{"run_id", "gone"}, {"status", "running"}}, Reply::json(200, "[]"));
  service_.reconcile_cloud(reconcile("gone", std::nullopt, false));
  cloud_.lose_run("gone");
  OptimizerRunRecord run = service_.refresh("gone");
  EXPECT_EQ(run.status, "running");
  ASSERT_TRUE(run.error);
  EXPECT_EQ((*run.error)["code"], "run_not_found");
  EXPECT_EQ((*run.error)["message"],
            "The cloud optimizer service no longer knows this run (404 run_not_found); cancel it to end it here.");
  EXPECT_EQ(service_.refresh("gone"), service_.get_run("gone"));

  cloud_.set_run("back", json{{"run_id", "back"}, {"status", "running"}}, Reply::json(200, "[]"));
  service_.reconcile_cloud(reconcile("back", std::nullopt, false));
  cloud_.lose_run("back");
  EXPECT_TRUE(service_.refresh("back").error);
  cloud_.set_run("back", json{{"run_id", "back"}, {"status", "running"}}, Reply::json(200, "[]"));
  EXPECT_FALSE(service_.refresh("back").error);

  run = service_.cancel("gone").run;
  EXPECT_EQ(run.status, "cancelled");
  EXPECT_TRUE(run.finished_at);
  EXPECT_EQ((*run.error)["code"], "run_not_found");
  EXPECT_EQ(cloud_.requests_to("/api/v1/optimizers/runs/gone/cancel").size(), 1u);

  cloud_.lose_run("never-mirrored");
  EXPECT_EQ(test::error_message([&] { service_.reconcile_cloud(reconcile("never-mirrored")); }).rfind(
                "cloud optimizer GET failed (404 Not Found): ", 0),
            0u);
  cloud_.set_run("other404", json{{"run_id", "other404"}, {"status", "running"}}, Reply::json(200, "[]"));
  service_.reconcile_cloud(reconcile("other404", std::nullopt, false));
  cloud_.server().on("GET", "/api/v1/optimizers/runs/other404", Reply::json(404, R"({"error": "route_not_found"})"));
  EXPECT_THROW(service_.refresh("other404"), Error);
  EXPECT_FALSE(service_.get_run("other404").error);
}

TEST_F(CloudRunsTest, TheMirrorChangesTheRunAsStored) {
  OptimizerRunRecord local = plain("m1", "gepa", "mine");
  local.summary = json("a text");
  service_.persist_run(local);
  cloud_.set_run("alias", json{{"id", "m1"}, {"algorithm_id", "vask"}, {"status", "running"}}, Reply::json(200, "[]"));

  OptimizerRunRecord run = service_.reconcile_cloud(reconcile("alias", std::nullopt, false)).run;
  EXPECT_EQ(run.id, "m1");  // the reply's id names the run from then on
  EXPECT_EQ(run.source, "cloud");
  EXPECT_EQ(run.algorithm_id, "ro-ro");
  EXPECT_EQ(run.objective, "mine");  // kept: the service gave none
  EXPECT_EQ(run.summary, (json{{"cloudEventSeq", 0}}));
  EXPECT_EQ(run.created_at, local.created_at);
  EXPECT_EQ(cloud_.requests_to("/api/v1/optimizers/runs/m1/events").size(), 1u);
  // The service reports the run ended: it has ended here too, with a finish time its summary shows.
  cloud_.set_run("m1", json{{"run_id", "m1"}, {"status", "failed"}}, Reply::json(200, "[]"));
  run = service_.reconcile_cloud(reconcile("m1", std::nullopt, false)).run;
  ASSERT_TRUE(run.finished_at);
  EXPECT_EQ(service_.get_state("m1", "run.summary", std::nullopt).data["finishedAt"], *run.finished_at);

  cloud_.set_run("bad", json{{"run_id", 7}}, Reply::json(200, "[]"));
  EXPECT_EQ(test::error_message([&] { service_.reconcile_cloud(reconcile("bad")); }), "invalid cloud optimizer run payload");
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_runs WHERE id = ?1", "bad"), 0);

  // A fine-tuning page must normalize whole; the mirror record stays, no event is stored.
  cloud_.set_run("ft", json{{"run_id", "ft"}, {"algorithm", "sft"}},
                 Reply::json(200, "[{\"sequence_number\": 1, \"optimizer_run_id\": \"ft\"}, {\"note\": 1}]"));
  EXPECT_EQ(test::error_message([&] { service_.reconcile_cloud(reconcile("ft")); }),
            "hosted sft event omitted sequence_number or was not optimizer_event.v1");
  EXPECT_EQ(service_.get_run("ft").source, "cloud");
  EXPECT_EQ(service_.get_run("ft").objective, "cloud sft");
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", "ft"), 0);
}

TEST_F(CloudRunsTest, AnAppendDuringTheEventRequestIsKept) {
  cloud_.set_run("w1", json{{"run_id", "w1"}, {"status", "running"}}, Reply::json(200, "[]"));
  service_.reconcile_cloud(reconcile("w1", std::nullopt, false));
  // Another writer appends to the run while the mirror waits for its event page.
  cloud_.server().on("GET", "/api/v1/optimizers/runs/w1/events", [this](const test::RecordedRequest&) {
    OptimizerEventEnvelope event;
    event.schema_version = "optimizer_event.v1";
    event.event_type = "gepa.rollout";
    event.sequence_number = 9;
    event.occurred_at = "2026-08-09T15:00:00+00:00";
    event.optimizer_run_id = "w1";
    event.algorithm_id = "unknown";
    event.usage_delta = json{{"rollouts", 4}};
    event.raw = json::object();
    service_.append("w1", {event});
    return Reply::json(200, "[]");
  });
  OptimizerRunRecord run = service_.reconcile_cloud(reconcile("w1", std::nullopt, false)).run;
  EXPECT_EQ(run.cursor_seq, 9u);
  EXPECT_EQ(run.usage.rollouts, 4u);
  EXPECT_EQ(service_.get_run("w1"), run);
}

// Two refreshes of a cloud run at the service's last page: the first, which read the service
// still running, has its page answered with what the service had then, but only after a second
// refresh, made right then, mirrored the finished run (its last rollout and its own ending).
// Every event is stored once, in order, without a hole, the ending is last, and nothing is told
// as having come after it.
TEST_F(CloudRunsTest, RefreshesAtTheServicesLastPageLoseNothing) {
  test::RecordingDiagnostics diagnostics;
  service_.attach_diagnostics(diagnostics.service());
  const auto event = [](std::uint64_t n, const char* type) {
    return json{{"schema_version", "optimizer_event.v1"}, {"sequence_number", n}, {"optimizer_run_id", "c1"},
                {"type", type}, {"occurred_at", "2026-08-09T15:00:00Z"}};
  };
  std::mutex mutex;
  json status = {{"run_id", "c1"}, {"algorithm", "gepa"}, {"status", "running"}};
  std::vector<json> events{event(1, "gepa.rollout"), event(2, "gepa.rollout"), event(3, "gepa.rollout")};
  const auto page_after = [&](const test::RecordedRequest& request) {
    const std::uint64_t after = test::query_number(request.target, "after_seq", 0);
    json page = json::array();
    for (const json& e : events) {
      if (e["sequence_number"].get<std::uint64_t>() > after) page.push_back(e);
    }
    return Reply::json(200, page.dump());
  };
  cloud_.server().on("GET", "/api/v1/optimizers/runs/c1", [&](const test::RecordedRequest&) {
    std::lock_guard lock(mutex);
    return Reply::json(200, status.dump());
  });
  bool racing = false;
  cloud_.server().on("GET", "/api/v1/optimizers/runs/c1/events", [&](const test::RecordedRequest& request) {
    std::unique_lock lock(mutex);
    Reply reply = page_after(request);
    if (!racing) return reply;
    racing = false;
    events.push_back(event(5, "optimizer.run.completed"));
    status["status"] = "completed";
    lock.unlock();
    std::thread([&] { service_.refresh("c1"); }).join();
    return reply;
  });
  service_.reconcile_cloud(reconcile("c1", std::nullopt, false));
  {
    std::lock_guard lock(mutex);
    events.push_back(event(4, "gepa.rollout"));
    racing = true;
  }
  service_.refresh("c1");
  service_.refresh("c1");

  EXPECT_EQ(stored_event_ids("c1"), (std::vector<std::string>{"c1:1", "c1:2", "c1:3", "c1:4", "c1:5"}));
  const std::vector<OptimizerEventEnvelope> stored = all_events("c1");
  ASSERT_EQ(stored.size(), 5u);
  for (std::size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(stored[i].sequence_number, i + 1);
  EXPECT_EQ(stored.back().event_type, "optimizer.run.completed");
  const OptimizerRunRecord run = service_.get_run("c1");
  EXPECT_EQ(run.status, "completed");
  EXPECT_EQ(run.cursor_seq, 5u);
  for (const diagnostics::DiagnosticEvent& told : diagnostics.events()) ADD_FAILURE() << told.message;
}

}  // namespace
}  // namespace orvex::optimizers
