// The worker and download scripts themselves, run by a real Python 3 against stand-in
// mlx_whisper, mlx and huggingface_hub packages that record how they are called. Skipped where
// no python3 is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "core/line_reader.h"
#include "core/process.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "whisper/scripts.h"

namespace orvex::whisper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvex::test::slurp;
using orvex::test::spit;

// Decides whether the script tests can run: the first executable python3 on PATH is used, and
// without one the fixture skips. The fixture then puts recording packages ahead of installed ones,
// so the scripts run as they are while their calls land in a log as JSON lines. One test holds a
// worker open and exchanges lines with it; the other runs the download script to its end. An unset
// PATH falls back to /usr/bin, and empty entries are passed over.
std::optional<fs::path> find_python() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "/usr/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    fs::path candidate = fs::path(folder) / "python3";
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

class ScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    python_ = find_python();
    // A skip in SetUp also keeps the test body from running, so the tests may dereference python_
    // unchecked.
    if (!python_) GTEST_SKIP() << "no python3";
    const fs::path stubs = dir_ / "stubs";
    spit(stubs / "mlx" / "__init__.py", "");
    spit(stubs / "mlx" / "core.py", "float16 = 'float16'\n");
    // Laid out as the real package is: the function re-exported over its module's name.
    spit(stubs / "mlx_whisper" / "__init__.py", "from .transcribe import transcribe\n");
    // The text of the `audio` file comes back as the transcription, so a test chooses the raw
    // result by what it writes to that file. A missing model folder raises before anything is
    // logged.
    spit(stubs / "mlx_whisper" / "transcribe.py", R"PY(
import json, os

def _log(entry):
    with open(os.environ["STUB_LOG"], "a") as log:
        log.write(json.dumps(entry) + "\n")

def transcribe(audio, **options):
    _log({"audio": audio, "options": options})
    with open(audio, encoding="utf-8") as f:
        return {"text": f.read(), "segments": []}

class ModelHolder:
    @classmethod
    def get_model(cls, path, dtype):
        if not os.path.isdir(path):
            raise FileNotFoundError("no model at " + path)
        _log({"model": path, "dtype": dtype})
)PY");
    // Logs the call and fetches nothing. It takes just these two parameters, so a further argument
    // from the script would raise an error.
    spit(stubs / "huggingface_hub" / "__init__.py", R"PY(
import json, os

def snapshot_download(repo_id, local_dir):
    with open(os.environ["STUB_LOG"], "a") as log:
        log.write(json.dumps({"repo_id": repo_id, "local_dir": local_dir}) + "\n")
)PY");
    // Python searches PYTHONPATH before its installed packages, so these folders win even where
    // the real ones are present.
    options_.set_env("PYTHONPATH", stubs.string());
    options_.set_env("STUB_LOG", (dir_ / "stub.log").string());
  }

  std::vector<json> stub_log() {
    std::vector<json> calls;
    std::stringstream lines(slurp(dir_ / "stub.log"));
    for (std::string line; std::getline(lines, line);) calls.push_back(json::parse(line));
    return calls;
  }

  orvex::test::TempDir dir_;
  std::optional<fs::path> python_;
  SpawnOptions options_;
};

TEST_F(ScriptsTest, TheWorkerAnswersEachRequestOnItsOwnLine) {
  fs::create_directories(dir_ / "model");
  // 40 times `thank you ` gives 400 characters of pure repetition, which the worker has to turn
  // into an error and not into text.
  const std::string repetitive = [] {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "thank you ";
    return text;
  }();
  spit(dir_ / "speech.wav", "  Hello there, caf\xc3\xa9.\n");
  spit(dir_ / "loop.wav", repetitive);
  spit(dir_ / "silence.wav", " \n ");

  options_.std_in = Stdio::pipe();
  options_.std_out = Stdio::pipe();
  options_.std_err = Stdio::null();
  // `-u` turns off output buffering, so an answer reaches the pipe at once.
  Child worker = spawn({python_->string(), "-u", "-c", std::string(kWorkerScript)}, options_);
  LineReader answers(std::move(worker.std_out()), 1 << 20);
  auto ask = [&](const std::string& line) {
    write_all(worker.std_in().get(), line + "\n");
    // Waits 20 seconds at most, so a silent worker gives `no answer` and fails the comparison
    // instead of hanging the test.
    std::optional<std::string> answer = answers.next({}, std::chrono::steady_clock::now() + std::chrono::seconds(20));
    return answer ? json::parse(*answer) : json("no answer");
  };
  const std::string model = (dir_ / "model").string();
  auto transcription = [&](const std::string& file) {
    return json{{"action", "transcribe"}, {"audio_path", (dir_ / file).string()}, {"model_dir", model}}.dump();
  };

  EXPECT_EQ(ask(json{{"action", "warm"}, {"model_dir", model}}.dump()), json({{"ready", true}}));
  EXPECT_EQ(ask(transcription("speech.wav")), json({{"text", "Hello there, caf\xc3\xa9."}}));
  EXPECT_EQ(ask(transcription("loop.wav")),
            json({{"error", "I couldn't understand that recording. Please try again."}}));
  EXPECT_EQ(ask(transcription("silence.wav")), json({{"text", ""}}));
  EXPECT_EQ(ask(R"({"action":"warm","model_dir":"/no/such/model"})"),
            json({{"error", "mlx_whisper: no model at /no/such/model"}}));
  // rfind at position 0 tests for a prefix; the words after it are Python's own and are left open.
  // The next request still gets its answer, so bad input does not end the worker.
  EXPECT_EQ(ask("not json").value("error", "").rfind("mlx_whisper: ", 0), 0u);
  EXPECT_EQ(ask(R"({"action":"transcribe"})"), json({{"error", "mlx_whisper: 'audio_path'"}}));

  std::vector<json> calls = stub_log();
  ASSERT_GE(calls.size(), 2u);
  // Log order is call order: the warm-up, then the first transcription, with no second get_model()
  // call between them.
  EXPECT_EQ(calls[0], json({{"model", model}, {"dtype", "float16"}}));
  EXPECT_EQ(calls[1]["options"], json({{"path_or_hf_repo", model},
                                       {"verbose", nullptr},
                                       {"condition_on_previous_text", false},
                                       {"language", "en"}}));

  // Closing the pipe has to come before wait(): the worker keeps reading until its input ends, and
  // the wait would otherwise not return.
  worker.std_in().reset();
  EXPECT_TRUE(worker.wait().success()) << "the end of input ends the worker";
}

TEST_F(ScriptsTest, TheDownloadScriptAsksTheHubForTheRepositoryIntoTheModelFolder) {
  RunOutput run = run_to_completion(
      {python_->string(), "-c", std::string(kDownloadScript), "mlx-community/whisper-tiny-mlx", "/models/tiny"},
      options_, std::chrono::seconds(30));
  EXPECT_TRUE(run.status.success()) << run.err;
  EXPECT_EQ(stub_log(), std::vector<json>{json({{"repo_id", "mlx-community/whisper-tiny-mlx"},
                                                {"local_dir", "/models/tiny"}})});
}

}  // namespace
}  // namespace orvex::whisper
