// The local inference server's tests run against orvex-fake-devure, a real daemon of ours on a
// free loopback port, installed as the managed Python runtime of a temporary home. DevureWorld
// sets that up: temporary roots, a resources root holding the daemon's folder, the fake
// interpreter, the scenario file and the request log; it stops any daemon left running.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "devure/manager.h"
#include "devure/server_settings.h"
#include "devure/paths.h"
#include "devure/status_relay.h"
#include "devure/sidecar.h"
#include "support/fake_program.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/roots.h"
#include "support/test_app.h"

namespace orvex::devure::test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using orvex::test::free_port;

/// The stand-in for the daemon and its Python runtime, built beside the tests.
std::string fake_devure_program();

/// The window as the tests see it: every page event kept, in order (the shared TestApp).
using RecordingWindow = orvex::test::TestApp;

/// The status relay's way to `window`.
inline PageEventSender sender_to(RecordingWindow& window) {
  return [&window](std::string_view event, std::string payload) { window.emit(event, std::move(payload)); };
}

/// Waits until the last "devure:status" `window` was sent has `phase`.
inline bool wait_for_phase(const RecordingWindow& window, const std::string& phase,
                           std::chrono::milliseconds limit = 10s) {
  return window.wait_until(
      kStatusEvent, [&](const std::vector<json>& s) { return !s.empty() && s.back()["phase"] == phase; }, limit);
}

class DevureWorld {
 public:
  DevureWorld() {
    for (const char* name : {kHomeVariable, kBaseUrlVariable, kApiKeyVariable, kAutoStartVariable, kBackendVariable,
                             kModelsDirVariable, "PYTHONPATH"}) {
      roots.env().unset(name);
    }
    port = free_port();
    roots.env().set(kPortVariable, std::to_string(port));
    resources = roots.root() / "resources";
    fs::create_directories(resources / "services" / "devure-daemon" / "devure_daemon");
    roots.env().set("ORVEX_FORGEWAY_ROOT", resources.string());
    scenario_path = roots.root() / "scenario.json";
    log_path = roots.root() / "daemon.log";
    roots.env().set("ORVEX_FAKE_DEVURE_SCENARIO", scenario_path.string());
    roots.env().set("ORVEX_FAKE_DEVURE_LOG", log_path.string());
    scenario(json::object());
    install_runtime();
  }
  ~DevureWorld() {
    try {
      stop_managed_sidecar();
    } catch (...) {
    }
  }

  /// The managed interpreter: a script that hands its arguments to the fake.
  void install_runtime() {
    fs::path bin = roots.home() / ".orvex-desktop" / "devure" / ".venv" / "bin";
    fs::create_directories(bin);
    orvex::test::write_fake_program(bin, "python", "exec '" + fake_devure_program() + "' \"$@\"\n");
  }

  void scenario(const json& value) { orvex::test::spit(scenario_path, value.dump()); }

  /// "http://127.0.0.1:{port}".
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
  fs::path devure_home() const { return roots.home() / ".orvex-desktop" / "devure"; }

  /// The requests the daemon received, as {method, path, authorization, body}.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> requests_to(const std::string& method, const std::string& path) const {
    std::vector<json> out;
    for (const json& r : requests()) {
      if (r["method"] == method && r["path"] == path) out.push_back(r);
    }
    return out;
  }
  /// What the daemon saw when it started: {pid, pgid, sid, argv, cwd, env}.
  json start_record() const { return json::parse(orvex::test::slurp(log_path.string() + ".start.json")); }

  /// A manager with short waits.
  std::shared_ptr<DevureManager> manager() {
    DevureManager::Options options;
    options.ready_timeout = 10s;
    options.ready_poll = 50ms;
    options.stale_stop_pause = 50ms;
    options.stream_delay = 50ms;
    options.stream_max_delay = 400ms;
    options.stream_idle_timeout = 1s;
    options.download_poll = 50ms;
    return DevureManager::create(std::move(options));
  }

  orvex::test::TempRoots roots;
  int port = 0;
  fs::path resources;
  fs::path scenario_path;
  fs::path log_path;
};

}  // namespace orvex::devure::test
