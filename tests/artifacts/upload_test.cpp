/*
 * Shares a sealed visual with a fake artifact host and follows it through the three steps of an
 * upload: a prepare POST, one PUT per upload target and a finalize POST. The tests compare what
 * the caller gets back, what the host received and the upload row left in the database. Failures
 * are produced by bending the host's answers before sharing, and they must leave a failed row that
 * a later share can replace with a committed one. Each test or case builds its own fixture, host
 * and seal, so no row carries over.
 */
#include "artifacts/upload.h"

#include <gtest/gtest.h>

#include "artifacts/bundle.h"
#include "artifacts/seal.h"
#include "artifacts/shared_bundle.h"
#include "artifacts/visual_fixture.h"
#include "core/error.h"
#include "support/failure.h"
#include "support/fake_artifact_host.h"

namespace orvex::artifacts {
namespace {

using nlohmann::json;

// A data root holding one sealed visual, and a fake artifact host to share it with.
struct Shared {
  test::VisualFixture fixture;
  test::FakeArtifactHost host;
  // Its receipt digest is the key for everything here: share() selects the seal by it and row()
  // looks up the upload by it.
  visuals::VisualSeal seal;

  Shared() {
    const visuals::VisualRecord record = fixture.add_visual("vis_a", 1, 1);
    seal = seal_revision(fixture.database(), fixture.store(), record, test::VisualFixture::revisions_of(record), {}, 1)
               .seal;
  }

  // An absent key and a blank one are different inputs: the first is refused before any row
  // exists, the second only once the attempt has begun.
  ShareOutcome share(const std::optional<std::string>& key = "key-1") {
    // A trailing "/" on the backend URL is dropped.
    return share_seal(fixture.database(), fixture.store(), seal.receipt_digest, host.backend_url() + "/", key);
  }

  std::string share_failure(const std::optional<std::string>& key = "key-1") {
    return test::failure_message([&] { share(key); });
  }

  // Empty until an attempt has been recorded. It reads the database again, so it shows what was
  // stored and not what share() returned.
  std::optional<visuals::VisualUpload> row() const { return upload_status(fixture.database(), seal.receipt_digest); }
};

TEST(Upload, ShareCommitsOnceAndOpensAgain) {
  Shared s;
  const ShareOutcome outcome = s.share();
  const std::string committed_url =
      s.host.backend_url() + "/artifacts/v1/publications/pub_1/assets/index.html";
  EXPECT_EQ(outcome.upload.state, "committed");
  EXPECT_EQ(outcome.upload.committed_url, committed_url);
  EXPECT_EQ(outcome.upload.publication_id, "pub_1");
  EXPECT_EQ(outcome.upload.collection_id, "col_1");
  EXPECT_EQ(outcome.upload.publication_revision, 1);
  // Must stop the test when it fails, because the next lines dereference the event.
  ASSERT_TRUE(outcome.event);
  EXPECT_EQ(outcome.event->kind, "visual.upload.committed");
  EXPECT_EQ(outcome.event->payload, (json{{"receiptDigest", s.seal.receipt_digest},
                                          {"publicationId", "pub_1"},
                                          {"committedUrl", committed_url}}));
  EXPECT_EQ(outcome.result["kind"], "visual.upload.committed");
  const visuals::VisualUpload row = *s.row();
  EXPECT_EQ(row.state, "committed");
  EXPECT_FALSE(row.error);

  // The wire: prepare lists the members in path order, the PUTs carry exactly the required
  // headers and no key, finalize names the seal.
  const auto posts = s.host.requests("POST");
  // The first POST is prepare and the second is finalize; the indexes below rely on that order.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer key-1");
  const json prepare = json::parse(posts[0].body);
  EXPECT_EQ(prepare["schema_version"], "orvex.forgeway-artifact-upload.v1");
  EXPECT_EQ(prepare["bundle_schema_version"], "orvex.artifact-bundle.v1");
  EXPECT_EQ(prepare["visual_revision"], 1);
  std::vector<std::string> paths;
  for (const auto& object : prepare["objects"]) paths.push_back(object["logical_path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"data.json", "index.html", "receipt.json"}));
  // Index 2 is receipt.json, as the path order just checked guarantees.
  EXPECT_EQ(prepare["objects"][2]["size_bytes"], s.seal.receipt_size_bytes);
  // Compares the whole body, so an additional field in finalize would fail too.
  EXPECT_EQ(json::parse(posts[1].body), (json{{"schema_version", "orvex.forgeway-artifact-upload.v1"},
                                              {"visual_id", "vis_a"},
                                              {"receipt_digest", s.seal.receipt_digest}}));
  const auto puts = s.host.requests("PUT");
  ASSERT_EQ(puts.size(), 3u);
  for (const auto& put : puts) {
    // The PUT addresses are chosen by the prepare answer, so these requests carry the upload token
    // from that answer and not the account key.
    EXPECT_FALSE(put.header("authorization"));
    EXPECT_TRUE(put.header("x-upload-token"));
  }
  // The host must hold the stored bytes unchanged. A receipt that was parsed and written again
  // could differ in a byte and no longer match its digest.
  EXPECT_EQ(s.host.published("receipt.json"), s.fixture.store().get_bytes(kBundleStoreKind, s.seal.receipt_digest));

  // A committed share is returned as it is, without contacting the host.
  const std::size_t before = s.host.requests().size();
  const ShareOutcome again = s.share();
  EXPECT_EQ(again.result, (json{{"kind", "visual.upload.idempotent"}}));
  EXPECT_FALSE(again.event);
  // An unchanged time shows that the repeated share did not write the row again.
  EXPECT_EQ(again.upload.updated_at, row.updated_at);
  EXPECT_EQ(s.host.requests().size(), before);

  // The committed URL opens the same bundle again.
  const visuals::VisualSealBundle opened = open_shared_url(committed_url, s.host.backend_url(), "key-1");
  // The seal is derived afresh from the downloaded files, so equal digests and sizes show that
  // nothing was lost on the way out and back.
  EXPECT_EQ(opened.seal.receipt_digest, s.seal.receipt_digest);
  EXPECT_EQ(opened.seal.index_digest, s.seal.index_digest);
  EXPECT_EQ(opened.seal.total_size_bytes, s.seal.total_size_bytes);
  EXPECT_EQ(opened.seal.runtime_digest, s.seal.runtime_digest);
}

TEST(Upload, FailedAttemptsLeaveAFailedRow) {
  const struct {
    const char* name;
    std::function<void(test::FakeArtifactHost&)> bend;
    // Compared as a prefix, because some failures go on with details such as a parser's message.
    std::string message;
    // Shows how far the attempt got. Targets are checked and sent one by one in plan order, so a
    // wrong digest or path in target 1 comes after target 0 has gone out, giving 1. A bad finalize
    // answer comes after all 3, a bad prepare answer before the first.
    std::size_t puts;  // PUT requests the host received
  } cases[] = {
      {"target digest differs in letter case",
       [](auto& h) {
         h.tweak_plan = [](json& plan) {
           std::string digest = plan["upload_targets"][1]["digest_sha256"];
           // The cast matters because toupper is undefined for negative values, which a plain char
           // can hold.
           for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           plan["upload_targets"][1]["digest_sha256"] = digest;
         };
       },
       "backend upload target digest differs for index.html", 1},
      {"undeclared member after one upload",
       [](auto& h) {
         h.tweak_plan = [](json& plan) {
           // Copying target 0 keeps its other fields valid, so the unknown path is the only thing
           // to object to.
           plan["upload_targets"][1] = plan["upload_targets"][0];
           plan["upload_targets"][1]["logical_path"] = "secrets.txt";
         };
       },
       "backend requested an undeclared bundle member", 1},
      {"upload refused with 413", [](auto& h) { h.put_reply = test::Reply::text(413, "too big"); },
       "upload failed for data.json (413 Payload Too Large)", 1},
      {"finalize not committed",
       [](auto& h) { h.tweak_committed = [](json& c) { c["state"] = "pending"; }; },
       "committed upload identity differs from its preparation", 3},
      {"finalize for another manifest",
       [](auto& h) { h.tweak_committed = [](json& c) { c["manifest_digest"] = "other"; }; },
       "committed upload identity differs from its preparation", 3},
      {"prepare answer without a key",
       [](auto& h) { h.tweak_plan = [](json& plan) { plan.erase("manifest_digest"); }; },
       "missing field `manifest_digest`", 0},
      {"prepare refused", [](auto& h) { h.prepare_reply = test::Reply::text(500, "boom"); },
       "prepare private visual upload failed (500 Internal Server Error): boom", 0},
      {"prepare redirected",
       [](auto& h) { h.prepare_reply = test::Reply::redirect(307, h.server().url("/elsewhere")); },
       "prepare private visual upload failed (307 Temporary Redirect): redirecting", 0},
      {"upload target in the clear on another host",
       [](auto& h) {
         // Refused before anything is sent, so not even the first member leaves over plain http.
         h.tweak_plan = [](json& plan) { plan["upload_targets"][0]["upload_url"] = "http://example.com/x"; };
       },
       "artifact upload URL must use https (http is allowed only for loopback)", 0},
  };
  for (const auto& c : cases) {
    Shared s;
    c.bend(s.host);
    const std::string message = s.share_failure();
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << c.name;
    const visuals::VisualUpload row = *s.row();
    EXPECT_EQ(row.state, "failed") << c.name;
    // The row keeps the full text that the caller saw, not a shortened one.
    EXPECT_EQ(row.error, message) << c.name;
    // Holds even where all uploads went through and only finalize failed: a failed row must not
    // point at a publication.
    EXPECT_FALSE(row.collection_id || row.publication_id || row.committed_url) << c.name;
    EXPECT_EQ(s.host.requests("PUT").size(), c.puts) << c.name;
    for (const auto& r : s.host.requests()) EXPECT_NE(r.path, "/elsewhere") << c.name;
  }
}

TEST(Upload, SharingAgainAfterAFailureStartsOver) {
  Shared s;
  s.host.put_reply = test::Reply::text(503, "busy");
  EXPECT_EQ(s.share_failure(), "upload failed for data.json (503 Service Unavailable)");
  // Removes the override, so the host accepts uploads again.
  s.host.put_reply.reset();
  const ShareOutcome outcome = s.share();
  EXPECT_EQ(outcome.upload.state, "committed");
  // The row is found by the same receipt digest as the failed one, so the old error has to be
  // cleared on success.
  EXPECT_FALSE(s.row()->error);
}

TEST(Upload, TargetsDecideWhatIsSent) {
  Shared s;
  s.host.tweak_plan = [](json& plan) {
    // Has to be a copy, since the next line replaces the array it comes from.
    const json receipt = plan["upload_targets"][2];
    plan["upload_targets"] = json::array({receipt, receipt});
  };
  const ShareOutcome outcome = s.share();
  EXPECT_EQ(outcome.upload.state, "committed");
  const auto puts = s.host.requests("PUT");
  // The plan names the receipt twice and the other members not at all. Exactly that is sent: no
  // duplicate is dropped and no missing member is added.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].path, "/uploads/pub_1/receipt.json");
  EXPECT_EQ(puts[1].path, "/uploads/pub_1/receipt.json");
}

TEST(Upload, NeedsAKey) {
  Shared s;
  EXPECT_EQ(s.share_failure(std::nullopt), "Share requires a signed-in Orvex account");
  // Must come before the blank key is tried, since that attempt leaves a row behind.
  EXPECT_FALSE(s.row());
  // A key of blanks passes the first check and fails the attempt.
  EXPECT_EQ(s.share_failure(std::string(" \t")), "Share requires a signed-in Orvex account");
  EXPECT_EQ(s.row()->state, "failed");
  EXPECT_TRUE(s.host.requests().empty());
}

}  // namespace
}  // namespace orvex::artifacts
