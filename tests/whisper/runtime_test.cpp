// The persistent worker and its manager against the stand-in interpreter: warm-ups, the
// transcription commands with their status events, the idle unload, a worker that stops
// answering, and the status while the worker is busy.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "contract/registry.h"
#include "core/base64.h"
#include "core/clock.h"
#include "support/command_harness.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/test_app.h"
#include "whisper/commands.h"
#include "whisper/fixture.h"
#include "whisper/models.h"
#include "whisper/runtime.h"

namespace orvex::whisper::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using orvex::test::eventually;
using orvex::test::names_in;

// Exercises one manager from two sides: through the page commands and, where a test needs the
// state itself, through direct calls. The clock is moved by hand, so idle times pass without
// waiting, while `say:`, `hang` and the other recordings tell the interpreter how to behave. What
// reached the worker is read from the log, and what the page was told from phases(). Both
// accumulate over a test, so the checks count additions or compare whole sequences.
class RuntimeTest : public SpeechTest {
 protected:
  RuntimeTest() { recreate({}); }

  // Replaces the manager and the harness together, and puts the new manager into the harness's
  // shared state so that commands and direct calls meet the same worker. A test with its own
  // options calls this before its first command; the app stays, and with it the recorded events.
  void recreate(WhisperOptions options) {
    options.clock = &clock;
    manager = WhisperManager::create(options);
    harness = std::make_unique<orvex::test::CommandHarness>(register_commands, app);
    harness->shared().put(manager);
  }

  /// Downloads and selects `id` through the command, as the page does first.
  void download(const std::string& id) { harness->result("whisper_model_download", json{{"id", id}}.dump()); }

  orvex::test::PageAnswer transcribe(const std::string& recording, const std::string& mime = "audio/wav") {
    // The payload ends in a newline, which the command accepts; a newline in the middle is
    // rejected, as a test below shows.
    return harness->call("whisper_transcribe_base64",
                         json{{"audioBase64", base64_encode(recording) + "\n"}, {"mimeType", mime}}.dump());
  }

  /// The phases of the "whisper:runtime" events so far.
  std::vector<std::string> phases() const {
    std::vector<std::string> seen;
    for (const auto& [name, payload] : app->events()) {
      if (name == "whisper:runtime") seen.push_back(json::parse(payload)["phase"]);
    }
    return seen;
  }

  // The manager is given the address of this clock, and members are destroyed in reverse order, so
  // the clock has to stay declared before it.
  ManualClock clock;
  std::shared_ptr<orvex::test::TestApp> app = std::make_shared<orvex::test::TestApp>();
  std::shared_ptr<WhisperManager> manager;
  std::unique_ptr<orvex::test::CommandHarness> harness;
};

TEST_F(RuntimeTest, ADownloadedModelTranscribesARecordingAndLeavesNoTemporaryFile) {
  const std::uint64_t now = 1'735'689'600'000;
  EXPECT_EQ(harness->call("whisper_runtime_status").body,
            R"({"phase":"unloaded","loadedModel":null,"idleSeconds":null,"idleUnloadAfterSeconds":900,)"
            R"("lastUsedAt":null,"freeAt":null,"updatedAt":)" +
                std::to_string(now) + "}");

  download("base");
  orvex::test::PageAnswer answer = transcribe("say:hello there");
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, R"({"text":"hello there"})");
  // Loading the model is part of `transcribing` here; `warming` first appears further down, after
  // the warm-up command.
  EXPECT_EQ(phases(), (std::vector<std::string>{"transcribing", "ready"}));
  EXPECT_EQ(names_in(tmp()), std::vector<std::string>{});
  std::vector<std::string> requests = log("request");
  ASSERT_EQ(requests.size(), 2u);
  const json warm_request = {{"action", "warm"}, {"model_dir", (models() / "base").string()}};
  EXPECT_EQ(requests[0], "request " + warm_request.dump());
  EXPECT_EQ(json::parse(requests[1].substr(8))["action"], "transcribe");
  // substr(8) cuts `request ` off the log line. The 15 extra characters are the slash and
  // `orvex-whisper-`; the rest of the file name is left open.
  EXPECT_EQ(json::parse(requests[1].substr(8))["audio_path"].get<std::string>().substr(0, tmp().string().size() + 15),
            (tmp() / "orvex-whisper-").string());

  clock.advance(2500ms);
  orvex::test::PageAnswer status = harness->call("whisper_runtime_status");
  EXPECT_EQ(harness->mismatches("whisper_runtime_status", status), std::vector<std::string>{});
  // The 2.5 seconds are cut to 2 whole ones. freeAt counts from the last use, 900 seconds or
  // 900000 ms later, and not from the time of the question, which is updatedAt.
  EXPECT_EQ(status.value, (json{{"phase", "ready"},
                                {"loadedModel", "base"},
                                {"idleSeconds", 2},
                                {"idleUnloadAfterSeconds", 900},
                                {"lastUsedAt", now},
                                {"freeAt", now + 900000},
                                {"updatedAt", now + 2500}}));

  // A warm-up of the model the worker holds sends it nothing.
  EXPECT_EQ(harness->result("whisper_runtime_warm")["phase"], "ready");
  EXPECT_EQ(log("request").size(), 2u);
  EXPECT_EQ(phases(), (std::vector<std::string>{"transcribing", "ready", "warming", "ready"}));
}

TEST_F(RuntimeTest, FailuresOfTheRequestDisposeOfTheWorker) {
  download("base");
  struct Case {
    std::string recording, failure;
  };
  // In turn: an error the worker reports, a line that cannot be read, and an end without a line.
  // The unreadable one is quoted with 300 characters, 6 for `<html>` and 294 more.
  for (const Case& c : std::vector<Case>{
           {"unclear", "Whisper runtime failed: I couldn't understand that recording. Please try again."},
           {"garbage", "Whisper worker returned an unreadable payload: <html>" + std::string(294, 'g')},
           {"exit", "Whisper worker returned no response"},
       }) {
    orvex::test::PageAnswer failed = transcribe(c.recording, "audio/webm;codecs=opus");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, c.failure);
    EXPECT_EQ(manager->runtime_status().phase, "unloaded") << c.recording;
    EXPECT_EQ(names_in(tmp()), std::vector<std::string>{}) << "removed after a failure too";
    // The next transcription starts a fresh worker and loads the model again.
    std::size_t warms = log("request {\"action\":\"warm\"").size();
    EXPECT_EQ(transcribe("say:again").value["text"], "again");
    EXPECT_EQ(log("request {\"action\":\"warm\"").size(), warms + 1) << c.recording;
    EXPECT_EQ(phases().back(), "ready");
  }

  // Failures before the worker is reached leave it alone.
  std::vector<std::string> before = phases();
  orvex::test::PageAnswer missing = harness->call("whisper_transcribe", R"({"audioPath":"/nowhere/x.wav"})");
  EXPECT_EQ(missing.value, "Audio file not found: /nowhere/x.wav");
  // Two events, the last of them `error`, although the worker keeps running: the phase sent to the
  // page describes the request, runtime_status() the worker.
  EXPECT_EQ(phases().size(), before.size() + 2);
  EXPECT_EQ(phases().back(), "error");
  EXPECT_EQ(harness->call("whisper_transcribe_base64", R"({"audioBase64":"c2F5O\nmhp","mimeType":"audio/wav"})").value,
            "decode base64 audio payload");
  EXPECT_EQ(manager->runtime_status().phase, "ready");
}

TEST_F(RuntimeTest, WarmUpsKeepOneWorkerAndNeedASelection) {
  orvex::test::PageAnswer none = harness->call("whisper_runtime_warm");
  EXPECT_EQ(none.value, "No Whisper model is selected. Download and select a model first.");
  EXPECT_EQ(phases(), std::vector<std::string>{}) << "no event without a selection";

  download("tiny");
  install_by_hand("base");
  const fs::path python = dir_ / "whisper" / ".venv" / "bin" / "python";
  // These calls go past the selection, so the model named here decides. The second finds tiny
  // loaded and sends nothing; the change to base costs one more request, which makes two in all.
  manager->warm_runtime(python, models() / "tiny", "tiny");
  manager->warm_runtime(python, models() / "tiny", "tiny");
  EXPECT_EQ(log("request").size(), 1u);
  manager->warm_runtime(python, models() / "base", "base");
  EXPECT_EQ(log("request").size(), 2u);
  EXPECT_EQ(manager->runtime_status().loaded_model, "base");

  manager->stop_runtime();
  WhisperRuntimeStatus stopped = manager->runtime_status();
  EXPECT_EQ(stopped.phase, "unloaded");
  EXPECT_EQ(stopped.last_used_at, std::nullopt);
}

// With a limit of 60 s the worker is used at 0 s and at 30 s. The timers armed first are due at 60
// s, when it has been idle for just 30 s, and must leave it alone; the unload comes at 90 s, a
// full 60 s after the second use.
TEST_F(RuntimeTest, AnIdleWorkerIsUnloadedOnlyByItsLatestTimer) {
  recreate({.idle_unload = 60s});
  download("base");
  ASSERT_TRUE(transcribe("say:one").ok);  // arms two timers: the warm-up's and the transcription's
  // The clock may move only after the timers wait on it, or the step could be over before they
  // begin.
  ASSERT_TRUE(clock.wait_for_waiters(2));
  clock.advance(30s);
  ASSERT_TRUE(transcribe("say:two").ok);  // the worker holds the model: one more timer
  ASSERT_TRUE(clock.wait_for_waiters(4));
  EXPECT_EQ(manager->runtime_status().idle_unload_after_seconds, 60u);

  clock.advance(30s);  // the first two timers wake and find a newer use
  // The drop to two waiters shows that the early timers have run; without it the check of the
  // phase could pass just because they had not woken yet.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 2; }));
  EXPECT_EQ(manager->runtime_status().phase, "ready");
  clock.advance(30s);
  EXPECT_TRUE(eventually([&] { return manager->runtime_status().phase == "unloaded"; }));
  EXPECT_EQ(manager->runtime_status().last_used_at, std::nullopt);

  // A stop makes every armed timer stale.
  ASSERT_TRUE(transcribe("say:three").ok);
  manager->stop_runtime();
  ASSERT_TRUE(transcribe("say:four").ok);
  EXPECT_EQ(manager->runtime_status().phase, "ready");
}

TEST_F(RuntimeTest, ASilentWorkerIsStoppedAndTheStatusNeverWaitsForIt) {
  // The deadline is long enough for a fresh worker to start on a busy machine: the last
  // transcription below needs one.
  recreate({.answer_deadline = 15s});
  download("base");
  // Runs on a second thread, because the call blocks until the deadline. No step moves the manual
  // clock here, so the 15 seconds pass in real time.
  auto busy = std::async(std::launch::async, [&] { return transcribe("hang"); });
  // The second request in the log is the transcription that follows the warm-up, so from here on
  // the worker is known to be busy.
  ASSERT_TRUE(eventually([&] { return log("request").size() == 2; }));
  // The transcription holds the worker until its deadline; the status answers before that.
  EXPECT_EQ(harness->call("whisper_runtime_status").value["phase"], "ready");
  // Still unfinished after the status came back, which proves that the status did not wait for it.
  EXPECT_EQ(busy.wait_for(0s), std::future_status::timeout);

  orvex::test::PageAnswer failed = busy.get();
  EXPECT_EQ(failed.value, "Whisper worker did not answer within 15 seconds and was stopped");
  EXPECT_EQ(manager->runtime_status().phase, "unloaded");
  EXPECT_EQ(names_in(tmp()), std::vector<std::string>{});
  EXPECT_EQ(transcribe("say:back").value["text"], "back");
}

// Parameters after the semicolon and blanks around the type are dropped, then the rest is compared
// case-sensitively. What matches nothing, such as `AUDIO/MPEG` or an empty type, gets `webm`.
TEST(AudioExtension, FollowsTheMimeTypeExactly) {
  for (auto [mime, extension] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"audio/wav", "wav"},  {"audio/x-wav", "wav"},        {"audio/wave", "wav"},
           {"audio/mpeg", "mp3"}, {"audio/mp3", "mp3"},          {"audio/mp4", "m4a"},
           {"audio/x-m4a", "m4a"}, {"audio/ogg", "ogg"},         {" audio/ogg ; codecs=opus", "ogg"},
           {"audio/webm;codecs=opus", "webm"}, {"AUDIO/MPEG", "webm"}, {"", "webm"},
       }) {
    EXPECT_EQ(audio_extension(mime), extension) << mime;
  }
}

}  // namespace
}  // namespace orvex::whisper::test
