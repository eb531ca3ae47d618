// The report routes of the tool loopback server over a real runtime: matching and ids, the
// query and revision inputs, the registry's refusals passed through, seals, the log and
// experiments, trace attachment; and a block added through the real orvex-visuals-mcp.
#include "report_registry/routes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/json.h"
#include "core/process.h"
#include "instance/instance.h"
#include "ipc/tool_loopback_server.h"
#include "runtime/core_runtime.h"
#include "runtime/routes.h"
#include "runtime/shared_objects.h"
#include "support/roots.h"
#include "support/route_harness.h"

namespace orvex::runtime {
namespace {

using nlohmann::json;

// Tests send requests through the route harness to a runtime opened for that test alone, so ids,
// counts and digests start from an empty registry. Only the last test starts a loopback server and
// a tool process.
class ReportRoutesTest : public ::testing::Test {
 protected:
  // The members below are initialised before this body runs, so the runtime and the shared objects
  // exist when they are joined here. The handlers reach the runtime through those shared objects.
  ReportRoutesTest() {
    register_shared_objects(runtime_, *shared_);
    register_all_routes(routes_.table);
  }

  // A body left out is sent as JSON null, which stands for a request with no body. The result is
  // the route's answer, while `refused` gives the refusal's message as text.
  json ok(const std::string& method, const std::string& path, json body = nullptr) { return routes_.ok(method, path, std::move(body)); }
  std::string refused(const std::string& method, const std::string& path, json body = nullptr) {
    return routes_.refused(method, path, std::move(body));
  }
  // Returns the new report's id alone. The conversion to std::string copies it out before the
  // temporary answer is destroyed.
  std::string create(const std::string& title = "Loss study") {
    return ok("POST", "/v1/reports", json{{"title", title}})["report"]["id"];
  }

  // Declaration order matters here: members are built top to bottom and destroyed in reverse. The
  // temporary roots must be in place before open_default runs, and `shared_` is copied from
  // `routes_`, so it has to follow it.
  test::TempRoots roots_;
  std::shared_ptr<CoreRuntime> runtime_ = CoreRuntime::open_default();
  test::RouteHarness routes_;
  std::shared_ptr<contract::SharedObjects> shared_ = routes_.shared;
};

TEST_F(ReportRoutesTest, ReadsListsAndEditsReports) {
  // With no body the create still succeeds and the title falls back to a default.
  json untitled = ok("POST", "/v1/reports");
  EXPECT_EQ(untitled["report"]["title"], "Untitled report");
  EXPECT_EQ(untitled["event"]["kind"], "report.created");
  const std::string id = create();
  // An id chosen by the caller must carry the prefix. The refused create leaves nothing behind, so
  // the list counts below stay at two reports.
  EXPECT_EQ(refused("POST", "/v1/reports", json{{"id", "x1"}}), "report id must start with rep_");

  // The search ignores case: LOSS finds "Loss study" and passes over "Untitled report".
  EXPECT_EQ(ok("GET", "/v1/reports?limit=1&search=LOSS")["reports"].size(), 1u);
  // A limit that is not a number is ignored instead of refused, so both reports come back.
  EXPECT_EQ(ok("GET", "/v1/reports?limit=x")["reports"].size(), 2u);

  json updated = ok("POST", "/v1/reports/" + id, json{{"summary", "s"}});
  EXPECT_EQ(updated["event"]["kind"], "report.updated");
  // The revision to read is taken from the body. In the query it has no effect, so asking for 7
  // there still answers with revision 1, while 7 in the body is looked up and refused.
  EXPECT_EQ(ok("GET", "/v1/reports/" + id + "/revision?revision=7")["revision"]["revision"], 1);
  EXPECT_EQ(refused("GET", "/v1/reports/" + id + "/revision", json{{"revision", 7}}), "report revision does not exist");
  // An unknown tail after an existing id is answered as a missing report. A method with no route
  // gets a different refusal, which names the method and the path.
  EXPECT_EQ(refused("GET", "/v1/reports/" + id + "/revisions/2"), "report does not exist");
  EXPECT_EQ(refused("POST", "/v1/reports/" + id + "/share", json::object()), "report does not exist");
  EXPECT_EQ(refused("DELETE", "/v1/reports/" + id), "unsupported visuals IPC route DELETE /v1/reports/" + id);

  // Archiving twice is accepted, and the second call still answers with the report.
  ok("POST", "/v1/reports/" + id + "/archive");
  EXPECT_EQ(ok("POST", "/v1/reports/" + id + "/archive")["report"]["id"], id);
  // As with the revision, includeArchived counts only in the body: the query form lists just the
  // report that is not archived, the body form lists both.
  EXPECT_EQ(ok("GET", "/v1/reports?includeArchived=true")["reports"].size(), 1u);
  EXPECT_EQ(ok("GET", "/v1/reports", json{{"includeArchived", true}})["reports"].size(), 2u);
  // An archived report keeps refusing edits until it is restored; the same edit then passes.
  EXPECT_EQ(refused("POST", "/v1/reports/" + id, json{{"summary", "t"}}), "archived reports must be restored before editing");
  ok("POST", "/v1/reports/" + id + "/restore");
  ok("POST", "/v1/reports/" + id, json{{"summary", "t"}});
}

// What the agent writes reaches the event broadcast, and so an open Reports view, as the
// page's own writes do: creating, editing, attaching a trace and sealing, each once committed.
TEST_F(ReportRoutesTest, WritesAreSentOnTheEventBroadcast) {
  // The subscription has to come before the first write, or report.created would be missing from
  // what is received.
  auto receiver = runtime_->events.subscribe();
  const std::string id = create();
  ok("POST", "/v1/reports/" + id, json{{"expected_revision", 1}, {"summary", "s"}});
  ok("POST", "/v1/reports/" + id + "/traces", json{{"trace_digest", std::string(64, 'a')}});
  // Edits change the draft in place: after a summary and a trace the revision is still 1, so
  // expecting 3 conflicts. The refused write must not send an event either.
  EXPECT_EQ(refused("POST", "/v1/reports/" + id, json{{"expected_revision", 3}}),
            "report revision conflict: expected 3, current 1");
  // The log entry is accepted, but it adds no event to the list expected below.
  ok("POST", "/v1/reports/" + id + "/log", json{{"entryKind", "idea"}, {"title", "t"}, {"body", "b"}});
  ok("POST", "/v1/reports/" + id + "/seal", json{{"revision", 1}});
  ok("POST", "/v1/reports/" + id + "/seal", json{{"revision", 1}});  // sealed already: nothing new
  std::vector<std::string> kinds;
  // try_recv does not wait, so the loop drains what is already queued and stops at the first empty
  // receive. This relies on each route having sent its event by the time it answers.
  while (Recv<storage::AppEvent> event = receiver.try_recv()) {
    EXPECT_EQ(event->payload["reportId"], id);
    kinds.push_back(event->kind);
  }
  // Six accepted writes give four events: create, summary, trace and the first seal. The log entry
  // and the repeated seal add none, and the comparison also fixes the order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"report.created", "report.updated", "report.updated", "report.sealed"}));
}

TEST_F(ReportRoutesTest, SealsLogsAndExperiments) {
  const std::string id = create();
  // The revision to seal must be a number in the body. One in the query is not read, and the
  // string "1" is not converted.
  EXPECT_EQ(refused("POST", "/v1/reports/" + id + "/seal?revision=1"), "seal requires exact revision");
  EXPECT_EQ(refused("POST", "/v1/reports/" + id + "/seal", json{{"revision", "1"}}), "seal requires exact revision");
  // A seal names the draft its caller read, or seals whatever the draft holds.
  const std::string read = ok("GET", "/v1/reports/" + id + "/revision")["revision"]["editDigest"];
  // The revision number matches here, yet the seal is refused. Edits keep the number, so only the
  // digest can tell one state of the draft from another.
  EXPECT_EQ(refused("POST", "/v1/reports/" + id + "/seal", json{{"revision", 1}, {"base_digest", "stale"}}),
            "report revision conflict: revision 1 changed since it was read");
  json sealed = ok("POST", "/v1/reports/" + id + "/seal", json{{"revision", 1}, {"base_digest", read}});
  EXPECT_EQ(sealed["event"]["kind"], "report.sealed");
  const std::string digest = sealed["seal"]["receiptDigest"];
  EXPECT_EQ(ok("GET", "/v1/report-seals/" + digest)["bundle"]["seal"]["receiptDigest"], digest);
  // An empty digest after the slash is answered as an unknown seal, not as the list of seals.
  EXPECT_EQ(refused("GET", "/v1/report-seals/"), "report seal does not exist");
  EXPECT_EQ(ok("GET", "/v1/report-seals?reportId=" + id)["seals"].size(), 1u);
  // An empty report_id is taken as the filter and is not passed over for the filled reportId, so
  // no seal matches.
  EXPECT_EQ(ok("GET", "/v1/report-seals?report_id=&reportId=" + id)["seals"].size(), 0u);

  // The request refers to the seal by its receipt digest, and it is stored as pending.
  json request = ok("POST", "/v1/reports/" + id + "/visibility-requests", json{{"receipt_digest", digest}, {"target", "private"}});
  EXPECT_EQ(request["request"]["status"], "pending");
  EXPECT_EQ(ok("GET", "/v1/report-visibility-requests")["requests"].size(), 1u);

  // A report without entries answers with an empty array, not null.
  EXPECT_EQ(ok("GET", "/v1/reports/" + id + "/log")["entries"], json::array());
  // Entry kinds form a closed set. The refused entry uses up no sequence number, so the next
  // accepted one gets 1.
  EXPECT_EQ(refused("POST", "/v1/reports/" + id + "/log", json{{"entryKind", "note"}, {"title", "t"}, {"body", "b"}}),
            "unsupported research log entry kind");
  EXPECT_EQ(ok("POST", "/v1/reports/" + id + "/log", json{{"entryKind", "observation"}, {"title", "t"}, {"body", "b"}})["entry"]["sequence"], 1);
  // Without an experiment id each post makes a new record, so the same title twice gives two
  // experiments.
  ok("POST", "/v1/reports/" + id + "/experiments", json{{"title", "A"}});
  ok("POST", "/v1/reports/" + id + "/experiments", json{{"title", "A"}});
  EXPECT_EQ(ok("GET", "/v1/reports/" + id + "/experiments")["experiments"].size(), 2u);
}

// The bodies are the tools' arguments: the snake_case names of the tools' schemas are read, and
// the records' own camelCase keys still are.
TEST_F(ReportRoutesTest, ExperimentsAndTheLogReadTheToolsArgumentNames) {
  const std::string id = create();
  // The fixed id makes the second post replace the first record instead of adding another.
  for (const char* title : {"First", "Second"}) {
    ok("POST", "/v1/reports/" + id + "/experiments",
       json{{"experiment_id", "exp_e3fixed"}, {"title", title}, {"protocol_digest", "p1"}});
  }
  // The camelCase key reaches the same record, so one experiment is left and it holds the last
  // title, "Third".
  ok("POST", "/v1/reports/" + id + "/experiments", json{{"experimentId", "exp_e3fixed"}, {"title", "Third"}});
  json experiments = ok("GET", "/v1/reports/" + id + "/experiments")["experiments"];
  ASSERT_EQ(experiments.size(), 1u) << experiments.dump();
  EXPECT_EQ(experiments[0]["experimentId"], "exp_e3fixed");
  EXPECT_EQ(experiments[0]["title"], "Third");
  // Both spellings fill one field, so sending them together is a duplicate even when the values
  // are equal. The message uses the camelCase name whichever spelling was sent.
  EXPECT_EQ(refused("POST", "/v1/reports/" + id + "/experiments",
                    json{{"experimentId", "exp_a"}, {"experiment_id", "exp_a"}, {"title", "t"}}),
            "duplicate field `experimentId`");

  // The one-string brace list becomes a JSON array, so links is sent as ["run:1"].
  json first = ok("POST", "/v1/reports/" + id + "/log",
                  json{{"entry_kind", "decision"}, {"title", "Keep"}, {"body", "b"}, {"author", "codex"},
                       {"actor_kind", "agent"}, {"claim_effect", "supports"}, {"links", {"run:1"}}})["entry"];
  json second = ok("POST", "/v1/reports/" + id + "/log",
                   json{{"entry_kind", "correction"}, {"title", "Fix"}, {"body", "b"},
                        {"supersedes_entry_id", first["entryId"]}})["entry"];
  // Entries come back in the order written, and the correction points at the first by its entry id
  // without removing it.
  json entries = ok("GET", "/v1/reports/" + id + "/log")["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["entryKind"], "decision");
  EXPECT_EQ(entries[0]["actorKind"], "agent");
  EXPECT_EQ(entries[0]["claimEffect"], "supports");
  EXPECT_EQ(entries[1]["supersedesEntryId"], first["entryId"]);
  // The second entry named no actor kind, so it was stored with the default.
  EXPECT_EQ(second["actorKind"], "human");
  EXPECT_EQ(refused("POST", "/v1/reports/" + id + "/log", json{{"title", "t"}, {"body", "b"}}), "missing field `entryKind`");
}

// A key a write does not read is refused by name, never dropped: a misspelt argument would
// otherwise leave its field as it was and the write would still answer as done.
TEST_F(ReportRoutesTest, EveryWriteRefusesAKeyItDoesNotRead) {
  const std::string id = create();
  // The seal is made on a second report so that `id` stays an unsealed draft. It also accounts for
  // the count of two reports at the end.
  const std::string digest = ok("POST", "/v1/reports/" + create("Sealed") + "/seal", json{{"revision", 1}})["seal"]["receiptDigest"];
  // One body for each write route. The visibility request carries the other report's receipt
  // digest, yet the refusal expected is still the one about the unknown key.
  const std::pair<std::string, json> writes[] = {
      {"/v1/reports", json{{"title", "t"}}},
      {"/v1/reports/" + id, json{{"expected_revision", 1}, {"summary", "s"}}},
      {"/v1/reports/" + id + "/experiments", json{{"title", "t"}}},
      {"/v1/reports/" + id + "/log", json{{"entry_kind", "idea"}, {"title", "t"}, {"body", "b"}}},
      {"/v1/reports/" + id + "/traces", json{{"trace_digest", std::string(64, 'a')}}},
      {"/v1/reports/" + id + "/blocks", json{{"operation", "remove"}, {"block_id", "blk_methods"}}},
      {"/v1/reports/" + id + "/visibility-requests", json{{"receipt_digest", digest}, {"target", "private"}}},
      {"/v1/reports/" + id + "/seal", json{{"revision", 1}}},
  };
  const std::string before = ok("GET", "/v1/reports/" + id + "/revision")["revision"]["editDigest"];
  for (const auto& [path, body] : writes) {
    // The table is const, so the extra key goes into a copy. It must be a key that none of these
    // routes reads.
    json misspelt = body;
    misspelt["sumary"] = "lost";
    EXPECT_TRUE(refused("POST", path, misspelt).starts_with("unknown field `sumary`, expected ")) << path;
  }
  // The same digest and the same count of reports show that nothing was written: not the create,
  // the summary, the trace or the block removal.
  EXPECT_EQ(ok("GET", "/v1/reports/" + id + "/revision")["revision"]["editDigest"], before);
  EXPECT_EQ(ok("GET", "/v1/reports")["reports"].size(), 2u);

  // The update reads the tools' snake_case names, the base digest among them.
  EXPECT_EQ(refused("POST", "/v1/reports/" + id, json{{"base_digest", "stale"}, {"project_ref", "p"}}),
            "report revision conflict: revision 1 changed since it was read");
  // The digest read before the refused writes is still a valid base, since none of them touched
  // the draft.
  json updated = ok("POST", "/v1/reports/" + id, json{{"base_digest", before}, {"project_ref", "p"}});
  EXPECT_EQ(updated["report"]["projectRef"], "p");
}

// Blocks (and the other records) inside a create or an update are read as the block tools read
// theirs: the tools' snake_case names are taken, and a key the reader does not know is refused
// by name instead of being dropped from a write that answers as done. A write answers with the
// revision as stored, and a report names its blocks.
TEST_F(ReportRoutesTest, RecordsInsideAWriteAreReadAsTheBlockToolsReadThem) {
  const json block = {{"block_id", "blk_a"}, {"kind", "report.prose.v1"}, {"anchor", "a"}, {"payload", {{"markdown", "A"}}},
                      {"access_state", "accessible"}, {"integrity_state", "verified"}};
  // The braces around `block` make an array of one block.
  json created = ok("POST", "/v1/reports", json{{"blocks", {block}}});
  const std::string id = created["report"]["id"];
  EXPECT_EQ(created["revision"]["blocks"][0]["blockId"], "blk_a");
  EXPECT_EQ(created["revision"]["blocks"][0]["payload"]["markdown"], "A");
  EXPECT_EQ(created["report"]["editDigest"], created["revision"]["editDigest"]);
  // Given blocks take the place of the default prose sections, but the two record blocks are still
  // added after them: blk_a alone becomes three ids. The outer parentheses keep the macro from
  // splitting the list at its commas.
  EXPECT_EQ(ok("GET", "/v1/reports/" + id)["blockIds"], (json{"blk_a", "blk_experiment_records", "blk_research_log"}));

  json noted = block;
  noted["note"] = "dropped?";
  // All the keys but `weight` are ones a claim has, so `weight` is what the refusal must name.
  const json claim = {{"claim_id", "c1"}, {"statement", "s"}, {"status", "supported"}, {"evidence_refs", json::array()}, {"weight", 1}};
  // The unknown key sits one level down, inside a record in the list, and both create and update
  // must find it there.
  const std::pair<std::string, json> writes[] = {
      {"/v1/reports", json{{"blocks", {noted}}}},
      {"/v1/reports/" + id, json{{"blocks", {noted}}}},
      {"/v1/reports/" + id, json{{"claims", {claim}}}},
  };
  const std::string before = ok("GET", "/v1/reports/" + id + "/revision")["revision"]["editDigest"];
  for (const auto& [path, body] : writes) {
    const std::string refusal = refused("POST", path, body);
    EXPECT_TRUE(refusal.starts_with("unknown field `note`") || refusal.starts_with("unknown field `weight`")) << path << ": " << refusal;
  }
  // The refused create added no second report, and the refused updates left the draft's digest as
  // it was.
  EXPECT_EQ(ok("GET", "/v1/reports/" + id + "/revision")["revision"]["editDigest"], before);
  EXPECT_EQ(ok("GET", "/v1/reports")["reports"].size(), 1u);

  // The block keeps its id and changes only its text, so the new digest below comes from the
  // payload alone.
  json changed = block;
  changed["payload"]["markdown"] = "B";
  json updated = ok("POST", "/v1/reports/" + id, json{{"base_digest", before}, {"blocks", {changed}}});
  EXPECT_EQ(updated["revision"]["blocks"][0]["payload"]["markdown"], "B");
  EXPECT_EQ(updated["report"]["editDigest"], updated["revision"]["editDigest"]);
  EXPECT_NE(updated["report"]["editDigest"], before);
}

TEST_F(ReportRoutesTest, AttachesTracesIntoTheEvidenceBlock) {
  const std::string id = create();
  // The parentheses matter: they give 64 times the letter a, where braces would give a string of
  // two characters.
  const std::string digest(64, 'a');
  // A digest of spaces alone counts as not given.
  EXPECT_EQ(refused("POST", "/v1/reports/" + id + "/traces", json{{"traceDigest", "   "}}), "trace digest is required");
  // Three attachments of two digests follow. The second repeats the first digest, so it replaces
  // that trace's entry instead of adding one.
  json first = ok("POST", "/v1/reports/" + id + "/traces", json{{"trace_digest", digest}, {"label", "run"}, {"projection", {{"x", 1}}}});
  EXPECT_EQ(first["event"]["kind"], "report.updated");
  ok("POST", "/v1/reports/" + id + "/traces", json{{"traceDigest", digest}, {"collectionId", "c"}});
  ok("POST", "/v1/reports/" + id + "/traces", json{{"traceDigest", std::string(64, 'b')}});

  json blocks = ok("GET", "/v1/reports/" + id + "/revision")["revision"]["blocks"];
  json evidence;
  // The block is looked up by kind. If there is none, `evidence` stays null and the assertion
  // below stops the test before its fields are read.
  for (const json& block : blocks) {
    if (block["kind"] == "report.trace-v5.v1") evidence = block;
  }
  ASSERT_TRUE(evidence.is_object());
  EXPECT_EQ(blocks.back()["blockId"], "blk_traces");
  // The collection id came with the second attachment and survives the third, which sent none.
  EXPECT_EQ(evidence["payload"]["collectionId"], "c");
  // The first digest keeps its place in the list. Its label is null because the second attachment,
  // sent without one, replaced "run".
  ASSERT_EQ(evidence["payload"]["traces"].size(), 2u);
  // An unresolved trace carries no projection (the one sent is dropped); the block reads missing.
  EXPECT_EQ(evidence["payload"]["traces"][0], (json{{"label", nullptr}, {"projection", nullptr}, {"traceDigest", digest}, {"traceId", nullptr}}));
  EXPECT_EQ(evidence["accessState"], "missing");
  EXPECT_EQ(evidence["integrityState"], "unknown");
  // The block's source digest follows the trace attached last.
  EXPECT_EQ(evidence["sourceDigest"], std::string(64, 'b'));
}

TEST_F(ReportRoutesTest, BlocksChangeThroughTheVisualsToolServer) {
  // The loopback server gets its own route table but the fixture's shared objects, so what the
  // tool process writes lands in this test's runtime. `server` must stay held while the sessions
  // run.
  auto routes = std::make_shared<ipc::RouteTable>();
  register_all_routes(*routes);
  std::shared_ptr<ipc::ToolLoopbackServer> server =
      ipc::spawn_tool_loopback_server(instance::data_root(), ipc::RouteContext{shared_, nullptr, nullptr}, routes);
  const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
  // The assertion leaves the test here when the variable is not set, since a path cannot be built
  // from a null pointer.
  ASSERT_NE(bin, nullptr);
  // One run of the tool server, as the agent holds it: the calls in order, their results.
  auto session = [&](const std::vector<std::pair<std::string, json>>& calls) {
    RunOptions run;
    std::string input;
    int id = 0;
    for (const auto& [tool, arguments] : calls) {
      // Each request takes one line: dump() without an indent writes no line breaks, so the added
      // newline is what ends it. Ids count up from 1.
      input += json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", arguments}}}}.dump() + "\n";
    }
    run.input = std::move(input);
    RunOutput output = run_to_completion({(std::filesystem::path(bin) / "orvex-visuals-mcp").string()}, SpawnOptions{},
                                         std::chrono::seconds(60), run);
    std::vector<json> results;
    std::istringstream lines(output.out);
    // Results are matched to calls by position, not by id, so the tool must answer in order with
    // one JSON line each. An answer without a result is kept as null.
    for (std::string line; std::getline(lines, line);) results.push_back(json::parse(line)["result"]);
    // This has to be an EXPECT: the fatal ASSERT form returns no value, and this lambda returns a
    // vector.
    EXPECT_EQ(results.size(), calls.size()) << output.out << output.err;
    return results;
  };

  json created = session({{"report_create", {{"title", "Tool report"}}}}).at(0);
  // A missing isError counts as success.
  ASSERT_FALSE(created.value("isError", false)) << created.dump();
  const std::string id = created["structuredContent"]["report"]["id"];
  // The block in the spelling the tool's own messages use.
  json block = {{"block_id", "blk_note"}, {"kind", "report.prose.v1"}, {"anchor", "note"},
                {"payload", {{"markdown", "Loss fell."}}}, {"access_state", "accessible"}, {"integrity_state", "unknown"}};
  // Made as a copy so that the add can send the first text and the update the second.
  json changed = block;
  changed["payload"]["markdown"] = "Loss fell twice.";
  // The agent's own block and the blocks it read it changes in the same session.
  const std::vector<json> writes = session(
      {{"report_block_add", {{"report_id", id}, {"expected_revision", 1}, {"block", block}}},
       {"report_block_update", {{"report_id", id}, {"expected_revision", 1}, {"block", changed}}},
       {"report_get_revision", {{"report_id", id}}},
       {"report_block_remove", {{"report_id", id}, {"expected_revision", 1}, {"block_id", "blk_methods"}}},
       {"report_get_revision", {{"report_id", id}}},
       {"report_block_add", {{"report_id", id}, {"expected_revision", 1}, {"block", changed}}},
       {"report_block_add", {{"report_id", id}, {"expected_revision", 5}, {"block", changed}}},
       {"report_block_remove", {{"report_id", id}, {"expected_revision", 1}, {"block_id", "blk_methods"}}}});
  // The add, the update and the removal all name revision 1 and must all succeed, because block
  // edits leave the revision number as it is.
  for (std::size_t i = 0; i < 5; ++i) ASSERT_FALSE(writes[i].value("isError", false)) << i << ": " << writes[i].dump();
  const json& revision = writes[4]["structuredContent"]["revision"];
  std::vector<std::string> ids;
  for (const json& b : revision["blocks"]) ids.push_back(b["blockId"]);
  // The default blocks without blk_methods, then the added block at the end. The update changed
  // blk_note where it stood.
  EXPECT_EQ(ids, (std::vector<std::string>{"blk_findings", "blk_experiment_records", "blk_research_log", "blk_note"}));
  EXPECT_EQ(revision["blocks"].back()["payload"]["markdown"], "Loss fell twice.");

  // In the order of the last three calls, writes[5] to writes[7]. The middle call sends the same
  // existing block as the one before it but gets the conflict, so the revision is checked before
  // the block id.
  const std::string refusals[] = {
      "block_id already exists",
      "report revision conflict: expected 5, current 1; read the report again (report_get_revision)",
      // Removed by this session, the block is gone: no read will bring it back.
      "block blk_methods does not exist; the report's blocks are blk_findings, blk_experiment_records, blk_research_log, blk_note",
  };
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(writes[5 + i].value("isError", false)) << writes[5 + i].dump();
    // The message is searched for in the serialised result, which works as long as it holds no
    // character that JSON escapes, such as a quote.
    EXPECT_NE(writes[5 + i].dump().find(refusals[i]), std::string::npos) << writes[5 + i].dump();
  }
}

}  // namespace
}  // namespace orvex::runtime
