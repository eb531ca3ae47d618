/*
 * Checks which files harbor_lite_inspection accepts as seals and what inspection it builds from
 * them. An empty result means the file is left to the trace tool, while a file that cannot be read
 * is an error. The fixture writes each text to its own numbered file in a temporary folder, and
 * the cases then look at either the bare yes or no or the full result.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "core/json.h"
#include "data/seal_inspection.h"
#include "data/traces.h"
#include "support/temp_dir.h"

namespace orvex::data {
namespace {

class SealTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) {
    // The counter is raised before use, so the first file of a test is seal1.json, a name checked
    // further down.
    std::filesystem::path p = tmp_ / ("seal" + std::to_string(++n_) + ".json");
    // Binary mode keeps line ends as given, which the digest comparison needs. The temporary
    // stream closes at the end of this statement, so the file is complete before its path is
    // returned.
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  bool handled(const std::string& text) { return harbor_lite_inspection(write(text)).has_value(); }

  test::TempDir tmp_;
  int n_ = 0;
};

// An event with both identity fields filled in; the cases set it against events that lack one.
constexpr const char* kComplete = R"({"actor_id":"a","session_id":"s"})";

TEST_F(SealTest, RecognizesSealsAndLeavesEverythingElseToTheTool) {
  struct Case {
    std::string text;
    bool handled;
  };
  const std::string stream = R"("stream":{"id":"s","closed":false})";
  // The zorozi-vudu schema is accepted whatever its events hold, provided events is an array and
  // the stream has a string id, even an empty one, and a closed flag. The v5 schema is accepted
  // only if some event is incomplete: two complete events or an empty list go to the tool, but one
  // complete event followed by one with an empty actor_id is handled.
  const Case cases[] = {
      {R"({"schema_version":"orvex.trace.zorozi-vudu.v1",)" + stream + R"(,"events":[]})", true},
      {R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"","closed":true},"events":[)" +
           std::string(kComplete) + "]}",
       true},
      {R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s"},"events":[]})", false},
      {R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":1,"closed":false},"events":[]})", false},
      {R"({"schema_version":"orvex.trace-inspection.v1",)" + stream + R"(,"events":[]})", false},
      {R"({"schema_version":"orvex.trace.v5",)" + stream + R"(,"events":[)" + kComplete + "," + kComplete + "]}",
       false},
      {R"({"schema_version":"orvex.trace.v5",)" + stream + R"(,"events":[)" + kComplete +
           R"(,{"actor_id":"","session_id":"s"}]})",
       true},
      {R"({"schema_version":"orvex.trace.v5",)" + stream + R"(,"events":[)" + kComplete + R"(,"not an object"]})",
       true},
      {R"({"schema_version":"orvex.trace.v5",)" + stream + R"(,"events":[]})", false},
      {R"({"schema_version":"orvex.trace.zorozi-vudu.v1",)" + stream + "}", false},
      {R"({"schema_version":"orvex.trace.zorozi-vudu.v1",)" + stream + R"(,"events":{}})", false},
      {"PK\x03\x04 not json", false},
      {"[]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(handled(c.text), c.handled) << c.text;
}

TEST_F(SealTest, HandledSealIsAnUntrustedHarborLiteInspectionOfItsExactBytes) {
  const std::string text =
      R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s","closed":false},"events":[]})";
  std::optional<InspectedInput> input = harbor_lite_inspection(write(text));
  ASSERT_TRUE(input);
  const TraceBundleInspection& i = input->inspection;
  EXPECT_EQ(i.schema_version, "orvex.trace-inspection.v1");
  EXPECT_EQ(i.input_kind, "harbor_lite_seal");
  EXPECT_EQ(i.compatibility, "harbor_lite");
  EXPECT_EQ(i.source_bytes_digest, sha256_qualified(text));
  EXPECT_FALSE(i.trusted);
  // The value must be present and false; an absent one would not compare equal to false.
  EXPECT_EQ(i.self_contained, false);
  EXPECT_FALSE(i.bundle_digest || i.archive_digest);
  EXPECT_TRUE(i.traces.empty() && i.assets.empty() && i.projections.empty());
  EXPECT_EQ(input->source_file, tmp_ / "seal1.json");
  EXPECT_FALSE(input->archive_file);
  // The validation says valid although trusted is false above, so the two must not be taken for
  // each other.
  EXPECT_EQ(json::dump_compact(input->document["validation"]),
            R"({"code":"harbor_lite","message":"Harbor lite seal is not native Rirur V5; identity fields were not )"
            R"(synthesized","self_contained":false,"valid":true})");

  // The bytes are digested as read: reformatting changes the digest.
  std::optional<InspectedInput> spaced = harbor_lite_inspection(write(text + "\n"));
  ASSERT_TRUE(spaced);
  EXPECT_NE(spaced->inspection.source_bytes_digest, i.source_bytes_digest);
}

TEST_F(SealTest, OnlyAJsonObjectWithinTheSizeLimitIsReadAsASeal) {
  const std::string seal =
      R"({"schema_version":"orvex.trace.zorozi-vudu.v1","stream":{"id":"s","closed":false},"events":[]})";
  // Leading white space is skipped to find the object; a limit below the file's size leaves it
  // to the trace tool, which reads it from disk.
  std::string padded(5000, ' ');
  padded.append("\n").append(seal);
  std::filesystem::path spaced = write(padded);
  EXPECT_TRUE(harbor_lite_inspection(spaced));
  // The file is 5001 bytes longer than the seal inside it, so this limit is too small for it. The
  // result is empty, not an error.
  EXPECT_FALSE(harbor_lite_inspection(spaced, seal.size()));
  // The limit is inclusive: a file of exactly that size is still read.
  EXPECT_TRUE(harbor_lite_inspection(write(seal), seal.size()));
  EXPECT_FALSE(harbor_lite_inspection(write(std::string(5000, ' '))));
}

// A missing file must throw, since an empty result would pass it on as merely not a seal.
TEST_F(SealTest, UnreadableFileFails) { EXPECT_THROW(harbor_lite_inspection(tmp_ / "missing.json"), Error); }

}  // namespace
}  // namespace orvex::data
