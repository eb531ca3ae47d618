// JSON-RPC round trips per second between the agent transport and the scripted fake agent
// (orvex-fake-codex, a real child process): each iteration writes one request line, and the
// standard output reader decodes the answer and matches it to the waiting request by id. One
// caller, then several callers sharing one agent. The fake is found through ORVEX_FAKE_CODEX,
// else in the build tree's tests folder (it is built with the tests).
// Run: build/bench/orvex_codex_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "codex/transport.h"
#include "core/files.h"

namespace {

std::filesystem::path fake_program() {
  if (const char* path = std::getenv("ORVEX_FAKE_CODEX")) return path;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tests" / "orvex-fake-codex";
}

/// One fake agent for the whole run, answering "bench/echo" with the request's params.
std::shared_ptr<orvex::codex::AppServer> server() {
  static const std::shared_ptr<orvex::codex::AppServer> started = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvex-codex-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const std::filesystem::path scenario = std::filesystem::path(pattern) / "scenario.json";
    orvex::write_file_atomic(scenario, R"({"rules": [{"method": "bench/echo", "actions": [{"reply": "$params"}]}]})");
    orvex::SpawnOptions spawn;
    spawn.set_env("ORVEX_FAKE_CODEX_SCENARIO", scenario.string());
    spawn.set_env("ORVEX_FAKE_CODEX_LOG", "");  // no log: measure the link, not the fake's disk
    return orvex::codex::launch_app_server({fake_program().string(), "app-server", "--listen", "stdio://"}, spawn,
                                           nullptr);
  }();
  return started;
}

void BM_RoundTrip(benchmark::State& state) {
  if (!std::filesystem::exists(fake_program())) {
    state.SkipWithError(("the fake agent is not built at " + fake_program().string()).c_str());
    return;
  }
  auto agent = server();
  const nlohmann::json params = {{"threadId", "thr-bench"}, {"turn", state.thread_index()}, {"text", "steer left"}};
  for (auto _ : state) {
    nlohmann::json answer = agent->request("bench/echo", params);
    if (answer != params) {
      state.SkipWithError("the answer did not match its request");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
