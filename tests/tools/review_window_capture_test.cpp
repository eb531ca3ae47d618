// The window capture of a review against a stand-in for the desktop's routes on 127.0.0.1: the
// receipt records the window bounds the snapshot route answered, not the size asked for.
#include <gtest/gtest.h>

#include "core/json.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/http_server.h"
#include "support/roots.h"
#include "support/temp_dir.h"
#include "tools/connection.h"
#include "tools/review_capture.h"
#include "tools/visuals_calls.h"

namespace orvex::tools::visuals {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using orvex::test::Reply;

// A desktop whose window cannot grow past 1280x720 logical units.
struct SmallScreenDesktop {
  orvex::test::TempDir tmp;
  orvex::test::ScopedEnv env;
  orvex::test::HttpServer server;
  // Sent as observedBounds in the snapshot reply, and left out when empty. The handler reads it on
  // each request, so a change applies to the next capture.
  std::optional<json> observed_bounds = json{{"width", 1280}, {"height", 720}};

  // Writes a connection file with this server's address and points the environment variable at it,
  // which leads the capture's calls to the routes registered here.
  SmallScreenDesktop() {
    const fs::path file = tmp / "root" / "visuals-ipc.json";
    orvex::test::spit(file, json({{"url", server.base_url()}, {"token", "tok"}, {"path", file.string()}, {"pid", 1}}).dump());
    env.set(kVisualsIpcFileVariable, file.string());
    server.on("GET", "/v1/visuals/vis_w",
              Reply::json(200, R"({"visual":{"id":"vis_w","currentRevision":1,"rendererKind":"html"}})"));
    server.on("POST", "/v1/visuals/vis_w/show", Reply::json(200, "{}"));
    server.on("POST", "/v1/review-window/resize", [](const orvex::test::RecordedRequest& r) {
      const json asked = json::parse(r.body);
      // Width 1000 marks the call that puts the window back, since 1000x700 is the previous size
      // this route reports. That call is echoed, while any other size, such as 1600x1000, is
      // answered with 1280x720.
      const bool back = asked["width"] == 1000;
      json current = back ? asked : json{{"width", 1280}, {"height", 720}};
      return Reply::json(200, json{{"previous", {{"width", 1000}, {"height", 700}}}, {"current", current},
                                   {"scaleFactor", 1.0}, {"processId", 7}, {"windowLabel", "main"}}
                                  .dump());
    });
    server.on("POST", "/v1/review-window/snapshot", [this](const orvex::test::RecordedRequest& r) {
      const json asked = json::parse(r.body);
      // Writes a real image to the path the capture chose, at the size it asked for. The window
      // bounds are reported separately, so they need not match the image.
      render_svg_png("<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' height='5' "
                     "fill='black'/></svg>",
                     "light", asked["path"].get<std::string>(), asked["width"], asked["height"]);
      json reply = {{"path", asked["path"]}, {"width", asked["width"]}, {"height", asked["height"]}};
      if (observed_bounds) reply["observedBounds"] = *observed_bounds;
      return Reply::json(200, reply.dump());
    });
    // Revision 1 equals the currentRevision of the visual route above, so the observation belongs
    // to the current revision.
    server.on("GET", "/v1/review-observations/vis_w", Reply::json(200, R"({"observation":{"renderedRevision":1}})"));
  }

  // Asks for 1600x1000, more than the resize route grants, so that the requested and the granted
  // size differ in the receipt.
  json capture() {
    return capture_review({{"visual_id", "vis_w"}, {"viewport", {{"width", 1600}, {"height", 1000}}}});
  }
};

TEST(ReviewWindowCapture, RecordsTheBoundsTheSnapshotRouteAnswered) {
  SmallScreenDesktop desktop;
  const json captured = desktop.capture();
  EXPECT_EQ(captured["capture_mode"], "desktop-window");
  const fs::path shot = captured["screenshot_path"].get<std::string>();
  // The receipt lies beside the screenshot under the same stem: a shot.png would pair with
  // shot.observations.json.
  const json receipt = json::parse(orvex::test::slurp(fs::path(shot).replace_extension(".observations.json")));
  EXPECT_EQ(receipt["window"]["observedBounds"], (json{{"width", 1280}, {"height", 720}}));
  EXPECT_EQ(receipt["window"]["requestedViewport"], (json{{"width", 1600}, {"height", 1000}}));
  EXPECT_EQ(receipt["window"]["resizedViewport"], (json{{"width", 1280}, {"height", 720}}));

  // A snapshot answer without bounds is a failed capture, and the window is still put back.
  desktop.observed_bounds.reset();
  EXPECT_EQ(orvex::test::error_message([&] { desktop.capture(); }),
            "DesktopWindowCaptureFailed: the Desktop window snapshot reported no window bounds");
  const std::vector<orvex::test::RecordedRequest> sent = desktop.server.requests();
  // The failed capture ran last, so the final recorded request is its own. A resize to 1000x700,
  // the previous size the route reported, shows that the window is restored on the error path too.
  EXPECT_EQ(sent.back().path, "/v1/review-window/resize");
  EXPECT_EQ(json::parse(sent.back().body), (json{{"width", 1000}, {"height", 700}}));
}

}  // namespace
}  // namespace orvex::tools::visuals
