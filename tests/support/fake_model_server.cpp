/*
 * Runs the fake provider as a child process that shares a temporary folder with the test: the
 * script goes in as script.json, the port comes back as the first line of stdout, and requests
 * come back through requests.jsonl, read afresh on each call.
 */
#include "support/fake_model_server.h"

#include <stdexcept>

#include "core/files.h"
#include "core/line_reader.h"

namespace orvex::test {

std::filesystem::path fake_model_program() { return ORVEX_FAKE_MODEL; }

// The initializer writes into dir_, so dir_ must stay declared before child_; the folder then also
// outlives the child.
FakeModelServer::FakeModelServer(const nlohmann::json& script) : child_([&] {
  write_file_atomic(dir_ / "script.json", script.dump());
  SpawnOptions options;
  options.std_out = Stdio::pipe();
  options.kill_on_drop = true;
  return spawn({fake_model_program().string(), "--script", (dir_ / "script.json").string(), "--log",
                (dir_ / "requests.jsonl").string()},
               options);
}()) {
  LineReader reader(std::move(child_.std_out()), 64);
  const std::optional<std::string> line = reader.next({}, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  // No line within ten seconds or an empty one counts as a failed start.
  if (!line || line->empty()) throw std::runtime_error("orvex-fake-model did not report its port");
  port_ = std::stoi(*line);
}

FakeModelServer::~FakeModelServer() {
  try {
    child_.terminate();
  } catch (...) {
  }
}

std::string FakeModelServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

std::vector<nlohmann::json> FakeModelServer::requests() const {
  std::vector<nlohmann::json> out;
  const std::string text = read_file_if_exists(dir_ / "requests.jsonl").value_or("");
  // Takes only lines ended by a newline, so a last entry still being written is left for a later
  // call.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  }
  return out;
}

std::vector<nlohmann::json> FakeModelServer::model_requests() const {
  std::vector<nlohmann::json> out;
  for (nlohmann::json& request : requests()) {
    if (request.value("method", "") == "POST" && request.value("path", "") == "/v1/responses") {
      out.push_back(std::move(request["body"]));
    }
  }
  return out;
}

}  // namespace orvex::test
