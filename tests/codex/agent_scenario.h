// The scripted fake agent started by the manager as the configured agent program: the scenario
// that the next agent process of a conversation reads from its home when it starts, and the
// methods that the conversation's agents received, in order, read back from the home's log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/files.h"

namespace orvex::codex::test {

inline nlohmann::json rule(const std::string& method, nlohmann::json actions) {
  return {{"method", method}, {"actions", std::move(actions)}};
}
inline nlohmann::json reply(nlohmann::json value) { return nlohmann::json::array({{{"reply", std::move(value)}}}); }

/// An agent that initializes, starts or resumes "thr-new", names threads and interrupts, answers
/// "turn/start" with `turn_start`, and follows the `extra` rules; other requests go unanswered.
inline void write_scenario(const std::filesystem::path& home, nlohmann::json turn_start,
                           nlohmann::json extra = nlohmann::json::array()) {
  nlohmann::json rules = {rule("initialize", reply(nlohmann::json::object())),
                          rule("thread/start", reply({{"thread", {{"id", "thr-new"}}}})),
                          rule("thread/resume", reply({{"threadId", "thr-new"}})),
                          rule("thread/name/set", reply(nlohmann::json::object())),
                          rule("turn/interrupt", reply(nlohmann::json::object())),
                          rule("turn/start", std::move(turn_start))};
  for (nlohmann::json& r : extra) rules.push_back(std::move(r));
  std::filesystem::create_directories(home);
  write_file_atomic(home / "fake-codex-scenario.json",
                    nlohmann::json{{"rules", rules}, {"unmatched", "ignore"}}.dump());
}

/// Every message the conversation's agents received, oldest first.
inline std::vector<nlohmann::json> received_messages(const std::filesystem::path& home) {
  std::vector<nlohmann::json> out;
  const std::string text = read_file_if_exists(home / "fake-codex-received.jsonl").value_or("");
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return out;
}

/// The methods of every message the conversation's agents received, oldest first.
inline std::vector<std::string> received_methods(const std::filesystem::path& home) {
  std::vector<std::string> out;
  for (const nlohmann::json& message : received_messages(home)) out.push_back(message.value("method", ""));
  return out;
}

}  // namespace orvex::codex::test
