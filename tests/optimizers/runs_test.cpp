// Runs coming into being and found again: the demonstration fixtures, plain local creation with
// its edge and creation event, the refusals of a create, the run list and the run edges, on a
// real database with a real visual registry.
#include <gtest/gtest.h>

#include "optimizers/runs/fixtures.h"
#include "optimizers/runs/listing.h"
#include "optimizers/runs/relationships.h"
#include "optimizers/runs/store.h"
#include "runs_fixture.h"
#include "support/errors.h"

namespace orvex::optimizers {
namespace {

using nlohmann::json;

// Both seedings go through create(), and the checks fall on the second outcome. A seeding that
// appended instead of replacing would show at once: 20 events instead of 10, or 48 rollouts
// instead of 24.
TEST_F(RunsTest, SeedingAFixtureTwiceEndsAsTheFirstSeedingDid) {
  OptimizerCreateRequest request;
  request.seed_fixture = "gepa";
  request.open_visual = false;  // fixtures open their visual regardless
  const RunOutcome first = service_.create(request);
  const RunOutcome again = service_.create(request);

  const OptimizerRunRecord& run = again.run;
  EXPECT_EQ(run.id, "opt_gepa_fixture");
  // The cursor is the number of the last stored event, so it has to agree with the ten events read
  // back further down.
  EXPECT_EQ(run.cursor_seq, 10u);
  EXPECT_EQ(run.status, "completed");
  EXPECT_EQ(run.source, "local");
  EXPECT_FALSE(run.session_ref);
  EXPECT_EQ(run.objective, "banking77 prompt \u00b7 maximize macro-F1");
  EXPECT_EQ((std::vector<std::uint64_t>{run.usage.prompt_tokens, run.usage.completion_tokens, run.usage.rollouts,
                                        run.usage.wall_time_ms}),
            (std::vector<std::uint64_t>{4800, 1600, 24, 90000}));
  EXPECT_EQ(run, first.run);  // the same live visual too
  EXPECT_EQ(service_.get_run("opt_gepa_fixture"), run);
  ASSERT_EQ(run.visual_refs.size(), 1u);
  // The reference on the run must lead to a stored visual. Together with the single reference and
  // the equality with the first outcome, this shows that seeding again kept the visual it had.
  EXPECT_EQ(count("SELECT COUNT(*) FROM visuals WHERE id = ?1", run.visual_refs[0].id), 1);

  // Reading starts after 0 because event numbers begin at 1, and 2000 is far more than the ten
  // expected, so one page holds them all.
  const std::vector<OptimizerEventEnvelope> stored = service_.events_after("opt_gepa_fixture", 0, 2000);
  ASSERT_EQ(stored.size(), 10u);
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // An event id is the run id, a colon and the event's own number. The index i = 0 therefore
    // belongs to "opt_gepa_fixture:1".
    EXPECT_EQ(stored[i].event_id, "opt_gepa_fixture:" + std::to_string(i + 1));
    EXPECT_EQ(stored[i].level, "info");
    EXPECT_EQ(stored[i].raw, json::object());
  }
  // The first event's usage is present with a float cost of zero, not left out.
  EXPECT_NE(sql<std::string>("SELECT payload_json FROM optimizer_events WHERE event_id = ?1", "opt_gepa_fixture:1")
                ->find(R"("usageDelta":{"completion_tokens":0,"cost_usd":0.0,)"),
            std::string::npos);
  // A literal time can be expected here only because the cursor takes it from the fixture's data.
  // A time read from the clock would differ between two seedings.
  EXPECT_EQ(sql<std::string>("SELECT updated_at FROM optimizer_event_cursors WHERE optimizer_run_id = ?1",
                             "opt_gepa_fixture"),
            "2026-08-09T15:02:10Z");
  ASSERT_TRUE(again.event);
  EXPECT_EQ(again.event->kind, "optimizer.run.updated");
}

// The names of one row are seeded one after another into the same database, so the later ones meet
// the run the first one made. The goex row goes through three names and its cursor must still be
// 4, not 8 or 12.
TEST_F(RunsTest, FixtureNamesAndTotals) {
  const struct {
    std::vector<std::string> names;
    std::string id, algorithm;
    std::uint64_t events, rollouts, wall_ms;
    double cost;
  } fixtures[] = {
      {{"sft", "sft_events"}, "opt_sft_fixture", "sft", 19, 0, 170000, 5.0},
      {{"goex", "ro-ro", "goex_events"}, "opt_goex_fixture", "ro-ro", 4, 16, 25000, 1.7},
  };
  for (const auto& f : fixtures) {
    for (const std::string& name : f.names) {
      const OptimizerRunRecord run = service_.seed_fixture(name, "sess_demo").run;
      EXPECT_EQ(run.id, f.id) << name;
      EXPECT_EQ(run.algorithm_id, f.algorithm) << name;
      EXPECT_EQ(run.source, "local") << name;  // never "cloud": nothing of it lives there
      EXPECT_EQ(run.session_ref, "sess_demo") << name;
      EXPECT_EQ(run.cursor_seq, f.events) << name;
      EXPECT_EQ(run.status, "completed") << name;
      EXPECT_EQ(run.usage.rollouts, f.rollouts) << name;
      EXPECT_EQ(run.usage.wall_time_ms, f.wall_ms) << name;
      ASSERT_TRUE(run.usage.cost_usd) << name;
      // The cost is a double, and an amount such as 1.7 has no exact binary form, so it is
      // compared within a small tolerance. The assertion before it keeps an absent cost from being
      // dereferenced.
      EXPECT_NEAR(*run.usage.cost_usd, f.cost, 1e-9) << name;
      EXPECT_EQ(run.capabilities, OptimizerCapabilities::for_algorithm(f.algorithm)) << name;
    }
  }
  // The builder is called directly here, without the service, to look at the events before any
  // storage is involved.
  const auto [sft, sft_events] = sft_fixture(std::nullopt);
  for (const OptimizerEventEnvelope& e : sft_events) {
    // Comparing two booleans checks both directions at once: event 18 must carry artifact
    // references, and the other events must carry none.
    EXPECT_EQ(!e.artifact_refs.empty(), e.sequence_number == 18) << e.sequence_number;
  }
  EXPECT_EQ(goex_fixture(std::nullopt).first.execution_bindings.at(0).metadata, (json{{"leaseId", "lease_demo"}}));

  // Fixture names match exactly, with no trimming or folding of case. The empty string is also a
  // name here, because the optional is set, so it is refused as unknown instead of leading to a
  // plain create.
  for (const std::string name : {"GEPA", "gepa ", ""}) {
    OptimizerCreateRequest request;
    request.seed_fixture = name;
    request.local_path = "/elsewhere";  // a fixture name wins over a path
    EXPECT_EQ(test::error_message([&] { service_.create(request); }), "unknown optimizer fixture: " + name);
  }
  // Only the sft and goex fixtures were seeded above, so a run with "gepa" in its id could come
  // only from one of the refused names.
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_runs WHERE id LIKE ?1", "%gepa%"), 0);
}

TEST_F(RunsTest, PlainLocalCreation) {
  // The service shares this manager. The digest has to be set before create() so that the status
  // reads "ready" with this digest instead of "not_installed" when the visual is opened.
  manager_->digest = "sha256:tpl";
  OptimizerCreateRequest request;
  // The algorithm id is trimmed and lowered before it is stored: " GEPA " comes back as "gepa"
  // below.
  request.algorithm_id = " GEPA ";
  request.objective = "banking";
  request.session_ref = "sess_a";
  const RunOutcome created = service_.create(request);
  const OptimizerRunRecord& run = created.run;

  // The generated id is the 4 characters of "opt_" followed by 36 more, which makes 40.
  EXPECT_EQ(run.id.size(), 40u);
  EXPECT_TRUE(run.id.starts_with("opt_"));
  EXPECT_EQ(run.algorithm_id, "gepa");
  EXPECT_EQ(run.status, "queued");
  EXPECT_EQ(run.source, "local");
  EXPECT_EQ(run.capabilities, OptimizerCapabilities::for_algorithm("gepa"));
  EXPECT_EQ(run.summary, json::object());
  EXPECT_EQ(run.cursor_seq, 0u);
  ASSERT_EQ(run.visual_refs.size(), 1u);  // opened unless asked not to
  // Reading the run back must give the returned record in full, visual reference included, so the
  // caller never holds a state older than the stored one.
  EXPECT_EQ(service_.get_run(run.id), run);
  // Creation is told by an application event in the journal, not by an event of the run itself.
  // The run's own numbering therefore still starts at 1, in line with the cursor of 0.
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_events WHERE optimizer_run_id = ?1", run.id), 0);

  ASSERT_TRUE(created.event);
  EXPECT_EQ(created.event->kind, "optimizer.run.created");
  EXPECT_EQ(created.event->session_id, "sess_a");
  // The whole payload is compared, so an added key fails here just as a missing one does.
  EXPECT_EQ(created.event->payload,
            (json{{"optimizerRunId", run.id}, {"algorithmId", "gepa"}, {"status", "queued"}}));
  EXPECT_FALSE(channel_.second.try_recv());  // returned to the caller, not sent

  // The order of the edges is part of what is checked: the session edge comes before the one to
  // the visual.
  const std::vector<OptimizerRelationship> edges = service_.relationships(run.id);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[0], (OptimizerRelationship{"optimizer", run.id, "started_from", "session", "sess_a", json::object()}));
  EXPECT_EQ(edges[1].edge, "visualized_by");

  // The same id again is refused and changes nothing.
  OptimizerCreateRequest same;
  same.id = run.id;
  // A different algorithm is asked for on purpose. If the refused create overwrote the run, the
  // comparison with the earlier record would show "sft".
  same.algorithm_id = "sft";
  EXPECT_EQ(test::error_message([&] { service_.create(same); }), "optimizer run `" + run.id + "` already exists");
  EXPECT_EQ(service_.get_run(run.id), run);
  EXPECT_EQ(journaled("optimizer.run.created").size(), 1u);

  // Without a session: no edge, no session on the event; the caller's id and fields verbatim.
  OptimizerCreateRequest bare;
  bare.id = "Run_7";
  // "vask" is accepted as another name of the algorithm and stored as "ro-ro".
  bare.algorithm_id = "vask";
  // The trailing space makes this a different source from "cloud". It is not trimmed, so the run
  // is created locally without a cloudConfig and keeps the text as given.
  bare.source = "cloud ";
  // A summary need not be an object: a bare number is stored and returned unchanged.
  bare.summary = json(5);
  bare.open_visual = false;
  const RunOutcome second = service_.create(bare);
  EXPECT_EQ(second.run.id, "Run_7");
  EXPECT_EQ(second.run.algorithm_id, "ro-ro");
  EXPECT_EQ(second.run.source, "cloud ");
  EXPECT_EQ(second.run.summary, json(5));
  EXPECT_TRUE(second.run.visual_refs.empty());
  EXPECT_TRUE(service_.relationships("Run_7").empty());
  EXPECT_FALSE(second.event->session_id);
}

// The refusals run first against an empty database, so the counts after the loop can demand that
// none of them left a run, an edge or a journal event behind.
TEST_F(RunsTest, CreateRefusals) {
  const auto request = [](std::string algorithm, json summary = nullptr) {
    OptimizerCreateRequest r;
    r.algorithm_id = std::move(algorithm);
    // A null summary leaves the field of the request as it was, so only the rows that pass a
    // summary test its keys.
    if (!summary.is_null()) r.summary = std::move(summary);
    r.open_visual = false;
    return r;
  };
  OptimizerCreateRequest cloud = request("gepa");
  cloud.source = "ClouD";
  OptimizerCreateRequest import = request("gepa");
  import.local_path = (roots_.root() / "no-such-feed.jsonl").string();
  import.source = "cloud";
  const auto named = [&](std::string id) {
    OptimizerCreateRequest r = request("gepa");
    r.id = std::move(id);
    return r;
  };
  // The length given with "a\0b" matters: built from the literal alone, the string would end at
  // the NUL and be just "a". An unknown algorithm gets the same message as a blank one.
  const struct {
    OptimizerCreateRequest request;
    std::string message;
  } refused[] = {
      // A run id names folders and travels in every URL of the run: one rule for all of them.
      {named(".."), "invalid optimizer run id"},
      {named("."), "invalid optimizer run id"},
      {named("a/b"), "invalid optimizer run id"},
      {named(std::string("a\0b", 3)), "invalid optimizer run id"},
      {named("a\nb"), "invalid optimizer run id"},
      {named("\u202eexe.txt"), "invalid optimizer run id"},
      {named(std::string(129, 'a')), "invalid optimizer run id"},
      {named(std::string(100000, 'a')), "invalid optimizer run id"},
      {request(""), "algorithm_id is required"},
      {request("   "), "algorithm_id is required"},
      {request("Unknown"), "algorithm_id is required"},
      {request("gepa", {{"note", 1}, {"visualReadyReceipt", {{"forged", true}}}}),
       "summary key `visualReadyReceipt` is set by the application"},
      {request("gepa", {{"paidComputeApproval", true}}), "summary key `paidComputeApproval` is set by the application"},
      {request("gepa", {{"cloudEventSeq", 3}}), "summary key `cloudEventSeq` is set by the application"},
      // Any letter case of "cloud" goes to the cloud; a local path is imported whatever the source.
      {cloud, "cloud create requires cloudConfig"},
      {import, "local optimizer path does not exist: " + import.local_path.value()},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(test::error_message([&] { service_.create(c.request); }), c.message);
  }
  // count() takes one text argument, so comparing with the empty string serves to count the rows
  // of the whole table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_runs WHERE id <> ?1", ""), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM optimizer_relationships WHERE edge <> ?1", ""), 0);
  EXPECT_TRUE(journaled("optimizer.run.created").empty());

  // With the 129 characters refused above, this fixes the limit from both sides: 128 is the
  // longest id taken.
  EXPECT_EQ(service_.create(named(std::string(128, 'a'))).run.id, std::string(128, 'a'));

  // A recipe start writes its own bookkeeping through the internal create.
  const json owned = {{"recipeId", "gepa.banking77.smoke.v1"}, {"runDirectory", "/runs/x"}};
  EXPECT_EQ(service_.create_internal(request("gepa", owned)).run.summary, owned);
}

// The ids are chosen so that "a_c" as a pattern finds more than the run of that name, and the runs
// are created in an order that the listing must reverse.
TEST_F(RunsTest, ListingFiltersSearchesAndPages) {
  plain("abc", "gepa", "Banking77 intents");
  plain("a_c", "sft");
  plain("xyz", "ro-ro");
  plain("axc-2", "eval", "");
  const auto ids = [&](OptimizerQuery query) {
    std::vector<std::string> out;
    for (const OptimizerRunRecord& run : service_.list(query)) out.push_back(run.id);
    return out;
  };
  const auto search = [](std::string text) {
    OptimizerQuery q;
    q.search = std::move(text);
    return q;
  };
  using Ids = std::vector<std::string>;
  EXPECT_EQ(ids({}), (Ids{"axc-2", "xyz", "a_c", "abc"}));  // most recently written first
  EXPECT_EQ(ids(search("a_c")), (Ids{"axc-2", "a_c", "abc"}));  // "_" is any one character
  // The objective is searched too, and letter case does not count: "BANK" finds "Banking77
  // intents".
  EXPECT_EQ(ids(search("BANK")), (Ids{"abc"}));
  // A lone "%" matches any text. Runs without an objective must still be found, so a missing field
  // may not drop a row from the search.
  EXPECT_EQ(ids(search("%")), ids({}));
  EXPECT_EQ(ids(search("")), ids({}));
  EXPECT_EQ(ids(search("ro-")), (Ids{"xyz"}));  // the algorithm id
  EXPECT_EQ(ids(search("') OR 1=1 --")), Ids{});  // bound as text, never part of the statement

  OptimizerQuery sft;
  sft.algorithm_id = "sft";
  sft.status = "queued";
  EXPECT_EQ(ids(sft), (Ids{"a_c"}));
  OptimizerQuery empty_status;
  // A status that is set but empty is a real filter and matches no run, unlike an empty search,
  // which filters nothing.
  empty_status.status = "";
  EXPECT_EQ(ids(empty_status), Ids{});

  // A limit below 1 counts as 1 and an offset below 0 as 0. So limit -3 with offset 1 gives the
  // second run alone, and limit 2 with offset -5 gives the first two. An offset of 4 lies past the
  // four runs and gives an empty page, not an error.
  const struct {
    std::optional<std::int64_t> limit, offset;
    Ids expected;
  } pages[] = {
      {0, std::nullopt, {"axc-2"}},
      {-3, 1, {"xyz"}},
      {2, -5, {"axc-2", "xyz"}},
      {2, 3, {"abc"}},
      {std::nullopt, 4, {}},
  };
  for (const auto& p : pages) {
    OptimizerQuery q;
    q.limit = p.limit;
    q.offset = p.offset;
    EXPECT_EQ(ids(q), p.expected);
  }

  // 10000 asks for more than a page may hold.
  storage_.database.run_transaction([&](storage::Connection& conn) {
    OptimizerRunRecord run = service_.get_run("xyz");
    // With the four runs above this makes 514 rows, so the 500 expected below is the cap on a page
    // and not the number of runs there are.
    for (int i = 0; i < 510; ++i) {
      run.id = "bulk" + std::to_string(i);
      upsert_run(conn, run);
    }
  });
  OptimizerQuery many;
  many.limit = 10000;
  EXPECT_EQ(service_.list(many).size(), 500u);

  // A payload that does not read fails the listing only when the page holds it.
  storage_.database.run([](storage::Connection& c) { c.execute("UPDATE optimizer_runs SET payload_json = '{' WHERE id = 'abc'"); });
  // The bulk rows copy "xyz" under other ids and have no objective, so this search still finds one
  // run and its page does not touch the broken payload.
  EXPECT_EQ(ids(search("xyz")), (Ids{"xyz"}));
  EXPECT_EQ(test::error_message([&] { service_.list(search("abc")); }), "decode optimizer run");
}

TEST(AlgorithmLabels, ByExactId) {
  // The dot decides: "dag.x" belongs to "dag", while "dagger" only starts with the same letters
  // and gets the general label. Case is not folded either, so the id "GEPA" is unknown here.
  const std::pair<const char*, const char*> labels[] = {
      {"gepa", "GEPA"}, {"ro-ro", "VASK"},     {"sft", "SFT"},          {"eval", "Eval"}, {"dag", "DAG"},
      {"dag.x", "DAG"}, {"dagger", "Optimizer"}, {"GEPA", "Optimizer"}, {"", "Optimizer"},
  };
  for (const auto& [id, label] : labels) EXPECT_EQ(algorithm_label(id), label) << id;
}

TEST_F(RunsTest, EdgesAreWrittenOnceAndFoundFromEitherEnd) {
  // No run "r1" and no session "s1" exist in this database: an edge is stored by its ids alone and
  // does not need rows at its ends.
  const OptimizerRelationship edge{"optimizer", "r1", "started_from", "session", "s1", json{{"first", true}}};
  const auto created_at = [&] {
    return sql<std::string>("SELECT created_at FROM optimizer_relationships WHERE from_id = ?1", std::string("r1"));
  };
  storage_.database.run_transaction([&](storage::Connection& c) { insert_relationship(c, edge); });
  const std::optional<std::string> first = created_at();
  // The repeated edge has the same ends and the same name but other metadata, so a replaced row
  // can be told from a kept one.
  OptimizerRelationship repeated = edge;
  repeated.metadata = json{{"first", false}};
  storage_.database.run_transaction([&](storage::Connection& c) {
    insert_relationship(c, repeated);
    insert_relationship(c, {"optimizer", "r2", "started_from", "session", "s1", json::object()});
  });
  EXPECT_EQ(created_at(), first);
  // This holds even if both writes bear the same time: the metadata must still say true, as first
  // written.
  EXPECT_EQ(service_.relationships("r1"), std::vector<OptimizerRelationship>{edge});
  EXPECT_EQ(service_.relationships("s1").size(), 2u);  // matched by the id at the other end
  EXPECT_TRUE(service_.relationships("nobody").empty());

  storage_.database.run(
      [](storage::Connection& c) { c.execute("UPDATE optimizer_relationships SET metadata_json = 'nope' WHERE from_id = 'r2'"); });
  // Unreadable metadata of an edge is read as an empty object, whereas an unreadable run payload
  // makes the listing fail.
  EXPECT_EQ(service_.relationships("r2").at(0).metadata, json::object());
}

}  // namespace
}  // namespace orvex::optimizers
