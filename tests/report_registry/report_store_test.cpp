/*
 * Runs the report registry through its public calls and checks what a reader then sees, what is
 * journaled in the events table, and what a refused call leaves behind. The ReportStore tests
 * build their own ReportFixture, so ids, revision numbers and row counts start fresh. The usual
 * path is create, read a revision, update or seal it, then read again. A seal ends in-place
 * editing: the next update opens a new draft under the next number. Edits from a stale read are
 * caught by two values the caller sends back, the expected revision and the edit digest.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "report_registry/registry.h"
#include "report_registry/store.h"
#include "report_fixture.h"
#include "support/errors.h"

namespace orvex::report_registry {
namespace {

// Builds a create request with just a title and perhaps a summary; the other fields keep their
// defaults, so the registry generates the id and fills in the blocks.
reports::ReportCreateRequest titled(std::string title, std::optional<std::string> summary = std::nullopt) {
  reports::ReportCreateRequest request;
  request.title = std::move(title);
  request.summary = std::move(summary);
  return request;
}

// Reduces a revision to its block kinds in stored order. Comparing the result checks order and
// count at once and leaves out the block ids.
std::vector<std::string> kinds(const reports::ReportRevision& revision) {
  std::vector<std::string> out;
  for (const auto& b : revision.blocks) out.push_back(b.kind);
  return out;
}

TEST(ReportStore, CreateFillsDefaultsAndJournalsTheCreation) {
  test::ReportFixture f;
  const ReportChange created = f.registry().create({});
  EXPECT_TRUE(created.report.id.starts_with("rep_"));
  // The four characters of the prefix plus 32 generated ones.
  EXPECT_EQ(created.report.id.size(), 36u);
  EXPECT_EQ(created.report.title, "Untitled report");
  EXPECT_EQ(created.report.authors, std::vector<std::string>{"user"});
  EXPECT_EQ(created.event.kind, "report.created");
  EXPECT_EQ(created.event.source, storage::EventSource::Report);
  EXPECT_EQ(created.event.payload, (nlohmann::json{{"reportId", created.report.id}, {"revision", 1}}));
  const reports::ReportRevision revision = f.registry().get_revision(created.report.id, std::nullopt);
  EXPECT_EQ(kinds(revision), (std::vector<std::string>{"report.prose.v1", "report.prose.v1",
                                                       "report.experiment-records.v1", "report.research-log.v1"}));

  // Given blocks stay as given, with the appendix added; a blank id is generated, a bad one refused.
  reports::ReportCreateRequest request;
  request.id = "rep_x";
  // An empty list is not the same as an unset one: unset gives the four default blocks, while
  // empty gives just the two appendix blocks.
  request.blocks = std::vector<reports::ReportBlock>{};
  // A title of spaces counts as missing on create, so the report is stored as "Untitled report".
  // An update differs: there an empty title is kept.
  request.title = "  ";
  f.registry().create(request);
  EXPECT_EQ(kinds(f.registry().get_revision("rep_x", 1)),
            (std::vector<std::string>{"report.experiment-records.v1", "report.research-log.v1"}));
  // A taken id is said to be taken, and the report holding it is left as it was.
  request.title = "Second";
  EXPECT_EQ(test::error_message([&] { f.registry().create(request); }), "report rep_x already exists");
  EXPECT_EQ(f.registry().get("rep_x").title, "Untitled report");
  // The id is not trimmed before its prefix is checked, so the leading space alone gets it
  // refused.
  request.id = " rep_y";
  EXPECT_EQ(test::error_message([&] { f.registry().create(request); }), "report id must start with rep_");
  // Two rows: the report from the empty request and rep_x. Neither refused create left one.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM reports"), 2);
}

TEST(ReportStore, UpdatesEditTheDraftInPlaceAndOpenANewDraftAfterASeal) {
  test::ReportFixture f;
  const std::string id = f.registry().create(titled("First")).report.id;
  const std::string created_at = f.registry().get_revision(id, 1).created_at;

  reports::ReportUpdateRequest edit;
  edit.expected_revision = 1;
  edit.title = "";
  // One prose block is sent and three kinds come back, because update adds the appendix to a given
  // list just as create does.
  edit.blocks = std::vector<reports::ReportBlock>{reports::default_blocks().front()};
  const ReportChange updated = f.registry().update(id, edit);
  EXPECT_EQ(updated.report.current_revision, 1);
  EXPECT_EQ(updated.report.title, "");
  EXPECT_EQ(updated.event.kind, "report.updated");
  const reports::ReportRevision draft = f.registry().get_revision(id, std::nullopt);
  // Editing a draft in place keeps the creation time of the revision, not just its number.
  EXPECT_EQ(draft.created_at, created_at);
  EXPECT_EQ(kinds(draft), (std::vector<std::string>{"report.prose.v1", "report.experiment-records.v1",
                                                    "report.research-log.v1"}));

  f.registry().seal(id, 1);
  // With no title, blocks or expected revision set, this shows that even a change of project alone
  // opens revision 2 once revision 1 is sealed.
  reports::ReportUpdateRequest project_only;
  project_only.project_ref = "proj";
  const ReportChange reopened = f.registry().update(id, project_only);
  EXPECT_EQ(reopened.report.current_revision, 2);
  EXPECT_EQ(reopened.report.status, reports::ReportStatus::Draft);
  EXPECT_EQ(reopened.report.project_ref, "proj");
  const reports::ReportRevision second = f.registry().get_revision(id, 2);
  // The content digest does not carry over to the new draft, and the sealed revision 1 stays
  // readable beside it.
  EXPECT_FALSE(second.content_digest);
  EXPECT_EQ(f.registry().get_revision(id, 1).status, reports::ReportStatus::Sealed);

  // The guard, the archive rule and the revision checks, none of which writes.
  const std::int64_t events = f.count("SELECT COUNT(*) FROM events");
  edit.expected_revision = 1;
  EXPECT_EQ(test::error_message([&] { f.registry().update(id, edit); }),
            "report revision conflict: expected 1, current 2");
  // Without an expected revision the guard is passed, so the block check is what refuses. The
  // visual block leaves its middle fields empty and calls itself accessible, which meets none of
  // the three conditions in the message.
  edit.expected_revision = std::nullopt;
  edit.blocks = std::vector<reports::ReportBlock>{{"blk_v", "report.visual.v1", "v", {}, {}, {}, {}, "accessible", "unknown"}};
  EXPECT_EQ(test::error_message([&] { f.registry().update(id, edit); }),
            "evidence block report.visual.v1 requires an exact revision, digest, or explicit missing access state");
  f.registry().set_archived(id, true);
  // Revision 2 matches, so the archive rule decides. The request still holds the bad visual block,
  // which shows that the archive rule is applied before the blocks are checked.
  edit.expected_revision = 2;
  EXPECT_EQ(test::error_message([&] { f.registry().update(id, edit); }),
            "archived reports must be restored before editing");
  EXPECT_EQ(test::error_message([&] { f.registry().update("rep_none", {}); }), "report does not exist");
  EXPECT_EQ(test::error_message([&] { f.registry().get_revision(id, 9); }), "report revision does not exist");
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM events"), events + 1);  // the archive only
}

// A window's save names the edit digest of the draft it was made from: any change another
// writer made to the draft meanwhile, under the same revision number, refuses it unwritten, and
// the draft read again (with that change) takes it.
TEST(ReportStore, AnEditFromADraftThatChangedMeanwhileIsRefused) {
  // A copy of a default block under its own id and anchor, which keeps it distinct from the block
  // it was copied from.
  reports::ReportBlock note = reports::default_blocks().front();
  note.block_id = "blk_agent";
  note.anchor = "agent";
  const reports::ReportSource source{"src_1", "trace", "t1", {}, {}, "cites", "accessible", "unknown"};
  // One kind of change by the other writer. The label names the failing row in the trace. The
  // draft as read is passed in because a given block list replaces the stored one, so a block
  // change must start from the full list.
  struct Change {
    const char* what;
    std::function<void(reports::ReportUpdateRequest&, const reports::ReportRevision&)> apply;
  } changes[] = {
      {"title", [](auto& r, auto&) { r.title = "Agent title"; }},
      {"summary", [](auto& r, auto&) { r.summary = "Agent summary"; }},
      {"authors", [](auto& r, auto&) { r.authors = std::vector<std::string>{"agent"}; }},
      {"a block added", [&](auto& r, const reports::ReportRevision& read) {
         r.blocks = read.blocks;
         r.blocks->push_back(note);
       }},
      {"a block's payload", [](auto& r, const reports::ReportRevision& read) {
         r.blocks = read.blocks;
         r.blocks->front().payload = {{"markdown", "agent findings"}};
       }},
      {"sources", [&](auto& r, auto&) { r.sources = std::vector<reports::ReportSource>{source}; }},
      {"claims", [](auto& r, auto&) { r.claims = std::vector<reports::ReportClaim>{{"clm_1", "Loss fell", "draft", {}}}; }},
      {"limitations", [](auto& r, auto&) { r.limitations = std::vector<reports::ReportLimitation>{{"lim_1", "small"}}; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    // A new fixture for each row keeps the changes from adding up and lets every row start at
    // revision 1.
    test::ReportFixture f;
    const std::string id = f.registry().create(titled("Study")).report.id;
    const reports::ReportRevision read = f.registry().get_revision(id, std::nullopt);
    // Stops here if there is no digest: the save below would then carry no base, and an update
    // without a base is not compared with the draft.
    ASSERT_TRUE(read.edit_digest);
    // Two reads with no write between them agree, so the difference checked further down comes
    // from the change itself.
    EXPECT_EQ(f.registry().get_revision(id, std::nullopt).edit_digest, read.edit_digest);

    reports::ReportUpdateRequest other;
    other.expected_revision = 1;
    change.apply(other, read);
    f.registry().update(id, other);
    const reports::ReportRevision changed = f.registry().get_revision(id, std::nullopt);
    // The number is still 1, so the expected revision alone would let the stale save through.
    EXPECT_EQ(changed.revision, 1);
    EXPECT_NE(changed.edit_digest, read.edit_digest);

    reports::ReportUpdateRequest save;
    save.expected_revision = 1;
    save.base_digest = read.edit_digest;
    save.title = "User title";
    // The save touches the title and the first block, while some rows change just the claims or
    // the summary. It is refused all the same: any difference in the draft counts, not just one in
    // the same field.
    save.blocks = read.blocks;
    save.blocks->front().payload = {{"markdown", "user findings"}};
    const std::int64_t events = f.count("SELECT COUNT(*) FROM events");
    EXPECT_EQ(test::error_message([&] { f.registry().update(id, save); }),
              "report revision conflict: revision 1 changed since it was read");
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM events"), events);
    // The refusal leaves the other writer's draft exactly as it was, and the event count above
    // shows that nothing was journaled.
    EXPECT_EQ(f.registry().get_revision(id, std::nullopt).edit_digest, changed.edit_digest);

    save.base_digest = changed.edit_digest;
    // The blocks must come from the new read. Resending the old list with the new digest would be
    // accepted and would drop the block added in that row.
    save.blocks = changed.blocks;
    save.blocks->front().payload = {{"markdown", "user findings"}};
    f.registry().update(id, save);
    const reports::ReportRevision saved = f.registry().get_revision(id, std::nullopt);
    EXPECT_EQ(saved.title, "User title");
    EXPECT_EQ(saved.blocks.front().payload["markdown"], "user findings");
    EXPECT_EQ(saved.blocks.size(), changed.blocks.size());
    // The save leaves sources, claims and limitations unset, which keeps the stored ones instead
    // of clearing them.
    EXPECT_EQ(saved.sources.size(), changed.sources.size());
    EXPECT_EQ(saved.claims.size(), changed.claims.size());
    EXPECT_EQ(saved.limitations.size(), changed.limitations.size());
  }
}

// A base read before a seal no longer matches: the sealed revision differs from the draft.
TEST(ReportStore, AnEditFromADraftSealedMeanwhileIsRefused) {
  test::ReportFixture f;
  const std::string id = f.registry().create(titled("Study")).report.id;
  const reports::ReportRevision read = f.registry().get_revision(id, std::nullopt);
  // Sealing keeps the number at 1, so the expected revision still matches and the digest is what
  // refuses the save.
  f.registry().seal(id, 1);
  reports::ReportUpdateRequest save;
  save.expected_revision = 1;
  save.base_digest = read.edit_digest;
  save.blocks = read.blocks;
  EXPECT_EQ(test::error_message([&] { f.registry().update(id, save); }),
            "report revision conflict: revision 1 changed since it was read");
  // Given the sealed revision's own digest, the same save is accepted and opens revision 2.
  save.base_digest = f.registry().get_revision(id, 1).edit_digest;
  EXPECT_EQ(f.registry().update(id, save).report.current_revision, 2);
}

// A block edit runs on the blocks as stored inside its own write: edits racing from many threads
// each find the others' results and none is lost.
TEST(ReportStore, BlockEditsRacingEachOtherAreAllKept) {
  test::ReportFixture f;
  const std::string id = f.registry().create(titled("Study")).report.id;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop variable changes while the threads run. The
    // fixture and id are captured by reference, so the threads must be joined before either goes
    // out of scope.
    writers.emplace_back([&, i] {
      f.registry().edit_blocks(id, [i](std::vector<reports::ReportBlock> blocks) {
        // Taken as a copy, since push_back may reallocate the vector and leave a reference to its
        // first element dangling.
        reports::ReportBlock block = blocks.front();
        block.block_id = "blk_" + std::to_string(i);
        block.anchor = "a" + std::to_string(i);
        blocks.push_back(block);
        return blocks;
      });
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::set<std::string> ids;
  // The set also holds the ids of the default blocks, so the check is that the eight new ids are
  // present, not that the sets are equal.
  for (const auto& block : f.registry().get_revision(id, std::nullopt).blocks) ids.insert(block.block_id);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(ids.contains("blk_" + std::to_string(i))) << i;
}

TEST(ReportStore, ListingAppliesArchiveStatusSearchAndLimitInOrder) {
  test::ReportFixture f;
  const std::string a = f.registry().create(titled("Alpha study")).report.id;
  const std::string b = f.registry().create(titled("Beta", "an ALPHA summary")).report.id;
  const std::string c = f.registry().create(titled("Gamma")).report.id;
  // Archiving takes c out of the plain listing, while sealing b leaves it there.
  f.registry().set_archived(c, true);
  f.registry().seal(b, 1);

  const auto ids = [&](reports::ReportQuery query) {
    std::vector<std::string> out;
    for (const auto& r : f.registry().list(query)) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids({}), (std::vector<std::string>{b, a}));
  EXPECT_EQ(ids({.status = "sealed"}), std::vector<std::string>{b});
  // Status is matched by exact case: a is a draft, yet "Draft" finds nothing.
  EXPECT_EQ(ids({.status = "Draft"}), std::vector<std::string>{});
  // Archived reports are dropped before the status is matched, so asking for them by status finds
  // none unless they are also included.
  EXPECT_EQ(ids({.status = "archived"}), std::vector<std::string>{});
  EXPECT_EQ(ids({.status = "archived", .include_archived = true}), std::vector<std::string>{c});
  // The term is trimmed and matched without regard to case, in title and summary alike: a matches
  // by "Alpha study", b by "an ALPHA summary".
  EXPECT_EQ(ids({.search = "  alpha "}), (std::vector<std::string>{b, a}));
  EXPECT_EQ(ids({.search = "   "}), (std::vector<std::string>{b, a}));
  EXPECT_EQ(ids({.limit = 1}), std::vector<std::string>{b});
  // A negative limit yields nothing; it does not mean unlimited.
  EXPECT_EQ(ids({.limit = -5}), std::vector<std::string>{});

  // Archiving twice and restoring twice both succeed and journal each time, never broadcast.
  f.registry().set_archived(c, true);
  EXPECT_FALSE(f.registry().set_archived(c, false).archived_at);
  // One event from the archive before the listings and one from the repeat above, though c was
  // already archived then.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM events WHERE kind = 'report.archived'"), 2);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM events WHERE kind = 'report.restored'"), 1);
}

TEST(ReportStore, StoredJsonThatDoesNotParseReadsAsEmpty) {
  test::ReportFixture f;
  const std::string id = f.registry().create(titled("T")).report.id;
  // Writes straight to the tables, past the registry, to plant text that is not JSON. Reads then
  // fall back by type: the authors to an empty list, a block payload to an empty object.
  f.database().run([&](storage::Connection& conn) {
    conn.execute("UPDATE reports SET authors_json = 'nope' WHERE id = ?1", id);
    conn.execute("UPDATE report_revision_blocks SET payload_json = '{' WHERE report_id = ?1", id);
  });
  EXPECT_TRUE(f.registry().get(id).authors.empty());
  EXPECT_EQ(f.registry().get_revision(id, 1).blocks.front().payload, nlohmann::json::object());
}

TEST(ReportSlug, KebabCaseOfAtMost96Bytes) {
  // The strings of 96 and 97 bytes sit on either side of the limit. Hyphens are accepted only
  // singly and between other characters.
  for (std::string ok : std::vector<std::string>{"a", "my-report-2", std::string(96, 'a')}) EXPECT_TRUE(valid_report_slug(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "-a", "a-", "a--b", "My-Report", "a_b", "a b", std::string(97, 'a')}) {
    EXPECT_FALSE(valid_report_slug(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvex::report_registry
