// Creating visuals: what is settled from the request, what is refused before anything is
// written, the diagram visuals drawn at once, and the report of upgraded bindings.
#include <gtest/gtest.h>

#include <regex>

#include "core/digest.h"
#include "support/errors.h"
#include "support/recording_diagnostics.h"
#include "visual_registry/registry_fixture.h"
#include "visuals/json_digest.h"

namespace orvex::visual_registry {
namespace {

using nlohmann::json;
using test::error_message;
using visuals::VisualRecord;

// Creates visuals through the registry and checks the returned record, the stored rows, the
// journal and the diagnostics against each other. A creation first settles template, title, id,
// bindings and metadata, and any refusal at that stage leaves no row and no event. After the
// commit a diagram visual is drawn, and the outcome, good or bad, is written into the committed
// visual. That is why the returned record can show a drawing while the returned event still
// describes the creation.
class CreateTest : public test::RegistryTest {};

TEST_F(CreateTest, TemplateVisualFromTheTemplateIdAlone) {
  const VisualChange made = registry_.create(note_request());
  const VisualRecord& v = made.visual;
  EXPECT_TRUE(std::regex_match(v.id, std::regex("vis_[0-9a-f]{32}"))) << v.id;
  // Without a title in the request, one is made from the template id.
  EXPECT_EQ(v.title, "Template note.card.v1");
  EXPECT_EQ(v.status, visuals::VisualStatus::Draft);
  EXPECT_EQ(v.renderer_kind, visuals::RendererKind::Template);
  EXPECT_EQ(v.bindings, json::parse(R"({"schemaVersion":"orvex.visual-bindings.v1","slots":[]})"));
  EXPECT_EQ(v.metadata, json::object());
  EXPECT_FALSE(v.content_digest);
  EXPECT_EQ(v.created_at, v.updated_at);
  // The stored stamp equals the returned one, so callers may go on with the record without reading
  // it again.
  EXPECT_EQ(registry_.get(v.id).updated_at, v.updated_at);

  const std::vector<visuals::VisualRevision> revisions = registry_.revisions(v.id);
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0].revision, 1);
  EXPECT_FALSE(revisions[0].parent_revision);
  // The digest is taken over the settled bindings, with schema version and empty slot list filled
  // in, not over what the request held.
  EXPECT_EQ(revisions[0].bindings_digest, visuals::digest_json(v.bindings));

  EXPECT_EQ(made.event.kind, "visual.created");
  EXPECT_EQ(made.event.source, storage::EventSource::Visual);
  EXPECT_EQ(made.event.payload, (json{{"visualId", v.id},
                                      {"revision", 1},
                                      {"title", v.title},
                                      {"templateId", "note.card.v1"},
                                      {"status", "draft"}}));
  EXPECT_EQ(kinds(), std::vector<std::string>{"visual.created"});  // template visuals are not drawn
}

TEST_F(CreateTest, SettlesTemplateTitleAndId) {
  visuals::VisualCreateRequest request = note_request();
  request.template_id = "  note.card.v1 ";
  // A title of blanks counts as none and gets the default.
  request.title = "   ";
  EXPECT_EQ(registry_.create(request).visual.template_id, "note.card.v1");
  // The request has no id yet, so this makes a second visual and does not collide with the first.
  EXPECT_EQ(registry_.create(request).visual.title, "Template note.card.v1");

  request.title = " kept ";
  request.id = "";
  const VisualRecord titled = registry_.create(request).visual;
  // Blanks are trimmed to decide whether there is a title, but a title that has text is stored as
  // it came.
  EXPECT_EQ(titled.title, " kept ");
  EXPECT_TRUE(titled.id.starts_with("vis_"));

  request.id = "vis_custom-1.a";
  EXPECT_EQ(registry_.create(request).visual.id, "vis_custom-1.a");
  request.title = "second";
  // The id is taken, so the second creation fails and the first visual keeps its title.
  EXPECT_EQ(test::error_chain([&] { registry_.create(request); }), "visual already exists: vis_custom-1.a");
  EXPECT_EQ(registry_.get("vis_custom-1.a").title, " kept ");

  request.id = "has space";
  EXPECT_EQ(error_message([&] { registry_.create(request); }), "invalid visual id");
  request.template_id = "../note.card.v1";
  // The id still has its space, yet the template is what gets reported: the template is settled
  // before the id is looked at.
  EXPECT_EQ(error_message([&] { registry_.create(request); }), "invalid template id");
  request.template_id = "missing.v1";
  // A well-formed template id that names nothing has its own message, and it too comes ahead of
  // the bad visual id.
  EXPECT_EQ(error_message([&] { registry_.create(request); }), "unknown visual template: missing.v1");
}

TEST_F(CreateTest, RefusalsWriteNothing) {
  const json stream_slot = json::parse(R"({"slots":[{"slot":"stream","kind":"inline","data":1}],
                                           "schemaVersion":"orvex.visual-bindings.v1"})");
  struct Case {
    const char* name;
    visuals::VisualCreateRequest request;
    std::string message;
  };
  // Each case takes a helper's request and then spoils it through cases.back(), which must happen
  // before the next push_back.
  std::vector<Case> cases;
  cases.push_back({"mermaid without content", mermaid_request(), "diagram.mermaid.v1 requires content"});
  // Content made of blanks and line breaks counts as missing.
  cases.back().request.content = "  \n ";
  // The Mermaid text is checked before the commit, so an unknown diagram type is refused outright
  // instead of being stored as a failed drawing.
  cases.push_back({"bad mermaid", mermaid_request("notadiagram A"),
                   "unrecognized or unsupported Mermaid diagram prefix 'notadiagram'"});
  cases.push_back({"mermaid stream slot", mermaid_request(), "diagram.mermaid.v1 must not bind slot stream"});
  cases.back().request.bindings = stream_slot;
  cases.push_back({"scene stream slot", scene_request(test::static_scene()),
                   "diagram.mermaid.v1 must not bind slot stream"});
  cases.back().request.bindings = stream_slot;
  // The second argument selects the dynamic scene template, whose id appears in the message.
  cases.push_back({"scene without content", scene_request({}, true), "diagram.systems.dynamic.v1 requires content"});
  cases.back().request.content.reset();
  cases.push_back({"bindings not an object", note_request(), "visual bindings must be a JSON object"});
  // An empty array is refused too: what counts is that the bindings are an object.
  cases.back().request.bindings = json::array();
  for (const Case& c : cases) {
    EXPECT_EQ(error_message([&] { registry_.create(c.request); }), c.message) << c.name;
  }
  EXPECT_EQ(count("visuals"), 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(CreateTest, MermaidVisualIsDrawnAtOnce) {
  visuals::VisualCreateRequest request = mermaid_request("  flowchart LR\n  A --> B\n  ");
  // For this template the requested renderer kind is overruled, as the Mermaid kind below shows.
  request.renderer_kind = visuals::RendererKind::Tsx;
  // renderStatus is reserved and dropped from the request, so the "ready" found below was put
  // there by the drawing.
  request.metadata = json{{"presentation", "modal"}, {"renderStatus", "ready"}, {"note", 1}};
  const VisualChange made = registry_.create(request);
  const VisualRecord& v = made.visual;

  EXPECT_EQ(v.renderer_kind, visuals::RendererKind::Mermaid);
  // The untrimmed bytes are stored.
  EXPECT_EQ(v.content_digest, sha256_hex("  flowchart LR\n  A --> B\n  "));
  EXPECT_EQ(v.metadata["presentation"], "modal");
  EXPECT_EQ(v.metadata["note"], 1);
  EXPECT_EQ(v.metadata["renderStatus"], "ready");
  EXPECT_EQ(v.metadata["diagramKind"], "flowchart");
  EXPECT_EQ(v.metadata["mediaType"], "text/vnd.mermaid");
  EXPECT_EQ(v.metadata["rendererVersion"], "vurl-mermaid-8a14c91d-forgeway.2");
  ASSERT_TRUE(v.preview_digest);
  // The preview digest is the key of the drawn SVG in the previews store.
  EXPECT_NE(store().get_bytes("previews", *v.preview_digest).find("<svg"), std::string::npos);

  // The request to draw is journaled after the creation and before the result, so the journal
  // tells a drawing that was begun from one that ended.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"visual.created", "visual.render_requested", "visual.rendered"}));
  EXPECT_EQ(last_event("visual.rendered").payload,
            (json{{"visualId", v.id}, {"revision", 1}, {"diagramKind", "flowchart"}, {"previewDigest", *v.preview_digest}}));
  const std::vector<artifacts::VisualRendition> renditions = registry_.list_renditions(v.id);
  ASSERT_EQ(renditions.size(), 2u);
  EXPECT_EQ(renditions[0].size_class, "pane");
  EXPECT_EQ(renditions[1].size_class, "thumbnail");
  EXPECT_EQ(renditions[0].theme, "light");
  // The preview of the record is the thumbnail, not the pane rendition.
  EXPECT_EQ(renditions[1].content_digest, *v.preview_digest);
  // The journaled creation event still says what was committed then.
  EXPECT_EQ(made.event.payload["revision"], 1);
}

TEST_F(CreateTest, MetadataOfOtherShapesAndKinds) {
  visuals::VisualCreateRequest request = mermaid_request();
  request.metadata = json::array({1, 2});
  // Render results are merged into an object. An array has no place for them, so it comes back
  // unchanged although the visual is a diagram.
  EXPECT_EQ(registry_.create(request).visual.metadata, json::array({1, 2}));

  // A template visual may carry a diagram's renderer kind without being treated as one.
  visuals::VisualCreateRequest note = note_request();
  note.renderer_kind = visuals::RendererKind::Mermaid;
  // Would be refused as Mermaid. The template decides whether content is parsed and drawn, not the
  // renderer kind, so here it is just stored and gets a digest.
  note.content = "not mermaid at all";
  const VisualRecord plain = registry_.create(note).visual;
  EXPECT_EQ(plain.renderer_kind, visuals::RendererKind::Mermaid);
  EXPECT_EQ(plain.metadata, json::object());
  EXPECT_TRUE(plain.content_digest);

  // Dynamic scenes get their kind from the template and their timing facts from the scene itself.
  const VisualRecord dynamic = registry_.create(scene_request(test::dynamic_scene(), true)).visual;
  EXPECT_EQ(dynamic.renderer_kind, visuals::RendererKind::SystemsDynamic);
  EXPECT_EQ(dynamic.metadata["visualKind"], "systems-dynamic");
  EXPECT_EQ(dynamic.metadata["beatCount"], 1);
  EXPECT_EQ(dynamic.metadata["durationMs"], 1000);
  EXPECT_EQ(dynamic.metadata["posterTimeMs"], 500);
  EXPECT_EQ(dynamic.metadata["reducedMotion"], "poster");
  EXPECT_EQ(dynamic.metadata["renderStatus"], "ready");
}

TEST_F(CreateTest, ReservedMetadataIsNotTakenFromTheCreator) {
  visuals::VisualCreateRequest request = note_request();
  // These keys record what the application established, such as a passed gate or a finished
  // drawing. If a request could set them, a new visual could claim results it does not have, so
  // all but presentation are removed.
  request.metadata = json{{"qualityGate", {{"ready", true}, {"revision", 1}}},
                          {"renderStatus", "ready"},
                          {"bindingsUpgrade", {}},
                          {"tsxDigest", "x"},
                          {"tsxPath", "y"},
                          {"authoringReviews", json::array()},
                          {"presentation", "pane"}};
  EXPECT_EQ(registry_.create(request).visual.metadata, (json{{"presentation", "pane"}}));
}

TEST_F(CreateTest, PlaceholderSessionCommitsWithTheVisualOnly) {
  visuals::VisualCreateRequest request = note_request();
  request.session_id = "s-new";
  request.run_id = "no-such-run";  // the foreign key fails the insert
  // rfind with position 0 tests for a prefix: the chain must begin with the failed step, whatever
  // the database says after it.
  EXPECT_EQ(test::error_chain([&] { registry_.create(request); }).rfind("insert visual: ", 0), 0u);
  // The placeholder session belongs to the same transaction as the visual, so the failed insert
  // takes it away again.
  EXPECT_EQ(count("sessions"), 0);

  request.run_id.reset();
  const VisualChange made = registry_.create(request);
  EXPECT_EQ(count("sessions"), 1);
  // The session area's placeholder, the same row an event of an unknown session gets.
  EXPECT_EQ(count(R"(sessions WHERE title = 'Session s-new' AND runtime_target_kind = 'local' AND )"
                  R"(target_json = '{"adapter":null,"kind":"local","model":"devure-xs-2.1"}')"),
            1);
  EXPECT_EQ(made.event.session_id, "s-new");
  // The creation is the first event of the new session, so its sequence starts at 1.
  EXPECT_EQ(made.event.session_sequence, 1);
}

TEST_F(CreateTest, UpgradedBindingsAreReportedAfterTheCommit) {
  test::RecordingDiagnostics diagnostics;
  registry_.attach_diagnostics(diagnostics.service());
  visuals::VisualCreateRequest request = note_request();
  request.session_id = "s1";
  // Bindings without slots or a schema version are upgraded: the title key becomes a slot named
  // "title", and the form is reported as upgraded_prop_bag.
  request.bindings = json{{"title", "Hello"}};  // a property bag

  // Capturing must start before the creation, which writes the line to standard error while it
  // runs.
  testing::internal::CaptureStderr();
  const VisualRecord v = registry_.create(request).visual;
  const std::string err = testing::internal::GetCapturedStderr();
  // The line names the id the visual was created under, which was generated because the request
  // gave none.
  EXPECT_EQ(err, "orvex-desktop: upgraded upgraded_prop_bag visual bindings for " + v.id +
                     " rev 1 (template note.card.v1, slots [\"title\"]); writers must send orvex.visual-bindings.v1\n");
  EXPECT_EQ(v.bindings["schemaVersion"], "orvex.visual-bindings.v1");

  const std::vector<diagnostics::DiagnosticEvent> reported = diagnostics.events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].code, "visual_bindings_upgraded");
  EXPECT_EQ(reported[0].severity, diagnostics::Severity::warn);
  EXPECT_EQ(reported[0].message, "upgraded upgraded_prop_bag visual bindings to orvex.visual-bindings.v1");
  // Visual, revision and session travel in the correlation, while the details hold just the
  // template, the form and the slot names.
  EXPECT_EQ(reported[0].correlation.visual_id, v.id);
  EXPECT_EQ(reported[0].correlation.visual_revision, 1);
  EXPECT_EQ(reported[0].correlation.session_id, "s1");
  EXPECT_EQ(reported[0].details,
            (json{{"template_id", "note.card.v1"}, {"form", "upgraded_prop_bag"}, {"slots", {"title"}}}));

  testing::internal::CaptureStderr();
  registry_.create(note_request());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Bindings that needed no upgrade report nothing, so the count stays at the one event from
  // before.
  EXPECT_EQ(diagnostics.events().size(), 1u);
}

// A drawing that fails, whatever its step, is recorded in the committed visual: the creation
// succeeds and its event is still there to publish.
TEST_F(CreateTest, FailedDrawingAfterTheCommitIsRecorded) {
  test::RecordingDiagnostics diagnostics;
  struct Case {
    const char* name;
    const char* child;
    const char* error;
  };
  // In the first case the shell kills itself with a signal and so has no exit code, which is
  // reported as -1. In the second it writes an SVG to the output path it gets as fifth argument;
  // the reference is spelled FILE, so the check must ignore case.
  const std::vector<Case> cases = {
      {"killed child", "kill -KILL $$\n", "mermaid child exited -1"},
      // Passes the driver's checks but not the registry's: a file reference in the markup.
      {"refused svg",
       "printf '%s' '<svg width=\"10\" height=\"10\" style=\"background:url(FILE:///etc/passwd)\"></svg>' > \"$5\"\n",
       "rendition svg failed safety checks"},
  };
  for (const Case& c : cases) {
    // A registry whose drawing child is the given script, so that drawing fails while everything
    // before it works.
    std::unique_ptr<VisualRegistry> failing = registry_with_child(c.child);
    failing->attach_diagnostics(diagnostics.service());
    // Must return normally: the visual is already committed when the child fails, and the caller
    // still needs the event.
    const VisualChange made = failing->create(mermaid_request());
    const VisualRecord& v = made.visual;
    EXPECT_EQ(made.event.kind, "visual.created") << c.name;
    EXPECT_EQ(v.metadata["renderStatus"], "failed") << c.name;
    EXPECT_EQ(v.metadata["renderError"], c.error) << c.name;
    // A failed drawing leaves neither a preview nor a rendition, so no half-made picture can be
    // shown.
    EXPECT_FALSE(v.preview_digest) << c.name;
    EXPECT_TRUE(registry_.list_renditions(v.id).empty()) << c.name;
    EXPECT_EQ(last_event("visual.render_failed").payload,
              (json{{"visualId", v.id}, {"revision", 1}, {"diagramKind", "flowchart"}, {"error", c.error}}))
        << c.name;
    // The recorder is shared by both cases and keeps the earlier reports, hence the look at the
    // last one.
    const std::vector<diagnostics::DiagnosticEvent> reported = diagnostics.events();
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.back().code, "visual_render_failed");
    EXPECT_EQ(reported.back().message, c.error);
    EXPECT_EQ(reported.back().details, (json{{"diagram_kind", "flowchart"}, {"template_id", "diagram.mermaid.v1"}}));
  }
}

// Visible text is not a reference: labels that read "file:" draw.
TEST_F(CreateTest, FileInALabelDraws) {
  // "Profile:" contains "file:" as a part, and the second label starts with it, so a plain search
  // of the whole markup would refuse this drawing.
  const VisualRecord v = registry_.create(mermaid_request("flowchart LR\n  A[Profile: admin] --> B[file: notes]\n")).visual;
  EXPECT_EQ(v.metadata["renderStatus"], "ready") << v.metadata.dump();
  ASSERT_TRUE(v.preview_digest);
  // The label must arrive in the SVG as written, not be removed to get past the check.
  EXPECT_NE(store().get_bytes("previews", *v.preview_digest).find("file: notes"), std::string::npos);
}

}  // namespace
}  // namespace orvex::visual_registry
