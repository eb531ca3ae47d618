// The model catalogue on disk: listing, the installed test, the selection file, removal and the
// download through the stand-in interpreter, driven through the page commands.
#include <gtest/gtest.h>

#include "contract/registry.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/test_app.h"
#include "whisper/commands.h"
#include "whisper/fixture.h"
#include "whisper/models.h"

namespace orvex::whisper::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex::test::slurp;
using orvex::test::spit;

// Drives the model commands through the harness and checks the answers against the files under
// models(), the lines the interpreter logged and the events the app recorded. Commands, app and
// files share state for the length of a test, so the steps inside a test depend on their order:
// what an earlier step installed, selected or provisioned is the starting point of the next.
class ModelsTest : public SpeechTest {
 protected:
  // Declared before the harness because members are initialised in declaration order and the
  // harness is built from this pointer.
  std::shared_ptr<orvex::test::TestApp> app = std::make_shared<orvex::test::TestApp>();
  orvex::test::CommandHarness harness{register_commands, app};

  // Parses the whole record again on each call, so the result covers the events since the start of
  // the test, oldest first, and not just those of the last command.
  std::vector<json> download_events() const {
    std::vector<json> events;
    for (const auto& [name, payload] : app->events()) {
      if (name == "whisper:download") events.push_back(json::parse(payload));
    }
    return events;
  }
};

TEST_F(ModelsTest, ListingShowsTheCatalogueAndWhatIsOnDisk) {
  orvex::test::PageAnswer empty = harness.call("whisper_models_list");
  ASSERT_TRUE(empty.ok) << empty.body;
  EXPECT_EQ(harness.mismatches("whisper_models_list", empty), std::vector<std::string>{});
  ASSERT_EQ(empty.value.size(), 4u);
  std::vector<std::string> ids;
  for (const json& hit : empty.value) ids.push_back(hit["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"tiny", "base", "small", "large-v3-turbo"}));
  // Both sides go through the parser, which sorts object keys, so this compares values and not
  // their order; the order is checked on the raw body below. The models path is pasted into JSON
  // text unescaped and so must hold no quote or backslash.
  EXPECT_EQ(json::parse(empty.body)[1].dump(),
            json::parse(R"({"id":"base","title":"Whisper Base","description":"Balanced speed and accuracy. Recommended )"
                        R"(default for dictation.","recommended":true,"multilingual":true,"downloadBytes":141000000,)"
                        R"("installedBytes":null,"path":null,"selected":false,"modelsRoot":")" +
                        models().string() + R"("})")
                .dump());
  EXPECT_EQ(empty.body.substr(0, 14), R"([{"id":"tiny",)") << "keys keep their declared order";
  for (const json& hit : empty.value) EXPECT_EQ(hit["recommended"], hit["id"] == "base");

  // The installed test: the marker alone, or non-empty weights and config.
  spit(models() / "tiny" / ".orvex-download-complete", "mlx-community/whisper-tiny-mlx\n");
  install_by_hand("base");
  spit(models() / "small" / "weights.safetensors", "w");
  // The weights hold a byte and the config none, so this folder fails the second form of the test
  // on the config alone.
  spit(models() / "small" / "config.json", "");
  // Blanks around the id and the extra line are ignored when the file is read, so this still
  // selects base.
  spit(models() / "selected", "  base \n\n");
  json listed = harness.call("whisper_models_list").value;
  // The marker's own size counts: 30 characters of repository name and a newline make 31.
  EXPECT_EQ(listed[0]["installedBytes"], 31);
  EXPECT_EQ(listed[1]["installedBytes"], 3);
  EXPECT_EQ(listed[1]["path"], (models() / "base").string());
  EXPECT_EQ(listed[2]["installedBytes"], nullptr) << "an empty config.json is not a model";
  std::vector<bool> selected;
  for (const json& hit : listed) selected.push_back(hit["selected"]);
  EXPECT_EQ(selected, (std::vector<bool>{false, true, false, false}));

  // After trimming nothing is left, which reads as no selection rather than as an empty id.
  spit(models() / "selected", " \n\t\n");
  EXPECT_EQ(read_selected(), std::nullopt);
}

TEST_F(ModelsTest, SelectingAndClearing) {
  install_by_hand("base");
  struct Case {
    std::string command, id, failure;
  };
  // Ids are matched case-sensitively, so `Tiny` is unknown. `small` passes the id check and fails
  // the next one, the installed test. Clearing checks the id too, although it accepts a known
  // model that is not on disk.
  for (const Case& c : std::vector<Case>{
           {"whisper_models_set_selected", "Tiny",
            "Unknown Whisper model id `Tiny`. Known ids: tiny, base, small, large-v3-turbo"},
           {"whisper_models_set_selected", "small", "Whisper model `small` is not downloaded yet"},
           {"whisper_models_clear", "nope", "Unknown Whisper model id `nope`. Known ids: tiny, base, small, large-v3-turbo"},
       }) {
    orvex::test::PageAnswer answer = harness.call(c.command, json{{"id", c.id}}.dump());
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.failure) << "rejected with a plain text";
  }
  EXPECT_FALSE(fs::exists(models() / "selected")) << "a failed selection changes nothing";

  json hit = harness.result("whisper_models_set_selected", R"({"id":"base"})");
  EXPECT_EQ(hit["selected"], true);
  EXPECT_EQ(slurp(models() / "selected"), "base\n");

  // Clearing a model never downloaded leaves the selection; clearing the selected one removes it.
  EXPECT_EQ(harness.call("whisper_models_clear", R"({"id":"tiny"})").body, "null");
  EXPECT_EQ(read_selected(), "base");
  EXPECT_EQ(harness.call("whisper_models_clear", R"({"id":"base"})").body, "null");
  EXPECT_FALSE(fs::exists(models() / "base"));
  EXPECT_EQ(read_selected(), std::nullopt);
  EXPECT_EQ(orvex::test::error_message([] { selected_runtime(); }), "No Whisper model is selected. Download and select a model first.");
}

TEST_F(ModelsTest, DownloadProvisionsOnceReportsProgressAndSelects) {
  json hit = harness.result("whisper_model_download", R"({"id":"tiny"})");
  EXPECT_EQ(hit["id"], "tiny");
  EXPECT_EQ(hit["selected"], true);
  EXPECT_EQ(hit["path"], (models() / "tiny").string());
  EXPECT_EQ(slurp(models() / "tiny" / ".orvex-download-complete"), "mlx-community/whisper-tiny-mlx\n");
  EXPECT_EQ(read_selected(), "tiny");
  // `--clear` makes venv empty the target folder first, so remains of an earlier attempt do not
  // end up in the new environment.
  EXPECT_EQ(log("venv"), (std::vector<std::string>{"venv --clear " + (dir_ / "whisper" / ".venv").string()}));
  EXPECT_EQ(log("pip"), (std::vector<std::string>{"pip install --quiet --disable-pip-version-check "
                                                  "huggingface-hub>=0.26,<2 mlx-whisper==0.4.3"}));
  EXPECT_EQ(log("download"), (std::vector<std::string>{"download mlx-community/whisper-tiny-mlx " +
                                                       (models() / "tiny").string()}));

  std::vector<json> events = download_events();
  // The number of progress events is left open; the minimum of five also keeps the indexing from
  // both ends below in range.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front(), json::parse(R"({"detail":"Preparing the private Whisper runtime…","downloadedBytes":0,)"
                                        R"("id":"tiny","phase":"preparing","totalBytes":74000000})"));
  EXPECT_EQ(events[1]["phase"], "downloading");
  EXPECT_EQ(events[1]["detail"], "Downloading model files…");
  // The stream ends with two `ready` events: the last progress report, which carries byte counts,
  // and then the outcome, which carries the path and no counts.
  EXPECT_EQ(events[events.size() - 2]["phase"], "ready");
  EXPECT_GT(events[events.size() - 2]["downloadedBytes"], 1000);
  EXPECT_EQ(events.back(), (json{{"detail", "Whisper model download complete."},
                                 {"id", "tiny"},
                                 {"path", (models() / "tiny").string()},
                                 {"phase", "ready"}}));

  // The environment is used as it is the second time.
  harness.result("whisper_model_download", R"({"id":"base"})");
  // The log still holds the lines of the first download, so a count of one means that the second
  // added none.
  EXPECT_EQ(log("venv").size(), 1u);
  EXPECT_EQ(log("pip").size(), 1u);
  EXPECT_EQ(read_selected(), "base");
}

// The order matters: pip has to fail while no environment exists yet, the failing download then
// needs a provisioning that works, and the last case removes the environment again.
TEST_F(ModelsTest, DownloadFailures) {
  // An unknown id ends before any progress, with one outcome event.
  orvex::test::PageAnswer unknown = harness.call("whisper_model_download", R"({"id":"huge"})");
  EXPECT_EQ(unknown.value, "Unknown Whisper model id `huge`. Known ids: tiny, base, small, large-v3-turbo");
  ASSERT_EQ(download_events().size(), 1u);
  EXPECT_EQ(download_events()[0]["phase"], "error");
  EXPECT_EQ(download_events()[0]["detail"], unknown.value);

  // Provisioning that fails gives pip's trimmed standard error.
  env_.set("FAKE_PIP_FAILS", "1");
  EXPECT_EQ(harness.call("whisper_model_download", R"({"id":"tiny"})").value,
            "Failed to provision Whisper's managed environment: ERROR: no matching distribution");
  // Left set, it would stop the next case in pip before the download process starts.
  env_.unset("FAKE_PIP_FAILS");

  // A download whose process fails: 500 characters of its trimmed standard error (it wrote far
  // more than a pipe holds, so it was read while the process ran); no marker, no selection.
  env_.set("FAKE_DOWNLOAD_FAILS", "1");
  orvex::test::PageAnswer failed = harness.call("whisper_model_download", R"({"id":"small"})");
  EXPECT_EQ(failed.value, "Whisper model `small` download failed: " + std::string(500, 'x'));
  EXPECT_FALSE(fs::exists(models() / "small" / ".orvex-download-complete"));
  EXPECT_EQ(read_selected(), std::nullopt);
  EXPECT_EQ(download_events().back()["detail"], failed.value);

  // A bootstrap interpreter that does not exist is the only one tried.
  env_.set("ORVEX_WHISPER_BOOTSTRAP_PYTHON", (dir_ / "missing-python").string());
  // A finished environment would be reused without asking for a bootstrap interpreter, so it has
  // to go first. FAKE_DOWNLOAD_FAILS is still set, but this case ends before a download starts.
  fs::remove_all(dir_ / "whisper");
  EXPECT_EQ(harness.call("whisper_model_download", R"({"id":"tiny"})").value,
            "Whisper needs Python 3 to create its isolated runtime; `" + (dir_ / "missing-python").string() +
                "` is unavailable");
}

}  // namespace
}  // namespace orvex::whisper::test
