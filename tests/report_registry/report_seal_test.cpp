/*
 * Checks how a draft report becomes a sealed bundle: what is pinned and frozen in its blocks,
 * which bytes and digests are stored, and what makes a seal fail. Tests create a report through
 * the registry, seal revision 1 and read it back both as a revision and as a bundle. Sealing reads
 * the draft, asks for the visuals it shows, builds and scans the bundle, and makes its final write
 * last. One test uses that order to slip a write in between the read and the final write. A
 * refused seal must leave the report a draft, and a repeated one must return the stored seal.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "core/digest.h"
#include "core/json.h"
#include "report_fixture.h"
#include "report_registry/hosting.h"
#include "report_registry/reader.h"
#include "report_registry/sealing.h"
#include "storage/content_store.h"
#include "support/errors.h"

namespace orvex::report_registry {
namespace {

// Starts as "unknown" with no source digest. Sealing fills in the source and raises the state to
// "verified" when the visual has a seal to pin.
reports::ReportBlock visual_block(std::string anchor, nlohmann::json payload) {
  return {"blk_" + anchor, "report.visual.v1", anchor, "Figure", std::move(payload), "working", {}, "accessible",
          "unknown"};
}

// The reference points into the revision passed in, so that revision has to outlive it. An anchor
// that is not there throws, which fails the test with the anchor's name.
const reports::ReportBlock& block(const reports::ReportRevision& revision, std::string_view anchor) {
  for (const auto& b : revision.blocks) {
    if (b.anchor == anchor) return b;
  }
  throw std::runtime_error("no block " + std::string(anchor));
}

TEST(ReportSeal, SealsTheHeadWithPinnedVisualsFrozenAppendixAndAnOfflineBundle) {
  test::ReportFixture f;
  // The receipt digest is kept because it has to turn up as the source digest of each figure
  // pinned to this visual.
  const std::string visual_receipt = f.sealed_visual("vis_a", 2, 2);
  f.visuals().add_visual("vis_b", 1, 1);  // never sealed

  reports::ReportCreateRequest request;
  request.id = "rep_seal";
  // Each block tries one rule. The figures name their visual with no revision, with 2.0 as the
  // revision, by the spelling visual_id, and with a number in visualId beside a usable visual_id.
  // The experiment list holds one id that exists and one that does not. The last block is an
  // outline from the author, which must not survive beside the one that sealing makes.
  request.blocks = std::vector<reports::ReportBlock>{
      {"blk_p", "report.prose.v1", "intro", "Intro", {{"markdown", "Hello </script> **world**"}}, {}, {}, "accessible", "verified"},
      visual_block("fig", {{"visualId", "vis_a"}}),
      visual_block("fig-float", {{"visualId", "vis_a"}, {"visualRevision", 2.0}}),
      visual_block("fig-unsealed", {{"visual_id", "vis_b"}}),
      visual_block("fig-number", {{"visualId", 7}, {"visual_id", "vis_a"}}),
      {"blk_e", "report.experiment-records.v1", "experiment-records", "Experiments", {{"experimentIds", {"exp_b", "exp_none"}}}, "working", {}, "accessible", "unknown"},
      {"blk_o", "report.outline.v1", "old-outline", {}, nlohmann::json::object(), {}, {}, "accessible", "verified"}};
  f.registry().create(request);
  f.registry().upsert_experiment("rep_seal", {.experiment_id = "exp_a", .title = "A"});
  f.registry().upsert_experiment("rep_seal", {.experiment_id = "exp_b", .title = "B"});

  const SealResult sealed = f.registry().seal("rep_seal", 1);
  ASSERT_TRUE(sealed.event);
  EXPECT_EQ(sealed.event->kind, "report.sealed");
  EXPECT_EQ(sealed.event->payload["receiptDigest"], sealed.seal.receipt_digest);

  const reports::ReportRevision revision = f.registry().get_revision("rep_seal", 1);
  EXPECT_EQ(revision.status, reports::ReportStatus::Sealed);
  ASSERT_FALSE(revision.blocks.empty());
  // The outline is put in front and there is exactly one, so the author's own has been replaced or
  // dropped. This also moves every other block back by one.
  EXPECT_EQ(revision.blocks.front().kind, "report.outline.v1");
  EXPECT_EQ(std::count_if(revision.blocks.begin(), revision.blocks.end(),
                          [](const auto& b) { return b.kind == "report.outline.v1"; }),
            1);
  // A figure with no revision is pinned to the visual's current one, 2, and the revision 2.0 is
  // read as the whole number 2. Both end up with the same seal and carry its page inside the
  // report.
  for (std::string_view anchor : {"fig", "fig-float"}) {
    const reports::ReportBlock& fig = block(revision, anchor);
    EXPECT_EQ(fig.integrity_state, "verified") << anchor;
    EXPECT_EQ(fig.source_revision, "2");
    EXPECT_EQ(fig.source_digest, visual_receipt);
    EXPECT_TRUE(fig.payload["sealedHtml"].get<std::string>().starts_with("<!doctype html>"));
  }
  // A visual without a seal does not stop the report from being sealed. The figure records the
  // revision it found, stays "unknown" and is listed among the limitations.
  EXPECT_EQ(block(revision, "fig-unsealed").source_revision, "1");
  EXPECT_EQ(block(revision, "fig-unsealed").integrity_state, "unknown");
  // The number 7 in visualId is not skipped in favour of visual_id, though that one names a sealed
  // visual: the block counts as missing.
  EXPECT_EQ(block(revision, "fig-number").access_state, "missing");
  const reports::ReportBlock& experiments = block(revision, "experiment-records");
  // Only the ids the block asks for are kept, and only if they exist. exp_none drops out, and
  // exp_a is not added although it belongs to the report.
  EXPECT_EQ(experiments.payload["experimentIds"], nlohmann::json({"exp_b"}));
  EXPECT_EQ(experiments.source_revision, "frozen");
  // The digest is taken over the payload after freezing, with the unknown id already gone, and in
  // canonical form so that key order cannot change it.
  EXPECT_EQ(experiments.source_digest, sha256_hex(json::canonical(experiments.payload, true)));
  std::vector<std::string> limitations;
  for (const auto& l : revision.limitations) limitations.push_back(l.body);
  std::sort(limitations.begin(), limitations.end());  // stored limitations read back in id order
  // One entry for each block that is not both accessible and verified. The experiment block began
  // as "unknown" but was frozen, so it is not listed.
  EXPECT_EQ(limitations, (std::vector<std::string>{
                             "Block fig-number (report.visual.v1) is missing / unknown",
                             "Block fig-unsealed (report.visual.v1) is accessible / unknown"}));

  // The bundle: three members stored by digest, the content digest over the revision as it was
  // before the digest was set, and a page that needs nothing from the network.
  const reports::ReportSealBundle bundle = f.registry().get_seal(sealed.seal.receipt_digest);
  nlohmann::json canonical = bundle.data["revision"];
  EXPECT_EQ(canonical["content_digest"], revision.content_digest);
  // A digest cannot cover itself, so it is computed with this field set to null. The field has to
  // be null and not removed, since a removed key would give other canonical bytes.
  canonical["content_digest"] = nullptr;
  EXPECT_EQ(sha256_hex(json::canonical(canonical, true)), *revision.content_digest);
  EXPECT_EQ(bundle.receipt["runtime_digest"], report_runtime_digest());
  EXPECT_NE(bundle.index_html.find("Hello \\u003c/script\\u003e **world**"), std::string::npos);
  // The page's own policy lets it open no connections, so all it shows has to be inside the file.
  EXPECT_NE(bundle.index_html.find("connect-src 'none'"), std::string::npos);
  EXPECT_FALSE(bundle.index_html.ends_with("\n"));
  const std::string data_json = json::canonical(bundle.data, true);
  const std::string receipt_json = json::canonical(bundle.receipt, true);
  // This takes nothing but the three texts, with no registry or store, and has to arrive at the
  // same seal from them.
  const reports::ReportSealBundle offline = validate_hosted_report_bundle(bundle.index_html, data_json, receipt_json);
  EXPECT_EQ(offline.seal.receipt_digest, sealed.seal.receipt_digest);
  EXPECT_EQ(offline.seal.report_id, "rep_seal");
  EXPECT_EQ(offline.seal.total_size_bytes, sealed.seal.total_size_bytes);
  // members[0] is data.json: the order of the member list is fixed, and it is part of the
  // receipt's bytes.
  EXPECT_EQ(bundle.receipt["members"][0]["size_bytes"], data_json.size());
  // The stored files are the canonical bytes: the receipt names the report, its revision and
  // compiler, and lists data.json and index.html with their digests, sizes and media types.
  const storage::ContentStore& store = f.visuals().store();
  EXPECT_EQ(store.get_bytes(kReportBundleKind, sealed.seal.data_digest), data_json);
  const nlohmann::json expected_receipt = {
      {"schema_version", "orvex.report-bundle.v1"},
      {"report_id", "rep_seal"},
      {"revision", 1},
      {"content_digest", *revision.content_digest},
      {"compiler", {{"name", "forgeway"}, {"version", "0.4.0"}}},
      {"runtime_digest", report_runtime_digest()},
      {"members",
       {{{"logical_path", "data.json"},
         {"digest_sha256", sha256_hex(data_json)},
         {"size_bytes", data_json.size()},
         {"media_type", "application/vnd.orvex.report-bundle-data+json"}},
        {{"logical_path", "index.html"},
         {"digest_sha256", sha256_hex(bundle.index_html)},
         {"size_bytes", bundle.index_html.size()},
         {"media_type", "text/html; charset=utf-8"}}}}};
  // Comparing whole byte strings also proves that the receipt has no further fields and that the
  // file stored under the receipt digest is the canonical form.
  EXPECT_EQ(store.get_bytes(kReportBundleKind, sealed.seal.receipt_digest), json::canonical(expected_receipt, true));
  EXPECT_EQ(sealed.seal.receipt_size_bytes, static_cast<std::int64_t>(receipt_json.size()));
  // The total counts all three files, the receipt included, although the receipt does not list
  // itself.
  EXPECT_EQ(sealed.seal.total_size_bytes,
            static_cast<std::int64_t>(receipt_json.size() + data_json.size() + bundle.index_html.size()));

  // Sealing again returns the stored seal and writes nothing.
  const SealResult again = f.registry().seal("rep_seal", 1);
  EXPECT_FALSE(again.event);
  // The creation time is that of the first seal, so the second call read the stored row and did
  // not make a new one.
  EXPECT_EQ(again.seal.created_at, sealed.seal.created_at);
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM events WHERE kind = 'report.sealed'"), 1);
  const reports::ReportRevisionCompare same =
      f.registry().compare_seals(sealed.seal.receipt_digest, sealed.seal.receipt_digest);
  EXPECT_TRUE(same.same_digest);
  EXPECT_EQ(test::error_message([&] { f.registry().compare_seals(sealed.seal.receipt_digest, "SHA256:X"); }),
            "report seal does not exist");
}

TEST(ReportSeal, OnlyTheHeadIsSealedAndPolicyScansRefuseTheBundle) {
  test::ReportFixture f;
  const std::string id = f.registry().create({}).report.id;
  f.registry().seal(id, 1);
  // Revision 1 is sealed, so the first update opens revision 2. The second update finds a draft at
  // the head and changes it in place, which is why the head is 2 and not 3.
  f.registry().update(id, {});
  f.registry().update(id, {});
  EXPECT_EQ(f.registry().get(id).current_revision, 2);
  // Revision 1 is sealed already and answers its seal; an older draft cannot be sealed.
  EXPECT_FALSE(f.registry().seal(id, 1).event);

  struct Case {
    nlohmann::json payload;
    std::string message;
  };
  // The paths say $[1] because the generated outline takes index 0 and the only block of the
  // report comes after it. The first case is refused for plain prose that merely mentions fetch(,
  // since the finished page is scanned as text. The next two are refused for a key's name,
  // whatever its value, and the last for what a string holds.
  const Case cases[] = {
      {{{"markdown", "call fetch(x)"}}, "sealed report index.html contains forbidden network capability: fetch("},
      {{{"markdown", "x"}, {"x-api-key", "k"}}, "seal policy forbids $[1].payload.x-api-key"},
      {{{"markdown", "x"}, {"Stream-URL", "k"}}, "seal policy forbids live stream binding at $[1].payload.Stream-URL"},
      {{{"markdown", "see https://example.com/upstream"}},
       "seal policy forbids storage locator or live stream URL at $[1].payload.markdown"},
  };
  for (const Case& c : cases) {
    reports::ReportCreateRequest request;
    request.blocks = std::vector<reports::ReportBlock>{
        {"blk_p", "report.prose.v1", "p", {}, c.payload, {}, {}, "accessible", "verified"}};
    const std::string report = f.registry().create(request).report.id;
    EXPECT_EQ(test::error_message([&] { f.registry().seal(report, 1); }), c.message);
    // The refusal comes before the report is marked as sealed, so its author can correct the draft
    // and try again.
    EXPECT_EQ(f.registry().get(report).status, reports::ReportStatus::Draft);
  }
  reports::ReportCreateRequest fresh;
  const std::string other = f.registry().create(fresh).report.id;
  f.registry().update(other, {});
  // Only the very first report has a seal; none of the refused ones left a row.
  EXPECT_EQ(f.count("SELECT COUNT(*) FROM report_seals"), 1);
}

// Visual lookups that make one write the first time sealing asks for a visual: sealing asks
// after it has read the draft and before its final write, so the write lands exactly there.
class WriteDuringSeal : public test::StoredVisualSeals {
 public:
  using StoredVisualSeals::StoredVisualSeals;
  // Mutable because the lookup it is used from is const. An empty function means that no write is
  // waiting.
  mutable std::function<void()> write;
  std::int64_t current_revision(std::string_view visual_id) const override {
    // exchange empties the member before the call, so the write runs once even if it leads back
    // here. The member being empty afterwards also tells the test that the write took place.
    if (std::function<void()> once = std::exchange(write, nullptr)) once();
    return StoredVisualSeals::current_revision(visual_id);
  }
};

// A write acknowledged while a seal is being built is never undone by the seal: the seal is
// refused and seals the new draft when asked again.
TEST(ReportSeal, AWriteMadeWhileTheSealIsBuiltIsKept) {
  test::ReportFixture f;
  f.sealed_visual("vis_a", 1, 1);
  auto visuals = std::make_shared<WriteDuringSeal>(f.database(), f.visuals().store());
  // The registry shares the lookup object with the test, which can therefore set a new write on it
  // before each seal.
  const ReportRegistry registry(f.database(), f.visuals().store(), visuals);

  const reports::ReportBlock added{"blk_agent", "report.prose.v1", "agent", "Agent", {{"markdown", "Added meanwhile."}},
                                   {}, {}, "accessible", "verified"};
  // make changes the report while it is being sealed, and kept tells from a stored revision
  // whether that change is still there.
  struct Write {
    std::string name;
    std::function<void(const std::string& id)> make;
    std::function<bool(const reports::ReportRevision&)> kept;
  };
  const Write writes[] = {
      {"the user's save",
       [&](const std::string& id) {
         // The save passes on the revision number and edit digest it has just read, so it is
         // accepted as a save based on the current draft.
         reports::ReportRevision read = registry.get_revision(id, std::nullopt);
         // The first of the default blocks has to be the one anchored "findings", because the
         // check below looks for the new text under that anchor.
         read.blocks.front().payload["markdown"] = "Saved meanwhile.";
         reports::ReportUpdateRequest save;
         save.expected_revision = read.revision;
         save.base_digest = read.edit_digest;
         save.blocks = read.blocks;
         registry.update(id, save);
       },
       [](const reports::ReportRevision& r) { return block(r, "findings").payload["markdown"] == "Saved meanwhile."; }},
      {"a tool's block",
       [&](const std::string& id) {
         // The callback gets the current blocks and returns the full new list, so the new block is
         // added to what is there and replaces nothing.
         registry.edit_blocks(id, [&](std::vector<reports::ReportBlock> blocks) {
           blocks.push_back(added);
           return blocks;
         });
       },
       [](const reports::ReportRevision& r) {
         return std::any_of(r.blocks.begin(), r.blocks.end(), [](const auto& b) { return b.block_id == "blk_agent"; });
       }},
  };
  // With size 0 the filling loop does not run, and the report has just the default blocks and the
  // figure. With 200 it is filled up to exactly 200 blocks, so the rule is tried on a small and a
  // large report.
  for (const std::size_t size : {std::size_t{0}, std::size_t{200}}) {
    for (const Write& write : writes) {
      std::vector<reports::ReportBlock> blocks = reports::default_blocks();
      // The figure is what makes sealing ask for a visual. Without it the waiting write would
      // never run and the seal would simply succeed.
      blocks.push_back(visual_block("fig", {{"visualId", "vis_a"}}));
      for (std::size_t i = 0; blocks.size() < size; ++i) {
        const std::string n = std::to_string(i);
        blocks.push_back({"blk_" + n, "report.prose.v1", "p" + n, "Part " + n, {{"markdown", "text " + n}}, {}, {},
                          "accessible", "verified"});
      }
      SCOPED_TRACE(write.name + ", " + std::to_string(blocks.size()) + " blocks");
      reports::ReportCreateRequest create;
      create.blocks = blocks;
      const std::string id = registry.create(create).report.id;

      // What the content store holds of report bundles, file by file.
      const std::filesystem::path bundles = f.visuals().store().root() / "report_bundles";
      auto stored_files = [&] {
        std::size_t files = 0;
        // The folder need not exist before the first bundle is stored, and iterating over a path
        // that does not exist would throw, so that counts as no files.
        if (std::filesystem::exists(bundles)) {
          for (const auto& entry : std::filesystem::recursive_directory_iterator(bundles)) files += entry.is_regular_file();
        }
        return files;
      };
      // Counted anew in each round, because the successful seal at the end of the round before has
      // left its own files in the store.
      const std::size_t files_before = stored_files();
      // The lambda holds id and write by reference. It is used up by the seal on the next lines,
      // while both are still alive.
      visuals->write = [&] { write.make(id); };
      EXPECT_EQ(test::error_message([&] { registry.seal(id, 1); }),
                "report revision conflict: revision 1 changed while it was being sealed; nothing was sealed, seal it "
                "again to include that change");
      EXPECT_EQ(visuals->write, nullptr);  // the write was made, inside the seal
      // The write changed revision 1 in place and opened no new one, so the revision number alone
      // could not have shown the conflict.
      const reports::ReportRevision draft = registry.get_revision(id, 1);
      EXPECT_EQ(draft.status, reports::ReportStatus::Draft);
      EXPECT_TRUE(write.kept(draft));
      EXPECT_EQ(registry.get(id).status, reports::ReportStatus::Draft);
      EXPECT_TRUE(registry.list_seals(id).empty());
      // It is not enough that no seal is listed: the bundle's files must not remain in the store
      // either.
      EXPECT_EQ(stored_files(), files_before) << "a refused seal left its bundle in the content store";

      // No write is waiting now, so the same call goes through and the new seal includes the
      // change made during the first try.
      const SealResult again = registry.seal(id, 1);
      ASSERT_TRUE(again.event);
      EXPECT_TRUE(write.kept(registry.get_revision(id, 1)));
    }
  }
}

TEST(ReportSealScan, KeysAndStringsFollowTheirOwnRules) {
  // Key names are matched by their own rules and not loosely: apiKey, streamUrl and live_sse_url
  // all pass, while x-api-key and Stream-URL are refused above and live_sse below.
  EXPECT_EQ(test::error_message([] { scan_forbidden({{"apiKey", 1}, {"streamUrl", 1}, {"live_sse_url", "x"}}, "$"); }),
            test::kNoError);
  // Nested keys are scanned too, and "secretary" is refused although it only begins with "secret".
  // The message gives the full path from the root passed in.
  EXPECT_EQ(test::error_message([] { scan_forbidden({{"a", {{"secretary", 1}}}}, "$"); }),
            "seal policy forbids $.a.secretary");
  EXPECT_EQ(test::error_message([] { scan_forbidden({{"live_sse", 1}}, "$"); }),
            "seal policy forbids live stream binding at $.live_sse");
  // Strings inside arrays are scanned as well. The path uses the index from zero, so the second
  // element is $.r[1].
  EXPECT_EQ(test::error_message([] { scan_forbidden({{"r", {1, "gs://bucket"}}}, "$"); }),
            "seal policy forbids storage locator or live stream URL at $.r[1]");
  // Words such as "upstream" and "/sse" do no harm on their own; the similar text refused above
  // had an address in it.
  EXPECT_EQ(test::error_message([] { scan_forbidden({{"r", "upstream /sse without address"}}, "$"); }), test::kNoError);
  // The reader's script goes into every sealed page. If it contained a forbidden call itself, no
  // report could be sealed at all.
  EXPECT_EQ(test::error_message([] { refuse_network_html(report_reader_script()); }), test::kNoError);
}

}  // namespace
}  // namespace orvex::report_registry
