// Driving the scripted fake agent (orvex-fake-codex) from a test: a scenario written into a
// temporary folder, the agent started there as a real child process through the transport,
// and what it received read back from its log, byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "codex/transport.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "support/errors.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace orvex::codex::test {

/// The fake agent's program, built beside the tests.
std::filesystem::path fake_codex_program();

using orvex::test::error_message;
using orvex::test::eventually;
using orvex::test::expect_error;
using orvex::test::kNoError;

/// Records what the readers hand on, for checks from the test thread.
class RecordingOutput : public AgentOutput {
 public:
  void message(nlohmann::json message) override {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
  }
  void stderr_line(std::string line) override {
    std::lock_guard lock(mutex_);
    stderr_.push_back(std::move(line));
  }
  void skipped_line(const Error& why) override {
    std::lock_guard lock(mutex_);
    skipped_.push_back(why.message());
  }
  void ended() override {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

  std::vector<nlohmann::json> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> stderr_lines() const {
    std::lock_guard lock(mutex_);
    return stderr_;
  }
  std::vector<std::string> skipped() const {
    std::lock_guard lock(mutex_);
    return skipped_;
  }
  bool has_ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> messages_;
  std::vector<std::string> stderr_;
  std::vector<std::string> skipped_;
  bool ended_ = false;
};

/// One fake agent: its folder, scenario and log. start() launches it through the transport.
class FakeAgent {
 public:
  explicit FakeAgent(const nlohmann::json& scenario) {
    write_file_atomic(scenario_path(), json::dump_compact(scenario));
  }

  std::filesystem::path scenario_path() const { return dir_ / "scenario.json"; }
  std::filesystem::path log_path() const { return dir_ / "received.jsonl"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  /// Launches the agent; its output goes to `handler` (the recording `output` when null).
  std::shared_ptr<AppServer> start(AppServerOptions options = {}, std::shared_ptr<AgentOutput> handler = nullptr) {
    SpawnOptions spawn;
    spawn.cwd = dir_.path();
    spawn.set_env("ORVEX_FAKE_CODEX_SCENARIO", scenario_path().string());
    spawn.set_env("ORVEX_FAKE_CODEX_LOG", log_path().string());
    return launch_app_server({fake_codex_program().string(), "app-server", "--listen", "stdio://"}, spawn,
                             handler ? std::move(handler) : output, options);
  }

  /// Every line the agent received so far, as written.
  std::vector<std::string> received() const {
    std::vector<std::string> lines;
    std::string text = read_file_if_exists(log_path()).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();

 private:
  orvex::test::TempDir dir_;
};

/// A rule answering every call of `method` with `result`.
inline nlohmann::json reply_rule(const std::string& method, nlohmann::json result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["reply"] = std::move(result);
  nlohmann::json rule = nlohmann::json::object();
  rule["method"] = method;
  rule["actions"] = nlohmann::json::array({reply});
  return rule;
}

}  // namespace orvex::codex::test
