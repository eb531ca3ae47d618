// The index cursor file: what reads as a cursor and what reads as 0, and how it is saved; and the
// index pass that sends the journal after the cursor to the log index.
#include "diagnostics/indexer.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "journal_fixture.h"
#include "storage/journal.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace orvex::diagnostics {
namespace {

// A cursor of 0 means that nothing has been indexed, so the next pass starts at the beginning of
// the journal. Falling back to it for a file that cannot be trusted costs a resend, where a wrong
// higher number would skip diagnostics.
TEST(IndexCursor, LoadsOnlyAWholeCursorOfItsSchema) {
  orvex::test::TempDir dir;
  Indexer indexer(dir.path() / "diagnostics", DiagnosticStore(storage::Database(dir.path() / "db.sqlite3")));
  EXPECT_EQ(indexer.load_cursor(), 0) << "no file";

  // Key order and unknown keys do not matter, and an array is read by position. A missing
  // updatedAt, another schema, a negative sequence, or one that is text or a fraction rejects the
  // whole file: no part of it is used.
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {R"({"schema":"orvex.diagnostics-index-cursor.v1","sequence":17,"updatedAt":"t"})", 17},
      {R"({"updatedAt":"t","extra":1,"sequence":17,"schema":"orvex.diagnostics-index-cursor.v1"})", 17},
      {R"(["orvex.diagnostics-index-cursor.v1",17,"t"])", 17},
      {R"({"schema":"orvex.diagnostics-index-cursor.v2","sequence":17,"updatedAt":"t"})", 0},
      {R"({"schema":"orvex.diagnostics-index-cursor.v1","sequence":-3,"updatedAt":"t"})", 0},
      {R"({"schema":"orvex.diagnostics-index-cursor.v1","sequence":17})", 0},
      {R"({"schema":"orvex.diagnostics-index-cursor.v1","sequence":"17","updatedAt":"t"})", 0},
      {R"({"schema":"orvex.diagnostics-index-cursor.v1","sequence":1.5,"updatedAt":"t"})", 0},
      {"not json", 0},
      {"", 0},
  };
  for (const auto& [text, expected] : cases) {
    orvex::test::spit(indexer.cursor_path(), text);
    EXPECT_EQ(indexer.load_cursor(), expected) << text;
  }
}

TEST(IndexCursor, SavesCompactlyInKeyOrderRecreatingItsFolder) {
  orvex::test::TempDir dir;
  Indexer indexer(dir.path() / "gone" / "diagnostics", DiagnosticStore(storage::Database(dir.path() / "db.sqlite3")));
  indexer.save_cursor(42);
  const std::string text = orvex::test::slurp(indexer.cursor_path());
  // Only the start is compared, because updatedAt holds the time of the save and differs from run
  // to run.
  EXPECT_TRUE(text.starts_with(R"({"schema":"orvex.diagnostics-index-cursor.v1","sequence":42,"updatedAt":")")) << text;
  // Writing the parsed document out again gives the same bytes only if the file was already in
  // compact form.
  EXPECT_EQ(json::dump_compact(json::parse_document(text)), text) << "no white space";
  EXPECT_EQ(indexer.load_cursor(), 42);
  EXPECT_EQ(orvex::test::names_in(indexer.root()), std::vector<std::string>{"indexer-cursor.json"})
      << "no temporary file remains";

  // A folder that cannot be made (a file is in the way) is no failure.
  orvex::test::spit(dir.path() / "blocked", "x");
  Indexer blocked(dir.path() / "blocked" / "diagnostics", DiagnosticStore(storage::Database(dir.path() / "db.sqlite3")));
  // The save must return without throwing, so the 7 is simply lost and the load below finds no
  // cursor.
  blocked.save_cursor(7);
  EXPECT_EQ(blocked.load_cursor(), 0);
}

constexpr char kInsertTarget[] =
    "/insert/jsonline?_stream_fields=component,severity&_msg_field=_msg&_time_field=_time";

// The journal sequences named by the lines of an insert body, which must end in a line feed.
std::vector<std::int64_t> sent_sequences(const std::string& body) {
  // EXPECT rather than ASSERT, since a gtest ASSERT returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(body.ends_with('\n')) << "every line ends in a line feed";
  std::vector<std::int64_t> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find('\n', pos);
    nlohmann::json line = nlohmann::json::parse(body.substr(pos, end - pos));
    // The sequence travels as JSON text, not as a number; get<std::string> would throw on a
    // number.
    out.push_back(std::stoll(line.at("journal_sequence").get<std::string>()));
    pos = end + 1;
  }
  return out;
}

// An index server that accepts every insert.
struct IndexPassFixture {
  IndexPassFixture() { server.on("POST", "/insert/jsonline", orvex::test::Reply::text(200, "")); }
  Indexer indexer() const { return Indexer(journal.root() / "diagnostics", journal.store()); }
  test::JournalFixture journal;
  orvex::test::HttpServer server;
  // Members are initialized in the order they are declared, so the server must stay above the
  // client, which takes its address from it.
  VictoriaLogsClient client{server.base_url()};
};

TEST(IndexPass, SendsTheJournalAfterTheCursorInBatchesAndMovesTheCursor) {
  IndexPassFixture f;
  const Indexer indexer = f.indexer();
  std::vector<DiagnosticEvent> events;
  // 600 is one full batch of 500 and a rest of 100, so the first pass must stop short and report a
  // lag. The numbered codes tell the lines apart.
  for (int i = 0; i < 600; ++i) events.push_back(test::diagnostic("c" + std::to_string(i)));
  const std::vector<std::int64_t> seq = f.journal.put(events);

  IndexPass first = indexer.index_once(f.client);
  EXPECT_EQ(first.delivered, 500u);
  // The cursor is the sequence of the last row sent, the 500th, at position 499; the next pass
  // begins after it.
  EXPECT_EQ(first.cursor, seq[499]);
  EXPECT_EQ(first.lag, 100);
  EXPECT_EQ(indexer.load_cursor(), seq[499]);
  std::vector<orvex::test::RecordedRequest> sent = f.server.requests();
  ASSERT_EQ(sent.size(), 1u);
  // The handler was registered for the bare path, but the recorded target includes the query,
  // which names the stream, message and time fields.
  EXPECT_EQ(sent[0].target, kInsertTarget);
  EXPECT_EQ(sent[0].header("content-type"), "application/stream+json");
  EXPECT_EQ(sent_sequences(sent[0].body), std::vector<std::int64_t>(seq.begin(), seq.begin() + 500)) << "oldest first";
  const nlohmann::json line = nlohmann::json::parse(sent[0].body.substr(0, sent[0].body.find('\n')));
  EXPECT_EQ(line["code"], "c0");
  EXPECT_EQ(line["_msg"], "request failed");
  // The line carries the time the diagnostic was created, not the time it was sent.
  EXPECT_EQ(line["_time"], events[0].timestamp);

  IndexPass second = indexer.index_once(f.client);
  EXPECT_EQ(second.delivered, 100u);
  EXPECT_EQ(second.cursor, seq[599]);
  EXPECT_EQ(second.lag, 0);
  // The server's list grows over the whole test, so the second pass is entry 1; ASSERT stops the
  // test before an absent entry is read.
  ASSERT_EQ(f.server.requests().size(), 2u);
  EXPECT_EQ(sent_sequences(f.server.requests()[1].body), std::vector<std::int64_t>(seq.begin() + 500, seq.end()));

  // Caught up: nothing is sent and the cursor file is left alone.
  const std::string cursor = orvex::test::slurp(indexer.cursor_path());
  IndexPass idle = indexer.index_once(f.client);
  EXPECT_EQ(idle.delivered, 0u);
  EXPECT_EQ(idle.cursor, seq[599]);
  EXPECT_EQ(idle.lag, 0);
  EXPECT_EQ(f.server.requests().size(), 2u);
  // The file includes updatedAt, so a save would show here even with the same sequence.
  EXPECT_EQ(orvex::test::slurp(indexer.cursor_path()), cursor);
}

TEST(IndexPass, AFailedSendLeavesTheCursorSoTheSameLinesGoAgain) {
  IndexPassFixture f;
  const Indexer indexer = f.indexer();
  const std::vector<std::int64_t> seq = f.journal.put({test::diagnostic("a"), test::diagnostic("b")});

  // Replaces the fixture's accepting reply for the same route. The journal already holds two rows,
  // so the pass has something to send and must fail on the answer.
  f.server.on("POST", "/insert/jsonline", orvex::test::Reply::text(500, "no"));
  EXPECT_EQ(orvex::test::error_message([&] { indexer.index_once(f.client); }),
            "VictoriaLogs rejected an ingest batch with 500 Internal Server Error");
  // The cursor is saved only after the server accepts the batch. Saved earlier, it would pass over
  // both rows and they would never reach the index.
  EXPECT_FALSE(std::filesystem::exists(indexer.cursor_path()));

  // Here no server answers at all, which is reported with a different message from a rejection but
  // leaves the cursor alone just the same.
  VictoriaLogsClient nowhere("http://127.0.0.1:1");
  EXPECT_EQ(orvex::test::error_message([&] { indexer.index_once(nowhere); }), "send diagnostics to VictoriaLogs");
  EXPECT_EQ(indexer.load_cursor(), 0);

  // 204 counts as accepted, as 200 does in the fixture.
  f.server.on("POST", "/insert/jsonline", orvex::test::Reply::text(204, ""));
  EXPECT_EQ(indexer.index_once(f.client).delivered, 2u);
  // The rejected request was recorded too, so the retry is the last entry. It must hold both rows
  // again.
  EXPECT_EQ(sent_sequences(f.server.requests().back().body), seq);
  EXPECT_EQ(indexer.load_cursor(), seq[1]);
}

TEST(IndexPass, StepsOverJournalRowsThatDoNotReadAsDiagnostics) {
  IndexPassFixture f;
  const Indexer indexer = f.indexer();
  const std::int64_t first = f.journal.put({test::diagnostic("a")})[0];
  // A whole batch and more of rows of the diagnostic kind that are not diagnostics.
  std::vector<storage::EventAppend> damaged(1000);
  // Written through the event journal directly, because the fixture's own route takes only
  // validated diagnostics. The kind is what makes the indexer pick these rows up, and the payload
  // is what it cannot read.
  for (storage::EventAppend& row : damaged) {
    row.source = storage::EventSource::System;
    row.kind = "diagnostic.event";
    row.payload = {{"not", "a diagnostic"}};
  }
  const std::int64_t last_damaged = storage::EventJournal(f.journal.database()).append_batch(damaged).back().sequence;
  const std::int64_t last = f.journal.put({test::diagnostic("b")})[0];

  // 1 diagnostic and 499 damaged rows, then 500 damaged rows, then 1 damaged row and the last
  // diagnostic: the cursor passes every damaged row, and only diagnostics are sent.
  std::vector<std::int64_t> cursors;
  std::vector<std::int64_t> delivered;
  // The limit of 500 counts rows read, not diagnostics found: 1002 rows make pages of 500, 500 and
  // 2.
  for (int pass = 0; pass < 3; ++pass) {
    IndexPass done = indexer.index_once(f.client);
    cursors.push_back(done.cursor);
    delivered.push_back(static_cast<std::int64_t>(done.delivered));
  }
  EXPECT_EQ(delivered, (std::vector<std::int64_t>{1, 0, 1}));
  EXPECT_EQ(cursors.back(), last);
  // The second pass delivers nothing but must still move on; a cursor that advanced only on
  // delivery would read the same 500 damaged rows forever.
  EXPECT_LT(cursors[0], cursors[1]);
  // After two pages the cursor has passed 499 + 500 = 999 of the 1000 damaged rows, so the last
  // one is left for the third pass.
  EXPECT_LE(cursors[1], last_damaged);
  std::vector<std::int64_t> sent;
  for (const orvex::test::RecordedRequest& request : f.server.requests()) {
    for (std::int64_t sequence : sent_sequences(request.body)) sent.push_back(sequence);
  }
  EXPECT_EQ(sent, (std::vector<std::int64_t>{first, last})) << "no request for a page without diagnostics";
  EXPECT_EQ(indexer.index_once(f.client).delivered, 0u);
}

}  // namespace
}  // namespace orvex::diagnostics
