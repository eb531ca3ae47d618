/*
 * Checks the small helpers the legacy import uses to clean JSON text, test references and look up
 * tables. The JSON helpers work on strings alone, while the lookups run against a fresh
 * application database or a small SQLite file written by the test. valid_fk also adds its warnings
 * to an ImportState that the caller passes from call to call.
 */
#include "migration/helpers.h"

#include <gtest/gtest.h>

#include "legacy_fixture.h"
#include "migration/receipt.h"
#include "storage/database.h"
#include "support/errors.h"

namespace orvex::migration {
namespace {

// Text that parses comes back untouched, whatever kind of value it is: 12.50 keeps its last zero,
// which parsing and writing again could lose. Text that does not parse, the empty string included,
// gives the fallback.
TEST(LegacyHelpers, ValidJsonKeepsAnyJsonValueByteForByte) {
  struct Case {
    std::string text;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {" {\"b\": 1,  \"a\": 2} ", " {\"b\": 1,  \"a\": 2} "},
           {"\"text\"", "\"text\""},
           {"12.50", "12.50"},
           {"null", "null"},
           {"[1,", "[]"},
           {"ok", "[]"},
           {"", "[]"},
       }) {
    EXPECT_EQ(valid_json(c.text, "[]"), c.expected) << c.text;
  }
}

// Unlike valid_json this rewrites the text, with keys sorted at each level. Metadata that is not
// an object, or does not parse, starts again as an empty object. A given value replaces an old one
// under the same key, and nullopt adds no key.
TEST(LegacyHelpers, AugmentMetadataWritesACompactSortedObject) {
  struct Case {
    std::string metadata;
    std::optional<nlohmann::json> value;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"[1]", nlohmann::json("files/a.json"), R"({"legacyPath":"files/a.json"})"},
           {"[1]", std::nullopt, "{}"},
           {R"({ "z": 1, "a": {"y": 2, "x": 3} })", std::nullopt, R"({"a":{"x":3,"y":2},"z":1})"},
           {R"({"legacyPath": "old", "k": true})", nlohmann::json("new"), R"({"k":true,"legacyPath":"new"})"},
           {"not json", nlohmann::json("   "), R"({"legacyPath":"   "})"},
       }) {
    EXPECT_EQ(augment_metadata(c.metadata, "legacyPath", c.value), c.expected) << c.metadata;
  }
}

TEST(LegacyHelpers, ValidFkNullsMissingReferencesWithOneWarning) {
  test::TempDir tmp;
  storage::Database db = storage::Database::open(tmp / "app.sqlite3");
  storage::Connection conn = storage::connect(db.path());
  conn.execute(
      "INSERT INTO projects(id,name,path,metadata_json,created_at,updated_at) VALUES ('p1','P','/p','{}','t','t')");
  ImportState state;

  // A null reference is legitimate and passes without a warning; p9, which names no project, is
  // what earns the single warning below.
  EXPECT_EQ(valid_fk(conn, "projects", std::nullopt, "sessions", "s1", "project_id", state), std::nullopt);
  EXPECT_EQ(valid_fk(conn, "projects", std::string("p1"), "sessions", "s1", "project_id", state), "p1");
  EXPECT_TRUE(state.warnings.empty());
  EXPECT_EQ(valid_fk(conn, "projects", std::string("p9"), "sessions", "s1", "project_id", state), std::nullopt);
  EXPECT_EQ(state.warnings, std::vector<std::string>{"sessions s1 has missing project_id p9; imported as null"});
}

// SQL cannot bind a table name as a parameter, so id_exists accepts known names and throws on
// others, while a known table without the row simply gives false.
TEST(LegacyHelpers, LookupsTakeTableNamesOnlyFromTheirFixedList) {
  test::TempDir tmp;
  storage::Database db = storage::Database::open(tmp / "app.sqlite3");
  storage::Connection conn = storage::connect(db.path());
  EXPECT_FALSE(id_exists(conn, "sessions", "s1"));
  EXPECT_EQ(test::error_message([&] { id_exists(conn, "sessions WHERE 1=1 --", "x"); }),
            "no id lookup for table sessions WHERE 1=1 --");

  // A quoted table name cannot break out of the column query.
  migration::testing::write_sql(tmp / "odd.sqlite3", "CREATE TABLE \"we\"\"ird\" (a, b);");
  storage::Connection odd = storage::connect(tmp / "odd.sqlite3");
  // Columns may be asked for in any order, but one absent column makes the answer false. A missing
  // table is false even when no columns are asked for.
  EXPECT_TRUE(table_has_columns(odd, "we\"ird", {"b", "a"}));
  EXPECT_FALSE(table_has_columns(odd, "we\"ird", {"a", "c"}));
  EXPECT_FALSE(table_has_columns(odd, "missing", {}));
}

}  // namespace
}  // namespace orvex::migration
