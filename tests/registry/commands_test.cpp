// The visual commands as the page calls them: arguments decoded, committed events published
// before the answer, answers in their described shapes, failures as AppError objects.
#include "registry/commands.h"

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "registry/events.h"
#include "registry/registry_fixture.h"
#include "support/errors.h"
#include "support/command_harness.h"
#include "visuals/commands.h"

namespace orvex::registry {
namespace {

using nlohmann::json;

// Calls the visual commands by name with JSON arguments and watches both the answer and the
// committed events. The fixture shares one VisualRegistry and one CommittedEvents with the command
// harness and subscribes a receiver to the events, while QuietWindow stands in for the app window
// and ignores what it is told. Tests go through call when a command must succeed and use the
// harness directly when it must fail.
class QuietWindow final : public contract::AppHandle {
 public:
  void emit(std::string_view, std::string) override {}
  void open_url(const std::string&) override {}
  void choose_folder(std::string, std::function<void(std::optional<std::string>)>) override {}
};

class VisualCommandsTest : public test::RegistryTest {
 protected:
  VisualCommandsTest() {
    auto channel = storage::EventBroadcast::create(64);
    events_ = std::make_shared<storage::CommittedEvents>(std::move(channel.first));
    // Subscribed before a test can issue a command, so its first event is already seen.
    receiver_.emplace(events_->subscribe());
    harness_.shared().put(shared_registry_);
    harness_.shared().put(events_);
  }

  // Static, so that the initialiser of harness_ can pass it as a plain function.
  static void register_rows(contract::CommandRegistry& rows) {
    visuals::register_commands(rows);  // the record types the rows answer with
    artifacts::describe_renditions(rows);
    register_commands(rows);
  }

  /// Calls a command that must succeed and checks its answer against the description.
  json call(const std::string& command, const json& arguments) {
    const test::PageAnswer answer = harness_.call(command, arguments.dump());
    // ASSERT cannot be used in a function that returns a value, so after a failed command the test
    // carries on with whatever value the answer holds.
    EXPECT_TRUE(answer.ok) << command << " " << answer.body;
    EXPECT_EQ(harness_.mismatches(command, answer), std::vector<std::string>{}) << command;
    return answer.value;
  }
  /// The kinds published so far.
  std::vector<std::string> published() {
    // Reading takes the events out of the receiver, so each call returns only the kinds published
    // since the call before.
    std::vector<std::string> out;
    while (auto event = receiver_->try_recv()) out.push_back(event->kind);
    return out;
  }

  // Commands and tests work on this one object. A visual created on it directly publishes nothing,
  // which lets a test prepare data without disturbing its event checks.
  std::shared_ptr<VisualRegistry> shared_registry_ =
      std::make_shared<VisualRegistry>(storage_.database, storage_.content_store());
  std::shared_ptr<storage::CommittedEvents> events_;
  std::optional<storage::EventBroadcast::Receiver> receiver_;
  test::CommandHarness harness_{register_rows, std::make_shared<QuietWindow>()};
};

TEST_F(VisualCommandsTest, WritingCommandsPublishTheirEvents) {
  // The positional form of a create request: fifteen fields, the content fourteenth.
  json positional = json(std::vector<json>(15, nullptr));
  // Index 0 is the visual's kind and index 13 the content; the remaining thirteen fields stay
  // null, which the command accepts as not given.
  positional[0] = "diagram.mermaid.v1";
  positional[13] = "flowchart LR\n  A --> B\n";
  const json created = call("visuals_create", {{"request", positional}});
  const std::string id = created["id"];
  EXPECT_EQ(created["metadata"]["renderStatus"], "ready");
  EXPECT_EQ(published(), std::vector<std::string>{"visual.created"});  // render events are journaled only

  call("visuals_update", {{"visualId", id}, {"request", {{"title", "Renamed"}}}});
  call("visuals_show", {{"visualId", id}, {"sessionId", nullptr}});
  const json fork = call("visuals_fork", {{"visualId", id}});
  // The fork builds its title from the one set by the update just before.
  EXPECT_EQ(fork["title"], "Renamed (fork)");
  const std::string note = shared_registry_->create(note_request()).visual.id;  // not published
  EXPECT_EQ(call("visuals_save", {{"visualId", note}, {"tsx", nullptr}})["status"], "saved");
  EXPECT_EQ(call("visuals_archive", {{"visualId", id}})["status"], "archived");
  // In order: update, show, fork, save and archive. A fork counts as a creation, while saving and
  // archiving are both reported as updates. The first visual.created is absent because the check
  // above already took it out.
  EXPECT_EQ(published(), (std::vector<std::string>{"visual.updated", "visual.show", "visual.created", "visual.updated",
                                                   "visual.updated"}));
}

TEST_F(VisualCommandsTest, ReadingCommandsAnswerInTheirDescribedShapes) {
  // Created on the registry and not by command, so that the final check can demand that no event
  // at all was published.
  const std::string id = shared_registry_->create(mermaid_request()).visual.id;
  EXPECT_EQ(call("visuals_get", {{"visualId", id}})["id"], id);
  EXPECT_EQ(call("visuals_list", json::object()).size(), 1u);
  // The one visual is not archived, so the filter leaves nothing.
  EXPECT_EQ(call("visuals_list", {{"query", {{"status", "archived"}}}}).size(), 0u);
  EXPECT_EQ(call("visuals_revisions", {{"visualId", id}}).size(), 1u);
  EXPECT_EQ(call("visuals_render", {{"visualId", id}})["metadata"]["renderStatus"], "ready");
  EXPECT_EQ(call("visuals_content", {{"visualId", id}})["format"], "source");
  EXPECT_EQ(call("visuals_renditions", {{"visualId", id}}).size(), 2u);
  EXPECT_EQ(call("visuals_rendition", {{"visualId", id}, {"sizeClass", "thumbnail"}})["sizeClass"], "thumbnail");
  // Covers visuals_render too: asking for a render publishes no event.
  EXPECT_TRUE(published().empty());
}

TEST_F(VisualCommandsTest, Failures) {
  // Goes to the harness directly, because call would report the refusal as a test failure.
  const test::PageAnswer missing = harness_.call("visuals_get", R"({"visualId":"vis_none"})");
  EXPECT_FALSE(missing.ok);
  // An unknown id has no code of its own; only the message tells it apart from other internal
  // failures.
  EXPECT_EQ(missing.code(), "internal");
  EXPECT_EQ(missing.message(), "visual not found: vis_none");

  const test::PageAnswer short_array = harness_.call("visuals_create", R"({"request":["note.card.v1",null,null]})");
  EXPECT_FALSE(short_array.ok);
  EXPECT_NE(short_array.body.find("invalid length 3, expected struct VisualCreateRequest with 15 elements"),
            std::string::npos)
      << short_array.body;
  // The short array is refused while the arguments are decoded, before a row is written.
  EXPECT_EQ(count("visuals"), 0);

  // An event handed over in JSON form that is not one is refused as a bad argument, unsent.
  const std::optional<Error> bad = test::error_from([&] { publish_visual_event(*events_, json{{"kind", "x"}}); });
  // Guards the dereference below: without a thrown error there would be no value to read.
  ASSERT_TRUE(bad);
  EXPECT_EQ(AppError::from(*bad).code(), "invalid_argument");
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace orvex::registry
