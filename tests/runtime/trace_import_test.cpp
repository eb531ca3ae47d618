// orvex-trace-import, run as the real executable against a temporary data root.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/digest.h"
#include "core/files.h"
#include "data/staging.h"
#include "core/json.h"
#include "core/process.h"
#include "runtime/core_runtime.h"
#include "support/eventually.h"
#include "support/roots.h"
#include "support/trace_fixtures.h"

namespace orvex::runtime {
namespace {

// Runs the import program on small prepared inputs and checks its exit status and both output
// streams, then the database rows and stored files it left in the temporary data root. The fixture
// writes an input, run() starts the program in the inputs folder and returns a ToolRun, and
// query() opens the database afresh to read the outcome. Inputs that are not seals need a
// FakeTraceTool, which must be given its files before the program starts. Some tests also open a
// CoreRuntime on the same root, to clean up after a killed import or to compete for the write
// lock.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The exact bytes matter: seal_result() hashes this text for the expected inputDigest, so a test
// must write it to its input file unchanged, without a final newline.
constexpr const char* kSeal =
    R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s","closed":true},"events":[]})";

class TraceImportTest : public ::testing::Test {
 protected:
  TraceImportTest() { std::filesystem::create_directories(inputs_); }

  // Runs the tool with `args` in the inputs folder; the environment is the test's (TempRoots).
  ToolRun run(const std::vector<std::string>& args) {
    SpawnOptions options;
    // Lets the tests pass relative names, which the program's messages and the stored source_uri
    // then show as they were typed.
    options.cwd = inputs_;
    RunOutput output = run_to_completion(argv_of(args), options, std::chrono::seconds(60));
    // A run that ended without an exit code, for example by a signal, gets -1, which no check for
    // 0 or 1 accepts.
    return {output.status.code().value_or(-1), output.out, output.err};
  }

  // Kept apart from run() because the test that kills an import needs the same command line for a
  // process it controls itself.
  static std::vector<std::string> argv_of(const std::vector<std::string>& args) {
    const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
    if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
    std::vector<std::string> argv{(std::filesystem::path(bin) / "orvex-trace-import").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string write_input(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before any
    // program is started. Binary mode keeps them as given.
    std::ofstream(inputs_ / name, std::ios::binary) << bytes;
    return (inputs_ / name).string();
  }

  template <class T>
  T query(const std::string& sql) {
    // Opened for this one query and closed on return, so the test holds no connection while the
    // program runs.
    storage::Database database(roots_.root() / "orvex.sqlite3");
    return database.with_conn([&](storage::Connection& conn) { return conn.query_value<T>(sql); });
  }

  bool database_exists() const { return std::filesystem::exists(roots_.root() / "orvex.sqlite3"); }

  test::TempRoots roots_;
  // Declared after roots_ because it is computed from it. The folder lies under the temporary home
  // and not the data root, so writing inputs does not disturb the check that the root stays empty.
  std::filesystem::path inputs_ = roots_.home() / "inputs";
};

// The whole output as text, so indentation, key order and the final newline are checked too; only
// the duplicate flag varies. sha256_hex gives bare hex digits, hence the prefix in the literal.
std::string seal_result(bool duplicate) {
  return std::string(R"({
  "compatibilityLevel": "harbor_lite",
  "trusted": false,
  "duplicate": )") +
         (duplicate ? "true" : "false") + R"(,
  "inputDigest": "sha256:)" +
         sha256_hex(kSeal) + R"(",
  "bundleDigest": null,
  "archiveDigest": null,
  "traces": [],
  "validation": {
    "code": "harbor_lite",
    "message": "Harbor lite seal is not native Rirur V5; identity fields were not synthesized",
    "self_contained": false,
    "valid": true
  }
}
)";
}

TEST_F(TraceImportTest, RefusalsBeforeTheStoreIsOpenedLeaveTheDataRootUntouched) {
  ToolRun none = run({});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: usage: orvex-trace-import BUNDLE [TITLE]\n");

  ToolRun missing = run({"no/such bundle.zip", "title"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: trace input does not exist: no/such bundle.zip\n");

  // The link exists but its target does not, so it is reported as missing. A link to an existing
  // file gets further and is refused as a symlink, as a later test shows.
  std::filesystem::create_symlink(inputs_ / "gone.json", inputs_ / "dangling.json");
  EXPECT_EQ(run({"dangling.json"}).err, "Error: trace input does not exist: dangling.json\n");

  // No database and no store folder: the input is checked before anything is created in the root.
  EXPECT_TRUE(std::filesystem::is_empty(roots_.root()));
}

TEST_F(TraceImportTest, ASealIsImportedOnceAndReportedAsADuplicateTheSecondTime) {
  write_input("seal.json", kSeal);
  ToolRun first = run({"seal.json"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.out, seal_result(false));
  EXPECT_EQ(query<std::string>("SELECT source_kind FROM trace_imports"), "desktop_cli");
  EXPECT_EQ(query<std::string>("SELECT source_uri FROM trace_imports"), "seal.json");  // as typed
  EXPECT_EQ(query<std::string>("SELECT kind FROM events"), "trace.bundle.quarantined");

  // The same file with another title is still a duplicate. Arguments after the title are ignored,
  // even one that looks like an option.
  ToolRun second = run({"seal.json", "another title", "ignored", "--also-ignored"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, seal_result(true));
  // The duplicate adds neither an import row nor an event; both counts stay at 1.
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM trace_imports"), 1);
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM events"), 1);
}

TEST_F(TraceImportTest, ABundleGoesThroughTheTraceToolWithItsTitle) {
  test::FakeTraceTool tool(roots_.home());  // found as a development build under HOME
  // The folder can stay empty, because the archive and its description come from the fake tool.
  std::filesystem::create_directories(inputs_ / "bundle");
  std::map<std::string, std::string> entries{{"manifest.json", "{}"}, {"traces/t0.json", R"({"i":0})"}};
  std::string archive = test::write_zip(roots_.home() / "bundle.zip", entries);
  tool.put("bundle.zip", archive);
  // The archive and trace digests are computed from the very bytes zipped above, so the
  // description agrees with the archive. They are given without a prefix; the result is expected
  // to carry "sha256:" in front.
  nlohmann::json document = {
      {"schema_version", "orvex.trace-inspection.v1"},
      {"input_kind", "rirur_bundle_dir"},
      {"compatibility", "native"},
      {"source_bytes_digest", std::string(64, 'A')},
      {"bundle_digest", test::digest_of('b')},
      {"archive_digest", sha256_hex(archive)},
      {"self_contained", true},
      {"trusted", true},
      {"validation", {{"valid", true}, {"issues", nlohmann::json::array()}}},
      {"traces",
       {{{"trace_id", "t0"},
         {"trace_digest", sha256_hex(entries["traces/t0.json"])},
         {"sealed_path", "traces/t0.json"}}}},
  };
  tool.put("inspection.json", json::dump_compact(document));

  ToolRun imported = run({"bundle", ""});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // ordered_json keeps the keys in the order of the text. The plain json type would sort them, and
  // the comparison below could not see the program's own order.
  nlohmann::ordered_json result = nlohmann::ordered_json::parse(imported.out);
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"compatibilityLevel", "trusted", "duplicate", "inputDigest", "bundleDigest",
                                            "archiveDigest", "traces", "validation"}));
  EXPECT_EQ(result["trusted"], true);
  EXPECT_EQ(result["duplicate"], false);
  EXPECT_EQ(result["archiveDigest"], "sha256:" + sha256_hex(archive));
  ASSERT_EQ(result["traces"].size(), 1u);
  EXPECT_EQ(result["traces"][0]["title"], "");  // an empty title is a title
  // Stored files are grouped by the first two hex digits of their digest: one starting with 3fa9
  // would lie in store/traces/3f under its full digest.
  EXPECT_EQ(result["traces"][0]["path"],
            (roots_.root() / "store/traces" / sha256_hex(archive).substr(0, 2) / sha256_hex(archive)).string());

  std::vector<std::string> calls = tool.calls();
  // Exactly one call, so the import does not inspect the bundle twice; the assertion also guards
  // the access to calls[0].
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].starts_with("inspect-input bundle --archive-output ")) << calls[0];
  EXPECT_EQ(query<std::string>("SELECT source_kind FROM trace_bundles"), "desktop_cli");
}

TEST_F(TraceImportTest, ALargeInputIsStreamedWithBoundedMemory) {
  // 160 MiB that is not a seal: the tool inspects it, the import keeps its bytes. Read whole,
  // it would take more than that in memory; streamed, the import's peak stays far below.
  test::FakeTraceTool tool(roots_.home());
  const std::filesystem::path input = inputs_ / "large.bin";
  {
    // The inner scope closes the stream, so the file is complete before its digest is taken.
    std::ofstream out(input, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 160; ++i) {
      // Gives each block of 1 MiB a different first byte, so that a lost, repeated or swapped
      // block would change the digest. Values above 127 may turn negative in the cast but remain
      // distinct.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  const std::string digest = sha256_file_hex(input);
  tool.put("inspection.json", json::dump_compact(nlohmann::json{
                                  {"schema_version", "orvex.trace-inspection.v1"},
                                  {"input_kind", "rirur_file"},
                                  {"compatibility", "native"},
                                  {"source_bytes_digest", digest},
                                  {"trusted", false},
                                  {"validation", {{"valid", false}}},
                              }));
  ToolRun imported = run({"large.bin"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(nlohmann::json::parse(imported.out)["inputDigest"], "sha256:" + digest);
  // The bytes are kept under their digest although the inspection calls the input invalid, and
  // hashing the stored copy shows that it arrived whole.
  EXPECT_EQ(sha256_file_hex(roots_.root() / "store/trace_imports" / digest.substr(0, 2) / digest), digest);
  rusage children{};
  // Covers only children that have ended and been waited for, so it must follow run(). On Linux
  // the value is in kilobytes: the limit of 96 * 1024 is 96 MiB, well under the 160 MiB of the
  // input.
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
  EXPECT_LT(children.ru_maxrss, 96L * 1024) << "peak resident kilobytes of the largest child";
}

TEST_F(TraceImportTest, AnImportKilledMidWayLeavesNothingAfterTheNextOpen) {
  test::FakeTraceTool tool(roots_.home());
  // Not a real archive, which does not matter here: the import is killed before it gets to use it.
  tool.put("bundle.zip", std::string(4096, 'z'));
  // Keeps the fake tool busy after it has written the archive, which leaves time to kill the
  // import with its staging folder in use.
  tool.put("sleep", "3");
  tool.put("inspection.json", "{}");
  std::filesystem::create_directories(inputs_ / "bundle");
  SpawnOptions options;
  options.cwd = inputs_;
  // spawn returns while the program is still running; run() would wait for its end and leave no
  // moment to kill it.
  Child import = spawn(argv_of({"bundle"}), options);
  const std::filesystem::path staging = roots_.root() / "store/.trace-staging";
  auto staged = [&] {
    std::error_code ec;
    // The folder may not exist yet in the first polls. With the error code the loop then has no
    // entries, where the other form would throw.
    for (const auto& entry : std::filesystem::directory_iterator(staging, ec)) {
      if (std::filesystem::exists(entry.path() / "bundle.zip")) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(staged)) << "the import never reached the trace tool";
  import.signal(SIGKILL);
  import.wait();
  // A writer killed in the content store left a temporary file too; one of a live writer (this
  // test process, holding its mark) and a folder in use beside it must stay.
  const std::filesystem::path imports = roots_.root() / "store/trace_imports/ab";
  std::filesystem::create_directories(imports);
  // The number after the dot is where the live file below carries its writer's process id. Linux
  // gives out no process id this large, so the file cannot seem to belong to a running writer.
  std::ofstream(imports / ("ab12.1999999999-0.tmp")) << "partial";
  const std::filesystem::path live_file = imports / ("ab34." + std::to_string(::getpid()) + "-0.tmp");
  std::ofstream(live_file) << "writing";
  int live_fd = ::open(live_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live_fd, 0);
  // The mark is held through this open descriptor, so live_fd is closed only after the runtime has
  // been reopened and the file checked.
  mark_owned(live_fd);
  // A writer killed between making its folder and marking it left it empty; an unmarked folder
  // that holds something is young, so only its age could tell, and it stays.
  std::filesystem::create_directories(staging / "inspect-unmarked");
  std::filesystem::create_directories(staging / "inspect-young");
  std::ofstream(staging / "inspect-young" / "part") << "x";
  {
    // Created before the runtime is opened, because opening is what cleans the staging area, and
    // kept alive until the end of the block.
    data::StagingFolder in_use(staging, "inspect-");
    std::shared_ptr<CoreRuntime> reopened = CoreRuntime::open_default();
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(staging)) left.push_back(entry.path().string());
    // Directory order is unspecified, so both lists are sorted before they are compared. The
    // folders of the killed import and inspect-unmarked must be gone from the first.
    std::sort(left.begin(), left.end());
    std::vector<std::string> kept = {in_use.path().string(), (staging / "inspect-young").string()};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_FALSE(std::filesystem::exists(imports / "ab12.1999999999-0.tmp"));
    EXPECT_TRUE(std::filesystem::exists(live_file));
  }
  ::close(live_fd);
  // The fake tool left behind by the killed import ends by itself once its sleep is over.
}

TEST_F(TraceImportTest, IngestAndOpeningFailuresCarryTheirCauses) {
  write_input("target.json", kSeal);
  std::filesystem::create_symlink(inputs_ / "target.json", inputs_ / "link.json");
  ToolRun link = run({"link.json"});
  EXPECT_EQ(link.status, 1);
  EXPECT_EQ(link.out, "");
  EXPECT_EQ(link.err, "Error: import Rirur V5 bundle\n\nCaused by:\n    trace input may not be a symlink\n");

  // A data root below a regular file cannot be created.
  std::ofstream(roots_.root() / "file") << "x";
  // The program started next gets this setting through its environment, while roots_.root() still
  // names the original folder.
  roots_.env().set("ORVEX_DESKTOP_DATA_ROOT", (roots_.root() / "file/root").string());
  ToolRun blocked = run({"target.json"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "");
  // Only the start of the message is fixed; the cause is searched for separately below, since the
  // text around it can depend on the system.
  EXPECT_TRUE(blocked.err.starts_with("Error: open Orvex Desktop store\n\nCaused by:\n    ")) << blocked.err;
  EXPECT_NE(blocked.err.find("create app data " + (roots_.root() / "file/root").string()), std::string::npos);
}

TEST_F(TraceImportTest, AFileNameThatIsNotUtf8IsStillTheFileImported) {
  // The byte 0xFF cannot occur in UTF-8, so a name converted on its way to the file system would
  // no longer match the file.
  write_input("seal-\xff.json", kSeal);
  ToolRun result_of_run = run({"seal-\xff.json", "t\xfe"});
  ASSERT_EQ(result_of_run.status, 0) << result_of_run.err;
  EXPECT_EQ(result_of_run.out, seal_result(false));
  // The file is opened by its raw bytes, but the stored name is text: the byte 0xFF is replaced by
  // U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(query<std::string>("SELECT source_uri FROM trace_imports"), "seal-\xEF\xBF\xBD.json");
}

TEST_F(TraceImportTest, RunsBesideAnotherWriterOnTheSameDatabase) {
  write_input("seal.json", kSeal);
  // Opened before the import starts, so that the database already exists and the other writer can
  // lock it.
  std::shared_ptr<CoreRuntime> desktop = CoreRuntime::open_default();

  // The other writer holds the write lock while the import starts, so the import's commit has
  // to wait for it; both must succeed.
  std::promise<void> locked;
  std::promise<void> release;
  std::future<void> writer = std::async(std::launch::async, [&] {
    desktop->storage.database.with_conn([&](storage::Connection& conn) {
      // IMMEDIATE takes the write lock at once instead of at the first write. The lock is held
      // until COMMIT, which waits for the release promise.
      conn.execute_batch("BEGIN IMMEDIATE;");
      storage::EventAppend append;
      append.kind = "desktop.write";
      storage::append_event(conn, append);
      locked.set_value();
      release.get_future().wait();
      conn.execute_batch("COMMIT;");
    });
  });
  // Without this wait the import could start first and finish before the lock is taken.
  locked.get_future().wait();
  std::future<ToolRun> import = std::async(std::launch::async, [&] { return run({"seal.json"}); });
  // A timeout means the import is still running while the lock is held. It is an EXPECT so that
  // the test goes on to the release: returning early would leave the writer waiting, and the
  // destructor of a future from std::async blocks until its task ends.
  EXPECT_EQ(import.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
  // Must come before writer.get(), which otherwise would wait for a COMMIT that never comes.
  release.set_value();
  writer.get();
  ToolRun imported = import.get();
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, seal_result(false));

  // Meanwhile the desktop keeps journaling through its own runtime.
  storage::EventAppend after;
  after.kind = "desktop.after";
  desktop->append_and_broadcast(after);
  std::vector<std::string> kinds;
  for (const auto& event : desktop->journal.events_after(0, 10)) kinds.push_back(event.kind);
  // The journal lists events in the order they were committed: the import's event follows the
  // write it had to wait for, and the desktop's runtime sees it although another process wrote it.
  EXPECT_EQ(kinds, (std::vector<std::string>{"desktop.write", "trace.bundle.quarantined", "desktop.after"}));
}

}  // namespace
}  // namespace orvex::runtime
