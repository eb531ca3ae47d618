// Updating visuals: the revision rule, the checks before the write, re-drawing changed diagrams,
// the reserved metadata members, and the revision listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/digest.h"
#include "core/files.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "visual_registry/registry_fixture.h"
#include "visuals/visual_requests.h"

namespace orvex::visual_registry {
namespace {

using nlohmann::json;
using test::error_message;
using visuals::VisualRecord;
using visuals::VisualUpdateRequest;

class UpdateTest : public test::RegistryTest {
 protected:
  // Requests are read from JSON by the request spec, so the cases also cover how null and missing
  // fields are understood.
  VisualUpdateRequest request(const json& j) { return visuals::visual_update_request_spec().read(j); }
  std::size_t revision_count(const std::string& id) { return registry_.revisions(id).size(); }
};

TEST_F(UpdateTest, RevisionRule) {
  visuals::VisualCreateRequest create = note_request();
  create.content = "one";
  const std::string id = registry_.create(create).visual.id;
  const std::string first_digest = sha256_hex("one");

  // The cases run one after another on a single visual, so each count is a running total.
  // Reordering, adding or removing a case shifts the numbers of those after it.
  struct Case {
    const char* name;
    json request;
    std::size_t revisions;  // after the update
  };
  // Content, metadata or bindings open a revision unless bumpRevision is false, and sending the
  // same content again counts too, since values are not compared. A title alone opens none, even
  // when a bump is asked for. The count therefore runs 1, 1, 2, 3, 3, 4, 4. The last case is an
  // array whose nulls all read as absent fields.
  const std::vector<Case> cases = {
      {"header fields only, even when asked", json{{"title", "T"}, {"bumpRevision", true}}, 1},
      {"content without a bump", json{{"content", "two"}, {"bumpRevision", false}}, 1},
      {"metadata alone", json{{"metadata", {{"a", 1}}}}, 2},
      {"the same content again", json{{"content", "two"}}, 3},
      {"bindings null counts as absent", json{{"bindings", nullptr}}, 3},
      {"bindings", json{{"bindings", json::object()}}, 4},
      {"ten nulls", json(std::vector<json>(10, nullptr)), 4},
  };
  std::int64_t previous_sequence = 0;
  std::string last_updated = registry_.get(id).updated_at;
  for (const Case& c : cases) {
    const VisualChange changed = registry_.update(id, request(c.request));
    EXPECT_EQ(revision_count(id), c.revisions) << c.name;
    EXPECT_EQ(changed.visual.current_revision, static_cast<std::int64_t>(c.revisions)) << c.name;
    EXPECT_EQ(changed.event.kind, "visual.updated") << c.name;
    EXPECT_EQ(changed.event.payload["revision"], c.revisions) << c.name;
    // Sequences must rise strictly, while the stamps checked next may be equal, because two
    // updates can fall within the same tick of the clock.
    EXPECT_GT(changed.event.sequence, previous_sequence) << c.name;
    EXPECT_GE(changed.visual.updated_at, last_updated) << c.name;
    previous_sequence = changed.event.sequence;
    last_updated = changed.visual.updated_at;
  }
  const VisualRecord v = registry_.get(id);
  EXPECT_EQ(v.title, "T");
  // The later metadata and bindings updates carried no content, and the stored content outlives
  // them.
  EXPECT_EQ(v.content_digest, sha256_hex("two"));
  EXPECT_EQ(v.metadata, (json{{"a", 1}}));

  // Newest first; the unbumped content change never reached revision 1's row.
  const std::vector<visuals::VisualRevision> revisions = registry_.revisions(id);
  EXPECT_EQ(revisions.front().revision, 4);
  EXPECT_EQ(revisions.back().revision, 1);
  // Only the visual's own row took the content written without a bump. Revision 1 keeps its
  // original digest, and "two" first appears in the history with revision 2.
  EXPECT_EQ(revisions.back().content_digest, first_digest);
  EXPECT_EQ(revisions[2].content_digest, sha256_hex("two"));  // revision 2, opened by the metadata
  EXPECT_EQ(revisions[2].parent_revision, 1);
  // The last update changed nothing, yet its event still describes the visual in full, including
  // the title set by the first case.
  EXPECT_EQ(last_event("visual.updated").payload,
            (json{{"visualId", id}, {"revision", 4}, {"title", "T"}, {"status", "draft"}}));
}

TEST_F(UpdateTest, RefusalsBeforeTheWrite) {
  const std::string id = registry_.create(mermaid_request()).visual.id;
  // Both baselines are taken after the creation, which adds a revision and events of its own.
  const std::int64_t revisions_before = count("visual_revisions");
  const std::size_t events_before = events().size();
  struct Case {
    const char* name;
    std::string id;
    json request;
    std::string message;
  };
  // The shape of the id is checked before the lookup, and an unknown visual is reported as such
  // even when content comes with the request. The Mermaid message quotes the first word of the
  // source, here 'not'.
  const std::vector<Case> cases = {
      {"bad id", "a b", json{{"title", "x"}}, "invalid visual id"},
      {"unknown visual", "vis_none", json{{"title", "x"}}, "visual not found: vis_none"},
      {"unknown visual with content", "vis_none", json{{"content", "x"}}, "visual not found: vis_none"},
      {"invalid mermaid", id, json{{"content", "not mermaid"}},
       "unrecognized or unsupported Mermaid diagram prefix 'not'"},
      {"stream slot on a diagram", id,
       json{{"bindings", {{"schemaVersion", "orvex.visual-bindings.v1"}, {"slots", {{{"slot", "stream"}, {"kind", "inline"}, {"data", 1}}}}}}},
       "diagram.mermaid.v1 must not bind slot stream"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_message([&] { registry_.update(c.id, request(c.request)); }), c.message) << c.name;
  }
  // A refused update must leave neither a revision nor an event, so both totals stand where they
  // did before the loop.
  EXPECT_EQ(count("visual_revisions"), revisions_before);
  EXPECT_EQ(events().size(), events_before);
}

TEST_F(UpdateTest, ChangedDiagramSourceIsDrawnAgain) {
  const std::string id = registry_.create(scene_request(test::dynamic_scene(), true)).visual.id;
  json scene = test::dynamic_scene();
  // With a second beat in the scene, the beat count in the metadata shows whether it was taken
  // from the new source or left over from the first drawing.
  scene["beats"].push_back({{"id", "b2"}, {"atMs", 600}, {"caption", "Later"}});
  const VisualChange changed = registry_.update(id, request(json{{"content", scene.dump()}}));
  EXPECT_EQ(changed.visual.current_revision, 2);
  EXPECT_EQ(changed.visual.metadata["beatCount"], 2);
  EXPECT_EQ(changed.visual.metadata["renderStatus"], "ready");
  // The drawing belongs to the revision that the update opened, not to the one the diagram was
  // created with.
  EXPECT_EQ(last_event("visual.rendered").payload["revision"], 2);
  EXPECT_EQ(registry_.list_renditions(id).size(), 2u);  // of revision 2

  // Archiving is an ordinary status here: the visual can still be updated afterwards, and the next
  // line brings it back to draft.
  EXPECT_EQ(registry_.update(id, request(json{{"status", "archived"}})).visual.status, visuals::VisualStatus::Archived);
  EXPECT_EQ(registry_.update(id, request(json{{"status", "draft"}})).visual.status, visuals::VisualStatus::Draft);
}

TEST_F(UpdateTest, ReservedMetadataStaysWithItsOwners) {
  const std::string id = registry_.create(note_request()).visual.id;
  const json gate = {{"ready", true}, {"revision", 1}};
  // A review route writes the members it owns.
  VisualUpdateRequest reviewed = request(json{{"metadata", {{"qualityGate", gate}, {"authoringReviews", {1}}}}});
  // The set lists the reserved members this caller may write; both need to be named for both to be
  // stored.
  registry_.update(id, reviewed, {"qualityGate", "authoringReviews"});
  EXPECT_EQ(registry_.get(id).metadata["qualityGate"], gate);

  // Anyone else neither plants, changes nor drops them.
  registry_.update(id, request(json{{"metadata", {{"qualityGate", {{"ready", true}, {"revision", 9}}}, {"x", 1}}}}));
  // The planted gate for revision 9 is discarded without an error, and the rest of the request
  // still takes effect.
  EXPECT_EQ(registry_.get(id).metadata, (json{{"qualityGate", gate}, {"authoringReviews", {1}}, {"x", 1}}));
  registry_.update(id, request(json{{"metadata", {{"y", 2}}}}));
  // Metadata is replaced, not merged: x disappears because the new object lacks it, while the
  // reserved members are carried over from the stored record.
  EXPECT_EQ(registry_.get(id).metadata, (json{{"qualityGate", gate}, {"authoringReviews", {1}}, {"y", 2}}));
}

// A drawing runs outside any transaction; a change committed meanwhile is not undone by its
// commit, and a drawing of a source that was replaced meanwhile is dropped.
TEST_F(UpdateTest, ConcurrentChangesSurviveAnInFlightDrawing) {
  const std::string id = registry_.create(mermaid_request()).visual.id;
  // The child says it has started (so the source it draws has been read) and finishes its
  // drawing only once the test has made its change.
  const std::filesystem::path started = bin_.path() / "started", finish = bin_.path() / "finish";
  // The child creates one file when it starts, waits for the other, then writes its picture to the
  // path in its fifth argument. The word "slow" in that picture later tells its drawings from
  // those of the fixture's usual child.
  std::unique_ptr<VisualRegistry> slow = registry_with_child(
      "touch '" + started.string() + "'\nwhile [ ! -e '" + finish.string() +
      "' ]; do sleep 0.01; done\nprintf '%s' '<svg width=\"7\" height=\"7\"><text>slow</text></svg>' > \"$5\"\n");
  // The helper is used twice, so both marker files are removed first. A finish file left from the
  // first use would let the second drawing end before the change was made.
  auto drawn_after = [&](const std::function<void()>& change) {
    std::filesystem::remove(started);
    std::filesystem::remove(finish);
    std::thread drawing([&] { slow->render_mermaid(id); });
    // The wait is bounded: if the child does not start, the change is skipped and the caller's
    // assertion fails on the returned false.
    const bool began = test::eventually([&] { return std::filesystem::exists(started); });
    if (began) change();
    // Written whether or not the child was seen to start. Otherwise the child would loop on, and
    // the join below would not return.
    write_file_atomic(finish, "");
    drawing.join();
    return began;
  };

  // Metadata changed while the source is drawn: both the change and the drawing stand.
  ASSERT_TRUE(drawn_after(
      [&] { registry_.update(id, request(json{{"metadata", {{"note", "kept"}}}, {"bumpRevision", false}})); }));
  // The change was made with bumpRevision false, so the drawing still belongs to the current
  // revision when it is committed.
  VisualRecord v = registry_.get(id);
  EXPECT_EQ(v.metadata["note"], "kept");
  EXPECT_EQ(v.metadata["renderStatus"], "ready");
  EXPECT_NE(store().get_bytes("previews", *v.preview_digest).find("slow"), std::string::npos);

  // The source replaced while the old one is drawn: the newer source's drawing is what stays.
  ASSERT_TRUE(drawn_after([&] { registry_.update(id, request(json{{"content", "flowchart TD\n  New --> Source\n"}})); }));
  // The content update opened revision 2 and drew it with the usual child while the slow one was
  // still waiting, so the older drawing arrived last and yet had to give way.
  v = registry_.get(id);
  EXPECT_EQ(v.current_revision, 2);
  EXPECT_EQ(store().get_bytes("previews", *v.preview_digest).find("slow"), std::string::npos);
  const std::vector<artifacts::VisualRendition> renditions = registry_.list_renditions(id);
  // Asserted before the first element is read. That element's digest has to be the one the visual
  // shows as its preview.
  ASSERT_EQ(renditions.size(), 2u);
  EXPECT_EQ(renditions[0].content_digest, *v.preview_digest);
  // Drawn: the creation, the first slow drawing and the update's; the stale one was dropped.
  const std::vector<std::string> all = kinds();
  // Four drawings ran in this test, but the one that was dropped publishes no event.
  EXPECT_EQ(std::count(all.begin(), all.end(), "visual.rendered"), 3);
  EXPECT_EQ(last_event("visual.rendered").payload["previewDigest"], *v.preview_digest);
}

TEST_F(UpdateTest, RevisionRowsReadLeniently) {
  const std::string id = registry_.create(note_request()).visual.id;
  // An unknown id gives an empty history and not an error, unlike an update of an unknown visual.
  EXPECT_TRUE(registry_.revisions("vis_unknown").empty());
  db().with_conn([&](storage::Connection& c) {
    c.execute("UPDATE visual_revisions SET bindings_json = 'not json', renderer_kind = 'svg' WHERE visual_id = ?1", id);
  });
  const std::vector<visuals::VisualRevision> revisions = registry_.revisions(id);
  ASSERT_EQ(revisions.size(), 1u);
  // Bindings that do not parse read as absent, and an unknown renderer kind falls back to the
  // template kind, so one odd row does not make the whole history unreadable.
  EXPECT_FALSE(revisions[0].bindings);
  EXPECT_EQ(revisions[0].renderer_kind, visuals::RendererKind::Template);
}

}  // namespace
}  // namespace orvex::visual_registry
