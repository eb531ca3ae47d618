// Visual records and revisions as the page (declaration order) and the loopback (sorted keys)
// receive them: absent optional fields are left out, never written as null.
#include "visuals/visual_record.h"

#include <gtest/gtest.h>

#include "contract/description.h"
#include "contract/registry.h"
#include "core/json.h"
#include "visuals/commands.h"

namespace orvex::visuals {
namespace {

// Sets the fields that are written in any case and leaves the optional ones, such as session_id
// and the digests, unset. bindings holds a JSON null, which is a value of its own and is therefore
// written.
VisualRecord minimal_record() {
  VisualRecord r;
  r.id = "vis_1";
  r.current_revision = 1;
  r.title = "T";
  r.template_id = "diagram.mermaid.v1";
  r.status = VisualStatus::Live;
  r.renderer_kind = RendererKind::SystemsDynamic;
  r.bindings = nullptr;
  r.created_at = "2026-01-01T00:00:00+00:00";
  r.updated_at = "2026-01-02T00:00:00+00:00";
  return r;
}

TEST(VisualRecord, AbsentFieldsAreLeftOutAndTheOrderDependsOnTheForm) {
  VisualRecord r = minimal_record();
  // Empty metadata is still written, as {}, unlike an unset optional field. The text comparison
  // also pins the order of the keys.
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(r)),
            R"({"schemaVersion":"orvex.desktop-visual.v1","id":"vis_1","currentRevision":1,"title":"T",)"
            R"("templateId":"diagram.mermaid.v1","status":"live","rendererKind":"systems-dynamic","bindings":null,)"
            R"("metadata":{},"createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-02T00:00:00+00:00"})");

  // An empty text is a present value, so "sessionId":"" appears in the output.
  r.session_id = "";
  r.content_digest = "abc";
  // Metadata is held as plain nlohmann::json, which sorts its keys. Even in the declaration-order
  // form "a" is written before "z", and "b" before "y" inside it.
  r.metadata = {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}};
  std::string text = json::dump_compact(nlohmann::ordered_json(r));
  EXPECT_NE(text.find(R"("bindings":null,"sessionId":"","contentDigest":"abc","metadata":{"a":{"b":3,"y":2},"z":1})"),
            std::string::npos)
      << text;
  // The loopback form carries the same keys and values, sorted.
  nlohmann::json value = r;
  // Parsing drops the order, so this compares keys and values only; the next check looks at the
  // order.
  EXPECT_EQ(nlohmann::json::parse(text), value);
  EXPECT_TRUE(json::dump_compact(value).starts_with(R"({"bindings":null,"contentDigest":"abc","createdAt")"));
}

TEST(VisualRecord, RevisionsWriteOnlyWhatTheyHold) {
  // The renderer kind is not given and is written as its default, "template". Bindings are
  // optional in a revision, so here they are left out where a record would write null.
  VisualRevision rev{.visual_id = "vis_1", .revision = 2, .template_id = "t", .created_at = "c"};
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(rev)),
            R"({"visualId":"vis_1","revision":2,"templateId":"t","rendererKind":"template","createdAt":"c"})");
  // Presence decides, not the value: parent revision 0 and an empty bindings object are both
  // written.
  rev.parent_revision = 0;
  rev.bindings = nlohmann::json::object();
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(rev)),
            R"({"visualId":"vis_1","revision":2,"templateId":"t","rendererKind":"template","bindings":{},)"
            R"("parentRevision":0,"createdAt":"c"})");
  EXPECT_EQ(json::dump_compact(nlohmann::ordered_json(std::vector<VisualRevision>{})), "[]");
}

TEST(VisualRecord, DescriptionsMatchWhatIsWritten) {
  contract::CommandRegistry registry;
  register_commands(registry);
  // A record with optional fields set goes through the same check as the minimal one, so the
  // description has to allow them both present and absent.
  VisualRecord full = minimal_record();
  full.session_id = "s";
  full.preview_digest = "p";
  for (const VisualRecord& r : {minimal_record(), full}) {
    // The described type is a list of records, so the record is wrapped in an array first.
    EXPECT_EQ(contract::sample_mismatches(registry.types(), contract::TypeDesc::parse("[VisualRecord]"),
                                          nlohmann::ordered_json::array({nlohmann::ordered_json(r)})),
              std::vector<std::string>{});
  }
  // Sets the optional bindings digest and parent revision, so their descriptions are checked too.
  VisualRevision rev{.visual_id = "v", .revision = 1, .template_id = "t", .bindings_digest = "d",
                     .parent_revision = 1, .created_at = "c"};
  EXPECT_EQ(contract::sample_mismatches(registry.types(), contract::TypeDesc::parse("VisualRevision"),
                                        nlohmann::ordered_json(rev)),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace orvex::visuals
