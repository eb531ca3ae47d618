// The visual routes of the tool loopback server, routed through the real route table over a real
// registry: matching and ids, the render, rendition, seal and template routes, the review window,
// capture receipts, and the review loop up to a sealed revision.
#include "visual_registry/routes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/json.h"
#include "storage/committed_events.h"
#include "support/errors.h"
#include "support/route_harness.h"
#include "visual_registry/registry_fixture.h"
#include "visual_registry/rendered_observations.h"

namespace orvex::test {
namespace {

using nlohmann::json;

// The window of a display with a fixed scale; sizes are set in logical units.
class FakeWindow : public contract::ReviewWindow {
 public:
  // The size is in physical pixels, while set_size takes logical units, so the scale must be
  // multiplied in on the way in and divided out by whoever reads inner_size.
  explicit FakeWindow(double scale, contract::PixelSize size) : scale_(scale), size_(size) {}
  bool has_window(std::string_view label) override { return present && label == "main"; }
  double scale_factor(std::string_view) override { return scale_; }
  contract::PixelSize inner_size(std::string_view) override {
    // The same mutex guards set_size, so a reader never sees the width of one resize with the
    // height of another.
    std::lock_guard hold(mutex_);
    return size_;
  }
  void set_size(std::string_view, double width, double height) override {
    // Fractions stay in the record of calls; the fake keeps whole physical pixels.
    std::lock_guard hold(mutex_);
    // Recorded before scaling and capping, so a test can tell what was asked for from what the
    // window became.
    set_calls.emplace_back(width, height);
    // The cast truncates: 450.5 logical units at scale 2 become exactly 901 pixels, but a product
    // with a fraction would lose it.
    size_ = {static_cast<std::int64_t>(width * scale_), static_cast<std::int64_t>(height * scale_)};
    // Each axis is capped by itself, so the shape of the window may change. A request for
    // 4800x3600 pixels under a 2560x1440 limit ends at 2560x1440.
    if (largest) size_ = {std::min(size_.width, largest->width), std::min(size_.height, largest->height)};
  }
  // Leaves three bytes that are no real image and ignores the asked width and height, so tests can
  // check that the file exists but nothing about its picture.
  void snapshot_png(std::string_view, const std::filesystem::path& png, std::int64_t, std::int64_t) override {
    std::ofstream(png) << "png";
  }
  std::int64_t process_id() override { return 812; }

  bool present = true;
  // In logical units and in call order. Calls a test makes directly on the fake are recorded along
  // with those from the routes.
  std::vector<std::pair<double, double>> set_calls;
  /// The largest inner size the screen allows, in physical pixels; none when unbounded.
  std::optional<contract::PixelSize> largest;

 private:
  std::mutex mutex_;
  double scale_;
  contract::PixelSize size_;
};

// Holds one registry, one fake window and one route table per test. Tests may prepare state
// directly through visuals_ or window_ and then look at it through the routes, because both sides
// share the same objects.
class RoutesTest : public RegistryTest {
 protected:
  RoutesTest() {
    // capture_folder() builds on this same directory, so the two have to change together or valid
    // captures would count as lying outside the review folder.
    env_.set("ORVEX_DESKTOP_DATA_ROOT", data_.path().string());
    // Clears a session id inherited from the shell that runs the tests; otherwise it could turn up
    // in events. A test that needs one sets it itself.
    env_.unset("ORVEX_SESSION_ID");
    auto [sender, receiver] = storage::EventBroadcast::create(64);
    // The receiving end stays with the fixture so that a test can poll which events were
    // broadcast, while the sender goes to the shared objects below.
    receiver_ = std::make_shared<storage::EventBroadcast::Receiver>(std::move(receiver));
    shared_->put(std::make_shared<storage::CommittedEvents>(std::move(sender)));
    shared_->put(visuals_);
    // The explicit type argument files the fake under the interface. Left to deduction it would be
    // filed under FakeWindow.
    shared_->put<contract::ReviewWindow>(window_);
    visual_registry::register_routes(routes_.table);
  }

  // Gives back the whole response, for tests that need the status or accept either outcome. The
  // two wrappers below are for calls with one expected outcome: ok yields the JSON reply, refused
  // the error message.
  ipc::JsonHttpResponse route(const std::string& method, const std::string& path, json body = nullptr) {
    return routes_.route(method, path, std::move(body));
  }
  json ok(const std::string& method, const std::string& path, json body = nullptr) { return routes_.ok(method, path, std::move(body)); }
  std::string refused(const std::string& method, const std::string& path, json body = nullptr) {
    return routes_.refused(method, path, std::move(body));
  }

  std::filesystem::path capture_folder() const { return data_.path() / "visual-review-captures"; }

  // A screenshot with its receipt, as the tool server leaves them.
  std::string capture(const std::string& id, std::int64_t revision, int width, json observation = nullptr,
                      std::filesystem::path folder = {}) {
    // An empty folder stands for the review capture folder; passing another one yields an
    // otherwise valid capture in the wrong place.
    if (folder.empty()) folder = capture_folder();
    std::filesystem::create_directories(folder);
    // The name carries id, revision and width, so capture("flow", 1, 1440) writes
    // flow-r1-1440x800.png. Repeating a call with the same arguments and folder overwrites the
    // same two files and returns the same path.
    const std::filesystem::path png = folder / (id + "-r" + std::to_string(revision) + "-" + std::to_string(width) + "x800.png");
    std::ofstream(png) << "png";
    // The id, revision and path must agree with the review that later names this screenshot. The
    // observation is null by default, which a review of these templates accepts.
    json receipt = {{"schemaVersion", "orvex.visual-capture-observation.v1"}, {"visualId", id},
                    {"revision", revision}, {"screenshotPath", png.string()}, {"captureTime", "2026-01-01T00:00:00+00:00"},
                    {"observation", observation}, {"window", nullptr}};
    std::ofstream(visual_registry::receipt_path(png)) << receipt.dump(2);
    return png.string();
  }

  // Seven checks apply to every visual here and a diagram adds two, which gives the nine required
  // checks that the review loop test expects.
  json passing_checks(bool diagram) const {
    json checks = json::object();
    for (const char* check : {"rendered", "noOverflow", "primarySurfaceVisible", "temporalControls", "traceInspector",
                              "realEvidence", "screenshotInspected"}) {
      checks[check] = true;
    }
    if (diagram) checks["noTextCollisions"] = checks["focalDensity"] = true;
    return checks;
  }
  // Builds a body that is accepted as long as the revision is current and the screenshot has a
  // matching receipt. The height is fixed at 800, so only the width tells two viewports apart.
  json review(std::int64_t revision, int width, const std::string& screenshot, json checks) const {
    return json{{"revision", revision}, {"viewport", {{"width", width}, {"height", 800}}}, {"checks", std::move(checks)},
                {"findings", json::array()}, {"screenshot_path", screenshot}};
  }

  std::shared_ptr<visual_registry::VisualRegistry> visuals_ =
      std::make_shared<visual_registry::VisualRegistry>(storage_.database, storage_.content_store());
  // At scale 2 these pixels are 1440x900 logical units, the size the resize replies are measured
  // against.
  std::shared_ptr<FakeWindow> window_ = std::make_shared<FakeWindow>(2.0, contract::PixelSize{2880, 1800});
  RouteHarness routes_;
  // Copied from routes_, so it must be declared after it: members are initialised in declaration
  // order, and the constructor body then fills these objects.
  std::shared_ptr<contract::SharedObjects> shared_ = routes_.shared;
  std::shared_ptr<storage::EventBroadcast::Receiver> receiver_;
};

TEST_F(RoutesTest, MatchesVisualPathsAndCutsIds) {
  visuals::VisualCreateRequest request = note_request();
  request.id = "abc";
  visuals_->create(request);

  // A limit that is not a number is passed over rather than refused, unlike the unknown status
  // below.
  EXPECT_EQ(ok("GET", "/v1/visuals?limit=ten")["visuals"].size(), 1u);
  EXPECT_EQ(refused("GET", "/v1/visuals?status=unknown"), "invalid visual status filter");
  // The path is a known one, but show answers to POST only, so the refusal names the method and
  // the path.
  EXPECT_EQ(refused("GET", "/v1/visuals/abc/show"), "unsupported visuals IPC route GET /v1/visuals/abc/show");
  EXPECT_EQ(refused("GET", "/v1/visuals/a/b"), "unsupported visuals path");
  // An empty id is not caught by the path matching; it goes to the lookup, and the message ends
  // with the empty id.
  EXPECT_EQ(refused("GET", "/v1/visuals/"), "visual not found: ");
  // An unknown action after an id is reported as a bad id, not as an unsupported route.
  EXPECT_EQ(refused("POST", "/v1/visuals/abc/unknown", json::object()), "invalid visual id");
  // The doubled slash does not become part of the id: the save still reaches abc.
  EXPECT_EQ(ok("POST", "/v1/visuals/abc//save")["visual"]["id"], "abc");
  EXPECT_EQ(ok("GET", "/v1/visuals/abc")["visual"]["id"], "abc");
  // An id the tool server percent-encoded reaches the registry as it came, never as a path.
  EXPECT_EQ(refused("GET", "/v1/visuals/a%2Fb%3Fc"), "visual not found: a%2Fb%3Fc");
  // Position 0 means the message starts with these words; whatever follows them is left open.
  EXPECT_EQ(refused("POST", "/v1/visuals", json{{"title", "no template"}}).find("missing field `templateId`"), 0u);
  EXPECT_EQ(refused("PUT", "/v1/visuals"), "unsupported visuals IPC route PUT /v1/visuals");
}

TEST_F(RoutesTest, ShowBroadcastsAndOtherWritesOnlyJournal) {
  visuals::VisualCreateRequest request = note_request();
  request.id = "abc";
  request.title = "Board";
  visuals_->create(request);
  // Without a body the fork takes the source's title and adds a suffix to it.
  json forked = ok("POST", "/v1/visuals/abc/fork");
  EXPECT_EQ(forked["visual"]["title"], "Board (fork)");
  EXPECT_EQ(forked["event"]["kind"], "visual.created");

  env_.set("ORVEX_SESSION_ID", "desk-1");
  // A numeric sessionId is not usable as a session, so the event falls back to the id from the
  // environment.
  json shown = ok("POST", "/v1/visuals/abc/show", json{{"sessionId", 7}});
  EXPECT_EQ(shown["opened"], true);
  EXPECT_EQ(shown["event"]["kind"], "visual.show");
  EXPECT_EQ(shown["event"]["sessionId"], "desk-1");
  // The first event received is already the show, which proves that the earlier create and fork
  // sent nothing. The second poll proves that show sent just one.
  auto sent = receiver_->try_recv();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->kind, "visual.show");
  EXPECT_FALSE(receiver_->try_recv().has_value());
}

// What an agent's tool call answers: a diagram with front matter is drawn, and a refused one
// carries the renderer's own words, from creation and from a render again.
TEST_F(RoutesTest, ADrawingIsAnsweredInTheRenderersOwnWords) {
  // The front matter has to be skipped before the diagram kind is read, or the leading dashes
  // would be taken for the diagram's first line.
  json titled = ok("POST", "/v1/visuals",
                   json{{"templateId", "diagram.mermaid.v1"}, {"id", "titled"},
                        {"content", "---\ntitle: How a visual gets drawn\n---\nflowchart BT\n  A --> B\n"}});
  EXPECT_EQ(titled["visual"]["metadata"]["renderStatus"], "ready");
  EXPECT_EQ(titled["visual"]["metadata"]["diagramKind"], "flowchart");

  const std::string words = "Vurl Mermaid renderer: Parse error at line 3: Unrecognized gitGraph command: cherry-pick";
  json created = ok("POST", "/v1/visuals",
                    json{{"templateId", "diagram.mermaid.v1"}, {"id", "git"},
                         {"content", "gitGraph\n  commit\n  cherry-pick id: \"x\"\n"}});
  // The request itself succeeds and the visual is stored. A failed drawing shows only in the
  // metadata, so callers have to look at renderStatus.
  EXPECT_EQ(created["visual"]["metadata"]["renderStatus"], "failed");
  EXPECT_EQ(created["visual"]["metadata"]["renderError"], words);
  EXPECT_EQ(ok("POST", "/v1/visuals/git/render")["visual"]["metadata"]["renderError"], words);
}

TEST_F(RoutesTest, RendersServesRenditionsAndSealsOnlyAReadyRevision) {
  visuals::VisualCreateRequest request = mermaid_request();
  request.id = "flow";
  visuals_->create(request);
  EXPECT_EQ(ok("POST", "/v1/visuals/flow/render")["visual"]["id"], "flow");
  EXPECT_FALSE(ok("GET", "/v1/visuals/flow/renditions")["renditions"].empty());
  json png = ok("GET", "/v1/visuals/flow/renditions/png")["rendition"];
  // A request for png is answered with the svg rendition, so the reply's format field, not the
  // path, tells what was served.
  EXPECT_EQ(png["format"], "svg");
  EXPECT_EQ(png["theme"], "light");
  EXPECT_EQ(refused("GET", "/v1/visuals/flow/renditions/svg?theme=sepia"), "unsupported rendition theme sepia");
  // When both spellings are given, size wins over size_class.
  EXPECT_EQ(ok("GET", "/v1/visuals/flow/renditions/svg?size=thumbnail&size_class=wide")["rendition"]["sizeClass"], "thumbnail");
  // A size of the wrong type still keeps size_class from being used, and the result is pane rather
  // than thumbnail.
  EXPECT_EQ(ok("GET", "/v1/visuals/flow/renditions/svg", json{{"size", 1}, {"size_class", "thumbnail"}})["rendition"]["sizeClass"], "pane");
  EXPECT_EQ(refused("GET", "/v1/visuals/renditions/svg"), "invalid rendition path");

  // The revision counts only in the body; in the query string it is as good as absent.
  EXPECT_EQ(refused("POST", "/v1/visuals/flow/seal?revision=1"), "seal requires exact revision");
  // 1.0 is parsed as a floating number, and the revision has to be a JSON integer.
  EXPECT_EQ(refused("POST", "/v1/visuals/flow/seal", json{{"revision", 1.0}}), "seal requires exact revision");
  // With a well-formed, current revision the request gets as far as the quality gate, which this
  // visual has not passed although it is rendered.
  EXPECT_EQ(refused("POST", "/v1/visuals/flow/seal", json{{"revision", 1}}), "visual revision has not passed the E1 quality gate");
  EXPECT_EQ(refused("GET", "/v1/seals/"), "invalid seal receipt digest");
  EXPECT_EQ(refused("GET", "/v1/seals/abc/share"), "invalid seal receipt digest");
  EXPECT_EQ(refused("POST", "/v1/seals/abc"), "unsupported visuals IPC route POST /v1/seals/abc");
  // A visual without seals gives an empty array, not an error.
  EXPECT_EQ(ok("GET", "/v1/seals?visual_id=&visualId=flow")["seals"], json::array());

  EXPECT_EQ(refused("GET", "/v1/visuals/templates/"), "invalid template id");
  // An id cannot contain a slash, so a trailing segment makes the whole rest of the path an
  // invalid id.
  EXPECT_EQ(refused("GET", "/v1/visuals/templates/x/annotations"), "invalid template id");
  EXPECT_EQ(ok("GET", "/v1/visuals/templates/note.card.v1")["template"]["id"], "note.card.v1");
  EXPECT_EQ(ok("GET", "/v1/visuals/templates?genre=DIAGRAM.MERMAID")["templates"].size(), 1u);
}

TEST_F(RoutesTest, ReviewLoopGatesTheSeal) {
  visuals::VisualCreateRequest request = mermaid_request();
  request.id = "flow";
  visuals_->create(request);
  // A Mermaid visual needs the two diagram checks as well; without them the reviews below would
  // not pass.
  const json checks = passing_checks(true);

  json authoring = ok("GET", "/v1/visuals/flow/authoring");
  EXPECT_EQ(authoring["authoring"]["requiredChecks"].size(), 9u);
  EXPECT_EQ(authoring["authoring"]["reviewCount"], 0);

  // One review is not enough, nor two at one width; a failing check names itself.
  ok("POST", "/v1/visuals/flow/reviews", review(1, 1440, capture("flow", 1, 1440), checks));
  // One review also means one width, so this message shows that the number of reviews is tested
  // before their widths.
  EXPECT_EQ(refused("POST", "/v1/visuals/flow/ready", json{{"revision", 1}}),
            "visual readiness requires at least two reviews of revision 1");
  // The same width again satisfies the count of two but still leaves a single distinct width.
  ok("POST", "/v1/visuals/flow/reviews", review(1, 1440, capture("flow", 1, 1440), checks));
  EXPECT_EQ(refused("POST", "/v1/visuals/flow/ready", json{{"revision", 1}}),
            "visual readiness requires reviews at two distinct viewport widths");
  json failing = checks;
  // A check passes only as the boolean true; the string "true" counts as failing. This review
  // brings the second width, so count and widths are now satisfied and the check itself is
  // reached.
  failing["focalDensity"] = "true";
  ok("POST", "/v1/visuals/flow/reviews", review(1, 390, capture("flow", 1, 390), failing));
  EXPECT_EQ(refused("POST", "/v1/visuals/flow/ready", json{{"revision", 1}}),
            "visual review is not passing required check focalDensity");

  // Only this visual's metadata holds the loop; start again cleanly on a fresh visual.
  request.id = "flow2";
  visuals_->create(request);
  ok("POST", "/v1/visuals/flow2/reviews", review(1, 1440, capture("flow2", 1, 1440), checks));
  json second = ok("POST", "/v1/visuals/flow2/reviews", review(1, 390, capture("flow2", 1, 390), checks));
  EXPECT_EQ(second["reviewCount"], 2);
  // Two passing reviews change nothing by themselves: the visual stays a draft until the ready
  // call.
  EXPECT_EQ(second["visual"]["status"], "draft");
  json ready = ok("POST", "/v1/visuals/flow2/ready", json{{"revision", 1}});
  EXPECT_EQ(ready["visual"]["status"], "saved");
  // Ready writes the quality gate into the metadata, and it is this gate that lets the seal below
  // through.
  EXPECT_EQ(ready["visual"]["metadata"]["qualityGate"]["reviewCount"], 2);
  json sealed = ok("POST", "/v1/visuals/flow2/seal", json{{"revision", 1}});
  EXPECT_EQ(sealed["event"]["kind"], "visual.sealed");
  const std::string digest = sealed["seal"]["receiptDigest"];
  EXPECT_EQ(ok("GET", "/v1/seals/" + digest)["bundle"]["seal"]["receiptDigest"], digest);

  // A later review withdraws the gate.
  json again = ok("POST", "/v1/visuals/flow2/reviews", review(1, 800, capture("flow2", 1, 800), checks));
  EXPECT_FALSE(again["visual"]["metadata"].contains("qualityGate"));
  EXPECT_EQ(again["visual"]["status"], "draft");
}

TEST_F(RoutesTest, ReviewRefusals) {
  visuals::VisualCreateRequest request = note_request();
  request.id = "card";
  visuals_->create(request);
  const json checks = passing_checks(false);
  // A valid capture, so each body built by the helper below differs from an acceptable one in a
  // single field and its refusal can be put down to that field.
  const std::string shot = capture("card", 1, 1200);
  struct Case {
    json body;
    std::string message;
  };
  // Starts from a fresh body on each call, so a change made for one case does not leak into the
  // next.
  auto with = [&](const char* key, json value) {
    json body = review(1, 1200, shot, checks);
    body[key] = std::move(value);
    return body;
  };
  std::filesystem::create_directories(capture_folder());
  // This file exists and has a receipt; only the relative form of its path is at fault.
  const std::filesystem::path relative_png = std::filesystem::relative(capture_folder() / "card-r1-1200x800.png");
  // The captures are made while this table is built, so the files are in place before the loop
  // runs. The last case pairs a receipt for revision 2 with a review of revision 1. The viewport
  // cases show that 800.0 is no integer and that 319 falls just under the floor of 320.
  const Case cases[] = {
      {with("revision", "1"), "review requires revision"},
      {with("revision", 2), "review revision 2 is stale; current revision is 1"},
      {with("viewport", {{"width", 800.0}, {"height", 800}}), "review viewport requires width"},
      {with("viewport", {{"width", 319}, {"height", 800}}), "review viewport is below the supported 320x400 floor"},
      {with("findings", json::array({1})), "review findings must be strings"},
      {with("screenshot_path", "   "), "visual review requires screenshot_path from capture_review"},
      {with("screenshot_path", "/tmp/shot.PNG"), "visual review screenshot_path must reference a PNG or JPEG capture"},
      {with("screenshot_path", relative_png.string()), "visual review screenshot_path must be an existing absolute file"},
      {with("screenshot_path", capture("card", 2, 1200)), "visual capture observations do not match the reviewed visual revision"},
  };
  for (const Case& c : cases) EXPECT_EQ(refused("POST", "/v1/visuals/card/reviews", c.body), c.message) << c.body.dump();

  // A receipt is read only inside the capture folder, however well it matches.
  TempDir elsewhere;
  // Same file name, id and revision as the accepted capture, so only the folder can cause the
  // refusal.
  const std::string outside = capture("card", 1, 1200, nullptr, elsewhere.path());
  EXPECT_EQ(refused("POST", "/v1/visuals/card/reviews", with("screenshot_path", outside)),
            "visual review screenshot_path must be inside the review capture folder");
  // A path with trailing blanks is checked trimmed and stored as sent.
  json stored = ok("POST", "/v1/visuals/card/reviews", with("screenshot_path", shot + "  "));
  EXPECT_EQ(stored["visual"]["metadata"]["authoringReviews"][0]["screenshotPath"], shot + "  ");
  // The receipt's null observation is stored as null.
  EXPECT_EQ(stored["visual"]["metadata"]["authoringReviews"][0]["observations"], nullptr);
  // Just the one accepted review is there, so none of the refused ones left an entry behind.
  EXPECT_EQ(visuals_->get("card").metadata["authoringReviews"].size(), 1u);
}

TEST_F(RoutesTest, ConcurrentReviewsOfOneVisualAreAllKept) {
  visuals::VisualCreateRequest request = note_request();
  request.id = "card";
  visuals_->create(request);
  // The capture is written once, before the threads start, so they contend only for the visual and
  // not for the files.
  const json body = review(1, 1200, capture("card", 1, 1200), passing_checks(false));
  std::vector<std::thread> threads;
  // Each review adds to the same metadata list. If reading, appending and writing back were not
  // one step, two threads could start from the same list and one entry would be lost, leaving
  // fewer than eight.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok("POST", "/v1/visuals/card/reviews", body); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(visuals_->get("card").metadata["authoringReviews"].size(), 8u);
}

TEST(CaptureReceipt, ReadsOnlyTheMatchingReceiptBesideTheScreenshot) {
  // The extension is replaced if there is one and added if there is none, so shot.png and shot
  // share one receipt.
  EXPECT_EQ(visual_registry::receipt_path("/x/shot.png"), "/x/shot.observations.json");
  EXPECT_EQ(visual_registry::receipt_path("/x/shot"), "/x/shot.observations.json");

  TempDir folder;
  const std::filesystem::path png = folder.path() / "shot.png";
  std::ofstream(png) << "png";
  // The temporary stream is closed at the end of the statement, so the receipt is complete on disk
  // before the next read; each write replaces the former content.
  auto write = [&](json receipt) { std::ofstream(visual_registry::receipt_path(png)) << receipt.dump(); };
  json receipt = {{"schemaVersion", "orvex.visual-capture-observation.v1"}, {"visualId", "v"}, {"revision", 3},
                  {"screenshotPath", png.string()}, {"captureTime", "t"}};
  EXPECT_EQ(error_message([&] { visual_registry::capture_observation_receipt(png.string(), folder.path()); }), "visual review requires capture observations beside " + visual_registry::receipt_path(png).string());
  write(receipt);
  // A receipt without an observation is valid and yields an empty optional.
  EXPECT_FALSE(visual_registry::capture_observation_receipt(png.string(), folder.path()).observations);
  // The path is compared exactly: one trailing blank is enough for a mismatch.
  receipt["screenshotPath"] = png.string() + " ";
  write(receipt);
  EXPECT_EQ(error_message([&] { visual_registry::capture_observation_receipt(png.string(), folder.path()); }), "visual capture observation receipt does not match screenshot");
  receipt["screenshotPath"] = png.string();
  // The tool server writes the observation under "observation".
  receipt["observation"] = {{"schemaVersion", "orvex.rendered-visual-observation.v1"}, {"visualId", "v"}, {"renderedRevision", 3},
                            {"bindingsDigest", "d"}, {"transportState", "live"}, {"rolloutCount", 1}, {"renderedFrameCount", 1},
                            {"semanticEventCount", 1}, {"terminal", false}, {"observedAt", "now"}};
  write(receipt);
  EXPECT_EQ(visual_registry::capture_observation_receipt(png.string(), folder.path()).observations->rendered_revision, 3);
  // An observation may be absent, but one that is present has to be complete; a missing field
  // invalidates the whole receipt.
  receipt["observation"].erase("bindingsDigest");
  write(receipt);
  EXPECT_EQ(error_message([&] { visual_registry::capture_observation_receipt(png.string(), folder.path()); }), "visual capture observation receipt is invalid");
}

TEST_F(RoutesTest, ResizesTheMainWindowWithinTheReviewBoundsAndRestoresItsOwnSize) {
  struct Case {
    json body;
    std::optional<std::string> message;
  };
  // Both bounds are inclusive, and a size is compared unrounded: 319.5 is refused instead of being
  // rounded up to 320.
  const Case cases[] = {
      {{{"width", 320}, {"height", 400}}, std::nullopt},
      {{{"width", 2400}, {"height", 1800}}, std::nullopt},
      {{{"width", 1200.5}, {"height", 900}}, std::nullopt},
      {{{"width", 319.5}, {"height", 900}}, "review window must be within 320x400 and 2400x1800"},
      {{{"width", 1200}, {"height", 1801}}, "review window must be within 320x400 and 2400x1800"},
      {{{"width", "1200"}, {"height", 900}}, "review window width is required"},
      {{{"width", 1200}}, "review window height is required"},
  };
  for (const Case& c : cases) {
    // Uses route because the table mixes accepted and refused sizes.
    ipc::JsonHttpResponse reply = route("POST", "/v1/review-window/resize", c.body);
    if (c.message) {
      EXPECT_EQ(reply.body.value("error", std::string()), *c.message) << c.body.dump();
    } else {
      EXPECT_EQ(reply.status, 200) << c.body.dump();
    }
  }
  // Index 2 is the third case. The first three are accepted and each makes one call, and the
  // fraction reaches the window unrounded.
  EXPECT_EQ(window_->set_calls[2].first, 1200.5);

  // A window larger than the review bounds goes back to its own size.
  window_->set_size("main", 3000, 1900);
  std::shared_ptr<FakeWindow> big = window_;
  json resized = ok("POST", "/v1/review-window/resize", json{{"width", 1440}, {"height", 900}});
  EXPECT_EQ(resized["previous"], (json{{"width", 3000}, {"height", 1900}}));
  EXPECT_EQ(resized["current"], (json{{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(resized["processId"], 812);
  EXPECT_EQ(resized["windowLabel"], "main");
  // 3000x1900 exceeds the bounds but is accepted because it is the size the resize above took the
  // window from. One unit more, as in the refusal below, is not.
  ok("POST", "/v1/review-window/resize", resized["previous"]);
  EXPECT_EQ(big->inner_size("main").width, 6000);
  // Sizes outside the bounds are otherwise refused.
  EXPECT_EQ(refused("POST", "/v1/review-window/resize", json{{"width", 3001}, {"height", 1900}}),
            "review window must be within 320x400 and 2400x1800");

  big->present = false;
  EXPECT_EQ(refused("POST", "/v1/review-window/resize", json{{"width", 1440}, {"height", 900}}),
            "review capture requires the main Desktop window");
}

TEST_F(RoutesTest, SnapshotReportsTheSizeTheWindowReallyReached) {
  // 2400x1800 logical units would need 4800x3600 pixels. The cap leaves 2560x1440, which at scale
  // 2 is the 1280x720 reported below.
  window_->largest = contract::PixelSize{2560, 1440};  // a screen smaller than the asked viewport
  ok("POST", "/v1/review-window/resize", json{{"width", 2400}, {"height", 1800}});
  // Opening a file for writing does not create its folder; without this the fake would write
  // nothing and raise no error.
  std::filesystem::create_directories(capture_folder());
  const std::string png = (capture_folder() / "v.window.png").string();
  json shot = ok("POST", "/v1/review-window/snapshot", json{{"path", png}, {"width", 2400}, {"height", 1800}});
  EXPECT_EQ(shot["observedBounds"], (json{{"width", 1280}, {"height", 720}}));
  EXPECT_EQ(shot["width"], 2400);  // the picture itself is still drawn at the asked size
  EXPECT_TRUE(std::filesystem::exists(png));
}

TEST(ResizeReviewWindow, ReportsLogicalSizesRoundedHalfAwayFromZero) {
  FakeWindow window(2.0, contract::PixelSize{2880, 1800});
  // 450.5 times 2 is a whole number of pixels, so the fake's truncation plays no part and the
  // rounding seen below comes from the reply alone.
  json reply = visual_registry::resize_review_window(window, json{{"width", 450.5}, {"height", 900}});
  EXPECT_EQ(reply["previous"], (json{{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(reply["scaleFactor"], 2.0);
  // 901 physical pixels at scale 2 are 450.5 logical units: reported as 451.
  EXPECT_EQ(reply["current"]["width"], 451);
}

TEST_F(RoutesTest, ServesTheLatestRenderedObservation) {
  visual_registry::RenderedVisualObservation observation;
  observation.schema_version = std::string(visual_registry::kRenderedObservationSchema);
  observation.visual_id = "seen-by-route";
  observation.rendered_revision = 2;
  observation.bindings_digest = "d";
  observation.transport_state = "live";
  observation.observed_at = "now";
  // Recorded without reference to the fixture's registry, and no such visual is created: the route
  // finds the observation by visual id alone. No other test here uses this id.
  visual_registry::record_rendered_observation(observation);
  // The query string is cut off before the id is looked up.
  json served = ok("GET", "/v1/review-observations/seen-by-route?x=1");
  EXPECT_EQ(served["observation"]["renderedRevision"], 2);
  EXPECT_EQ(served["observation"]["error"], nullptr);
  EXPECT_EQ(refused("GET", "/v1/review-observations/"), "invalid review observation visual id");
  EXPECT_EQ(refused("GET", "/v1/review-observations/a/b"), "invalid review observation visual id");
  EXPECT_EQ(refused("GET", "/v1/review-observations/never"), "no rendered observation is available for visual never");
}

TEST(ReadinessObservation, ChecksTheContractInOrder) {
  visuals::TemplateObservationContract contract;
  // Live is normally a state a ready visual may have; this contract rules it out, which gives the
  // two different transport refusals in the table.
  contract.readiness.reject_transport_states = {"live"};
  contract.readiness.minimum_rollout_count = 1;
  contract.readiness.minimum_rendered_frame_count = 2;
  contract.readiness.minimum_semantic_event_count = 1;
  contract.readiness.require_terminal = true;
  visual_registry::RenderedVisualObservation good;
  good.visual_id = "v";
  good.rendered_revision = 3;
  good.bindings_digest = "d";
  good.transport_state = "terminal";
  good.rollout_count = 1;
  good.rendered_frame_count = 2;
  good.semantic_event_count = 1;
  good.terminal = true;
  // An empty error text counts as no error, the same as an unset one.
  good.error = "";
  // The unchanged observation has to pass first; only then does each refusal below follow from its
  // single change. The counts sit exactly on their minimums, so lowering one by 1 is enough to
  // fail.
  EXPECT_NO_THROW(visual_registry::validate_readiness_observation(contract, "v", 3, "d", good));

  struct Case {
    std::function<void(visual_registry::RenderedVisualObservation&)> change;
    std::string message;
  };
  const Case cases[] = {
      {[](auto& o) { o.rendered_revision = 2; }, "captured rendered revision 2 for v, expected revision 3 for v"},
      {[](auto& o) { o.bindings_digest = "e"; }, "captured bindings do not match the current durable revision"},
      {[](auto& o) { o.transport_state = "stalled"; },
       "visual readiness rejects rendered transport state stalled; a ready visual is one of live, terminal"},
      {[](auto& o) { o.transport_state = "live"; }, "visual readiness rejects rendered transport state live"},
      {[](auto& o) { o.error = "boom"; }, "visual readiness rejects a rendered error state"},
      {[](auto& o) { o.rollout_count = 0; }, "visual readiness has zero or insufficient rendered rollouts"},
      {[](auto& o) { o.rendered_frame_count = 1; }, "visual readiness has zero or insufficient rendered frame evidence"},
      {[](auto& o) { o.semantic_event_count = 0; }, "visual readiness has zero or insufficient semantic event evidence"},
      {[](auto& o) { o.terminal = false; }, "visual readiness requires rendered terminal evidence"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up.
    visual_registry::RenderedVisualObservation observation = good;
    c.change(observation);
    EXPECT_EQ(error_message([&] { visual_registry::validate_readiness_observation(contract, "v", 3, "d", observation); }), c.message);
  }
}

}  // namespace
}  // namespace orvex::test
