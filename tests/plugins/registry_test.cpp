// The registry file plugins/optimizers.json: its fresh state and exact form, tolerant reading,
// the release channel and catalog, the receipt list, and changes that neither lose each other
// nor destroy an unreadable file.
#include "plugins/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/files.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::plugins {
namespace {

namespace fs = std::filesystem;
using test::error_message;

// Tests the registry from both sides of its file: through PluginRegistry and through the raw text
// on disk. write() plants a file without going through the registry, text() reads back what the
// registry stored, and kept_aside() lists the copies it made of files it could not read. Since the
// registry sees what was planted between calls, one object can serve a whole test.
class Registry : public ::testing::Test {
 protected:
  test::TempRoots roots;
  PluginRegistry registry = PluginRegistry::in_data_root(roots.root());

  void write(const std::string& text) {
    // The registry makes its folder only with the first change, so planting a file has to create
    // it here.
    fs::create_directories(registry.path().parent_path());
    write_file_atomic(registry.path(), text);
  }
  std::string text() const { return read_file(registry.path()); }
  std::vector<fs::path> kept_aside() const {
    std::vector<fs::path> out;
    // Iterating a missing folder throws, so this may be called only once something has been
    // written. The order of entries is unspecified, which does no harm while at most one copy is
    // expected.
    for (const auto& entry : fs::directory_iterator(registry.path().parent_path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("optimizers.json.damaged-") || name.starts_with("optimizers.json.unreadable-")) {
        out.push_back(entry.path());
      }
    }
    return out;
  }
};

// Fixed times and unset optional members let a stored receipt be compared with a freshly built one
// by plain equality.
PluginActionReceipt receipt(const std::string& id) {
  PluginActionReceipt r;
  r.receipt_id = id;
  r.action = "enable";
  r.started_at = "2026-01-01T00:00:00+00:00";
  r.finished_at = "2026-01-01T00:00:01+00:00";
  r.result = "ok";
  r.retained_data = "kept";
  return r;
}

TEST_F(Registry, WithoutAFileEverythingReadsTheFreshStateAndNothingIsCreated) {
  EXPECT_TRUE(registry.is_enabled());
  EXPECT_TRUE(optimizers_plugin_enabled());  // the same file, through the data root
  EXPECT_EQ(registry.release_channel(), "official");
  EXPECT_EQ(registry.selected_catalog_entry(std::nullopt).version, "0.2.14");
  EXPECT_EQ(registry.load(), RegistryState{});
  // Not even the folder may appear from reading.
  EXPECT_FALSE(fs::exists(registry.path().parent_path()));
}

TEST_F(Registry, TheFirstChangeWritesThePrettyFormWithoutAFinalLineFeed) {
  // The call answers the flag as it now stands, not whether something changed.
  EXPECT_FALSE(registry.set_enabled(false));
  EXPECT_EQ(text(),
            "{\n  \"pluginId\": \"optimizers\",\n  \"enabled\": false,\n  \"releaseChannel\": \"official\",\n"
            "  \"receipts\": []\n}");
  EXPECT_FALSE(optimizers_plugin_enabled());
}

TEST_F(Registry, OddButValidFilesLoadAndTheNextWriteNormalizesThem) {
  write(R"({"extra": 1, "pluginId": "other", "enabled": true, "releaseChannel": "DEV",
            "receipts": [{"schemaVersion": "orvex.plugin-action-receipt.v1", "receiptId": "r1",
              "pluginId": "optimizers", "action": "enable", "version": null, "digest": null,
              "approvalReceiptId": null, "startedAt": "a", "finishedAt": "b", "result": "ok",
              "retainedData": "kept", "status": null, "error": null}]})");
  EXPECT_EQ(registry.release_channel(), "official");  // anything but exactly "dev"
  EXPECT_EQ(registry.load().release_channel, "DEV");  // kept until a channel is chosen
  EXPECT_EQ(registry.set_release_channel("dev"), "dev");
  // A change writes the whole file anew from the loaded state. "extra" is no part of that state
  // and is lost, while the foreign pluginId is and survives.
  std::string written = text();
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_NE(written.find("\"pluginId\": \"other\""), std::string::npos);
  EXPECT_NE(written.find("\"releaseChannel\": \"dev\""), std::string::npos);
  // The receipt's null members are written back as absent keys.
  for (const char* key : {"\"version\"", "\"digest\"", "\"approvalReceiptId\"", "\"status\"", "\"error\""}) {
    EXPECT_EQ(written.find(key), std::string::npos) << key;
  }
  PluginActionReceipt expected = receipt("r1");
  expected.started_at = "a";
  expected.finished_at = "b";
  EXPECT_EQ(registry.load().receipts, std::vector<PluginActionReceipt>{expected});
  // The old file was odd but readable, so replacing it leaves no copy behind.
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(Registry, AnUnreadableFileReadsFreshAndIsKeptAsideByTheNextChange) {
  // The cases fail in different ways: no JSON, a missing required key, a duplicate key, a receipt
  // without its required keys, and a byte that is not valid UTF-8. One bad receipt makes the whole
  // file unreadable; it is not skipped.
  const std::string cases[] = {
      "not json",
      R"({"pluginId": "optimizers", "releaseChannel": "dev"})",  // no "enabled"
      R"({"pluginId": "optimizers", "enabled": false, "enabled": true})",
      R"({"pluginId": "optimizers", "enabled": false, "receipts": [{"receiptId": "r1"}]})",
      "{\"pluginId\": \"\xff\", \"enabled\": false}",
  };
  for (const std::string& bad : cases) {
    SCOPED_TRACE(bad);
    // Clearing the folder drops the copy from the previous case, so the count of 1 below belongs
    // to this one.
    fs::remove_all(registry.path().parent_path());
    write(bad);
    EXPECT_EQ(registry.load(), RegistryState{});
    // The fresh state is enabled, even where the damaged text says false.
    EXPECT_TRUE(registry.is_enabled());
    EXPECT_EQ(text(), bad);  // reading repairs nothing

    EXPECT_EQ(registry.set_release_channel("dev"), "dev");
    // The change is applied to the fresh state, so nothing is rescued from the damaged file; its
    // text lives on only in the copy.
    RegistryState expected;
    expected.release_channel = "dev";
    EXPECT_EQ(registry.load(), expected);
    std::vector<fs::path> aside = kept_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), bad);

    // The same damaged file put back is kept already: no second copy.
    write(bad);
    EXPECT_EQ(registry.set_enabled(false), false);
    EXPECT_EQ(kept_aside(), aside);
    EXPECT_EQ(read_file(aside[0]), bad);
  }
}

TEST_F(Registry, ReleaseChannelsAndCatalogEntries) {
  write(R"({"pluginId": "optimizers", "enabled": true})");
  const std::string before = text();
  // Names are neither trimmed nor folded in case, and an empty one does not mean the default.
  for (const char* refused : {"Dev", "beta", " dev", ""}) {
    EXPECT_EQ(error_message([&] { registry.set_release_channel(refused); }),
              "unknown optimizer release channel `" + std::string(refused) + "`");
  }
  EXPECT_EQ(text(), before);

  CatalogEntry official = PluginRegistry::catalog_entry(std::nullopt);
  EXPECT_EQ(official.release_channel, "official");
  EXPECT_EQ(official.version, "0.2.14");
  EXPECT_EQ(official.package_index, "pypi.org");
  EXPECT_EQ(official.download_size_bytes, 12'000'000u);
  EXPECT_EQ(PluginRegistry::catalog_entry(std::string("0.2.9.dev20260814")).release_channel, "dev");
  // An explicit version selects its own entry whatever channel is selected.
  EXPECT_EQ(registry.selected_catalog_entry(std::string("0.2.9.dev20260814")).release_channel, "dev");
  registry.set_release_channel("dev");
  // Without a version the selected channel decides; the next line shows an explicit version
  // overruling it.
  EXPECT_EQ(registry.selected_catalog_entry(std::nullopt).version, "0.2.9.dev20260814");
  EXPECT_EQ(registry.selected_catalog_entry(std::string("0.2.14")).release_channel, "official");
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have two different
  // types, and the list in a range-for needs a single one.
  for (auto lookup : {+[](const PluginRegistry&) { PluginRegistry::catalog_entry(std::string("0.2.15")); },
                      +[](const PluginRegistry& r) { r.selected_catalog_entry(std::string("0.2.15")); }}) {
    EXPECT_EQ(error_message([&] { lookup(registry); }), "unknown optimizer catalog version `0.2.15`");
  }
}

TEST_F(Registry, KeepsTheSixtyFourNewestReceiptsAndTheLastId) {
  // One more than the limit of 64: the 65th call pushes out r1 from the front, which leaves r2 to
  // r65 with the oldest first.
  for (int n = 1; n <= 65; ++n) registry.record_receipt(receipt("r" + std::to_string(n)));
  RegistryState state = registry.load();
  ASSERT_EQ(state.receipts.size(), 64u);
  EXPECT_EQ(state.receipts.front().receipt_id, "r2");
  EXPECT_EQ(state.receipts.back().receipt_id, "r65");
  EXPECT_EQ(state.last_action_receipt_id, "r65");

  PluginStatus status;
  status.enabled = true;
  // The registry's values replace those in the status, so "stale" must give way to r65.
  status.last_action_receipt_id = "stale";
  PluginStatus applied = registry.apply_to_status(status);
  EXPECT_EQ(applied.last_action_receipt_id, "r65");
  // Removing the file forgets the receipts, and set_enabled records none of its own. The id must
  // then be cleared in the status; leaving "stale" there would point at a receipt that does not
  // exist.
  fs::remove(registry.path());
  registry.set_enabled(false);
  applied = registry.apply_to_status(status);
  EXPECT_FALSE(applied.enabled);
  EXPECT_EQ(applied.last_action_receipt_id, std::nullopt);
}

TEST_F(Registry, ConcurrentChangesAreNotLost) {
  // Short-lived registries on the same file, as other services make them, change it at once.
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      // Each thread has its own registry object, so a lock held inside one object would not be
      // enough to keep the changes apart.
      PluginRegistry own = PluginRegistry::in_data_root(roots.root());
      for (int n = 0; n < 8; ++n) own.record_receipt(receipt("t" + std::to_string(t) + "-" + std::to_string(n)));
    });
  }
  for (std::thread& writer : writers) writer.join();
  // 8 threads times 8 receipts is exactly the limit of 64. A lost change shows as a smaller count,
  // whereas more receipts would let the trimming hide it.
  EXPECT_EQ(registry.load().receipts.size(), 64u);
  // A copy here would mean that some thread had read a half-written file and taken it for damaged.
  EXPECT_TRUE(kept_aside().empty());
}

TEST_F(Registry, AStoreThatFailsNamesItsStepAndChangesNothing) {
  // A folder where the file belongs cannot be replaced by a file.
  fs::create_directories(registry.path() / "inside");
  std::string chain = test::error_chain([&] { registry.store(RegistryState{}); });
  EXPECT_TRUE(chain.starts_with("write plugin registry: ")) << chain;
  // The folder and its content survive the failed store.
  EXPECT_TRUE(fs::is_directory(registry.path() / "inside"));

  // The parent of this path becomes a regular file on the next line, so the folder cannot be
  // created and the failure comes one step earlier than above, under its own message.
  PluginRegistry blocked(roots.root() / "file" / "optimizers.json");
  write_file_atomic(roots.root() / "file", "x");
  chain = test::error_chain([&] { blocked.set_enabled(true); });
  EXPECT_TRUE(chain.starts_with("create plugin registry directory: ")) << chain;
  EXPECT_EQ(read_file(roots.root() / "file"), "x");
}

}  // namespace
}  // namespace orvex::plugins
