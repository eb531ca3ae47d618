// The event record's JSON forms and its row form.
#include "storage/app_event.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "storage/journal.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::storage {
namespace {

// An ordered_json iterates in insertion order, so the list shows the order the keys were written
// in; a plain nlohmann::json would sort them.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(AppEventJson, WritesKeysInDeclarationOrderAndLeavesAbsentFieldsOut) {
  AppEvent e;
  e.sequence = 4;
  e.event_id = "evt_1";
  e.source = EventSource::Visual;
  e.kind = "visual.show";
  e.payload = nlohmann::json::parse(R"({"b":1,"a":2})");
  e.created_at = "2026-03-01T09:30:12+00:00";
  nlohmann::ordered_json bare = e;
  // The payload is a plain json value inside an ordered one: the event's own keys keep their
  // order, while `{"b":1,"a":2}` comes out as a, then b.
  EXPECT_EQ(keys(bare), (std::vector<std::string>{"schemaVersion", "sequence", "eventId", "source", "kind", "payload",
                                                  "createdAt"}));
  EXPECT_EQ(json::dump_compact(bare),
            R"({"schemaVersion":"orvex.desktop-app-event.v1","sequence":4,"eventId":"evt_1","source":"visual",)"
            R"("kind":"visual.show","payload":{"a":2,"b":1},"createdAt":"2026-03-01T09:30:12+00:00"})");

  // Fields set now must appear at their declared places and not at the end: sessionId lands
  // between eventId and source, remoteSequence after payload.
  e.session_id = "s";
  e.session_sequence = 2;
  e.run_id = "r";
  e.remote_sequence = 9;
  e.command_id = "c";
  nlohmann::ordered_json full = e;
  EXPECT_EQ(keys(full), (std::vector<std::string>{"schemaVersion", "sequence", "eventId", "sessionId",
                                                  "sessionSequence", "runId", "source", "kind", "payload",
                                                  "remoteSequence", "commandId", "createdAt"}));
  // As a value tree the keys sort; reading either form gives the event back.
  nlohmann::json tree = e;
  // nlohmann::json keeps object keys sorted, so commandId comes first here, ahead of createdAt and
  // eventId.
  EXPECT_EQ(tree.begin().key(), "commandId");
  EXPECT_EQ(tree.get<AppEvent>(), e);
  EXPECT_EQ(app_event_spec().read_text(json::dump_compact(full)), e);
}

TEST(AppEventJson, ReadsStrictlyWithTheReaderMessages) {
  // Holds the required members except source and payload, which the object cases add or leave out;
  // adding sequence once more gives the duplicate.
  const std::string base = R"("schemaVersion":"x","sequence":1,"eventId":"e","kind":"k","createdAt":"t")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown keys are skipped, a null sessionId counts as absent, and a source may be a word or an
  // object like `{"report":null}`. The array form is positional: 12 elements in declaration order,
  // nulls holding the places of absent fields, so 11 and 13 both fail.
  const std::vector<Case> cases = {
      {"{" + base + R"(,"source":"codex","payload":null,"sessionId":null,"extra":1})", ""},
      {"{" + base + R"(,"source":{"report":null},"payload":[1]})", ""},
      {"{" + base + R"(,"source":"local"})", "missing field `payload`"},
      {"{" + base + R"(,"source":"Codex","payload":1})",
       "unknown variant `Codex`, expected one of `local`, `remote`, `vantel`, `codex`, `system`, `mlx`, `visual`, "
       "`report`"},
      {"{" + base + R"(,"source":"local","payload":1,"sequence":2})", "duplicate field `sequence`"},
      {"{" + base + R"(,"source":"local","payload":1,"sessionSequence":"1"})",
       R"(invalid type: string "1", expected i64)"},
      {R"(["v",1,"e",null,null,null,"mlx","k",{},null,null,"t"])", ""},
      {R"(["v",1,"e",null,null,null,"mlx","k",{},null,null])",
       "invalid length 11, expected struct AppEvent with 12 elements"},
      {R"(["v",1,"e",null,null,null,"mlx","k",{},null,null,"t",0])", "invalid length 13, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    try {
      AppEvent e = app_event_spec().read_text(c.text);
      EXPECT_TRUE(c.error.empty()) << c.text;
      // Reached by the cases that read; they give sessionId as null or leave it out, and both must
      // end as an empty optional.
      EXPECT_FALSE(e.session_id) << c.text;
    } catch (const Error& err) {
      EXPECT_FALSE(c.error.empty()) << c.text << ": " << err.what();
      // Compares only the start, cut to the expected length, so a message may carry more text
      // after it, such as a position.
      EXPECT_EQ(std::string(err.what()).substr(0, c.error.size()), c.error) << c.text;
    }
  }
}

TEST(AppEventSource, StoredWordsReadLenientlyJsonWordsStrictly) {
  EXPECT_EQ(parse_event_source("codex"), EventSource::Codex);
  EXPECT_EQ(parse_event_source("report"), EventSource::Report);
  // Matching is exact on case, and a word that is not recognised falls back to Local instead of
  // failing, so a stored row stays readable. The JSON reader below refuses such a word.
  for (const char* other : {"Codex", "unknown", "local", ""}) EXPECT_EQ(parse_event_source(other), EventSource::Local);
  EXPECT_THROW(event_source_spec().read(nlohmann::json("Local")), Error);
}

// Members are built in order: the folder, the storage that creates the database in it, then a
// second connection to that file. Destruction runs backwards, so the connection closes before the
// folder goes.
class EventRowTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  Storage storage = Storage::open(tmp / "data");
  Connection conn = connect(storage.database.path());

  // Writes the row with plain SQL, past append_event, so a test can store a source or payload of
  // its choosing. The returned row id serves as the event's sequence in load_event.
  std::int64_t insert_raw(const std::string& source, const std::string& payload) {
    conn.execute("INSERT INTO events (event_id, source, kind, payload_json, created_at) VALUES (?1, ?2, 'k', ?3, 't')",
                 "e" + std::to_string(++n_), source, payload);
    return conn.last_insert_rowid();
  }
  int n_ = 0;
};

TEST_F(EventRowTest, RowsWithOddSourcesOrPayloadsStillRead) {
  EXPECT_EQ(load_event(conn, insert_raw("Codex", "{}")).source, EventSource::Local);
  EXPECT_EQ(load_event(conn, insert_raw("unknown", "{}")).source, EventSource::Local);
  // Text that does not parse as JSON turns into a null payload; the row's other columns are still
  // read as stored.
  AppEvent bad = load_event(conn, insert_raw("vantel", "{not json"));
  EXPECT_EQ(bad.source, EventSource::Vantel);
  EXPECT_TRUE(bad.payload.is_null());
  EXPECT_EQ(bad.schema_version, kAppEventSchema);
}

TEST_F(EventRowTest, AColumnOfTheWrongTypeFailsTheRead) {
  std::int64_t seq = insert_raw("local", "{}");
  // SQLite can keep text in a column meant for numbers, so the update succeeds and the mismatch
  // shows only when the row is read.
  conn.execute("UPDATE events SET session_sequence = 'one' WHERE sequence = ?1", seq);
  try {
    load_event(conn, seq);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "load event");
    // The outer message names the step that failed, while error_is still finds the SQLite error as
    // its cause.
    EXPECT_TRUE(error_is<SqliteError>(e));
  }
  try {
    // No row has this sequence: a missing event is an error under the same message, not an empty
    // AppEvent.
    load_event(conn, 999);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "load event");
  }
}

TEST_F(EventRowTest, PayloadIsStoredCompactWithSortedKeys) {
  // The test opens and commits the transaction itself; append_event does its work inside it.
  conn.execute_batch("BEGIN IMMEDIATE");
  EventAppend a;
  a.kind = "k";
  a.payload = nlohmann::json::parse(R"({"b":1,"a":{"d":[1, 2],"c":null}})");
  AppEvent e = append_event(conn, a);
  conn.execute_batch("COMMIT");
  EXPECT_EQ(conn.query_value<std::string>("SELECT payload_json FROM events WHERE sequence = ?1", e.sequence),
            R"({"a":{"c":null,"d":[1,2]},"b":1})");
}

}  // namespace
}  // namespace orvex::storage
