/*
 * Fixes how the context settings are read from, written to and changed in one JSON file.
 * settings() gives the defaults when the file is absent or does not parse; save() writes the whole
 * file; update_settings() reads, applies a change and saves. Tests often write raw text to the
 * path to play a file edited by hand, then compare whole ContextSettings values, so a field that
 * changes by accident shows up too. The last test runs changes and reads from several threads at
 * once.
 */
#include "context/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/roots.h"

namespace orvex::context {
namespace {

// Each test gets a new fixture and so a new root, with no settings file in it at the start.
class SettingsTest : public ::testing::Test {
 protected:
  test::TempRoots roots;
};

TEST_F(SettingsTest, NoFileGivesTheDefaults) {
  EXPECT_EQ(settings_path(), roots.root() / "context" / "settings.json");
  const ContextSettings read = settings();
  EXPECT_EQ(read, ContextSettings{});
  EXPECT_TRUE(read.skill_enabled.empty());
  const CookbookContext state = cookbook();
  EXPECT_FALSE(state.enabled);
  EXPECT_FALSE(state.installed);
  EXPECT_EQ(state.phase, "off");
  // Unset fields are empty optionals, not empty strings.
  EXPECT_FALSE(state.pin || state.digest || state.path || state.last_fetch || state.detail);
}

TEST_F(SettingsTest, MissingKeysTakeTheirDefaultsAndUnknownKeysAreIgnored) {
  test::spit(settings_path(), R"({"skillEnabled": {"use-orvex-visuals": false}, "theme": "dark"})");
  ContextSettings expected;
  expected.skill_enabled["use-orvex-visuals"] = false;
  EXPECT_EQ(settings(), expected);

  // The fields enabled, installed and phase are given here; the others may be left out. An
  // explicit null, as for pin, reads the same as an absent key.
  test::spit(settings_path(), R"({"cookbooks": {"phase": "error", "installed": true, "enabled": false,
                                                "detail": "git clone failed", "pin": null, "extra": 1}})");
  const CookbookContext state = cookbook();
  EXPECT_TRUE(state.installed);
  EXPECT_EQ(state.phase, "error");
  EXPECT_EQ(state.detail, "git clone failed");
  EXPECT_FALSE(state.pin);
}

TEST_F(SettingsTest, AnUnreadableFileCountsAsNoFileAtAll) {
  // Reading is all or nothing: one bad part discards the good ones as well. In the case without a
  // phase, skillEnabled is well formed, yet its "a": false is not taken over and the result equals
  // the plain defaults.
  const char* cases[] = {
      R"({"skillEnabled": {"a": false}, "skillEnabled": {"b": false}})",  // a key given twice
      R"({"skillEnabled": {"a": false, "a": true}})",
      R"({"skillEnabled": null})",
      R"({"skillEnabled": {"a": "no"}})",
      R"({"skillOverrides": {"a": 1}})",
      R"({"skillEnabled": {"a": false}, "cookbooks": {"enabled": true, "installed": true}})",  // no phase
      R"({"cookbooks": {"enabled": true, "installed": true, "phase": "ready", "pin": 7}})",
      R"({"cookbooks": [false, false, "off"]})",
      R"({"skillEnabled": {"a": false}} trailing)",
      R"([{"skillEnabled": {"a": false}}])",
      "",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    test::spit(settings_path(), text);
    EXPECT_EQ(settings(), ContextSettings{});
  }
}

TEST_F(SettingsTest, SavedFileHasItsFixedFormWhateverTheOrderOfChanges) {
  // The fields are set in another order than the file lists them, and the skill names out of their
  // sorted order.
  ContextSettings s;
  s.cookbooks.detail = "Cancellation requested";
  s.mcp_group_enabled["productivity"] = false;
  s.skill_overrides["use-orvex-visuals"] = "---\nname: x\n---\n";
  s.skill_enabled["use-orvex-visuals"] = false;
  s.skill_enabled["author-orvex-diagrams"] = true;
  s.skill_enabled["Zeta"] = true;  // upper case sorts before lower case: keys compare by bytes
  save(s);
  EXPECT_EQ(test::slurp(settings_path()), R"({
  "skillEnabled": {
    "Zeta": true,
    "author-orvex-diagrams": true,
    "use-orvex-visuals": false
  },
  "skillOverrides": {
    "use-orvex-visuals": "---\nname: x\n---\n"
  },
  "mcpGroupEnabled": {
    "productivity": false
  },
  "cookbooks": {
    "enabled": false,
    "installed": false,
    "phase": "off",
    "pin": null,
    "digest": null,
    "path": null,
    "lastFetch": null,
    "detail": "Cancellation requested"
  }
})");
  EXPECT_EQ(settings(), s);
  // Saving leaves no temporary file behind in the folder.
  EXPECT_EQ(test::names_in(roots.root() / "context"), std::vector<std::string>{"settings.json"});
}

// The change is applied to the defaults: neither "a" nor "b" from the damaged text comes through.
TEST_F(SettingsTest, ADamagedFileIsReplacedByTheDefaultsPlusTheChange) {
  test::spit(settings_path(), R"({"skillEnabled": {"a": false}, "skillEnabled": {"b": false}})");
  update_settings([](ContextSettings& s) { s.mcp_group_enabled["bundled"] = false; });
  ContextSettings expected;
  expected.mcp_group_enabled["bundled"] = false;
  EXPECT_EQ(settings(), expected);
}

// A file the user edited by hand and broke still holds their skill texts and switches: the
// change saved over it keeps the file as it was beside it, once however often it is seen, and
// says so once.
TEST_F(SettingsTest, ADamagedFileIsKeptBesideItOnceBeforeAChangeReplacesIt) {
  struct Case {
    const char* what;
    std::string text;
    const char* kept_as;  // the name's part after "settings.json."
  };
  // The first text has a comma before a closing brace, and the second a lone byte \xe9, which is
  // not valid UTF-8. The third is well-formed JSON refused for its size alone: 16 << 20 is
  // 16777216 letters, plus the text around them. That one is kept under "unreadable-", the other
  // two under "damaged-".
  const Case cases[] = {
      {"a typo",
       R"({"skillEnabled": {"author-orvex-diagrams": false,},)"
       R"( "skillOverrides": {"use-orvex-visuals": "---\nname: mine\n---\nMy own skill text.\n"}})",
       "damaged-"},
      {"not UTF-8", "{\"skillOverrides\": {\"use-orvex-visuals\": \"caf\xe9\"}, \"mcpGroupEnabled\": {\"bundled\": false}}",
       "damaged-"},
      {"larger than its bound", R"({"skillOverrides": {"use-orvex-visuals": ")" + std::string(16 << 20, 'x') + R"("}})",
       "unreadable-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the copy kept in the previous case; otherwise the count of two files below would not
    // hold.
    std::filesystem::remove_all(context_folder());
    test::spit(settings_path(), c.text);
    // Taken before any change, so the file put back later can be given the same time.
    const auto written = std::filesystem::last_write_time(settings_path());
    EXPECT_EQ(settings(), ContextSettings{});

    ::testing::internal::CaptureStderr();
    const ContextSettings saved = update_settings([](ContextSettings& s) { s.skill_enabled["use-orvex-visuals"] = false; });
    ContextSettings expected;
    expected.skill_enabled["use-orvex-visuals"] = false;
    EXPECT_EQ(saved, expected);
    EXPECT_EQ(settings(), expected);

    std::vector<std::string> names = test::names_in(context_folder());
    // An ASSERT, because the next lines index the list. The plain name is a prefix of the copy's
    // name and so sorts first.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "settings.json");
    EXPECT_TRUE(names[1].starts_with(std::string("settings.json.") + c.kept_as)) << names[1];
    const std::filesystem::path aside = context_folder() / names[1];
    // Compared inside EXPECT_TRUE so that a failure does not print some 16 MiB of text.
    EXPECT_TRUE(test::slurp(aside) == c.text);

    // The same damaged file again (put back by hand, or by a copy of the old state): kept already.
    test::spit(settings_path(), c.text);
    // A copy named by size and time: the file put back is dated as the one kept.
    std::filesystem::last_write_time(settings_path(), written);
    update_settings([](ContextSettings& s) { s.mcp_group_enabled["bundled"] = false; });
    EXPECT_EQ(test::names_in(context_folder()), names);
    EXPECT_TRUE(test::slurp(aside) == c.text);
    // The first change is gone, since the damaged file took its place; the second one starts from
    // the defaults again.
    expected = ContextSettings{};
    expected.mcp_group_enabled["bundled"] = false;
    EXPECT_EQ(settings(), expected);

    const std::string told = ::testing::internal::GetCapturedStderr();
    // The capture spans both updates, so one newline means that the second update said nothing.
    EXPECT_EQ(std::count(told.begin(), told.end(), '\n'), 1) << told;
    EXPECT_NE(told.find(aside.string()), std::string::npos) << told;
  }
}

TEST_F(SettingsTest, AFailedChangeWritesNothing) {
  save(ContextSettings{});
  const std::string before = test::slurp(settings_path());
  EXPECT_EQ(test::error_message([] {
              update_settings([](ContextSettings& s) {
                // The change is made before the throw, so the test shows that a half-finished
                // change is dropped and the error reaches the caller as it was thrown.
                s.skill_enabled["a"] = false;
                throw Error("refused");
              });
            }),
            "refused");
  EXPECT_EQ(test::slurp(settings_path()), before);
}

TEST_F(SettingsTest, SaveFailsWithTheSystemsTextWhenTheFolderCannotBeMade) {
  // A plain file in the folder's place makes creating the folder fail with ENOTDIR, which is 20 on
  // Linux. Reading in the same situation is no error and gives the defaults.
  test::spit(roots.root() / "context", "a file where the folder belongs");
  EXPECT_EQ(test::error_message([] { save(ContextSettings{}); }), "Not a directory (os error 20)");
  EXPECT_EQ(settings(), ContextSettings{});
}

// Changes made at the same time from several threads all survive, and a reader never sees a
// partly written file.
TEST_F(SettingsTest, ConcurrentChangesAllSurviveAndReadersSeeWholeFiles) {
  // The file has to exist before the reader starts, because an empty text does not parse and would
  // count as torn.
  save(ContextSettings{});
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string text = test::slurp(settings_path());
      if (!parse_settings(text)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is copied because the loop moves on while the thread runs.
    writers.emplace_back([w] {
      for (int i = 0; i < 25; ++i) {
        // Each key is used once, from "w0-0" to "w3-24", so 4 x 25 changes must leave 100 entries.
        // If two threads read the same file and both saved, one key would be lost and the count
        // would fall short.
        update_settings([&](ContextSettings& s) { s.skill_enabled["w" + std::to_string(w) + "-" + std::to_string(i)] = false; });
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Set only after all writers have ended, so the reader keeps reading during every change.
  done = true;
  reader.join();
  EXPECT_EQ(settings().skill_enabled.size(), 100u);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace orvex::context
