#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "data/ingest.h"
#include "data/staging.h"
#include "storage/journal.h"
#include "store_fixture.h"
#include "support/errors.h"
#include "support/outside_files.h"
#include "support/trace_fixtures.h"

namespace orvex::data {
namespace {

using test::error_chain;
using test::digest_of;
using test::error_message;
using test::FakeTraceTool;
using test::staging_leftovers;

class IngestTest : public testing::StoreTest {
 protected:
  IngestTest()
      : tool_(tmp_ / "home"), store_with_tool_(storage_.content_store_root, storage_.database, tool_.settings()) {
    std::filesystem::create_directories(tmp_ / "inputs");
  }

  // A bundle folder input, an archive holding `traces` trace files and the tool's document
  // describing them as a trusted native bundle.
  void prepare_trusted_bundle(int traces) {
    std::filesystem::create_directories(tmp_ / "inputs/bundle");
    std::map<std::string, std::string> entries{{"manifest.json", "{}"}};
    nlohmann::json listed = nlohmann::json::array();
    for (int i = 0; i < traces; ++i) {
      std::string name = "traces/t" + std::to_string(i) + ".json";
      entries[name] = "{\"i\":" + std::to_string(i) + "}";
      listed.push_back({{"trace_id", "t" + std::to_string(i)},
                        {"trace_digest", sha256_hex(entries[name])},
                        {"model", "m"},
                        {"sealed_path", name}});
    }
    archive_ = test::write_zip(tmp_ / "bundle.zip", entries);
    tool_.put("bundle.zip", archive_);
    document_ = {{"schema_version", "orvex.trace-inspection.v1"},
                 {"input_kind", "rirur_bundle_dir"},
                 {"compatibility", "native"},
                 {"source_bytes_digest", std::string(64, 'A')},
                 {"bundle_digest", digest_of('b')},
                 {"archive_digest", sha256_hex(archive_)},
                 {"self_contained", true},
                 {"trusted", true},
                 {"validation", {{"valid", true}, {"issues", nlohmann::json::array()}}},
                 {"traces", listed}};
    tool_.put("inspection.json", json::dump_compact(document_));
  }

  IngestOutcome ingest(const std::string& path) {
    TraceBundleIngestRequest request;
    request.source_path = path;
    return store_with_tool_.ingest_trace_bundle(request);
  }
  std::string input(const std::string& name, const std::string& bytes) {
    std::filesystem::path p = tmp_ / "inputs" / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::vector<storage::AppEvent> events() { return storage::EventJournal(storage_.database).events_after(0, 100); }

  FakeTraceTool tool_;
  DataStore store_with_tool_;
  std::string archive_;
  nlohmann::json document_;
};

TEST_F(IngestTest, TrustedBundleIsImportedOnceAndRecognizedTheSecondTime) {
  prepare_trusted_bundle(3);
  std::string folder = (tmp_ / "inputs/bundle").string();
  IngestOutcome first = ingest(folder);
  const TraceBundleIngestResult& r = first.result;
  EXPECT_TRUE(r.trusted);
  EXPECT_FALSE(r.duplicate);
  EXPECT_EQ(r.input_digest, digest_of('a'));
  EXPECT_EQ(r.bundle_digest, digest_of('b'));
  EXPECT_EQ(r.archive_digest, "sha256:" + sha256_hex(archive_));
  ASSERT_EQ(r.traces.size(), 3u);
  EXPECT_EQ(r.traces[0].title, "t0");
  ASSERT_TRUE(first.event);
  EXPECT_EQ(first.event->kind, "trace.bundle.imported");
  EXPECT_EQ(first.event->payload["traceCount"], 3);

  // The archive is kept as the bundle's archive and, for a folder, as the import's file too.
  std::string hex = sha256_hex(archive_);
  EXPECT_EQ(r.traces[0].path, store_.content_store().path_for("traces", hex).string());
  EXPECT_TRUE(std::filesystem::exists(store_.content_store().path_for("trace_imports", hex)));
  EXPECT_EQ(query<std::int64_t>("SELECT byte_size FROM trace_imports"), static_cast<std::int64_t>(archive_.size()));
  EXPECT_EQ(query<std::string>("SELECT source_uri FROM trace_imports"), folder);
  EXPECT_EQ(query<std::string>("SELECT source_kind FROM trace_imports"), "rirur_bundle_dir");

  IngestOutcome second = ingest(folder);
  EXPECT_TRUE(second.result.duplicate);
  EXPECT_FALSE(second.event);
  EXPECT_EQ(second.result.traces, r.traces);
  EXPECT_EQ(second.result.input_digest, r.input_digest);

  std::vector<storage::AppEvent> journaled = events();
  ASSERT_EQ(journaled.size(), 1u);
  EXPECT_EQ(journaled[0].kind, "trace.bundle.imported");
  EXPECT_TRUE(staging_leftovers(store_.staging_root()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(store_.staging_root()));

  std::vector<std::string> calls = tool_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("inspect-input " + folder + " --archive-output " + store_.staging_root().string() +
                                   "/inspect-"))
      << calls[0];
  EXPECT_TRUE(calls[0].ends_with("/bundle.zip"));
}

TEST_F(IngestTest, ResultJsonHasItsKeysInOrder) {
  prepare_trusted_bundle(0);
  IngestOutcome out = ingest((tmp_ / "inputs/bundle").string());
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(out.result)),
            R"({"compatibilityLevel":"native","trusted":true,"duplicate":false,"inputDigest":")" + digest_of('a') +
                R"(","bundleDigest":")" + digest_of('b') + R"(","archiveDigest":"sha256:)" + sha256_hex(archive_) +
                R"(","traces":[],"validation":{"issues":[],"valid":true}})");
}

TEST_F(IngestTest, TrustNeedsEveryConditionAndTheArchive) {
  struct Case {
    const char* what;
    std::function<void(nlohmann::json&)> change;
    bool drop_archive = false;
  };
  const Case cases[] = {
      {"no archive written", [](nlohmann::json&) {}, true},
      {"valid as text", [](nlohmann::json& d) { d["validation"]["valid"] = "true"; }},
      {"level in capitals", [](nlohmann::json& d) { d["compatibility"] = "Native"; }},
      {"not self-contained", [](nlohmann::json& d) { d["self_contained"] = nullptr; }},
      {"producer does not trust", [](nlohmann::json& d) { d["trusted"] = false; }},
  };
  prepare_trusted_bundle(1);
  int n = 0;
  for (const Case& c : cases) {
    nlohmann::json doc = document_;
    c.change(doc);
    doc["source_bytes_digest"] = std::string(63, '0') + std::to_string(n++);
    tool_.put("inspection.json", json::dump_compact(doc));
    if (c.drop_archive) std::filesystem::remove(tool_.dir() / "bundle.zip");
    IngestOutcome out = ingest((tmp_ / "inputs/bundle").string());
    EXPECT_FALSE(out.result.trusted) << c.what;
    EXPECT_FALSE(out.result.archive_digest) << c.what;
    EXPECT_TRUE(out.result.traces.empty()) << c.what;
    EXPECT_EQ(out.result.bundle_digest, digest_of('b')) << c.what;
    ASSERT_TRUE(out.event) << c.what;
    EXPECT_EQ(out.event->kind, "trace.bundle.quarantined") << c.what;
    tool_.put("bundle.zip", archive_);
  }
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM traces"), 0);
}

TEST_F(IngestTest, SealsNeedNoToolAndOtherInputsNeedOne) {
  DataStore no_tool(storage_.content_store_root, storage_.database,
                    TraceToolSettings{TraceToolSearch{std::nullopt, tmp_ / "nobody"}, std::chrono::seconds(5)});
  std::string seal = input(
      "seal.json", R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s","closed":true},"events":[]})");
  TraceBundleIngestRequest request{seal, std::nullopt, std::nullopt, std::nullopt};
  IngestOutcome out = no_tool.ingest_trace_bundle(request);
  EXPECT_FALSE(out.result.trusted);
  EXPECT_EQ(out.result.compatibility_level, "harbor_lite");
  EXPECT_EQ(out.result.input_digest, sha256_qualified(read_file(seal)));
  EXPECT_EQ(query<std::string>("SELECT validation_status FROM trace_imports"), "valid");
  EXPECT_EQ(query<std::string>("SELECT error_json FROM trace_imports"), "[]");
  EXPECT_EQ(query<std::string>("SELECT source_kind FROM trace_imports"), "harbor_lite_seal");
  ASSERT_TRUE(out.event);
  EXPECT_EQ(out.event->kind, "trace.bundle.quarantined");

  request.source_path = input("other.bin", "PK\x03\x04");
  EXPECT_EQ(error_message([&] { no_tool.ingest_trace_bundle(request); }),
            "orvex-containers 0.4.0.20260730 is not registered; run ./scripts/register-local-dev-build.sh in the "
            "Containers checkout");
  EXPECT_TRUE(staging_leftovers(store_.staging_root()).empty());
  EXPECT_TRUE(tool_.calls().empty());
}

TEST_F(IngestTest, InputPathRefusals) {
  std::string target = input("target.json", "{}");
  std::filesystem::create_symlink(target, tmp_ / "inputs/link.json");
  ASSERT_EQ(mkfifo((tmp_ / "inputs/fifo").c_str(), 0600), 0);
  std::string missing = (tmp_ / "inputs/missing.json").string();
  EXPECT_EQ(error_message([&] { ingest(missing); }), "inspect trace input " + missing);
  EXPECT_EQ(error_message([&] { ingest((tmp_ / "inputs/link.json").string()); }), "trace input may not be a symlink");
  EXPECT_EQ(error_message([&] { ingest((tmp_ / "inputs/fifo").string()); }),
            "trace input must be a regular file or directory");
  EXPECT_TRUE(tool_.calls().empty());
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM trace_imports"), 0);
}

TEST_F(IngestTest, InputsLargerThanTheLimitAreRefusedAndNothingIsKept) {
  prepare_trusted_bundle(1);  // its archive is a few hundred bytes
  TraceToolSettings settings = tool_.settings();
  settings.max_input_bytes = 64;
  DataStore small(storage_.content_store_root, storage_.database, settings);
  std::string file = input("big.bin", std::string(65, 'x'));
  TraceBundleIngestRequest request;
  request.source_path = file;
  EXPECT_EQ(error_message([&] { small.ingest_trace_bundle(request); }),
            "trace input " + file + " is larger than the 64 bytes a trace import takes");
  EXPECT_TRUE(tool_.calls().empty()) << "refused before anything was read";
  // A folder's size is known only from the archive the tool writes.
  request.source_path = (tmp_ / "inputs/bundle").string();
  EXPECT_EQ(error_message([&] { small.ingest_trace_bundle(request); }),
            "trace archive is larger than the 64 bytes a trace import takes");
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM trace_imports"), 0);
  EXPECT_TRUE(staging_leftovers(store_.staging_root()).empty());
  std::vector<std::string> stored;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(storage_.content_store_root)) {
    if (entry.is_regular_file()) stored.push_back(entry.path().string());
  }
  EXPECT_EQ(stored, std::vector<std::string>{}) << "no partial copy is left in the content store";
}

TEST_F(IngestTest, ToolOutputRefusals) {
  std::string file = input("bundle.bin", "bundle bytes");
  const std::string file_digest = sha256_hex("bundle bytes");
  const std::string base = R"("schema_version":"orvex.trace-inspection.v1","input_kind":"k","compatibility":"c")";
  struct Case {
    std::string stdout_text;
    std::string message;
    std::string stderr_text = "";
    std::string status = "0";
  };
  const Case cases[] = {
      {"not json", "decode orvex-trace inspection (status exit status: 3; stderr: bad \xEF\xBF\xBD)", "bad \xff", "3"},
      {"[1]", "decode orvex.trace-inspection.v1"},
      {R"({"schema_version":"v0","input_kind":"k","compatibility":"c"})", "unsupported trace inspection schema: v0"},
      {"{" + base + "}", "trace inspection omitted the input digest"},
      {"{" + base + R"(,"source_bytes_digest":"nope"})", "invalid sha256 digest: nope"},
      {"{" + base + R"(,"source_bytes_digest":")" + std::string(64, '0') + "\"}",
       "orvex-containers input digest did not match the supplied file bytes"},
      {"{" + base + R"(,"source_bytes_digest":")" + file_digest + R"(","bundle_digest":"x"})",
       "invalid sha256 digest: x"},
      {std::string(16 * 1024 * 1024 + 1, ' '), "trace inspection exceeded 16777216 bytes"},
  };
  for (const Case& c : cases) {
    tool_.put("inspection.json", c.stdout_text);
    tool_.put("stderr.txt", c.stderr_text);
    tool_.put("status", c.status);
    EXPECT_EQ(error_message([&] { ingest(file); }), c.message);
  }
  EXPECT_EQ(
      error_chain([&] {
        tool_.put("inspection.json", "[]");
        ingest(file);
      }),
      "decode orvex.trace-inspection.v1: invalid length 0, expected struct TraceBundleInspection with 12 elements");
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM trace_imports"), 0);
  EXPECT_TRUE(staging_leftovers(store_.staging_root()).empty());
}

TEST_F(IngestTest, OutputOfExactlyTheLimitIsReadAndAFailingStatusIsAccepted) {
  std::string file = input("bundle.bin", "bundle bytes");
  std::string doc = R"({"schema_version":"orvex.trace-inspection.v1","input_kind":"k","compatibility":"c",)"
                    R"("source_bytes_digest":")" +
                    sha256_hex("bundle bytes") + "\"}";
  tool_.put("inspection.json", doc + std::string(16 * 1024 * 1024 - doc.size(), '\n'));
  tool_.put("status", "2");
  IngestOutcome out = ingest(file);
  EXPECT_EQ(out.result.input_digest, sha256_qualified("bundle bytes"));
  EXPECT_EQ(query<std::string>("SELECT validation_status FROM trace_imports"), "invalid");
  EXPECT_TRUE(std::filesystem::exists(store_.content_store().path_for("trace_imports", sha256_hex("bundle bytes"))));
}

TEST_F(IngestTest, ArchiveDigestMustMatchTheArchive) {
  prepare_trusted_bundle(1);
  document_["archive_digest"] = std::string(64, '0');
  tool_.put("inspection.json", json::dump_compact(document_));
  EXPECT_EQ(error_message([&] { ingest((tmp_ / "inputs/bundle").string()); }),
            "verified archive digest did not match orvex-containers inspection");
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM trace_imports"), 0);
}

TEST_F(IngestTest, ADashPathReachesTheToolAsAnAbsolutePath) {
  EXPECT_EQ(tool_argument("-rf"), (std::filesystem::current_path() / "-rf").string());
  EXPECT_EQ(tool_argument("rel/-x"), "rel/-x");
  EXPECT_EQ(tool_argument("/abs/-x"), "/abs/-x");

  std::string bytes = "dash bytes";
  input("-dash.bin", bytes);
  tool_.put("inspection.json", R"({"schema_version":"orvex.trace-inspection.v1","input_kind":"k","compatibility":"c",)"
                               R"("source_bytes_digest":")" +
                                   sha256_hex(bytes) + "\"}");
  struct InFolder {
    std::filesystem::path previous = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
    ~InFolder() { std::filesystem::current_path(previous); }
  };
  std::optional<InFolder> in_inputs(std::in_place, tmp_ / "inputs");
  IngestOutcome out = ingest("-dash.bin");
  in_inputs.reset();
  EXPECT_EQ(out.result.input_digest, sha256_qualified(bytes));
  ASSERT_EQ(tool_.calls().size(), 1u);
  EXPECT_TRUE(tool_.calls()[0].starts_with("inspect-input " + (tmp_ / "inputs/-dash.bin").string() + " "))
      << tool_.calls()[0];
  EXPECT_EQ(query<std::string>("SELECT source_uri FROM trace_imports"), "-dash.bin");
}

TEST_F(IngestTest, AToolThatHangsIsKilledAfterTheTimeLimit) {
  std::string file = input("slow.bin", "slow");
  tool_.put("inspection.json", "{}");
  tool_.put("sleep", "30");
  TraceToolSettings settings = tool_.settings();
  settings.timeout = std::chrono::milliseconds(300);
  DataStore quick(storage_.content_store_root, storage_.database, settings);
  auto started = std::chrono::steady_clock::now();
  TraceBundleIngestRequest request{file, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(error_message([&] { quick.ingest_trace_bundle(request); }),
            "run orvex-trace inspect-input from registered orvex-containers 0.4.0.20260730");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(staging_leftovers(store_.staging_root()).empty());
}

// The trace tool is a program of its own: whatever it leaves where its archive belongs (a FIFO,
// a link to /dev/zero, a folder) fails the import at once with an error naming the archive.
TEST_F(IngestTest, WhatTheToolLeavesInsteadOfAnArchiveIsRefusedAtOnce) {
  prepare_trusted_bundle(1);
  const std::string folder = (tmp_ / "inputs/bundle").string();
  std::filesystem::remove(tool_.dir() / "bundle.zip");
  const std::pair<const char*, test::Planted> kinds[] = {
      {"fifo", test::Planted::fifo}, {"zero", test::Planted::link_to_dev_zero}, {"folder", test::Planted::folder}};
  for (const auto& [word, kind] : kinds) {
    tool_.put("planted_archive", word);
    const std::string chain = test::run_in_child([&] { return error_chain([&] { ingest(folder); }); });
    EXPECT_NE(chain.find("/bundle.zip: " + test::planted_refusal(kind, 0)), std::string::npos)
        << test::planted_name(kind) << ": " << chain;
  }
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM trace_imports"), 0);
}

}  // namespace
}  // namespace orvex::data
