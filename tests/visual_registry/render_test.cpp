// Drawing diagram visuals on request: what a success and a failed drawing record, what is
// refused before anything is stored, and the registry's last checks of an SVG.
#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <map>

#include "core/process.h"

#include "support/errors.h"
#include "support/recording_diagnostics.h"
#include "visual_registry/registry_fixture.h"
#include "visual_registry/render_checks.h"

namespace orvex::visual_registry {
namespace {

using nlohmann::json;
using test::error_chain;
using test::error_message;
using visuals::VisualRecord;
using orvex::Child;
using orvex::ExitStatus;

class RenderTest : public test::RegistryTest {
 protected:
  // Points the visual at stored bytes the creation would have refused.
  void replace_source(const std::string& id, const std::string& bytes) {
    const std::string digest = store().put_bytes("blobs", bytes);
    db().with_conn([&](storage::Connection& c) {
      c.execute("UPDATE visuals SET content_digest = ?2 WHERE id = ?1", id, digest);
    });
  }
};

TEST_F(RenderTest, AFailedDrawingIsRecordedAndAReRenderClearsIt) {
  test::RecordingDiagnostics diagnostics;
  const VisualRecord drawn = registry_.create(mermaid_request()).visual;
  std::unique_ptr<VisualRegistry> killed = registry_with_child("kill -KILL $$\n");
  // Without diagnostics attached the failure is recorded all the same.
  EXPECT_EQ(killed->render_mermaid(drawn.id).metadata["renderStatus"], "failed");
  killed->attach_diagnostics(diagnostics.service());

  const VisualRecord failed = killed->render_mermaid(drawn.id);
  EXPECT_EQ(failed.metadata["renderStatus"], "failed");
  EXPECT_EQ(failed.metadata["renderError"], "mermaid child exited -1");
  EXPECT_EQ(failed.preview_digest, drawn.preview_digest);  // the last good picture stays
  EXPECT_EQ(failed.status, drawn.status);
  EXPECT_EQ(failed.current_revision, 1);
  const std::vector<diagnostics::DiagnosticEvent> reported = diagnostics.events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].component, "visual-registry");
  EXPECT_EQ(reported[0].event, "visual.render.failed");
  EXPECT_EQ(reported[0].correlation.visual_id, drawn.id);

  const VisualRecord again = registry_.render_visual(drawn.id);
  EXPECT_EQ(again.metadata["renderStatus"], "ready");
  EXPECT_FALSE(again.metadata.contains("renderError"));
  EXPECT_EQ(kinds(), (std::vector<std::string>{"visual.created", "visual.render_requested", "visual.rendered",
                                               "visual.render_requested", "visual.render_failed",
                                               "visual.render_requested", "visual.render_failed",
                                               "visual.render_requested", "visual.rendered"}));
}

TEST_F(RenderTest, ADiagramTheRendererRefusesIsRecordedAndReportedInItsWords) {
  test::RecordingDiagnostics diagnostics;
  registry_.attach_diagnostics(diagnostics.service());
  const std::string words = "Vurl Mermaid renderer: Parse error at line 3: Unrecognized gitGraph command: cherry-pick";
  const VisualRecord failed = registry_.create(mermaid_request("gitGraph\n  commit\n  cherry-pick id: \"x\"\n")).visual;
  EXPECT_EQ(failed.metadata["renderStatus"], "failed");
  EXPECT_EQ(failed.metadata["renderError"], words);
  EXPECT_EQ(last_event("visual.render_failed").payload["error"], words);
  const std::vector<diagnostics::DiagnosticEvent> reported = diagnostics.events();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].message, words);
}

TEST_F(RenderTest, RefusalsStoreNothing) {
  const VisualRecord mermaid = registry_.create(mermaid_request()).visual;
  const VisualRecord note = registry_.create(note_request()).visual;
  const std::size_t events_before = events().size();

  EXPECT_EQ(error_message([&] { registry_.render_visual(note.id); }),
            "visual " + note.id + " has no dedicated renderer");
  EXPECT_EQ(error_message([&] { registry_.render_systems(mermaid.id); }),
            "visual " + mermaid.id + " is not a systems diagram");
  EXPECT_EQ(error_message([&] { registry_.render_mermaid(note.id); }), "visual " + note.id + " is not a mermaid diagram");
  EXPECT_EQ(error_message([&] { registry_.render_visual("vis_none"); }), "visual not found: vis_none");

  replace_source(mermaid.id, std::string(70000, 'a'));
  EXPECT_EQ(error_message([&] { registry_.render_visual(mermaid.id); }), "mermaid source exceeds 65536 bytes (got 70000)");
  replace_source(mermaid.id, "flowchart LR\n A[\xff]\n");
  EXPECT_EQ(error_message([&] { registry_.render_visual(mermaid.id); }), "mermaid source must be UTF-8");
  db().with_conn([&](storage::Connection& c) { c.execute("UPDATE visuals SET content_digest = NULL"); });
  EXPECT_EQ(error_message([&] { registry_.render_visual(mermaid.id); }), "diagram.mermaid.v1 requires content");

  EXPECT_EQ(events().size(), events_before);
  EXPECT_EQ(registry_.get(mermaid.id).metadata["renderStatus"], "ready");
}

// Outside a create or update, an SVG the registry refuses fails the call; only the request to
// draw stays in the journal.
TEST_F(RenderTest, ARefusedSvgFailsAPlainRender) {
  const VisualRecord drawn = registry_.create(mermaid_request()).visual;
  std::unique_ptr<VisualRegistry> unsafe =
      registry_with_child("printf '%s' '<svg width=\"4\" height=\"4\"><!-- file:x --></svg>' > \"$5\"\n");
  EXPECT_EQ(error_message([&] { unsafe->render_mermaid(drawn.id); }), "rendition svg failed safety checks");
  EXPECT_EQ(kinds().back(), "visual.render_requested");
  EXPECT_EQ(registry_.get(drawn.id).updated_at, drawn.updated_at);
}

TEST_F(RenderTest, ScenesAndMetadataOfOtherShapes) {
  json scene = test::static_scene();
  scene["theme"] = "technical-dark";
  const VisualRecord dark = registry_.create(scene_request(scene)).visual;
  const std::vector<artifacts::VisualRendition> renditions = registry_.list_renditions(dark.id);
  ASSERT_EQ(renditions.size(), 2u);
  EXPECT_EQ(renditions[0].theme, "dark");
  EXPECT_EQ(renditions[0].renderer_version, "forgeway-systems-svg.1");
  EXPECT_EQ(dark.metadata["visualKind"], "systems");
  EXPECT_EQ(last_event("visual.rendered").payload["visualKind"], "systems");

  visuals::VisualCreateRequest request = mermaid_request();
  request.metadata = json::array();
  const VisualRecord plain = registry_.create(request).visual;
  EXPECT_EQ(plain.metadata, json::array());
  EXPECT_TRUE(plain.preview_digest);
}

TEST_F(RenderTest, SvgChecks) {
  struct Case {
    const char* name;
    std::string svg;
    std::string chain;
  };
  const std::string refused = "rendition svg failed safety checks";
  const std::vector<Case> cases = {
      {"plain", "  <svg><text>ok</text></svg>", test::kNoError},
      {"xml declaration", "<?xml version=\"1.0\"?><svg/>", test::kNoError},
      {"file: in visible text", "<svg><text>Profile: file: x</text><title>file:</title></svg>", test::kNoError},
      {"not svg", "<html/>", "rendition is not svg"},
      {"too short", "<sv", "rendition is not svg"},
      {"xml without svg", "<?xml version=\"1.0\"?><html/>", "rendition is not svg"},
      {"not UTF-8", "<svg>\xff</svg>", "rendition is not UTF-8: bytes are not valid UTF-8"},
      {"script", "<svg><SCRIPT>x</SCRIPT></svg>", refused},
      {"external link", "<svg><a HREF=\"https://x\">x</a></svg>", refused},
      {"file reference in an attribute", "<svg><image href='FILE:///etc/passwd'/></svg>", refused},
      {"attribute holding \">\"", "<svg><g data-x=\"a>b\" style=\"url(file:x)\"/></svg>", refused},
      {"file reference in a style element", "<svg><style>a{fill:url(file:x)}</style></svg>", refused},
      {"file reference in CDATA", "<svg><![CDATA[file:x]]></svg>", refused},
  };
  for (const Case& c : cases) EXPECT_EQ(error_chain([&] { validate_svg_bytes(c.svg); }), c.chain) << c.name;

  const std::string stream = "diagram.mermaid.v1 must not bind slot stream";
  EXPECT_EQ(error_message([] { refuse_mermaid_stream_slot(json::parse(R"({"slots":[1,{"slot":"stream"}]})")); }),
            stream);
  for (const char* accepted : {R"({"slots":{"slot":"stream"}})", R"({"slots":[{"slot":"rows"}]})", "{}", "[]"}) {
    EXPECT_EQ(error_message([&] { refuse_mermaid_stream_slot(json::parse(accepted)); }), test::kNoError) << accepted;
  }
}

TEST_F(RenderTest, VisualsLeftQueuedByAKilledProcessAreDrawnAtTheNextStart) {
  // A desktop creating three diagrams at once is killed while all three are being drawn: each
  // render child waits until all have started, then the first to take the "kill" folder kills the
  // desktop (the parent of the process watcher that started the child). Only one kills: once the
  // desktop is dead its watcher's parent is the test's own watcher, the subreaper above it.
  const std::filesystem::path started = bin_.path() / "started";
  std::filesystem::create_directories(started);
  const std::filesystem::path killer = test::write_fake_program(
      bin_.path(), "killer",
      "touch '" + started.string() + "'/$$\n"
      "while [ \"$(ls '" + started.string() + "' | wc -l)\" -lt 3 ]; do sleep 0.01; done\n"
      "mkdir '" + (bin_.path() / "kill").string() + "' 2>/dev/null && kill -KILL \"$(cut -d' ' -f4 /proc/$PPID/stat)\"\n"
      "exit 1\n");
  const VisualRecord drawn_before = registry_.create(mermaid_request()).visual;
  env_.set(visuals::mermaid::kChildCountVariable, "3");  // all three children at once, on any machine
  Child desktop = spawn({std::filesystem::read_symlink("/proc/self/exe").string(), "__create-visuals",
                         data_.path().string(), killer.string(), "3"});
  std::optional<ExitStatus> ended = desktop.wait_for(std::chrono::minutes(2));
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(ended->signal(), SIGKILL) << ended->to_string();

  auto statuses = [&] {
    std::map<std::string, std::string> out;
    for (const VisualRecord& visual : registry_.list({})) {
      out[visual.id] = visual.metadata.value("renderStatus", "");
    }
    return out;
  };
  std::map<std::string, std::string> left = statuses();
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const auto& row) { return row.second == "queued"; }), 3);
  EXPECT_TRUE(db().integrity_ok());

  // The next start draws exactly those, with the real child, and only once.
  EXPECT_EQ(registry_.redraw_unfinished(), 3u);
  for (const auto& [id, status] : statuses()) {
    EXPECT_EQ(status, "ready") << id;
    EXPECT_TRUE(registry_.get(id).preview_digest.has_value()) << id;
  }
  EXPECT_EQ(registry_.redraw_unfinished(), 0u);
  std::vector<std::string> all = kinds();
  EXPECT_EQ(std::count(all.begin(), all.end(), "visual.rendered"), 4);
  EXPECT_EQ(registry_.get(drawn_before.id).updated_at, drawn_before.updated_at);
}

// A drawing stopped by a time limit says more about the machine than about the diagram: it is
// drawn once more when the visual is read or at the next start, and a second failure is the last.
TEST_F(RenderTest, ADrawingStoppedByATimeLimitIsTriedOnceMore) {
  using std::chrono::milliseconds;
  const std::string timed_out = "mermaid render timed out after 200ms of wall-clock time";
  std::unique_ptr<VisualRegistry> stuck = registry_with_child("exec sleep 600\n", WorkLimit{milliseconds(60000), milliseconds(200)});
  std::unique_ptr<VisualRegistry> broken = registry_with_child("exit 1\n");
  auto requests = [&] {
    std::vector<std::string> all = kinds();
    return std::count(all.begin(), all.end(), "visual.render_requested");
  };

  // Read while the machine is still too slow: one more try, marked as the last.
  const VisualRecord read_visual = registry_.create(mermaid_request()).visual;
  EXPECT_EQ(stuck->render_mermaid(read_visual.id).metadata["renderError"], timed_out);
  const auto before = requests();
  const VisualRecord retried = stuck->read(read_visual.id);
  EXPECT_EQ(requests(), before + 1);
  EXPECT_EQ(retried.metadata["renderStatus"], "failed");
  EXPECT_EQ(retried.metadata["renderRetried"], true);
  EXPECT_EQ(stuck->read(read_visual.id).metadata, retried.metadata);
  EXPECT_EQ(requests(), before + 1);

  // Read once the machine has room again: drawn.
  const VisualRecord read_later = registry_.create(mermaid_request("flowchart TD\n  C --> D\n")).visual;
  stuck->render_mermaid(read_later.id);
  const VisualRecord drawn = registry_.read(read_later.id);
  EXPECT_EQ(drawn.metadata["renderStatus"], "ready");
  EXPECT_FALSE(drawn.metadata.contains("renderRetried"));
  EXPECT_FALSE(drawn.metadata.contains("renderError"));

  // At the next start only a first time-out is drawn again; a failure of the drawing itself and
  // a second time-out stay as they are.
  const VisualRecord at_start = registry_.create(mermaid_request("flowchart TD\n  E --> F\n")).visual;
  stuck->render_mermaid(at_start.id);
  const VisualRecord failing = registry_.create(mermaid_request("flowchart TD\n  G --> H\n")).visual;
  EXPECT_EQ(broken->render_mermaid(failing.id).metadata["renderError"], "mermaid child exited 1");
  EXPECT_EQ(registry_.redraw_unfinished(), 1u);
  EXPECT_EQ(registry_.get(at_start.id).metadata["renderStatus"], "ready");
  EXPECT_EQ(registry_.get(failing.id).metadata["renderStatus"], "failed");
  EXPECT_EQ(registry_.get(read_visual.id).metadata, retried.metadata);
  EXPECT_EQ(registry_.redraw_unfinished(), 0u);
}

}  // namespace
}  // namespace orvex::visual_registry
