/*
 * Checks that a migration receipt survives being written as JSON and read back. One sample is
 * filled through ImportState and shared by both tests, which turn it into text and then either
 * compare the result with the original or alter the document first. Writing must keep a fixed key
 * order and exact integers; reading must be strict about missing and repeated keys but lenient
 * about extra ones.
 */
#include "migration/receipt.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/errors.h"

namespace orvex::migration {
namespace {

MigrationReceipt sample() {
  ImportState state;
  // Each entity starts with a zero entry, so untouched ones still appear in the written counts.
  for (std::string_view key : kEntityKeys) state.counts[std::string(key)] = EntityCount{};
  // r2 goes in before r1 on purpose: the ids must keep the order of import and not be sorted.
  state.imported("runs", "r2");
  state.imported("runs", "r1");
  state.imported("events", "e1");
  state.skipped("runs", "run r3 references missing session s9");
  // 2^60 + 1 needs 61 bits, more than a double holds exactly. Passing through one would turn
  // 1152921504606846977 into a number ending in 976.
  state.counts["events"].found = (1ull << 60) + 1;

  MigrationReceipt r;
  r.schema_version = std::string(kReceiptSchema);
  r.migration_id = "legacy_0123";
  r.source_database = "/old/runtime.sqlite3";
  r.source_fingerprint = "sha256:ab";
  r.destination_database = "/data/orvex.sqlite3";
  r.started_at = "2025-01-01T00:00:00+00:00";
  r.completed_at = "2025-01-01T00:00:01.5+00:00";
  r.counts = state.counts;
  r.warnings = state.warnings;
  r.integrity_check = "ok";
  r.rollback = {"/old/runtime.sqlite3", "/b/x.sqlite3", "/b/x.receipt.json", state.imported_ids,
                std::vector<std::string>(kDeleteOrder.begin(), kDeleteOrder.end())};
  return r;
}

TEST(MigrationReceipt, WrittenInDeclaredOrderAndReadBackExactly) {
  MigrationReceipt receipt = sample();
  std::string text = json::dump_pretty(nlohmann::ordered_json(receipt));

  nlohmann::ordered_json doc = json::parse_document(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "migrationId", "sourceDatabase", "sourceFingerprint",
                                            "destinationDatabase", "startedAt", "completedAt", "alreadyApplied",
                                            "counts", "warnings", "integrityCheck", "foreignKeyViolations",
                                            "rollback"}));
  EXPECT_EQ(doc["counts"].begin().key(), "containers");
  // The kinds are sorted, so events precedes runs although runs were recorded first, while the ids
  // inside a kind are not.
  EXPECT_EQ(json::dump_compact(doc["rollback"]["importedIds"]), R"({"events":["e1"],"runs":["r2","r1"]})");
  EXPECT_NE(text.find("\"found\": 1152921504606846977"), std::string::npos);
  EXPECT_EQ(doc["counts"]["runs"], nlohmann::ordered_json::parse(R"({"found":0,"imported":2,"existing":0,"skipped":1})"));

  EXPECT_EQ(read_receipt(text), receipt);
  // An empty map must be written as {} and not as null or left out, or the receipt could not be
  // read back equal.
  receipt.rollback.imported_ids.clear();
  std::string empty_ids = json::dump_pretty(nlohmann::ordered_json(receipt));
  EXPECT_NE(empty_ids.find("\"importedIds\": {}"), std::string::npos);
  EXPECT_EQ(read_receipt(empty_ids), receipt);
}

TEST(MigrationReceipt, ReadingRequiresEveryKeyAndIgnoresUnknownOnes) {
  nlohmann::ordered_json doc = sample();
  doc["extra"] = "dropped";
  EXPECT_EQ(read_receipt(json::dump_compact(doc)), sample());

  doc.erase("rollback");
  // A position of 0 from rfind means the message starts with this text; whatever follows is left
  // open.
  EXPECT_EQ(test::error_message([&] { read_receipt(json::dump_compact(doc)); }).rfind("missing field `rollback`", 0),
            0u);
  // The repeated key has to be given as raw text, since a JSON object cannot hold it twice. Other
  // fields are missing as well, so this also shows that the duplicate is reported first.
  std::string twice = R"({"schemaVersion": "a", "schemaVersion": "b"})";
  EXPECT_EQ(test::error_message([&] { read_receipt(twice); }).rfind("duplicate field `schemaVersion` at line 1", 0), 0u);
}

}  // namespace
}  // namespace orvex::migration
