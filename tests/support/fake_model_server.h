// The fake model provider (orvex-fake-model, a program of tests/support/fake_model) started as a
// real process on 127.0.0.1 for one test: it answers the Responses API requests of the coding
// agent from a script and logs every request it received, which the test reads back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.h"
#include "support/temp_dir.h"

namespace orvex::test {

class FakeModelServer {
 public:
  /// Starts the server with `script` (see fake_model.cpp for its keys) and waits for its port.
  /// Throws std::runtime_error when it does not come up.
  explicit FakeModelServer(const nlohmann::json& script);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:{port}/v1", the base URL a provider entry names.
  std::string base_url() const;

  /// Every request received so far, oldest first: {"method", "path", "authorization", "body"}.
  std::vector<nlohmann::json> requests() const;
  /// The bodies of the model requests (POST /v1/responses) received so far.
  std::vector<nlohmann::json> model_requests() const;

 private:
  TempDir dir_;
  Child child_;
  int port_ = 0;
};

/// The program's path in the build tree.
std::filesystem::path fake_model_program();

}  // namespace orvex::test
