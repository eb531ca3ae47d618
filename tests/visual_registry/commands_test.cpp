// The visual commands as the page calls them: arguments decoded, committed events published
// before the answer, answers in their described shapes, failures as AppError objects.
#include "visual_registry/commands.h"

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/http_server.h"
#include "support/test_app.h"
#include "visual_registry/events.h"
#include "visual_registry/registry_fixture.h"
#include "visuals/commands.h"

namespace orvex::visual_registry {
namespace {

using nlohmann::json;

// Sends the visual commands through the dispatcher and watches both the answer and the broadcast
// of committed events. The harness shares one registry and one event channel with the commands,
// and the fixture subscribes to that channel before the first command runs. call checks success
// and the described shape, while published drains what has arrived since it was last asked. Tests
// prepare visuals on shared_registry_ directly, which journals events but does not broadcast them,
// so what published returns comes from the commands alone.
class VisualCommandsTest : public test::RegistryTest {
 protected:
  VisualCommandsTest() {
    auto channel = storage::EventBroadcast::create(64);
    // Only the sending half of the new channel is kept; the fixture's own receiver comes from
    // subscribing below.
    events_ = std::make_shared<storage::CommittedEvents>(std::move(channel.first));
    receiver_.emplace(events_->subscribe());
    // The commands find the registry and the events among the shared objects, so both must be put
    // there before the first call.
    harness_.shared().put(shared_registry_);
    harness_.shared().put(events_);
  }

  static void register_rows(contract::CommandRegistry& rows) {
    visuals::register_commands(rows);  // the record types the rows answer with
    artifacts::describe_renditions(rows);
    register_commands(rows);
  }

  /// Calls a command that must succeed and checks its answer against the description.
  json call(const std::string& command, const json& arguments) {
    // Arguments travel as JSON text, so decoding is part of what is tested.
    const test::PageAnswer answer = harness_.call(command, arguments.dump());
    EXPECT_TRUE(answer.ok) << command << " " << answer.body;
    // Runs on each successful answer, so a field that is renamed or changes type without its
    // description fails here, in whichever test calls the command.
    EXPECT_EQ(harness_.mismatches(command, answer), std::vector<std::string>{}) << command;
    return answer.value;
  }
  /// The kinds published so far.
  std::vector<std::string> published() {
    // Reading empties the receiver: a second call returns just what was published in between.
    std::vector<std::string> out;
    while (auto event = receiver_->try_recv()) out.push_back(event->kind);
    return out;
  }

  std::shared_ptr<VisualRegistry> shared_registry_ =
      std::make_shared<VisualRegistry>(storage_.database, storage_.content_store());
  std::shared_ptr<storage::CommittedEvents> events_;
  std::optional<storage::EventBroadcast::Receiver> receiver_;
  test::CommandHarness harness_{register_rows, std::make_shared<test::TestApp>()};
};

TEST_F(VisualCommandsTest, WritingCommandsPublishTheirEvents) {
  // The positional form of a create request: fifteen fields, the content fourteenth.
  json positional = json(std::vector<json>(15, nullptr));
  // The places left null count as absent fields, so this request gives just a template and its
  // content.
  positional[0] = "diagram.mermaid.v1";
  positional[13] = "flowchart LR\n  A --> B\n";
  const json created = call("visuals_create", {{"request", positional}});
  const std::string id = created["id"];
  EXPECT_EQ(created["metadata"]["renderStatus"], "ready");
  // This also clears the receiver, so the list checked at the end starts with the update.
  EXPECT_EQ(published(), std::vector<std::string>{"visual.created"});  // render events are journaled only

  call("visuals_update", {{"visualId", id}, {"request", {{"title", "Renamed"}}}});
  call("visuals_show", {{"visualId", id}, {"sessionId", nullptr}});
  const json fork = call("visuals_fork", {{"visualId", id}});
  EXPECT_EQ(fork["title"], "Renamed (fork)");
  // Created past the dispatcher, so its creation is absent from the list below and just its saving
  // shows.
  const std::string note = shared_registry_->create(note_request()).visual.id;  // not published
  EXPECT_EQ(call("visuals_save", {{"visualId", note}, {"tsx", nullptr}})["status"], "saved");
  EXPECT_EQ(call("visuals_archive", {{"visualId", id}})["status"], "archived");
  // In call order: update, show, fork, save, archive. A fork is announced as a creation, and
  // saving and archiving both as updates.
  EXPECT_EQ(published(), (std::vector<std::string>{"visual.updated", "visual.show", "visual.created", "visual.updated",
                                                   "visual.updated"}));
}

TEST_F(VisualCommandsTest, ReadingCommandsAnswerInTheirDescribedShapes) {
  // Creation draws the diagram at once, which is why renditions can be read below without
  // rendering first.
  const std::string id = shared_registry_->create(mermaid_request()).visual.id;
  EXPECT_EQ(call("visuals_get", {{"visualId", id}})["id"], id);
  EXPECT_EQ(call("visuals_list", json::object()).size(), 1u);
  EXPECT_EQ(call("visuals_list", {{"query", {{"status", "archived"}}}}).size(), 0u);
  EXPECT_EQ(call("visuals_revisions", {{"visualId", id}}).size(), 1u);
  EXPECT_EQ(call("visuals_render", {{"visualId", id}})["metadata"]["renderStatus"], "ready");
  EXPECT_EQ(call("visuals_content", {{"visualId", id}})["format"], "source");
  // One rendition for the pane and one for the thumbnail.
  EXPECT_EQ(call("visuals_renditions", {{"visualId", id}}).size(), 2u);
  EXPECT_EQ(call("visuals_rendition", {{"visualId", id}, {"sizeClass", "thumbnail"}})["sizeClass"], "thumbnail");
  // Covers the render command too: it draws again, yet nothing is broadcast.
  EXPECT_TRUE(published().empty());
}

TEST_F(VisualCommandsTest, AnnotationSealAndStreamCommands) {
  const std::string id = shared_registry_->create(note_request()).visual.id;
  visuals::VisualUpdateRequest review;
  // The gate speaks of revision 1, the same revision that is annotated and sealed below.
  review.metadata = json{{"qualityGate", {{"ready", true}, {"revision", 1}}}};
  // qualityGate is a key that creation strips from a request; here the caller names it in the
  // third argument to have it written.
  shared_registry_->update(id, review, {"qualityGate"});

  // The positional form of an annotation request: eight values.
  const json annotation = call("visuals_annotation_create",
                               {{"visualId", id}, {"request", {1, nullptr, {{"type", "frame"}}, "note", "hi", nullptr,
                                                               nullptr, nullptr}}});
  EXPECT_EQ(annotation["selector"], (json{{"type", "frame"}}));
  // The listing must give back the very object that the creation answered.
  EXPECT_EQ(call("visuals_annotations_list", {{"visualId", id}}), json::array({annotation}));
  // Sealed after annotating, so that the annotation is part of what the seal holds as overlays.
  const json seal = call("visuals_seal", {{"visualId", id}, {"revision", 1}});
  EXPECT_EQ(published(), (std::vector<std::string>{"visual.annotation.created", "visual.sealed"}));
  const std::string receipt = seal["receiptDigest"];
  EXPECT_EQ(call("visuals_seal_get", {{"receiptDigest", receipt}})["data"]["overlays"], json::array({annotation}));
  EXPECT_EQ(call("visuals_seals_list", {{"visualId", nullptr}}), json::array({seal}));
  // A sealed visual for which no upload was begun has a null status, not an error.
  EXPECT_TRUE(call("visuals_upload_status", {{"receiptDigest", receipt}}).is_null());

  EXPECT_TRUE(call("visuals_observation_report",
                   {{"observation", {{"schemaVersion", "orvex.rendered-visual-observation.v1"}, {"visualId", id},
                                     {"renderedRevision", 1}, {"bindingsDigest", "b"}, {"transportState", "live"},
                                     {"rolloutCount", 0}, {"renderedFrameCount", 0}, {"semanticEventCount", 0},
                                     {"terminal", false}, {"observedAt", "t"}}}})
                  .is_null());

  // Every failure of a poll is "internal", a reply that is not JSON too.
  test::HttpServer endpoint;
  endpoint.on("GET", "/poll", test::Reply::text(200, "not json"));
  // The update binds a live slot whose poll_url is the address polled next.
  visuals::VisualUpdateRequest live;
  live.bindings = json{{"schemaVersion", "orvex.visual-bindings.v1"},
                       {"slots", {{{"slot", "stream"}, {"kind", "live_sse"}, {"source", "s1"},
                                   {"poll_url", endpoint.url("/poll")}}}}};
  shared_registry_->update(id, live);
  const test::PageAnswer garbled = harness_.call(
      "visual_stream_poll",
      json{{"request", {{"visualId", id}, {"pollUrl", endpoint.url("/poll")}, {"after", 0}, {"limit", 0}}}}.dump());
  EXPECT_FALSE(garbled.ok);
  // The endpoint answers 200, so the failure comes from reading the body and not from the HTTP
  // status.
  EXPECT_EQ(garbled.code(), "internal") << garbled.body;
  // A limit of 0 is raised to 1 before it is sent.
  EXPECT_EQ(endpoint.requests().at(0).target, "/poll?after=0&limit=1");
  const test::PageAnswer too_many = harness_.call(
      "visual_stream_poll",
      json{{"request", {{"visualId", id}, {"pollUrl", "u"}, {"after", 0}, {"limit", 65536}}}}.dump());
  EXPECT_FALSE(too_many.ok);
  // 65536 is one more than 16 unsigned bits can hold. The command fails, and the endpoint has
  // still seen just the first poll.
  EXPECT_EQ(endpoint.requests().size(), 1u);
}

TEST_F(VisualCommandsTest, Failures) {
  const test::PageAnswer missing = harness_.call("visuals_get", R"({"visualId":"vis_none"})");
  EXPECT_FALSE(missing.ok);
  // An unknown id has no code of its own; the message is what tells it from other internal
  // failures.
  EXPECT_EQ(missing.code(), "internal");
  EXPECT_EQ(missing.message(), "visual not found: vis_none");

  const test::PageAnswer short_array = harness_.call("visuals_create", R"({"request":["note.card.v1",null,null]})");
  EXPECT_FALSE(short_array.ok);
  // Matched as a part of the body, since the decoder's message is wrapped in text naming the
  // argument and the command.
  EXPECT_NE(short_array.body.find("invalid length 3, expected struct VisualCreateRequest with 15 elements"),
            std::string::npos)
      << short_array.body;
  // The array is refused while it is being decoded, before the registry is asked for anything.
  EXPECT_EQ(count("visuals"), 0);

  // An event handed over in JSON form that is not one is refused as a bad argument, unsent.
  const std::optional<Error> bad = test::error_from([&] { broadcast_visual_event(*events_, json{{"kind", "x"}}); });
  ASSERT_TRUE(bad);
  EXPECT_EQ(AppError::from(*bad).code(), "invalid_argument");
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace orvex::visual_registry
