// Annotations pinned to visual revisions: the checks before anything is written, the stored
// row and its event, supersession, and the listing order.
#include <gtest/gtest.h>

#include "support/errors.h"
#include "visual_registry/registry_fixture.h"

namespace orvex::visual_registry {
namespace {

using nlohmann::json;
using visuals::VisualAnnotation;
using visuals::VisualAnnotationCreate;

// Exercises annotations through the registry, then reads the table, the listing and the event
// journal to see what was really stored. The constructor gives each test a visual whose revisions
// 1 and 2 share their bindings while revision 3 has others, so a digest can fit one revision and
// not another. Tests build a request with request, change what matters and pass it through
// annotate, or call the registry directly when they also need the event. Since the constructor
// journals events of its own, event counts are compared with a count taken beforehand.
class AnnotationsTest : public test::RegistryTest {
 protected:
  // A note visual with three revisions, the last with different bindings.
  AnnotationsTest() {
    visual_ = registry_.create(note_request()).visual;
    visuals::VisualUpdateRequest change;
    change.metadata = json{{"step", 2}};
    registry_.update(visual_.id, change);
    // The same change object is sent again, so the third revision gets new metadata and new
    // bindings together.
    change.metadata = json{{"step", 3}};
    change.bindings = json{{"schemaVersion", "orvex.visual-bindings.v1"},
                           {"slots", {{{"slot", "chart"}, {"kind", "inline"}, {"data", {{"rows", {1}}}}}}}};
    registry_.update(visual_.id, change);
  }

  // The selector carries members beyond its type, so that storing and reading it back shows
  // whether they survive.
  static VisualAnnotationCreate request(std::int64_t revision, std::string kind = "note") {
    VisualAnnotationCreate r;
    r.visual_revision = revision;
    r.selector = {{"type", "span"}, {"spanId", "s-1"}, {"range", {3, 9}}};
    r.kind = std::move(kind);
    return r;
  }

  VisualAnnotation annotate(const VisualAnnotationCreate& r) { return registry_.create_annotation(visual_.id, r).annotation; }

  // The record as creation returned it, not refreshed after the two updates. The tests take the id
  // from it and read revisions from the registry.
  visuals::VisualRecord visual_;
};

TEST_F(AnnotationsTest, StoredWithItsSelectorAndJournaled) {
  VisualAnnotationCreate full = request(2, "bug");
  full.body = "the legend overlaps";
  full.metadata = json{{"severity", "high"}};
  full.author_id = "agent-7";
  const AnnotationChange made = registry_.create_annotation(visual_.id, full);
  const VisualAnnotation& a = made.annotation;
  // Four characters of prefix and 32 more.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_TRUE(a.id.starts_with("ann_"));
  EXPECT_EQ(a.created_at, a.updated_at);
  // The event handed back to the caller is the journaled one, not a second one built alike.
  EXPECT_EQ(last_event("visual.annotation.created").event_id, made.event.event_id);

  // A bare request gets the defaults.
  const VisualAnnotation bare = annotate(request(1));
  EXPECT_EQ(bare.metadata, json::object());
  EXPECT_EQ(bare.author_id, "user");
  // One check covers three optionals: the expression is false just when none of them is set.
  EXPECT_FALSE(bare.body || bare.source_digest || bare.supersedes_id);

  // What is read back is what was written, the selector's free members included.
  const std::vector<VisualAnnotation> listed = registry_.annotations(visual_.id);
  ASSERT_EQ(listed.size(), 2u);
  // The rows may carry the same stamp and are then ordered by id, so the position does not tell
  // which is which.
  const json read = listed[0].id == a.id ? json(listed[0]) : json(listed[1]);
  EXPECT_EQ(read, json(a));
  EXPECT_EQ(read["selector"], (json{{"type", "span"}, {"spanId", "s-1"}, {"range", {3, 9}}}));
  // The column holds compact text with sorted keys, because nlohmann::json keeps object members in
  // key order. The order used in the request is lost.
  EXPECT_EQ(db().with_conn([&](storage::Connection& c) {
              return c.query_value<std::string>("SELECT selector_json FROM visual_annotations WHERE id = ?1", a.id);
            }),
            R"({"range":[3,9],"spanId":"s-1","type":"span"})");

  EXPECT_EQ(made.event.kind, "visual.annotation.created");
  EXPECT_EQ(made.event.source, storage::EventSource::Visual);
  EXPECT_FALSE(made.event.session_id || made.event.run_id);
  // The whole payload is compared, so body, metadata and author must stay out of the event.
  EXPECT_EQ(made.event.payload,
            (json{{"annotationId", a.id}, {"kind", "bug"}, {"visualId", visual_.id}, {"visualRevision", 2}}));
}

TEST_F(AnnotationsTest, RefusalsWriteNothing) {
  const std::vector<visuals::VisualRevision> revisions = registry_.revisions(visual_.id);
  // Revisions are listed newest first, so the front one is revision 3.
  const visuals::VisualRevision& third = revisions[0];
  const std::int64_t events_before = count("events");

  // Starts from a request that would be accepted on revision 3 and lets the case spoil one thing,
  // so that a refusal has one cause.
  const auto with = [&](auto change) {
    VisualAnnotationCreate r = request(3);
    change(r);
    return r;
  };
  // The body limit counts bytes: 4095 letters and one two-byte character are 4096 characters but
  // 4097 bytes, one too many. An unknown visual gets the same message as a missing revision.
  const struct {
    const char* name;
    std::string visual;
    VisualAnnotationCreate request;
    std::string message;
  } cases[] = {
      {"kind with a capital", visual_.id, request(3, "Note"), "unsupported visual annotation kind"},
      {"selector as text", visual_.id, with([](auto& r) { r.selector = "span"; }),
       "visual annotation selector requires type"},
      {"selector type a number", visual_.id, with([](auto& r) { r.selector = {{"type", 1}}; }),
       "visual annotation selector requires type"},
      {"selector type unknown", visual_.id, with([](auto& r) { r.selector = {{"type", "pixel"}}; }),
       "unsupported visual annotation selector type"},
      {"body of 4097 bytes in fewer characters", visual_.id,
       with([](auto& r) { r.body = std::string(4095, 'x') + "\xc3\xa9"; }), "visual annotation body exceeds 4096 bytes"},
      {"revision the visual lacks", visual_.id, request(4), "visual annotation target revision does not exist"},
      {"visual that does not exist", "vis_missing", request(1), "visual annotation target revision does not exist"},
      {"digest of another revision", visual_.id, with([&](auto& r) {
         r.visual_revision = 1;
         // A real digest of this visual, but of the bindings that came with revision 3, so it
         // cannot match revision 1.
         r.source_digest = third.bindings_digest;
       }),
       "visual annotation source digest does not match target revision"},
      {"content digest the revision does not have", visual_.id, with([](auto& r) { r.source_digest = ""; }),
       "visual annotation source digest does not match target revision"},
      {"superseding an unknown annotation", visual_.id, with([](auto& r) { r.supersedes_id = "ann_nope"; }),
       "annotation supersession target is missing or stale"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::error_message([&] { registry_.create_annotation(c.visual, c.request); }), c.message) << c.name;
  }
  EXPECT_EQ(count("visual_annotations"), 0);
  // The journal must be as untouched as the table: a refused request leaves no event behind.
  EXPECT_EQ(count("events"), events_before);

  // The edges that pass: 4096 bytes, either digest of the target revision, an older revision.
  EXPECT_NO_THROW(annotate(with([](auto& r) { r.body = std::string(4096, 'x'); })));
  // The source digest may name the bindings of the target revision; it need not be a content
  // digest.
  EXPECT_NO_THROW(annotate(with([&](auto& r) { r.source_digest = third.bindings_digest; })));
  EXPECT_NO_THROW(annotate(request(1)));
}

TEST_F(AnnotationsTest, SupersessionTombstonesOnceAndLists) {
  const VisualAnnotation a = annotate(request(1));
  // A correction may point at another revision and have another kind than the annotation it
  // replaces.
  VisualAnnotationCreate correction = request(3, "highlight");
  correction.supersedes_id = a.id;
  const VisualAnnotation b = annotate(correction);
  EXPECT_EQ(b.supersedes_id, a.id);

  // A second correction of the same annotation is stale and writes nothing.
  correction.kind = "reward";
  // The kind is a different one by now, but the target was already tombstoned by the first
  // correction, and that alone makes it stale.
  EXPECT_EQ(test::error_message([&] { annotate(correction); }), "annotation supersession target is missing or stale");
  // Another visual's annotation cannot be superseded from here.
  const visuals::VisualRecord other = registry_.create(note_request()).visual;
  const VisualAnnotation foreign = registry_.create_annotation(other.id, request(1)).annotation;
  // This id exists and is still live; it is refused because it belongs to the other visual.
  correction.supersedes_id = foreign.id;
  EXPECT_EQ(test::error_message([&] { annotate(correction); }), "annotation supersession target is missing or stale");

  const std::vector<VisualAnnotation> listed = registry_.annotations(visual_.id);
  // The superseded row stays in the listing beside its successor, and the two refused corrections
  // added nothing.
  ASSERT_EQ(listed.size(), 2u);
  const VisualAnnotation& old = listed[0].id == a.id ? listed[0] : listed[1];
  EXPECT_TRUE(old.tombstoned);
  // Both sides of a supersession carry one and the same stamp.
  EXPECT_EQ(old.updated_at, b.created_at);
  EXPECT_FALSE(registry_.annotations(other.id)[0].tombstoned);
  // Listing an unknown visual gives an empty list, whereas annotating one is an error.
  EXPECT_TRUE(registry_.annotations("vis_unknown").empty());
}

TEST_F(AnnotationsTest, ListedOldestFirstThenById) {
  // Rows stamped alike come back in the order of their ids.
  db().with_conn([&](storage::Connection& c) {
    // The rows are written by SQL because ids and stamps must be chosen here. ann_c has the
    // earlier stamp and leads although its id sorts last; ann_a and ann_b share a stamp and fall
    // back to their ids.
    for (const char* id : {"ann_c", "ann_a", "ann_b"}) {
      c.execute(
          "INSERT INTO visual_annotations (id, visual_id, visual_revision, selector_json, kind, metadata_json, "
          "author_id, tombstoned, created_at, updated_at) VALUES (?1, ?2, 1, '{\"type\":\"frame\"}', 'note', '{}', "
          "'user', 0, ?3, ?3)",
          id, visual_.id, std::string(id) == "ann_c" ? "2026-01-01T00:00:00+00:00" : "2026-01-02T00:00:00+00:00");
    }
  });
  std::vector<std::string> ids;
  for (const VisualAnnotation& a : registry_.annotations(visual_.id)) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ann_c", "ann_a", "ann_b"}));
}

}  // namespace
}  // namespace orvex::visual_registry
