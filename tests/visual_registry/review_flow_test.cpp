// The agent's review loop end to end: the real orvex-visuals-mcp, started for each call as the
// agent starts it, talks to a real tool loopback server over the real registry. A Mermaid visual
// is created, rendered, captured at two viewports, reviewed, made ready and sealed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base64.h"
#include "core/json.h"
#include "core/process.h"
#include "ipc/tool_loopback_server.h"
#include "storage/committed_events.h"
#include "support/files.h"
#include "support/scene_fixtures.h"
#include "visual_registry/registry_fixture.h"
#include "visual_registry/routes.h"

namespace orvex::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Throws when the variable is unset, so a run without it fails with that name in its message and
// not with a program that could not be started.
std::string program() {
  const char* bin = std::getenv("ORVEX_TEST_BIN_DIR");
  if (bin == nullptr) throw std::runtime_error("ORVEX_TEST_BIN_DIR is not set");
  return (fs::path(bin) / "orvex-visuals-mcp").string();
}

// The pixel size written in a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& bytes) {
  // Each char passes through uint8_t before it is widened. Where char is signed, a byte such as
  // 0xB0 would otherwise become negative and its sign bits would overwrite the higher bytes. The
  // bytes 00 00 04 B0 give 1200.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  // A PNG opens with an 8-byte signature, then the 4-byte length and 4-byte type of its IHDR
  // chunk, so the width starts at byte 16 and the height at byte 20. The caller must pass at least
  // 24 bytes.
  return {be32(16), be32(20)};
}

// Runs the server in the test process and the tool program as a child process. Both work on the
// base fixture's data directory, so a test can change the registry directly through visuals_ and
// see the effect through a tool call, or the other way round.
class ReviewFlowTest : public RegistryTest {
 protected:
  ReviewFlowTest() {
    // The same directory is handed to the server below. The two variables removed next could
    // otherwise carry values from the surrounding environment into the test.
    env_.set("ORVEX_DESKTOP_DATA_ROOT", data_.path().string());
    env_.unset("ORVEX_VISUALS_IPC_FILE");
    env_.unset("ORVEX_SESSION_ID");
    auto [sender, receiver] = storage::EventBroadcast::create(64);
    receiver_ = std::make_shared<storage::EventBroadcast::Receiver>(std::move(receiver));
    shared_->put(std::make_shared<storage::CommittedEvents>(std::move(sender)));
    shared_->put(visuals_);
    auto routes = std::make_shared<ipc::RouteTable>();
    visual_registry::register_routes(*routes);
    server_ = ipc::spawn_tool_loopback_server(data_.path(), ipc::RouteContext{shared_, nullptr, nullptr}, routes);
  }

  // One tools/call through a fresh orvex-visuals-mcp: the call's tool result.
  json call(const std::string& tool, const json& arguments) {
    // dump() without an indent writes a single line and escapes line breaks inside strings, so a
    // diagram source with several lines still makes one request line, ended by the newline added
    // here.
    RunOptions run;
    run.input = json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", arguments}}}}.dump() + "\n";
    // A tool call that is refused is still expected to end with exit code 0: the refusal travels
    // in the result's isError, which is why tests of refusals can use this method too.
    RunOutput output = run_to_completion({program()}, SpawnOptions{}, std::chrono::seconds(60), run);
    EXPECT_EQ(output.status.code(), 0) << output.err;
    json reply = json::parse(output.out.substr(0, output.out.find('\n')));
    return reply["result"];
  }
  // For calls that must succeed. A refused call is recorded as a failure but does not stop the
  // test; without structuredContent the caller gets a null value.
  json value(const std::string& tool, const json& arguments) {
    json result = call(tool, arguments);
    EXPECT_FALSE(result.value("isError", false)) << tool << ": " << result.dump();
    return result["structuredContent"];
  }

  // Built on the base class's storage, which therefore outlives it. Members are destroyed in
  // reverse order, so the fixture lets go of the server before the shared objects and this
  // registry.
  std::shared_ptr<visual_registry::VisualRegistry> visuals_ =
      std::make_shared<visual_registry::VisualRegistry>(storage_.database, storage_.content_store());
  std::shared_ptr<contract::SharedObjects> shared_ = std::make_shared<contract::SharedObjects>();
  std::shared_ptr<storage::EventBroadcast::Receiver> receiver_;
  std::shared_ptr<ipc::ToolLoopbackServer> server_;
};

// Nothing here changes the diagram after its creation, so each later step names revision 1;
// rendering it again does not raise the number.
TEST_F(ReviewFlowTest, MermaidVisualFromCreateToSeal) {
  json created = value("visual_create", {{"template_id", "diagram.mermaid.v1"}, {"instance_id", "flow"},
                                         {"title", "Flow"}, {"content", "flowchart LR\n  A --> B\n  B --> C\n"}});
  EXPECT_EQ(created["visual"]["id"], "flow");
  EXPECT_EQ(created["visual"]["sourceAgentId"], "mcp");
  EXPECT_EQ(value("visual_render", {{"visual_id", "flow"}})["visual"]["metadata"]["renderStatus"], "ready");

  // All nine checks pass and are sent unchanged for both widths, so the two reviews differ only in
  // viewport and screenshot.
  json checks = json::object();
  for (const char* check : {"rendered", "noOverflow", "primarySurfaceVisible", "temporalControls", "traceInspector",
                            "realEvidence", "screenshotInspected", "noTextCollisions", "focalDensity"}) {
    checks[check] = true;
  }
  for (int width : {1200, 390}) {
    // Uses call() because the image sits in the result's content, next to the structuredContent
    // that value() would return alone.
    json result = call("visual_capture_review", {{"visual_id", "flow"}, {"viewport", {{"width", width}, {"height", 800}}}});
    ASSERT_FALSE(result.value("isError", false)) << result.dump();
    const json& captured = result["structuredContent"];
    EXPECT_EQ(captured["capture_mode"], "deterministic-svg");
    EXPECT_EQ(captured["observations"], nullptr);
    const std::string shot = captured["screenshot_path"];
    // The name holds id, revision and viewport, as in flow-r1-1200x800.png, so the capture at
    // width 390 does not overwrite the first.
    EXPECT_EQ(shot, (data_.path() / "visual-review-captures" / ("flow-r1-" + std::to_string(width) + "x800.png")).string());
    // The PNG on disk is exactly the viewport and is the image handed to the agent.
    const std::string bytes = slurp(shot);
    EXPECT_EQ(png_size(bytes), std::make_pair(std::uint32_t(width), std::uint32_t(800)));
    ASSERT_EQ(result["content"].size(), 2u);
    EXPECT_EQ(result["content"][1]["mimeType"], "image/png");
    EXPECT_EQ(base64_decode(result["content"][1]["data"].get<std::string>()), bytes);
    // The capture drew the light pane rendition the desktop serves.
    artifacts::VisualAsset light = visuals_->visual_rendition("flow", "svg", "light", "pane");
    // The SVG that was drawn lies beside the PNG under the same name, only with another extension.
    EXPECT_EQ(slurp(fs::path(shot).replace_extension(".svg")), base64_decode(light.base64));

    json reviewed = value("visual_review", {{"visual_id", "flow"}, {"revision", 1}, {"viewport", {{"width", width}, {"height", 800}}},
                                            {"checks", checks}, {"findings", json::array()}, {"screenshot_path", shot}});
    // The review request carries no capture time, only the screenshot's path, so a match shows
    // that the time was taken from the recorded capture.
    EXPECT_EQ(reviewed["visual"]["metadata"]["authoringReviews"].back()["captureTime"], captured["capture_time"]);
  }
  EXPECT_EQ(value("visual_mark_ready", {{"visual_id", "flow"}, {"revision", 1}})["ready"], true);
  json sealed = value("visual_seal", {{"visual_id", "flow"}, {"revision", 1}});
  EXPECT_EQ(sealed["seal"]["visualId"], "flow");
  EXPECT_EQ(value("visual_get_seal", {{"receipt_digest", sealed["seal"]["receiptDigest"]}})["bundle"]["seal"],
            sealed["seal"]);
  EXPECT_EQ(value("visual_list_seals", {{"visual_id", "flow"}})["seals"].size(), 1u);
}

// The visual is created directly in the registry the server shares. Passing no theme to
// visual_rendition asks for the scene's own, and the capture must have used the same one.
TEST_F(ReviewFlowTest, SceneIsCapturedInItsOwnTheme) {
  visuals::VisualCreateRequest request = scene_request(static_scene());
  request.id = "map";
  visuals_->create(request);
  json captured = value("visual_capture_review", {{"visual_id", "map"}, {"viewport", {{"width", 800}, {"height", 600}}}});
  const std::string shot = captured["screenshot_path"];
  artifacts::VisualAsset own = visuals_->visual_rendition("map", "svg", std::nullopt, "pane");
  EXPECT_EQ(own.theme, "light");
  EXPECT_EQ(slurp(fs::path(shot).replace_extension(".svg")), base64_decode(own.base64));
}

TEST_F(ReviewFlowTest, IdsAreSentAsOneEncodedSegmentAndRefusedAsIds) {
  // Unencoded, the slash would split the path and the question mark would start a query. The
  // message repeats the encoded form, so the whole id arrived as one segment.
  json result = call("visual_get", {{"visual_id", "a/b?c"}});
  EXPECT_TRUE(result.value("isError", false));
  EXPECT_NE(result.dump().find("visual not found: a%2Fb%3Fc"), std::string::npos) << result.dump();
  json capture = call("visual_capture_review", {{"visual_id", "a/b?c"}, {"viewport", {{"width", 1200}, {"height", 800}}}});
  EXPECT_NE(capture.dump().find("invalid visual id"), std::string::npos) << capture.dump();
  // Used raw in a file name, this id would have put the capture in a folder named "a".
  EXPECT_FALSE(fs::exists(data_.path() / "visual-review-captures" / "a"));
}

}  // namespace
}  // namespace orvex::test
