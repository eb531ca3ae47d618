/*
 * Exercises the two ways a trace projection is resolved: reading it from the archive of a
 * committed bundle, or having the trace tool derive it when no archive carries it. Bundles are
 * committed through store_ and resolved through store_with_tool_, a second store on the same
 * content root and database. The tool is a fake steered by files put in its folder, and its
 * recorded calls show whether it ran. The lower-level functions are also called directly to reach
 * each refusal, and the staging folder is checked for leftovers afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.h"
#include "data/digests.h"
#include "data/projection.h"
#include "store_fixture.h"
#include "support/errors.h"
#include "support/outside_files.h"
#include "support/trace_fixtures.h"

namespace orvex::data {
namespace {

using test::digest_of;
using test::error_message;
using test::FakeTraceTool;
using test::staging_leftovers;

constexpr const char* kSchema = "orvex.trace-projection.rollout-inspector.v1";

class ProjectionTest : public testing::StoreTest {
 protected:
  ProjectionTest()
      : tool_(tmp_ / "home"), store_with_tool_(storage_.content_store_root, storage_.database, tool_.settings()) {}

  // Commits a trusted bundle holding trace 'a' whose archive is written with `entries`; with
  // `cached`, the bundle carries the rollout-inspector projection at projections/ri.json.
  void commit_bundle(char bundle, const std::string& imported_at, const std::map<std::string, std::string>& entries,
                     bool cached) {
    // The bundle letter goes into the file name, so bundles in one test do not overwrite each
    // other's archive and a recorded tool call shows which one was picked.
    std::filesystem::path archive = tmp_ / ("archive-" + std::string(1, bundle) + ".zip");
    test::write_zip(archive, entries);
    CommitInput in;
    // The letter also supplies the input, bundle and archive digests, so different letters give
    // distinct bundles.
    in.input_digest = digest_of(bundle);
    in.compatibility_level = "native";
    in.validation_status = "valid";
    in.source_kind = "bundle";
    in.imported_at = imported_at;
    in.bundle_digest = digest_of(bundle);
    in.archive_digest = digest_of(bundle);
    in.archive_path = archive.string();
    in.trusted = true;
    InspectedTrace t;
    t.trace_id = "t";
    // Each bundle holds the same trace, so several bundles compete for one request and the import
    // time decides between them.
    t.trace_digest = digest_of('a');
    in.traces = {t};
    if (cached) {
      InspectedAsset a;
      a.relative_path = "projections/ri.json";
      a.kind = "projection";
      a.media_type = "application/json";
      a.bytes_digest = std::string(64, '5');
      a.available = true;
      in.assets = {a};
      InspectedProjection p;
      // The projection and its asset share one path, which is also the name of the zip entry the
      // payload is read from.
      p.path = a.relative_path;
      // Bare hex that differs for each bundle. It comes back as the payload digest with its prefix
      // added, so bundle 'c' yields digest_of('c'), and not the fives recorded as the asset's
      // bytes digest.
      p.digest = std::string(64, bundle);
      p.format = kSchema;
      p.source_trace_digest = digest_of('a');
      p.available = p.verified = true;
      in.projections = {p};
    }
    store_.commit_inspected_trace(in);
  }

  // The fake's project run writes `projection` and answers with one receipt entry for trace 'a'.
  void prepare_derivation(const std::string& projection, const std::string& path = "@BUNDLE@/projection.json") {
    tool_.put("projection.json", projection);
    // The target digest is bare upper-case hex on purpose: the resolved payload digest must come
    // out as digest_of('e'). In the path, @BUNDLE@ stands for the folder of the extracted bundle.
    tool_.put("receipt.json", R"([{"manifest":{"source_trace_digest":")" + digest_of('a') + R"(","format":")" +
                                  kSchema + R"(","target_digest":")" + std::string(64, 'E') + R"("},"path":")" + path +
                                  R"("}])");
  }

  // Must stay declared before store_with_tool_, because members are initialized in declaration
  // order and that store takes its settings from this one.
  FakeTraceTool tool_;
  DataStore store_with_tool_;
};

TEST_F(ProjectionTest, CachedProjectionIsReadFromTheNewestArchiveThatCarriesIt) {
  // Bundle 'd' is the newest but carries no projection, so it has to be passed over; of the other
  // two, 'c' was imported later than 'b' and wins.
  commit_bundle('b', "2024-01-01T00:00:00+00:00", {{"projections/ri.json", R"({"payload":{"from":"older"}})"}}, true);
  commit_bundle('c', "2024-02-01T00:00:00+00:00", {{"projections/ri.json", R"({"payload":{"from":"newer"}})"}}, true);
  commit_bundle('d', "2024-03-01T00:00:00+00:00", {{"other.json", "{}"}}, false);

  // The request is bare upper-case hex, while the bundles were committed with the prefixed
  // lower-case form, so a match depends on normalizing it first.
  ResolvedTraceProjection p = store_with_tool_.resolve_trace_projection(std::string(64, 'A'), "rollout-inspector");
  // Comparing the dumped text fixes the member names and their order as well as the values.
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(p)),
            R"({"traceDigest":")" + digest_of('a') + R"(","projectionKind":"rollout-inspector","projectionSchema":")" +
                kSchema + R"(","payloadDigest":")" + digest_of('c') +
                R"(","relativePath":"projections/ri.json","payload":{"from":"newer"}})");
  // A projection found in an archive is served without starting the tool.
  EXPECT_TRUE(tool_.calls().empty());
}

TEST_F(ProjectionTest, PayloadIsTheMemberOrTheWholeDocument) {
  // The presence of the member decides, not its value: an explicit null is the payload, and the
  // enclosing object is not used in its place.
  EXPECT_TRUE(projection_payload(json::parse_value(R"({"payload":null})")).is_null());
  EXPECT_EQ(json::dump_compact(projection_payload(json::parse_value("[1,2]"))), "[1,2]");
  EXPECT_EQ(json::dump_compact(projection_payload(json::parse_value(R"({"a":1})"))), R"({"a":1})");
}

TEST_F(ProjectionTest, ArchiveReadingFailures) {
  std::filesystem::path zip = tmp_ / "a.zip";
  // The second entry is one byte over the limit, the smallest size that must be refused.
  test::write_zip(zip, {{"bad.json", "{"}, {"big.json", std::string(kMaxProjectionBytes + 1, ' ')}});
  std::ofstream(tmp_ / "not.zip") << "plain text";
  // A file that cannot be opened and a file that is not a zip give different messages, and only
  // the first names the path.
  EXPECT_EQ(error_message([&] { read_archived_payload(tmp_ / "none.zip", "x"); }),
            "open trusted trace archive " + (tmp_ / "none.zip").string());
  EXPECT_EQ(error_message([&] { read_archived_payload(tmp_ / "not.zip", "x"); }), "open trusted trace ZIP");
  EXPECT_EQ(error_message([&] { read_archived_payload(zip, "missing.json"); }),
            "projection asset missing from trusted archive: missing.json");
  EXPECT_EQ(error_message([&] { read_archived_payload(zip, "bad.json"); }), "decode projection JSON");
  EXPECT_EQ(error_message([&] { read_archived_payload(zip, "big.json"); }), "projection payload exceeds 64 MiB");

  // An entry whose headers under-declare its size yields no more than was declared.
  test::write_lying_zip(tmp_ / "lying.zip", "p.json", R"({"payload":)" + std::string(4096, ' ') + "1}", 11);
  EXPECT_EQ(error_message([&] { read_archived_payload(tmp_ / "lying.zip", "p.json"); }),
            "projection asset p.json is longer than its declared size");
}

TEST_F(ProjectionTest, MissIsDerivedByTheToolEveryTimeAndLeavesNothingBehind) {
  commit_bundle('b', "2024-01-01T00:00:00+00:00", {{"x", "{}"}}, false);
  commit_bundle('c', "2024-02-01T00:00:00+00:00", {{"x", "{}"}}, false);
  prepare_derivation(R"({"payload":{"trace_digest":")" + digest_of('a') + R"(","steps":[1]}})");

  // Two rounds show that a derived result is not kept: each round costs one extract and one
  // project call, which makes the four calls counted below, and the cache table stays empty.
  for (int round = 0; round < 2; ++round) {
    ResolvedTraceProjection p = store_with_tool_.resolve_trace_projection(digest_of('a'), "rollout-inspector");
    EXPECT_EQ(p.projection_schema, kSchema);
    EXPECT_EQ(p.payload_digest, digest_of('e'));
    EXPECT_EQ(p.relative_path, "projection.json");
    // The payload's keys come out sorted, with steps ahead of trace_digest although the tool wrote
    // them the other way round.
    EXPECT_EQ(json::dump_compact(p.payload), R"({"steps":[1],"trace_digest":")" + digest_of('a') + R"("})");
  }
  std::vector<std::string> calls = tool_.calls();
  ASSERT_EQ(calls.size(), 4u);
  // "extract " is 8 characters long, so the search starts at the archive path and stops at the
  // space after it. Bundle 'c' is expected because it was imported last.
  EXPECT_EQ(calls[0].substr(0, calls[0].find(' ', 8)), "extract " + (tmp_ / "archive-c.zip").string());
  // The end of the staging folder's name is not known in advance, so only the text before and
  // after it is compared.
  EXPECT_TRUE(calls[1].starts_with("project " + store_.staging_root().string() + "/project-"));
  EXPECT_TRUE(calls[1].ends_with("/bundle --format rollout-inspector"));
  EXPECT_TRUE(staging_leftovers(store_.staging_root()).empty());
  EXPECT_EQ(query<std::int64_t>("SELECT COUNT(*) FROM trace_projection_cache"), 0);
}

TEST_F(ProjectionTest, ResolutionRefusals) {
  EXPECT_EQ(error_message([&] { store_with_tool_.resolve_trace_projection(std::string(63, 'a'), "rollout-inspector"); }),
            "invalid sha256 digest: " + std::string(63, 'a'));
  // No bundle is committed yet, so the archive lookup fails before the unknown kind is noticed.
  // Once a bundle exists, the next check gets the message about the kind, which is also matched by
  // case.
  EXPECT_EQ(error_message([&] { store_with_tool_.resolve_trace_projection(digest_of('a'), "other"); }),
            "trusted Rirur V5 archive not found for " + digest_of('a'));
  commit_bundle('b', "2024-01-01T00:00:00+00:00", {{"x", "{}"}}, false);
  EXPECT_EQ(error_message([&] { store_with_tool_.resolve_trace_projection(digest_of('a'), "Rollout-Inspector"); }),
            "unsupported on-demand Rirur V5 projection: Rollout-Inspector");
  // A bundle that is valid but not self-contained holds no trusted archive.
  exec("UPDATE trace_bundles SET self_contained = 0");
  EXPECT_EQ(error_message([&] { store_with_tool_.resolve_trace_projection(digest_of('a'), "rollout-inspector"); }),
            "trusted Rirur V5 archive not found for " + digest_of('a'));
  EXPECT_TRUE(tool_.calls().empty());
}

TEST_F(ProjectionTest, DerivationRefusals) {
  const std::filesystem::path staging = store_.staging_root();
  // Nothing is written at this path. The archive is only handed on to the tool, and the fake gets
  // through extraction without it.
  const std::filesystem::path archive = tmp_ / "archive.zip";
  auto derive = [&](std::string_view kind = kOnDemandProjectionKind) {
    project_trace_archive(staging, archive, std::string(64, 'A'), kind, tool_.settings());
  };
  const std::string bound = R"({"trace_digest":")" + digest_of('a') + R"("})";

  // The trailing space shows that the kind is compared exactly, without trimming.
  EXPECT_EQ(error_message([&] { derive("rollout-inspector "); }),
            "unsupported on-demand Rirur V5 projection: rollout-inspector ");
  // The kind is checked before staging begins, so a refused kind does not even create the folder.
  EXPECT_FALSE(std::filesystem::exists(staging));

  struct Case {
    std::string what;
    // Changes files in the fake's folder, and these stay in place for the following cases. The
    // order of the table therefore matters: a case must replace or remove whatever an earlier one
    // left that would affect it.
    std::function<void()> prepare;
    std::string message;
  };
  const Case cases[] = {
      {"empty receipt", [&] { tool_.put("receipt.json", "[]"); }, "projection omitted sealed trace " + digest_of('a')},
      {"receipt object", [&] { tool_.put("receipt.json", "{}"); }, "decode Rirur V5 projection receipt"},
      {"digest without prefix",
       [&] {
         // Digests in the receipt are compared as written. Bare hex does not match here, although
         // the request itself may be bare.
         tool_.put("receipt.json", R"([{"manifest":{"source_trace_digest":")" + std::string(64, 'a') + R"("}}])");
       },
       "projection omitted sealed trace " + digest_of('a')},
      {"first match is used",
       [&] {
         // The second entry is complete, so the error proves that the search stops at the first
         // entry for the trace and does not go on to a better one.
         tool_.put("receipt.json", R"([{"manifest":{"source_trace_digest":")" + digest_of('a') +
                                       R"("}},{"manifest":{"source_trace_digest":")" + digest_of('a') +
                                       R"(","format":"f","target_digest":")" + digest_of('e') + R"("},"path":"p"}])");
       },
       "Rirur V5 projection manifest omitted format"},
      {"no target digest",
       [&] {
         // Both the target digest and the path are absent, and the digest is reported: the members
         // are checked in the order format, target digest, path.
         tool_.put("receipt.json",
                   R"([{"manifest":{"source_trace_digest":")" + digest_of('a') + R"(","format":"f"}}])");
       },
       "Rirur V5 projection manifest omitted target digest"},
      {"no path",
       [&] {
         tool_.put("receipt.json", R"([{"manifest":{"source_trace_digest":")" + digest_of('a') +
                                       R"(","format":"f","target_digest":")" + digest_of('e') + R"("}}])");
       },
       "Rirur V5 projection receipt omitted output path"},
      {"outside through a link",
       [&] {
         // As text the path lies inside the bundle; it is seen to leave only when the link is
         // followed.
         prepare_derivation(bound, "@BUNDLE@/link/projection.json");
         tool_.put("link_out", "");
       },
       "Rirur V5 projector returned a path outside its isolated bundle"},
      {"payload null",
       [&] {
         // Without this the link from the previous case would stay in force for the rest of the
         // table.
         std::filesystem::remove(tool_.dir() / "link_out");
         // The trace digest is right but sits beside the payload, not in it. Since the payload is
         // an explicit null, nothing binds it to the trace.
         prepare_derivation(R"({"payload":null,"trace_digest":")" + digest_of('a') + R"("})");
       },
       "derived projection is not bound to requested trace " + digest_of('a')},
      {"payload of another trace", [&] { prepare_derivation(R"({"trace_digest":")" + std::string(64, 'a') + R"("})"); },
       "derived projection is not bound to requested trace " + digest_of('a')},
      {"not json", [&] { prepare_derivation("{"); }, "decode derived Rirur V5 projection JSON"},
      {"too large", [&] { prepare_derivation(std::string(kMaxProjectionBytes + 1, ' ')); },
       "projection payload exceeds 67108864 bytes"},
      {"receipt too long", [&] { tool_.put("receipt.json", std::string(kMaxToolOutputBytes + 1, ' ')); },
       "Rirur V5 projection receipt exceeded 16777216 bytes"},
      {"extract fails",
       [&] {
         // Replaces the oversized receipt of the case before, leaving the extraction status as the
         // only cause of failure.
         tool_.put("receipt.json", "[]");
         // This setting makes each later run fail at extraction, so the case belongs at the end of
         // the table.
         tool_.put("extract_status", "1");
       },
       "Rirur V5 extraction failed (status exit status: 1): "},
  };
  for (const Case& c : cases) {
    c.prepare();
    EXPECT_EQ(error_message([&] { derive(); }), c.message) << c.what;
    // Each failure, at whatever step it happens, must still clear its staging folder.
    EXPECT_TRUE(staging_leftovers(staging).empty()) << c.what;
  }
}

TEST_F(ProjectionTest, ReceiptPathEqualToTheBundleFolderIsInsideButUnreadable) {
  // The bundle folder counts as inside itself, so the path passes that check and the failure comes
  // from reading a folder as a file. Only the error type is checked.
  prepare_derivation("{}", "@BUNDLE@");
  EXPECT_THROW(project_trace_archive(store_.staging_root(), tmp_ / "archive.zip", digest_of('a'),
                                     kOnDemandProjectionKind, tool_.settings()),
               Error);
}

// The projector is a program of its own: a FIFO or a folder where its output belongs fails the
// derivation at once with an error naming the file (a link leading out of its bundle, /dev/zero
// among them, is refused before anything is read).
TEST_F(ProjectionTest, WhatTheProjectorLeavesInsteadOfItsOutputIsRefusedAtOnce) {
  const std::filesystem::path archive = tmp_ / "archive.zip";
  prepare_derivation(R"({"trace_digest":")" + digest_of('a') + R"("})");
  // Takes away the regular output so that the planted FIFO or folder is what stands at that path.
  std::filesystem::remove(tool_.dir() / "projection.json");
  const std::pair<const char*, test::Planted> kinds[] = {{"fifo", test::Planted::fifo}, {"folder", test::Planted::folder}};
  for (const auto& [word, kind] : kinds) {
    tool_.put("planted_projection", word);
    // Opening a FIFO for reading normally blocks until a writer appears, so a derivation that
    // simply opened its output would hang here and never report an error.
    const std::string chain = test::run_in_child([&] {
      return error_chain([&] {
        project_trace_archive(store_.staging_root(), archive, std::string(64, 'A'), kOnDemandProjectionKind,
                              tool_.settings());
      });
    });
    // The full path contains the varying staging folder, so the error chain is searched for the
    // file name followed by the refusal for that kind.
    EXPECT_NE(chain.find("/projection.json: " + test::planted_refusal(kind, 0)), std::string::npos)
        << test::planted_name(kind) << ": " << chain;
  }
}

}  // namespace
}  // namespace orvex::data
