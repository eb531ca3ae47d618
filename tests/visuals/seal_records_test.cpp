// Seal, seal bundle and upload records: every member written, absent ones as null, counters as
// exact integers.
#include "visuals/seal_records.h"

#include <gtest/gtest.h>

#include "contract/description.h"
#include "contract/registry.h"
#include "core/json.h"
#include "visuals/commands.h"

namespace orvex::visuals {
namespace {

VisualSeal sample_seal() {
  // The values are positional and mostly strings, so two swapped ones would still compile. The
  // first counter is 2^53 + 1, which a double would round to 9007199254740992; the second is the
  // largest signed 64-bit integer.
  return VisualSeal{{"r", "orvex.artifact-bundle.v1", "c", "1", "rd", "id", "dd", 9007199254740993,
                     9223372036854775807, "t"},
                    "vis_1",
                    2,
                    "a"};
}

TEST(SealRecords, SealsAndBundlesKeepDeclaredOrderAndExactCounters) {
  // An ordered_json keeps the order of insertion, so comparing the text also checks the order of
  // members. The visual's id, revision and artifact come right after receiptDigest, although the
  // initializer lists them last.
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(sample_seal())),
            R"({"receiptDigest":"r","visualId":"vis_1","visualRevision":2,"artifactId":"a",)"
            R"("schemaVersion":"orvex.artifact-bundle.v1","compilerName":"c","compilerVersion":"1",)"
            R"("runtimeDigest":"rd","indexDigest":"id","dataDigest":"dd","receiptSizeBytes":9007199254740993,)"
            R"("totalSizeBytes":9223372036854775807,"createdAt":"t"})");
  // Both documents are parsed as plain json, which sorts object keys. That is why "a" comes before
  // "b" below, while array items stay in place.
  VisualSealBundle bundle{sample_seal(), "<html>", nlohmann::json::parse(R"([1,{"b":2,"a":1}])"),
                          nlohmann::json::parse(R"({"z":{"y":[true]},"a":null})")};
  nlohmann::ordered_json written = bundle;
  EXPECT_EQ(json::dump_compact(written["receipt"]), R"({"a":null,"z":{"y":[true]}})");
  EXPECT_EQ(json::dump_compact(written["data"]), R"([1,{"a":1,"b":2}])");
  EXPECT_EQ(written["seal"]["receiptDigest"], "r");
  EXPECT_EQ(written.begin().key(), "seal");
}

TEST(SealRecords, UploadsWriteNullsForWhatTheyLack) {
  // The members not named here keep their defaults, which must be written as null rather than left
  // out.
  VisualUpload prepared{.receipt_digest = "r", .state = "prepared", .updated_at = "t"};
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(prepared)),
            R"({"receiptDigest":"r","collectionId":null,"publicationId":null,"publicationRevision":null,)"
            R"("state":"prepared","committedUrl":null,"error":null,"updatedAt":"t"})");
  VisualUpload committed{"r", "c", "p", 3, "committed", "https://x/y", std::nullopt, "t"};
  // Plain json this time, so the members come out alphabetically, from collectionId to updatedAt.
  EXPECT_EQ(json::dump_compact(nlohmann::json(committed)),
            R"({"collectionId":"c","committedUrl":"https://x/y","error":null,"publicationId":"p",)"
            R"("publicationRevision":3,"receiptDigest":"r","state":"committed","updatedAt":"t"})");

  contract::CommandRegistry registry;
  // The type descriptions looked up below come from this registry, so it must be filled first.
  register_commands(registry);
  for (const VisualUpload& u : {prepared, committed}) {
    EXPECT_EQ(contract::sample_mismatches(registry.types(), contract::TypeDesc::parse("VisualUpload"),
                                          nlohmann::ordered_json(u)),
              std::vector<std::string>{});
  }
  // Null data and an empty receipt object must also fit the declared type.
  EXPECT_EQ(contract::sample_mismatches(
                registry.types(), contract::TypeDesc::parse("VisualSealBundle"),
                nlohmann::ordered_json(VisualSealBundle{sample_seal(), "", nullptr, nlohmann::json::object()})),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex::visuals
