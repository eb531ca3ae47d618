// Finding and reading optimizer event feeds on disk: folder layouts, line numbering, source ids,
// algorithm sniffing, the failures, the size limit and the allowed root.
#include "optimizers/local/local_import.h"

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/files.h"
#include "support/outside_files.h"
#include "support/temp_dir.h"

namespace orvex::optimizers::local {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_chain;
using test::error_message;
using test::spit;

// Writes small feeds into temporary folders and reads them back through three entry points.
// import_local_path turns a file or folder into one feed file, checking it against the allowed
// root if one is given; import_events_file parses a known file into numbered events and finds its
// source id; sniff_algorithm looks at the opening lines alone and gives no value when they don't
// tell. The expected messages are exact, so a change of wording in the importer has to be made
// here too.
TEST(LocalImportTest, FolderLayoutsChooseTheFeedAndTheSourceId) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to the folder; each holds one event naming run "inner"
    std::string chosen;              // relative to the folder
    std::string source_id;
    std::string algorithm;
  };
  // An events.optimizer.jsonl beats an events.jsonl, even one in an earlier run folder, and feeds
  // under runs/ beat one at the top. If runs/ holds no feed, the search goes on to other places
  // such as logs/. The source id is the name of the run folder or the given folder, never the
  // "inner" that the events carry. These events name no algorithm, so the file name decides: ro-ro
  // for the optimizer feed, gepa for the others.
  const std::vector<Case> cases = {
      {"both", {"artifacts/events.jsonl", "artifacts/events.optimizer.jsonl"}, "artifacts/events.optimizer.jsonl", "both", "ro-ro"},
      {"nested", {"runs/run-a/artifacts/events.jsonl", "runs/run-b/artifacts/events.optimizer.jsonl", "events.jsonl"},
       "runs/run-b/artifacts/events.optimizer.jsonl", "run-b", "ro-ro"},
      {"emptyruns", {"runs/run-a/notes.txt", "logs/events.jsonl"}, "logs/events.jsonl", "emptyruns", "gepa"},
      {"order", {"event_feed.jsonl", "events.jsonl"}, "events.jsonl", "order", "gepa"},
  };
  for (const Case& c : cases) {
    // A fresh folder for each case, removed with it, keeps one layout's files out of the next
    // search.
    test::TempDir dir;
    const fs::path folder = dir / c.name;
    for (const std::string& file : c.files) spit(folder / file, "{\"run_id\": \"inner\", \"step\": 1}\n");
    LocalOptimizerImport feed = import_local_path((folder).string());
    // The importer reports the resolved path, which differs from the given one where the temporary
    // folder is itself reached through a link.
    const std::string chosen = (fs::canonical(folder) / c.chosen).string();
    EXPECT_EQ(feed.source_path, chosen) << c.name;
    EXPECT_EQ(feed.description, "imported from " + chosen) << c.name;
    EXPECT_EQ(feed.source_run_id, c.source_id) << c.name;
    EXPECT_EQ(feed.algorithm_id, c.algorithm) << c.name;
  }

  test::TempDir dir;
  fs::create_directories(dir / "bare" / "runs" / "x");
  EXPECT_EQ(error_message([&] { import_local_path((dir / "bare").string()); }),
            "no local optimizer event feed found under " + fs::canonical(dir / "bare").string());
  // A path that does not exist cannot be resolved, so this message repeats it as given.
  EXPECT_EQ(error_message([&] { import_local_path((dir / "missing").string()); }),
            "local optimizer path does not exist: " + (dir / "missing").string());
}

TEST(LocalImportTest, LinesAreNumberedAndSourceIdsFound) {
  test::TempDir dir;
  // Mixes a Windows line ending, a blank line, surrounding spaces and an event that is not an
  // object.
  spit(dir / "feed.jsonl", "{\"seq\": 4}\r\n\n  {\"step\": 1}  \n[1, 2]\n{\"payload\": {\"run_id\": \"r-9\"}}\n");
  LocalOptimizerImport feed = import_events_file(dir / "feed.jsonl", std::nullopt, std::nullopt);
  // Numbered by their place among the events: the blank line leaves no hole.
  EXPECT_EQ(feed.events, (std::vector<json>{json{{"seq", 4}}, json{{"step", 1}, {"_seq", 2}}, json{1, 2},
                                             json{{"payload", {{"run_id", "r-9"}}}, {"_seq", 4}}}));
  EXPECT_EQ(feed.source_run_id, "r-9");
  EXPECT_EQ(feed.algorithm_id, "gepa");

  struct Case {
    std::string lines;
    std::string source_id;
  };
  // With no candidate in any event, the file's name without its extension is used. In the second
  // case the number 5 rules out the first event although it has a run_id, the empty text rules out
  // the second, and the third supplies "f-1".
  const std::vector<Case> cases = {
      {"{\"step\": 1}\n", "feed"},
      // The first present candidate decides for its event; an empty or non-text one skips it.
      {"{\"optimizer_run_id\": 5, \"run_id\": \"not-read\"}\n{\"run_id\": \"\"}\n{\"fields\": {\"run_id\": \"f-1\"}}\n", "f-1"},
      {"{\"run_id\": \"a\", \"optimizer_run_id\": \"b\"}\n", "b"},
  };
  for (const Case& c : cases) {
    spit(dir / "feed.jsonl", c.lines);
    EXPECT_EQ(import_events_file(dir / "feed.jsonl", std::nullopt, std::nullopt).source_run_id, c.source_id) << c.lines;
  }
  // The file still holds the last case, whose events say "b", so this shows that a given id wins
  // over one found inside.
  EXPECT_EQ(import_events_file(dir / "feed.jsonl", "given", "sft").source_run_id, "given");
  EXPECT_EQ(import_events_file(dir / "feed.jsonl", "given", "sft").algorithm_id, "sft");
}

TEST(LocalImportTest, FailuresNameTheFileAndTheLine) {
  test::TempDir dir;
  spit(dir / "blank.jsonl", "\n  \n\r\n");
  EXPECT_EQ(error_message([&] { import_events_file(dir / "blank.jsonl", std::nullopt, std::nullopt); }),
            "local optimizer event feed is empty: " + (dir / "blank.jsonl").string());
  spit(dir / "bad.jsonl", "{}\n{}\n\n{}\n{oops\n");
  EXPECT_EQ(error_message([&] { import_events_file(dir / "bad.jsonl", std::nullopt, std::nullopt); }), "parse line 5");
  // A lone 0xE9 byte is not valid UTF-8, so the file fails as unreadable before any line is
  // parsed.
  spit(dir / "latin.jsonl", "{\"a\": \"\xe9\"}\n");
  EXPECT_EQ(error_message([&] { import_events_file(dir / "latin.jsonl", std::nullopt, std::nullopt); }),
            "read local optimizer events " + (dir / "latin.jsonl").string());

  // A file over the limit is refused without being read into memory whole (a sparse file).
  spit(dir / "huge.jsonl", "{}\n");
  fs::resize_file(dir / "huge.jsonl", kMaxEventFileBytes + 1);
  // The limit is named by the inner cause, so the whole chain is compared, not just the outermost
  // message.
  EXPECT_EQ(error_chain([&] { import_local_path((dir / "huge.jsonl").string()); }),
            "read local optimizer events " + fs::canonical(dir / "huge.jsonl").string() +
                ": file is larger than the 64 MiB limit");
}

// The file is the user's pick: a FIFO, a link to /dev/zero or a folder under an event file's
// name is refused at once, naming it, and never holds or floods the import.
TEST(LocalImportTest, WhatSitsWhereAnEventFileIsExpectedIsRefusedAtOnce) {
  test::TempDir dir;
  const fs::path file = dir / "events.jsonl";
  for (test::Planted kind : {test::Planted::fifo, test::Planted::link_to_dev_zero, test::Planted::folder}) {
    test::plant(file, kind, 0);
    // Runs in a child process, so an import that blocks on the FIFO or keeps reading zeros does so
    // outside the test program.
    const std::string chain = test::run_in_child(
        [&] { return error_chain([&] { import_events_file(file, std::nullopt, std::nullopt); }); });
    EXPECT_NE(chain.find("failed to read " + file.string() + ": " + test::planted_refusal(kind, 0)), std::string::npos)
        << test::planted_name(kind) << ": " << chain;
  }
}

TEST(LocalImportTest, SniffingReadsTheFirstTwentyLines) {
  struct Case {
    std::string text;
    std::optional<std::string> algorithm;
  };
  const std::string filler = "{\"step\": 0}\n";
  std::string late;
  for (int i = 0; i < 20; ++i) late += filler;
  // Names are trimmed, lowercased and given dashes for underscores, so "My_Algo" becomes
  // "my-algo". A numeric algorithm_id ends the search without an answer, even with a valid
  // "algorithm" beside it, whereas a blank one or a line that is not JSON lets later lines decide.
  // An event type starting with "gepa." outweighs a theme field.
  const std::vector<Case> cases = {
      {filler + "not json\n{\"algorithm_id\": \" GO_EXPLORE \"}\n", "ro-ro"},
      {"{\"algorithm\": \"SFT\"}\n", "sft"},
      {"{\"algorithm_id\": \"My_Algo\"}\n", "my-algo"},
      {"{\"algorithm_id\": 7, \"algorithm\": \"gepa\"}\n", std::nullopt},
      {"{\"algorithm_id\": \"  \"}\n{\"type\": \"sft.dataset\"}\n", "sft"},
      {"{\"type\": \"gepa.run.started\", \"theme\": 1}\n", "gepa"},
      {"{\"schema\": \"event_stream_record.v1\"}\n", "gepa"},
      {"{\"kind\": \"theme.added\"}\n", "ro-ro"},
      {late + "{\"algorithm_id\": \"sft\"}\n", std::nullopt},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    spit(dir / "f.jsonl", c.text);
    EXPECT_EQ(sniff_algorithm(dir / "f.jsonl"), c.algorithm) << c.text;
  }
  // A missing file gives no value instead of an error, so callers can sniff without checking
  // first.
  EXPECT_EQ(sniff_algorithm(dir / "absent.jsonl"), std::nullopt);
}

TEST(LocalImportTest, AnAllowedRootConfinesPathsAndLinkedFeeds) {
  test::TempDir dir;
  spit(dir / "outside" / "events.jsonl", "{}\n");
  spit(dir / "root" / "inside" / "events.jsonl", "{}\n");
  fs::create_directories(dir / "root" / "linked");
  // The linked folder itself lies within the root and only its feed leads out, so checking the
  // folder alone would let this through; the chosen file must be resolved and checked as well.
  fs::create_symlink(dir / "outside" / "events.jsonl", dir / "root" / "linked" / "events.jsonl");
  const fs::path root = dir / "root";

  EXPECT_EQ(import_local_path((root / "inside").string(), root).source_run_id, "inside");
  EXPECT_EQ(import_local_path("inside", root).source_run_id, "inside");  // from the root, not the process
  // Refusals name the path as the caller gave it, or from the root: never where a link leads.
  const std::pair<std::string, std::string> refused[] = {
      {(dir / "outside").string(), "local optimizer path `" + (dir / "outside").string() + "` is outside the workspace"},
      {(root / "linked").string(), "local optimizer path `linked/events.jsonl` is outside the workspace"},
      {"linked/events.jsonl", "local optimizer path `linked/events.jsonl` is outside the workspace"},
      {"../outside/events.jsonl", "local optimizer path `../outside/events.jsonl` is outside the workspace"},
      {"missing", "local optimizer path does not exist: missing"},
  };
  for (const auto& [given, message] : refused) {
    EXPECT_EQ(error_message([&] { import_local_path(given, root); }), message) << given;
  }
  // The source id is the name of the folder given, not "outside", where the link leads.
  EXPECT_EQ(import_local_path((root / "linked").string()).source_run_id, "linked");  // no root given
}

}  // namespace
}  // namespace orvex::optimizers::local
