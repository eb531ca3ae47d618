// Sealing visuals made through the registry, with their annotations, and sharing the seals with
// a fake artifact host on 127.0.0.1.
#include <gtest/gtest.h>

#include <thread>

#include "artifacts/bundle.h"
#include "core/digest.h"
#include "support/errors.h"
#include "support/fake_artifact_host.h"
#include "visual_registry/commands.h"
#include "visual_registry/registry_fixture.h"

namespace orvex::visual_registry {
namespace {

using nlohmann::json;

// Both helpers write through registry_, so the annotations, gates and revisions under test are
// ones the registry itself accepted.
class SealsTest : public test::RegistryTest {
 protected:
  // A note visual at revision 2, reviewed for `gate`.
  visuals::VisualRecord reviewed_visual(std::int64_t gate = 2) {
    // Creation makes revision 1 and the metadata update below opens revision 2, so the default
    // gate names the revision that this very update creates. With a gate of 5 the visual still
    // stands at revision 2 and the gate points past its last revision.
    visuals::VisualRecord visual = registry_.create(note_request()).visual;
    visuals::VisualUpdateRequest review;
    review.metadata = json{{"qualityGate", {{"ready", true}, {"revision", gate}}}};
    // The third argument names the reserved metadata member this call may write. Without it the
    // update would not store the gate, and a later seal would be refused.
    return registry_.update(visual.id, review, {"qualityGate"}).visual;
  }

  // The body doubles as the selector's series, so an annotation can be recognised in a seal by
  // either value.
  visuals::VisualAnnotation annotate(const std::string& id, std::int64_t revision, const std::string& body) {
    visuals::VisualAnnotationCreate r;
    r.visual_revision = revision;
    r.selector = {{"type", "chart_mark"}, {"series", body}};
    r.kind = "note";
    r.body = body;
    return registry_.create_annotation(id, r).annotation;
  }
};

TEST_F(SealsTest, SealCarriesTheLiveAnnotationsUpToItsRevision) {
  const visuals::VisualRecord visual = reviewed_visual();
  // Made on revision 1, yet expected in the seal of revision 2: a seal gathers annotations up to
  // its revision, not just those made on it.
  const visuals::VisualAnnotation on_first = annotate(visual.id, 1, "first");
  const visuals::VisualAnnotation replaced = annotate(visual.id, 2, "draft remark");
  visuals::VisualAnnotationCreate correction;
  correction.visual_revision = 2;
  correction.selector = {{"type", "trial"}};
  correction.kind = "acceptance";
  // Superseding takes the draft remark out of the live set. Of the four annotations this test
  // makes, the draft and the one on revision 3 drop out, which leaves two.
  correction.supersedes_id = replaced.id;
  const visuals::VisualAnnotation accepted = registry_.create_annotation(visual.id, correction).annotation;
  // Revision 3 comes after the review; its annotation is not part of a seal of revision 2.
  visuals::VisualUpdateRequest later;
  later.metadata = json{{"later", true}};
  // This update names no reserved member, so the stored gate stays as it was. Revision 2 can
  // therefore still be sealed while the visual's current revision is 3.
  registry_.update(visual.id, later);
  annotate(visual.id, 3, "later");

  const SealChange sealed = registry_.seal(visual.id, 2);
  const visuals::VisualSealBundle bundle = registry_.get_seal(sealed.seal.receipt_digest);
  const json& overlays = bundle.data["overlays"];
  // An assertion rather than an expectation, because the lines below index both elements.
  ASSERT_EQ(overlays.size(), 2u);
  EXPECT_EQ(overlays[0], json(on_first));
  EXPECT_EQ(overlays[1], json(accepted));
  // JSON objects compare by their members, so the order in which annotate() wrote type and series
  // does not matter here.
  EXPECT_EQ(overlays[0]["selector"], (json{{"series", "first"}, {"type", "chart_mark"}}));
  EXPECT_EQ(bundle.data["source"]["overlay_digest"], registry_.overlay_digest(visual.id, 2));
  // The overlay digest is the SHA-256 of the canonical JSON of the overlays array, so it can be
  // recomputed from the bundle alone. An id with no annotations gives the digest of an empty array
  // instead of an error.
  EXPECT_EQ(registry_.overlay_digest(visual.id, 2), sha256_hex(artifacts::canonical_json(overlays)));
  EXPECT_EQ(registry_.overlay_digest("vis_without_annotations", 2), sha256_hex(artifacts::canonical_json(json::array())));

  EXPECT_EQ(sealed.event.kind, "visual.sealed");
  EXPECT_EQ(sealed.event.payload,
            (json{{"visualId", visual.id}, {"revision", 2}, {"receiptDigest", sealed.seal.receipt_digest}}));
  // The bundle read back by digest carries the same stamp that seal() returned, so callers may use
  // either one.
  EXPECT_EQ(bundle.seal.created_at, sealed.seal.created_at);
}

TEST_F(SealsTest, ResealingAnUnchangedRevisionReturnsTheStoredSeal) {
  const visuals::VisualRecord visual = reviewed_visual();
  const SealChange first = registry_.seal(visual.id, 2);
  // The stored stamp is replaced with a fixed one so the next seal shows where its record comes
  // from: a newly built one would carry the current time, the stored one carries this value.
  db().with_conn([&](storage::Connection& c) {
    c.execute("UPDATE visual_seals SET created_at = '2026-01-01T00:00:00+00:00'");
  });
  const SealChange second = registry_.seal(visual.id, 2);
  EXPECT_EQ(second.seal.receipt_digest, first.seal.receipt_digest);
  EXPECT_EQ(second.seal.created_at, "2026-01-01T00:00:00+00:00");
  // Each of the two calls yields an event of its own, although the second adds no row to
  // visual_seals.
  EXPECT_NE(second.event.event_id, first.event.event_id);
  EXPECT_EQ(count("visual_seals"), 1);

  // A new annotation is a new input: a second seal of the same revision, listed first.
  annotate(visual.id, 1, "note");
  // The new annotation sits on revision 1, which is within reach of a seal of revision 2. It
  // changes the overlays and with them the receipt digest.
  const SealChange third = registry_.seal(visual.id, 2);
  EXPECT_NE(third.seal.receipt_digest, first.seal.receipt_digest);
  std::vector<std::string> listed;
  for (const auto& s : registry_.list_seals(visual.id)) listed.push_back(s.receipt_digest);
  EXPECT_EQ(listed, (std::vector<std::string>{third.seal.receipt_digest, first.seal.receipt_digest}));
  EXPECT_TRUE(registry_.list_seals(std::string("vis_other")).empty());
  // Without a visual id the listing is not narrowed. Both seals belong to the same visual here, so
  // the count is again two.
  EXPECT_EQ(registry_.list_seals(std::nullopt).size(), 2u);
}

TEST_F(SealsTest, Refusals) {
  const visuals::VisualRecord visual = reviewed_visual();
  const visuals::VisualRecord unreviewed = registry_.create(note_request()).visual;
  // The gate names revision 5, which was never made. Asking for a seal of 5 thus gets past the
  // gate check and reaches the check that the revision exists.
  const visuals::VisualRecord ahead = reviewed_visual(5);
  const struct {
    std::string id;
    std::int64_t revision;
    std::string message;
  } cases[] = {
      {"vis_missing", 1, "visual not found: vis_missing"},
      {unreviewed.id, 1, "visual revision has not passed the E1 quality gate"},
      {visual.id, 1, "visual revision has not passed the E1 quality gate"},
      {ahead.id, 5, "visual seal target revision does not exist"},
  };
  for (const auto& c : cases) {
    // The reviewed visual is refused at revision 1 because its gate names revision 2: a review
    // covers one exact revision and does not reach back to earlier ones.
    EXPECT_EQ(test::error_message([&] { registry_.seal(c.id, c.revision); }), c.message) << c.id;
  }
  // An annotation whose body would let the page reach the network fails the page's scan.
  annotate(visual.id, 2, "fetch(");
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the message open. Revision 2 has passed its gate, so the annotation is what causes the
  // refusal.
  EXPECT_EQ(test::error_message([&] { registry_.seal(visual.id, 2); }).rfind("sealed index.html contains forbidden", 0),
            0u);
  // None of the refusals above, including the one raised after the page was built, leaves a row
  // behind.
  EXPECT_EQ(count("visual_seals"), 0);
  // The digest has the length of a SHA-256 in hex but belongs to no seal, which is an error rather
  // than an empty result.
  EXPECT_EQ(test::error_message([&] { registry_.get_seal(std::string(64, 'a')); }), "visual seal does not exist");
}

class SharingTest : public SealsTest {
 protected:
  // Base classes and members are built before this body runs, so registry_ is ready to use.
  // GoogleTest makes a new fixture for each test, so each starts with one seal that has not been
  // shared.
  SharingTest() {
    const visuals::VisualRecord visual = reviewed_visual();
    receipt_ = registry_.seal(visual.id, 2).seal.receipt_digest;
  }

  ShareChange share() { return registry_.share_seal(receipt_, host_.backend_url(), std::string("key-1")); }

  test::FakeArtifactHost host_;
  std::string receipt_;
};

TEST_F(SharingTest, CommittedOnceThenIdempotent) {
  // No upload row exists before the first share, and the status is then an empty optional, not an
  // error.
  EXPECT_FALSE(registry_.upload_status(receipt_));
  const ShareChange first = share();
  EXPECT_EQ(first.upload.state, "committed");
  ASSERT_TRUE(first.event);
  EXPECT_EQ(first.event->kind, "visual.upload.committed");
  EXPECT_EQ(registry_.upload_status(receipt_)->committed_url, first.upload.committed_url);

  // Counted between the two shares, so the equal count below proves that the second share sent the
  // host nothing.
  const std::size_t requests = host_.requests().size();
  const ShareChange again = share();
  EXPECT_FALSE(again.event);
  // An unchanged stamp shows that the row was returned as stored and not written again.
  EXPECT_EQ(again.upload.updated_at, first.upload.updated_at);
  EXPECT_EQ(host_.requests().size(), requests);
  EXPECT_EQ(kinds().back(), "visual.upload.committed");

  // A committed row is final: a late write of another state changes nothing.
  visuals::VisualUpload late = first.upload;
  // The copy keeps the identifying fields of the committed row, so this write aims at that same
  // row and differs only in its outcome.
  late.state = "failed";
  late.committed_url.reset();
  late.error = "late failure";
  registry_.write_upload(late);
  EXPECT_EQ(registry_.upload_status(receipt_)->state, "committed");

  const visuals::VisualSealBundle opened =
      registry_.open_shared_url(*first.upload.committed_url, host_.backend_url(), "key-1");
  EXPECT_EQ(opened.seal.receipt_digest, receipt_);
}

TEST_F(SharingTest, TargetDigestMismatchLeavesFailed) {
  // The host's plan is altered before it is answered, so the digest it announces for the first
  // target no longer agrees with the sealed file.
  host_.tweak_plan = [](json& plan) { plan["upload_targets"][0]["digest_sha256"] = std::string(64, '0'); };
  EXPECT_EQ(test::error_message([&] { share(); }), "backend upload target digest differs for data.json");
  // The failure is both thrown to the caller and kept in the upload row, with the same text.
  const visuals::VisualUpload row = *registry_.upload_status(receipt_);
  EXPECT_EQ(row.state, "failed");
  EXPECT_EQ(row.error, "backend upload target digest differs for data.json");
  // The digests are compared before any file is sent, so one wrong target stops the whole upload.
  // No upload event follows either, and the sealing stays the last event.
  EXPECT_TRUE(host_.requests("PUT").empty());
  EXPECT_EQ(kinds().back(), "visual.sealed");
}

TEST_F(SharingTest, ConcurrentSharesOfOneSealPublishOnce) {
  // The host answers slowly, so the second share starts while the first one runs.
  host_.tweak_plan = [](json&) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  // Sized in advance so that each thread assigns to an element of its own and the vector never
  // grows while both run.
  std::vector<ShareChange> results(2);
  std::thread other([&] { results[1] = share(); });
  results[0] = share();
  // Joining comes before the results are read, since the other thread may still be writing its
  // element until then.
  other.join();
  EXPECT_EQ(results[0].upload.state, "committed");
  EXPECT_EQ(results[1].upload.state, "committed");
  // Either thread may be the one that publishes, so the test adds up the two flags and asks for
  // exactly one event, not for a particular winner.
  EXPECT_EQ(static_cast<int>(results[0].event.has_value()) + static_cast<int>(results[1].event.has_value()), 1);
  EXPECT_EQ(host_.requests("POST").size(), 2u);  // one prepare, one finalize
}

TEST_F(SharingTest, CommandNeedsASignedInUser) {
  test::TempRoots roots;
  auto channel = storage::EventBroadcast::create(4);
  const storage::CommittedEvents events(std::move(channel.first));
  // This calls the free command function, not the registry's method of the same name. The sign-in
  // check belongs to the command, whereas share() above passes the host and key itself.
  EXPECT_EQ(test::error_message([&] { visual_registry::share_seal(registry_, events, receipt_); }),
            "Share requires a signed-in Orvex account");
  // The refusal comes before any upload state is recorded.
  EXPECT_FALSE(registry_.upload_status(receipt_));
}

}  // namespace
}  // namespace orvex::visual_registry
