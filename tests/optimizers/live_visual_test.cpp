// A run's live visual: made once from its algorithm's template in this source tree, recorded on
// the run as stored, reused and shown at every opening; and the page's readiness report, stored
// on the run it names through the page command.
#include <gtest/gtest.h>

#include <thread>

#include "contract/registry.h"
#include "optimizers/commands.h"
#include "optimizers/runs/live_visual.h"
#include "runs_fixture.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/source_paths.h"
#include "visual_registry/live_streams.h"
#include "visuals/templates.h"

namespace orvex::optimizers {
namespace {

using nlohmann::json;

// Drives the fixture's service and checks the result from several sides: the run record, its
// visual, the relationship rows and the journal. Openings come first, alone and then racing with
// appends; the readiness tests then send reports through the page command or straight to the
// service. The race tests rely on simple arithmetic: events built here carry one rollout each and
// sequence numbers from 1, so after N appends both the run's cursor and its rollouts must equal N.
// A lower number means that one writer stored a stale copy of the run over another's change.
OptimizerEventEnvelope event(const std::string& run, std::uint64_t seq) {
  OptimizerEventEnvelope e;
  e.schema_version = "optimizer_event.v1";
  e.event_type = "candidate.evaluated";
  e.sequence_number = seq;
  e.occurred_at = "2026-08-09T15:00:00Z";
  e.optimizer_run_id = run;
  e.algorithm_id = "gepa";
  e.usage_delta = json{{"rollouts", 1}};
  e.raw = json::object();
  return e;
}

TEST(LiveTemplates, EveryAlgorithmHasATemplateWithTheRunSlot) {
  const visuals::TemplateIndex index = visuals::build_template_index(test::visuals_root());
  // A template is chosen by the exact algorithm name or by that name followed by a dot: "dag.x"
  // gets the dag template, while "dagger" merely starts with the same letters and falls back to
  // optimizer.run.v1. Case counts too, so "GEPA" also falls back.
  const std::pair<const char*, const char*> chosen[] = {
      {"gepa", "optimizer.gepa.live.v1"}, {"eval", "optimizer.eval.live.v1"}, {"sft", "optimizer.sft.live.v1"},
      {"dag", "optimizer.dag.live.v1"},   {"dag.x", "optimizer.dag.live.v1"}, {"dagger", "optimizer.run.v1"},
      {"GEPA", "optimizer.run.v1"},       {"ro-ro", "optimizer.run.v1"},
  };
  for (const auto& [algorithm, template_id] : chosen) {
    EXPECT_EQ(negotiate_visual_template(algorithm), template_id) << algorithm;
    auto found = index.find(template_id);
    // Must stop the test here, because the next check dereferences the iterator.
    ASSERT_NE(found, index.end()) << template_id;
    EXPECT_EQ(found->second.slots,
              std::vector<json>{json({{"slot", "optimizer_run"}, {"kind", "optimizer_run"}, {"required", true}})})
        << template_id;
  }
}

TEST_F(RunsTest, OpeningTwiceMakesOneVisualAndShowsItTwice) {
  // Set before the first opening, since the digest is copied into the reference and the visual's
  // metadata when the visual is made.
  manager_->digest = "sha256:tpl";
  plain("r1", "gepa", "banking");
  const RunOutcome first = service_.open_visual_in_session("r1", "sess_x");
  const RunOutcome second = service_.open_visual_in_session("r1", std::nullopt);

  ASSERT_EQ(first.run.visual_refs.size(), 1u);
  const OptimizerResourceRef& ref = first.run.visual_refs[0];
  EXPECT_EQ(ref.kind, "visual");
  EXPECT_EQ(ref.role, "primary");
  EXPECT_EQ(ref.digest, "sha256:tpl");
  EXPECT_EQ(ref.title, "GEPA \u00b7 banking");
  EXPECT_EQ(ref.metadata, (json{{"templateId", "optimizer.gepa.live.v1"}, {"templateDigest", "sha256:tpl"}}));
  // Compares whole records, so a second opening that altered the stored run in any compared field
  // would fail here.
  EXPECT_EQ(second.run, first.run);
  EXPECT_EQ(service_.get_run("r1"), first.run);

  const visuals::VisualRecord visual = visuals_.get(ref.id);
  EXPECT_EQ(visual.template_id, "optimizer.gepa.live.v1");
  EXPECT_EQ(visual.title, "GEPA \u00b7 banking");
  EXPECT_EQ(visual.session_id, "sess_x");  // the session given to the first opening
  // The run is tied to the visual through its bindings; the visual's own run_id stays empty.
  EXPECT_FALSE(visual.run_id);
  EXPECT_EQ(bound_run_id(visual.bindings), "r1");
  EXPECT_EQ(visual.metadata["templateDigest"], "sha256:tpl");
  // Counts by template prefix, so a duplicate made from a different optimizer template would be
  // caught as well.
  EXPECT_EQ(count("SELECT COUNT(*) FROM visuals WHERE template_id LIKE ?1", "optimizer.%"), 1);

  const std::vector<OptimizerRelationship> edges = service_.relationships("r1");
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0], (OptimizerRelationship{"optimizer", "r1", "visualized_by", "visual", ref.id, json::object()}));

  const std::vector<storage::AppEvent> shown = journaled("visual.show");
  // One visual but two journal entries: each opening is journaled, and the event it returns is the
  // stored one.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], *first.event);
  EXPECT_EQ(shown[1], *second.event);
  EXPECT_EQ(shown[0].session_id, "sess_x");
  EXPECT_EQ(shown[1].session_id, "sess_x");  // no session given: the visual's own
  EXPECT_EQ(shown[1].payload["visualId"], ref.id);
  EXPECT_FALSE(channel_.second.try_recv());

  // Other algorithms, no objective, no digest, and references of other kinds kept in front.
  manager_->digest.reset();
  OptimizerRunRecord roro = plain("ro-1", "ro-ro");
  OptimizerResourceRef dataset{"dataset", "d1", std::nullopt, std::nullopt, std::nullopt, json::object()};
  roro.visual_refs = {dataset};
  // Stored before the opening, which is given just the run's id and so has to find the dataset
  // reference in the stored record.
  service_.persist_run(roro);
  const OptimizerRunRecord opened = service_.open_visual_in_session("ro-1", std::nullopt).run;
  ASSERT_EQ(opened.visual_refs.size(), 2u);
  EXPECT_EQ(opened.visual_refs[0], dataset);
  EXPECT_FALSE(opened.visual_refs[1].digest);
  // Without a digest the reference leaves its own field empty, but the metadata keeps the
  // templateDigest key with a null value.
  EXPECT_EQ(opened.visual_refs[1].metadata, (json{{"templateId", "optimizer.run.v1"}, {"templateDigest", nullptr}}));
  const visuals::VisualRecord roro_visual = visuals_.get(opened.visual_refs[1].id);
  EXPECT_EQ(roro_visual.template_id, "optimizer.run.v1");
  // With no objective to show, the run's id takes its place in the title.
  EXPECT_EQ(roro_visual.title, "VASK \u00b7 ro-1");
  EXPECT_FALSE(roro_visual.session_id);

  EXPECT_EQ(test::error_message([&] { service_.open_visual_in_session("missing", std::nullopt); }),
            "optimizer run not found");
}

// Appending and opening both update the same run record. If either wrote back a copy read before
// the other's change, events or the visual reference would vanish.
TEST_F(RunsTest, ConcurrentFirstOpeningsMakeOneVisualAndKeepEveryAppend) {
  plain("r1");
  constexpr int kOpeners = 4;
  constexpr std::uint64_t kEvents = 30;
  // Sized before the threads start, so each opener writes its own element and no lock is needed.
  std::vector<std::string> shown(kOpeners);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    // One append per event gives thirty separate updates for the openers to collide with, rather
    // than a single one.
    for (std::uint64_t seq = 1; seq <= kEvents; ++seq) service_.append("r1", {event("r1", seq)});
  });
  for (int i = 0; i < kOpeners; ++i) {
    // The index is captured by value; by reference, the threads would read a loop variable that is
    // still changing.
    threads.emplace_back([&, i] {
      shown[i] = service_.open_visual_in_session("r1", std::nullopt).event->payload["visualId"].get<std::string>();
    });
  }
  for (std::thread& t : threads) t.join();

  const OptimizerRunRecord run = service_.get_run("r1");
  ASSERT_EQ(run.visual_refs.size(), 1u);
  EXPECT_EQ(shown, std::vector<std::string>(kOpeners, run.visual_refs[0].id));
  EXPECT_EQ(run.cursor_seq, kEvents);
  EXPECT_EQ(run.usage.rollouts, kEvents);
  EXPECT_EQ(count("SELECT COUNT(*) FROM visuals WHERE template_id LIKE ?1", "optimizer.%"), 1);
  EXPECT_EQ(service_.relationships("r1").size(), 1u);
}

class ReadinessTest : public RunsTest {
 protected:
  static void register_rows(contract::CommandRegistry& rows) {
    visual_registry::describe_live_streams(rows);
    register_commands(rows);
  }
  // The fixture owns service_, so the shared pointer gets a deleter that does nothing. The
  // harness, a member of this class, is destroyed before the base class that holds the service, so
  // the pointer does not outlive it.
  ReadinessTest() { harness_.shared().put(std::shared_ptr<OptimizerService>(&service_, [](OptimizerService*) {})); }

  /// The page's report for the run's live visual, positional as the page may send it.
  static json report(const std::string& visual, const std::string& run, std::uint32_t replayed,
                     json digest = nullptr) {
    // Live events start right after the replayed ones: a report replayed through 10 subscribes
    // from 11.
    return json{{"request", {visual, run, "optimizer.gepa.live.v1", replayed, replayed + 1, digest}}};
  }
  test::PageAnswer ready(const json& arguments) { return harness_.call("visual_subscription_ready", arguments.dump()); }

  test::CommandHarness harness_{register_rows};
};

TEST_F(ReadinessTest, TheReceiptLandsInTheRunItNames) {
  OptimizerCreateRequest request;
  request.id = "r1";
  request.algorithm_id = "gepa";
  request.summary = json{{"best", 0.5}};
  // Creating a run through the service already attaches its visual, so no opening is needed first.
  const std::string visual = service_.create(request).run.visual_refs.at(0).id;

  const test::PageAnswer answer = ready(report(visual, "r1", 10));
  ASSERT_TRUE(answer.ok) << answer.body;
  const json receipt = {{"schemaVersion", "orvex.visual-subscription-receipt.v1"},
                        {"visualId", visual},
                        {"optimizerRunId", "r1"},
                        {"templateId", "optimizer.gepa.live.v1"},
                        {"replayedThrough", 10},
                        {"subscribedFrom", 11},
                        {"templateDigest", nullptr}};
  EXPECT_EQ(answer.value, receipt);
  // The receipt is added beside what the summary already held; "best" must survive.
  EXPECT_EQ(service_.get_run("r1").summary, (json{{"best", 0.5}, {"visualReadyReceipt", receipt}}));

  // A later report replaces the receipt; a summary that is not an object starts over.
  OptimizerRunRecord run = service_.get_run("r1");
  // An array has no place for a named receipt, so the next report replaces it with an object
  // holding the receipt alone.
  run.summary = json::array({1});
  service_.persist_run(run);
  const test::PageAnswer later = ready(report(visual, "r1", 20, "sha256:t"));
  ASSERT_TRUE(later.ok) << later.body;
  EXPECT_EQ(later.value["templateDigest"], "sha256:t");
  EXPECT_EQ(service_.get_run("r1").summary, (json{{"visualReadyReceipt", later.value}}));

  plain("r2");
  const std::string other = service_.open_visual_in_session("r2", std::nullopt).run.visual_refs.at(0).id;
  // Created without bindings, so this visual shows no run at all, unlike the previous one, which
  // shows a different run.
  const std::string note =
      visuals_.create(visuals::VisualCreateRequest{.template_id = "optimizer.run.v1", .title = "no slot"}).visual.id;
  const struct {
    json arguments;
    std::string message;
  } refused[] = {
      {report(visual, "run_missing", 1), "optimizer run not found"},
      {report("vis_none", "r1", 1), "visual not found: vis_none"},
      {report(other, "r1", 1), "visual `" + other + "` does not show optimizer run `r1`"},
      {report(note, "r1", 1), "visual `" + note + "` does not show optimizer run `r1`"},
  };
  for (const auto& c : refused) {
    const test::PageAnswer no = ready(c.arguments);
    EXPECT_FALSE(no.ok);
    EXPECT_EQ(no.code(), "internal");
    EXPECT_EQ(no.message(), c.message);
  }
  // The refused reports said 1 where the accepted one said 20, so a refusal that still wrote
  // something would show here.
  EXPECT_EQ(service_.get_run("r1").summary, (json{{"visualReadyReceipt", later.value}}));
  EXPECT_EQ(service_.get_run("r2").summary, json::object());
}

TEST_F(ReadinessTest, AppendsBesideReportsAreAllKept) {
  OptimizerCreateRequest request;
  request.id = "r1";
  request.algorithm_id = "gepa";
  const std::string visual = service_.create(request).run.visual_refs.at(0).id;
  constexpr std::uint64_t kEvents = 40;
  std::thread appender([&] {
    for (std::uint64_t seq = 1; seq <= kEvents; ++seq) service_.append("r1", {event("r1", seq)});
  });
  for (std::uint32_t i = 1; i <= kEvents; ++i) {
    // Calls the service directly, leaving the command layer out of the race.
    visual_registry::VisualReadyRequest report{visual, "r1", "optimizer.gepa.live.v1", i, i + 1, std::nullopt};
    service_.record_visual_ready(report);
  }
  appender.join();
  const OptimizerRunRecord run = service_.get_run("r1");
  EXPECT_EQ(run.cursor_seq, kEvents);
  EXPECT_EQ(run.usage.rollouts, kEvents);
  // Reports come from one thread in rising order, so the last one, 40, must be the receipt that
  // remains.
  EXPECT_EQ(run.summary["visualReadyReceipt"]["replayedThrough"], kEvents);
}

}  // namespace
}  // namespace orvex::optimizers
