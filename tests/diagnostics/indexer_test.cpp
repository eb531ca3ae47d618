// The index cursor file: what reads as a cursor and what reads as 0, and how it is saved.
#include "diagnostics/indexer.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace orvex::diagnostics {
namespace {

TEST(IndexCursor, LoadsOnlyAWholeCursorOfItsSchema) {
  orvex::test::TempDir dir;
  Indexer indexer(dir.path() / "diagnostics", DiagnosticStore(storage::Database(dir.path() / "db.sqlite3")));
  EXPECT_EQ(indexer.load_cursor(), 0) << "no file";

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
  EXPECT_TRUE(text.starts_with(R"({"schema":"orvex.diagnostics-index-cursor.v1","sequence":42,"updatedAt":")")) << text;
  EXPECT_EQ(json::dump_compact(json::parse_document(text)), text) << "no white space";
  EXPECT_EQ(indexer.load_cursor(), 42);
  EXPECT_EQ(orvex::test::names_in(indexer.root()), std::vector<std::string>{"indexer-cursor.json"})
      << "no temporary file remains";

  // A folder that cannot be made (a file is in the way) is no failure.
  orvex::test::spit(dir.path() / "blocked", "x");
  Indexer blocked(dir.path() / "blocked" / "diagnostics", DiagnosticStore(storage::Database(dir.path() / "db.sqlite3")));
  blocked.save_cursor(7);
  EXPECT_EQ(blocked.load_cursor(), 0);
}

}  // namespace
}  // namespace orvex::diagnostics
