// The rollout inspector of a stored trace: its classification, its id, its binding, and finding
// or creating it.
#include "visual_registry/trace_inspector.h"

#include <gtest/gtest.h>

#include "support/errors.h"
#include "visual_registry/registry_fixture.h"
#include "visual_registry/visual_store.h"

namespace orvex::visual_registry::presentation {
namespace {

using nlohmann::json;
using test::error_message;

// Builds a record in memory only; no row is stored, so the rules can be tested without a database.
data::TraceRecord trace_with(const std::string& id, const std::string& digest, const json& metadata = json::object()) {
  data::TraceRecord trace;
  trace.id = id;
  trace.digest = digest;
  trace.title = "Trace " + id;
  trace.metadata = metadata;
  return trace;
}

// Both letter cases appear on purpose: the expected ids below contain this text unchanged, which
// shows that the case of the digest is kept.
const std::string kHex = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";  // 64

TEST(TraceInspectorRules, VisualIds) {
  struct Case {
    std::string id;
    std::string digest;
    std::string visual_id;
  };
  // A digest loses its sha256: prefixes, even repeated ones, then its separators, and is cut at 64
  // characters: ab:cd/ef becomes abcdef. If nothing remains, the trace id is used instead, with
  // each run of text outside the permitted set turned into underscores, so a space, a colon and
  // one two-byte letter give three of them. With both empty, the bare prefix is the id.
  const std::vector<Case> cases = {
      {"t", "sha256:" + kHex, "vis_trace_" + kHex},
      {"t", "sha256:sha256:" + kHex, "vis_trace_" + kHex},
      {"t", "sha256:ab:cd/ef", "vis_trace_abcdef"},
      {"t", "sha256:" + kHex + "ffff", "vis_trace_" + kHex},
      {"a b:c\xc3\xa9", "sha256:", "vis_trace_a_b_c_"},
      {"", "", "vis_trace_"},
      {std::string(70, 'x'), ":::", "vis_trace_" + std::string(64, 'x')},
  };
  for (const Case& c : cases) {
    const std::string id = trace_inspector_visual_id(trace_with(c.id, c.digest));
    EXPECT_EQ(id, c.visual_id) << c.digest;
    // Whatever the input, the result must pass the registry's own id check. The longest one here
    // has 74 characters, within the limit of 128.
    EXPECT_EQ(error_message([&] { visual_registry::validate_visual_id(id); }), test::kNoError);
  }
}

TEST(TraceInspectorRules, Inspectability) {
  struct Case {
    json metadata;
    TraceInspectability expected;
  };
  // Flags count only as JSON booleans, so the text "false" is ignored, while the two status words
  // match in any case. The last row meets two conditions and shows that an incomplete archive is
  // reported ahead of an opaque one. Metadata that is empty or not an object leaves the trace
  // inspectable.
  const std::vector<Case> cases = {
      {json::object(), TraceInspectability::Inspect},
      {json::array(), TraceInspectability::Inspect},
      {{{"quarantined", true}, {"selfContained", true}}, TraceInspectability::Quarantined},
      {{{"trusted", false}}, TraceInspectability::Quarantined},
      {{{"trusted", "false"}, {"selfContained", "false"}}, TraceInspectability::Inspect},
      {{{"validationStatus", "INVALID"}}, TraceInspectability::Quarantined},
      {{{"compatibilityLevel", "Opaque"}}, TraceInspectability::Unsupported},
      {{{"selfContained", false}, {"compatibilityLevel", "opaque"}}, TraceInspectability::ArchiveIncomplete},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trace_inspectability(trace_with("t", "d", c.metadata)), c.expected) << c.metadata.dump();
  }
  EXPECT_EQ(inspectability_label(TraceInspectability::ArchiveIncomplete), "Archive incomplete");
}

TEST(TraceInspectorRules, DigestBinding) {
  visuals::VisualRecord visual;
  visual.template_id = std::string(kInspectorTemplate);
  // The lambda holds the visual by reference and replaces only its bindings, so the change of
  // template further down affects the calls after it.
  auto bound = [&](const json& slots) {
    visual.bindings = {{"slots", slots}};
    return trace_digest_binding(visual);
  };
  // The number and the slot of another kind are passed over without an error, and the search goes
  // on to the third element.
  EXPECT_EQ(bound(json::parse(R"([1, {"slot":"projection","kind":"other","source":"x"},
                                   {"slot":"projection","kind":"trace_v5","source":"d"}])")),
            "d");
  // The first matching slot decides, even when its source is not a text.
  EXPECT_EQ(bound(json::parse(R"([{"slot":"projection","kind":"trace_v5","source":5},
                                   {"slot":"projection","kind":"trace_v5","source":"d"}])")),
            std::nullopt);
  // The slot below would give "d" under the inspector template; under any other template the
  // binding is not looked at.
  visual.template_id = "note.card.v1";
  EXPECT_EQ(bound(json::parse(R"([{"slot":"projection","kind":"trace_v5","source":"d"}])")), std::nullopt);
}

class EnsureInspectorTest : public test::RegistryTest {
 protected:
  // Writes the row with plain SQL, so a test can choose the digest and the metadata freely.
  void add_trace(const std::string& id, const std::string& digest, const json& metadata = json::object()) {
    db().with_conn([&](storage::Connection& c) {
      c.execute(
          "INSERT INTO traces (id, digest, title, source, metadata_json, created_at) VALUES (?1, ?2, ?3, 'import', ?4, "
          "'2026-01-01T00:00:00+00:00')",
          id, digest, "Trace " + id, metadata.dump());
    });
  }
  visuals::VisualRecord ensure(const std::string& ref) { return ensure_trace_inspector(data_store_, registry_, events_, ref); }

  // Opened on the same storage that the fixture's registry uses, so a trace added through db() is
  // visible to the lookup.
  data::DataStore data_store_{storage_.content_store_root, storage_.database};
  // Only the sending half is kept. A test that wants to see events has to subscribe, as the first
  // one does.
  storage::EventBroadcast::Sender events_ = storage::EventBroadcast::create(8).first;
};

TEST_F(EnsureInspectorTest, TwoCallsGiveOneVisual) {
  add_trace("t1", "sha256:" + kHex);
  // Subscribed before the first call so that the creation event reaches this receiver.
  auto receiver = events_.subscribe();
  const visuals::VisualRecord first = ensure("t1");
  // The reference may be a trace id or a digest. Both lead to the same trace and so to the same
  // visual.
  const visuals::VisualRecord second = ensure("sha256:" + kHex);
  EXPECT_EQ(first.id, "vis_trace_" + kHex);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(count("visuals"), 1);
  EXPECT_EQ(first.trace_id, "t1");
  EXPECT_EQ(first.title, "Trace t1");
  EXPECT_EQ(trace_digest_binding(first), "sha256:" + kHex);
  EXPECT_EQ(first.metadata, (json{{"traceRecordId", "t1"},
                                  {"traceDigest", "sha256:" + kHex},
                                  {"projectionSchema", "orvex.trace-projection.rollout-inspector.v1"}}));
  // The creation was published once.
  auto published = receiver.try_recv();
  // Asserted because the next line dereferences the optional. The second call found the existing
  // visual, so the queue holds nothing further.
  ASSERT_TRUE(published);
  EXPECT_EQ(published->kind, "visual.created");
  EXPECT_FALSE(receiver.try_recv());

  // Archived, it is no longer listed: the creation collides with its id and it is returned.
  registry_.archive(first.id);
  EXPECT_EQ(ensure("t1").id, first.id);
  EXPECT_EQ(count("visuals"), 1);
}

TEST_F(EnsureInspectorTest, FindsByMetadataAndRefusesTracesItCannotShow) {
  add_trace("t2", "sha256:" + std::string(64, 'b'));
  // The request is built for a different trace, so its id and its bound digest do not belong to
  // t2.
  visuals::VisualCreateRequest other = trace_inspector_create_request(trace_with("x", "sha256:other"));
  other.trace_id.reset();  // no such trace row
  // This member is now the only link to t2, so finding the visual proves that the metadata is
  // searched as well as the bindings.
  other.metadata = json{{"traceDigest", "sha256:" + std::string(64, 'b')}};
  const std::string reused = registry_.create(other).visual.id;
  EXPECT_EQ(ensure("t2").id, reused);

  add_trace("q", "sha256:q", {{"quarantined", true}});
  // The message ends with the label of the classification, so the caller learns why the trace was
  // refused.
  EXPECT_EQ(error_message([&] { ensure("q"); }), "trace `q` cannot be inspected: Quarantined");
  EXPECT_EQ(error_message([&] { ensure("missing"); }), "trace not found: missing");
  // Neither refusal created a visual; the one counted is the one reused above.
  EXPECT_EQ(count("visuals"), 1);

  // Another visual holding the id, bound elsewhere, is never returned in its place.
  add_trace("t3", "sha256:" + std::string(64, 'c'));
  visuals::VisualCreateRequest squatter = note_request();
  // This is exactly the id that would be derived for t3, held by a note that has no trace binding.
  squatter.id = "vis_trace_" + std::string(64, 'c');
  registry_.create(squatter);
  // Archived, the note no longer shows in the listing, so the call goes on to create and runs into
  // the taken id. The visual found there is not bound to t3, and the collision is reported to the
  // caller.
  registry_.archive(*squatter.id);
  EXPECT_EQ(test::error_chain([&] { ensure("t3"); }), "visual already exists: " + *squatter.id);
}

}  // namespace
}  // namespace orvex::visual_registry::presentation
