// Local diagnostics bundles and their receipts, and clearing the log index while the journal
// keeps every diagnostic.
#include <gtest/gtest.h>

#include <set>

#include "core/json.h"
#include "diagnostics/service.h"
#include "journal_fixture.h"
#include "support/errors.h"
#include "support/files.h"

namespace orvex::diagnostics {
namespace {

using nlohmann::json;
using test::diagnostic;
using test::JournalFixture;

TEST(DiagnosticsBundle, WritesAPrivateFileWithStatusAndResultAndAnswersItsReceipt) {
  JournalFixture journal;
  auto service = journal.service();
  // These two go straight into the journal, while the event emitted next passes through the
  // service and has to be flushed. The bundle must do that flush first, or the status below would
  // count 2 stored events instead of 3.
  journal.put({diagnostic("a"), diagnostic("b")});
  service->emit(DiagnosticInput::make(Severity::warn, "mcp", "e", "c", "sk-planted0000openai leaked"));

  // Three events match and the limit is 2. The newest come first, so the emitted event is at index
  // 0 and one of the two older ones is left out.
  json receipt = service->bundle({{"limit", 2}});
  EXPECT_EQ(receipt["schema"], "orvex.diagnostics-bundle-receipt.v1");
  EXPECT_EQ(receipt["uploaded"], false);
  EXPECT_EQ(receipt["events"], 2);
  const std::filesystem::path path = receipt["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), journal.root() / "diagnostics" / "bundles");
  EXPECT_TRUE(path.filename().string().starts_with("diagnostics-bundle-")) << path;
  // Owner read and write only, since a bundle holds diagnostic messages.
  EXPECT_EQ(orvex::test::mode_of(path), 0600u);
  const std::string text = orvex::test::slurp(path);
  EXPECT_EQ(receipt["bytes"], text.size());
  EXPECT_EQ(text, orvex::json::dump_pretty(orvex::json::parse_value(text))) << "pretty, two spaces, no final line break";
  // The whole file is searched, so the key may not survive in the status or in another field
  // either.
  EXPECT_EQ(text.find("sk-planted0000openai"), std::string::npos);

  json bundle = orvex::json::parse_value(text);
  EXPECT_EQ(bundle["schema"], "orvex.diagnostics-bundle.v1");
  EXPECT_EQ(bundle["local_only"], true);
  EXPECT_NO_THROW(time::parse_rfc3339(bundle["generated_at"].get<std::string>()));
  EXPECT_EQ(bundle["status"]["schema"], "orvex.diagnostics-status.v1");
  EXPECT_EQ(bundle["status"]["state"], "stopped");
  EXPECT_EQ(bundle["status"]["stored_events"], 3) << "the status is taken after the flush";
  EXPECT_EQ(bundle["result"]["schema"], "orvex.diagnostics-result.v1");
  // No index is running, as the stopped state shows, so the events are read from the journal.
  EXPECT_EQ(bundle["result"]["source"], "journal");
  EXPECT_EQ(bundle["result"]["count"], 2);
  EXPECT_EQ(bundle["result"]["events"][0]["message"], "<redacted> leaked");
}

TEST(DiagnosticsBundle, BundlesOfTheSameSecondGetTheirOwnFiles) {
  JournalFixture journal;
  auto service = journal.service();
  // Three bundles in quick succession: at least two share a second.
  std::set<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    journal.put({diagnostic("code_" + std::to_string(i))});
    // A query for its own code gives each bundle different content, which lets the last loop tell
    // whether one file overwrote another.
    paths.insert(service->bundle({{"code", "code_" + std::to_string(i)}})["path"].get<std::string>());
  }
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(orvex::test::names_in(journal.root() / "diagnostics" / "bundles").size(), 3u);
  bool suffixed = false;
  for (const std::string& path : paths) {
    // The suffix follows the Z of the time in the name. One such name is enough, because how the
    // three bundles fall into seconds depends on the clock.
    suffixed = suffixed || path.ends_with("Z-2.json");
    EXPECT_EQ(orvex::test::mode_of(path), 0600u);
  }
  EXPECT_TRUE(suffixed) << "the second bundle of a second is named -2";
  for (int i = 0; i < 3; ++i) {
    bool found = false;
    for (const std::string& path : paths) {
      // The set is sorted by path, not by the order of creation, so each code is looked for in all
      // the files.
      found = found || orvex::test::slurp(path).find("code_" + std::to_string(i)) != std::string::npos;
    }
    EXPECT_TRUE(found) << "no bundle replaced another";
  }
}

TEST(DiagnosticsBundle, ARefusedRequestWritesNothing) {
  JournalFixture journal;
  auto service = journal.service();
  // The query is checked before the folder is made, so a refused request leaves no empty folder
  // behind.
  EXPECT_EQ(orvex::test::error_message([&] { service->bundle({{"limit", 0}}); }),
            "diagnostic query `limit` must be at least 1");
  EXPECT_FALSE(std::filesystem::exists(journal.root() / "diagnostics" / "bundles"));

  // A file where the folder should be.
  orvex::test::spit(journal.root() / "diagnostics" / "bundles", "x");
  // A null request counts as one without filters: it passes the query check and fails only at the
  // folder.
  EXPECT_EQ(orvex::test::error_message([&] { service->bundle(nullptr); }), "create diagnostics bundle directory");
}

TEST(DiagnosticsClearIndex, RemovesTheIndexDataAndCursorAndKeepsTheJournal) {
  JournalFixture journal;
  auto service = journal.service();
  std::vector<std::int64_t> seq = journal.put({diagnostic("a"), diagnostic("b")});
  const std::filesystem::path root = journal.root() / "diagnostics";
  // A stand-alone file is enough as index data, because clearing works on the folder and needs no
  // running index.
  orvex::test::spit(root / "victorialogs-data" / "partitions" / "p1", "data");
  // The cursor is put at the newest sequence, which makes the lag 0. After clearing it reads as 0,
  // and the lag grows to seq[1], the full distance to the newest event.
  service->indexer().save_cursor(seq[1]);
  ASSERT_EQ(service->status()["index_lag"], 0);

  EXPECT_EQ(service->clear_index(), json::parse(R"({"cleared":true,"authoritative_events_retained":2})"));
  EXPECT_FALSE(std::filesystem::exists(root / "victorialogs-data"));
  EXPECT_FALSE(std::filesystem::exists(root / "indexer-cursor.json"));
  json status = service->status();
  EXPECT_EQ(status["state"], "stopped");
  EXPECT_EQ(status["index_url"], nullptr);
  EXPECT_EQ(status["index_bytes"], 0);
  EXPECT_EQ(status["index_lag"], seq[1]) << "the cursor reads as 0";
  EXPECT_EQ(status["stored_events"], 2);

  // Nothing to remove is no failure.
  EXPECT_EQ(service->clear_index()["cleared"], true);
}

}  // namespace
}  // namespace orvex::diagnostics
