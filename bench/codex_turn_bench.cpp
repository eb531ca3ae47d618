// Where the time goes between a Send and the first streamed piece of the answer, with the real
// coding agent (npm @openai/codex, installed by scripts/bootstrap into tests/codex/agent) and the
// fake model provider of the build (orvex-fake-model, answering at once): the send command's
// body (send_turn) is timed from its entry through the prompt journaled ("message.created"
// committed), the agent's answer to turn/start ("turn/accepted" committed), the model request
// reaching the provider (the fake's log stamps its arrival) and the first delta committed to
// the journal, from where the forwarder sends it to the page. The agent runs behind
// codex_turn_stamps.mjs, which stamps when turn/start reaches it and when it writes its first
// delta: what lies before and after those two stamps is the application's share. The agent is
// attached once before; each iteration is one more turn on it. The page's call into the command
// (the loopback bridge) is not part of this figure.
//
// Counters: the median milliseconds from the command's entry to each stage; ours_before_agent_ms
// (entry to turn/start at the agent), agent_ms (turn/start at the agent to its first delta),
// ours_after_agent_ms (the agent's first delta to its journal commit) and ours_ms (their sum,
// per turn).
// Run: build/bench/orvex_codex_turn_bench (ORVEX_REAL_CODEX names the agent when it is not in
// the checkout's tests/codex/agent; the agent's home goes under ~/.cache: under the temporary
// folder the agent cannot sandbox). The stamping relay adds its own pass-through (well under a
// millisecond) to the agent's share.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codex/manager.h"
#include "codex/send_turn.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/process.h"
#include "session/session_service.h"
#include "storage/storage.h"

namespace {

using namespace orvex;
namespace fs = std::filesystem;
using Wall = std::chrono::system_clock;

constexpr const char* kSession = "bench-turn";
constexpr const char* kKey = "bench-key";

fs::path build_dir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

fs::path agent_program() {
  if (const char* path = std::getenv("ORVEX_REAL_CODEX")) return path;
  return build_dir().parent_path() / "tests" / "codex" / "agent" / "node_modules" / ".bin" / "codex";
}

double wall_ms(Wall::time_point at) {
  return std::chrono::duration<double, std::milli>(at.time_since_epoch()).count();
}

class Nowhere final : public session::PageEmitter {
 public:
  void emit(std::string_view, std::string) override {}
};

/// When each kind of event was committed, for the current turn.
struct Stamps {
  std::mutex mutex;
  std::optional<Wall::time_point> prompt, accepted, first_delta, completed;
  Wall::time_point last_commit = Wall::now();
  void reset() {
    std::lock_guard lock(mutex);
    prompt = accepted = first_delta = completed = std::nullopt;
  }
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_SendToFirstDelta(benchmark::State& state) {
  const fs::path agent = agent_program();
  const fs::path model_program = build_dir() / "tests" / "orvex-fake-model";
  if (!fs::exists(agent) || !fs::exists(model_program)) {
    state.SkipWithError(("needs the agent at " + agent.string() + " and " + model_program.string()).c_str());
    return;
  }
  const char* home = std::getenv("HOME");
  const fs::path root = fs::path(home ? home : "/root") / ".cache" / "orvex-bench" / ("turn-" + uuid_v4());
  fs::create_directories(root / "workspace");
  setenv("ORVEX_CODEX_HOME", (root / "codex").c_str(), 1);

  // The provider, answering every request at once with a short streamed text.
  write_file_atomic(root / "model.json", R"({"key": "bench-key", "delay_ms": 0, "then": {"text": ["Hi", " there."]}})");
  SpawnOptions quiet;
  quiet.std_out = Stdio::pipe();
  Child model = spawn({model_program.string(), "--script", (root / "model.json").string(), "--log",
                       (root / "requests.jsonl").string()},
                      quiet);
  std::string port;
  for (char c; ::read(model.std_out().get(), &c, 1) == 1 && c != '\n';) port += c;

  storage::Storage storage = storage::Storage::open(root / "data");
  auto [committed, unused] = storage::EventBroadcast::create(512);
  session::SessionPersistence core{session::PersistenceRuntime{storage.database, committed, nullptr}};
  Stamps stamps;
  std::jthread watch([receiver = committed.subscribe(), &stamps](std::stop_token stop) mutable {
    for (;;) {
      Recv<storage::AppEvent> next = receiver.recv(stop);
      if (!next.has_value()) {
        if (next.status() == RecvStatus::lagged) continue;
        return;
      }
      const Wall::time_point now = Wall::now();
      std::lock_guard lock(stamps.mutex);
      stamps.last_commit = now;
      if (next->kind == "message.created" && !stamps.prompt) stamps.prompt = now;
      if (next->kind == "turn/accepted" && !stamps.accepted) stamps.accepted = now;
      if (next->kind == "item/agentMessage/delta" && !stamps.first_delta) stamps.first_delta = now;
      if (next->kind == "turn/completed") stamps.completed = now;
    }
  });

  const fs::path relay = build_dir().parent_path() / "bench" / "codex_turn_stamps.mjs";
  setenv("ORVEX_STAMP_AGENT", agent.c_str(), 1);
  setenv("ORVEX_STAMP_LOG", (root / "stamps.jsonl").c_str(), 1);
  setenv("ORVEX_CODEX_BIN", relay.c_str(), 1);
  codex::CodexManager attached(core, nullptr);
  auto page = std::make_shared<Nowhere>();
  codex::CodexTurnSendRequest send;
  send.start.session_id = kSession;
  send.start.workspace = (root / "workspace").string();
  send.start.base_url = "http://127.0.0.1:" + port + "/v1";
  send.start.api_key = kKey;
  send.start.model = "gpt-5.6-luna";
  send.start.provider_name = "orvex-bench";
  attached.start(page, send.start);

  std::vector<double> prompt_ms, accepted_ms, provider_ms, delta_ms, before_ms, agent_ms, after_ms, ours_ms;
  int turn = 0;
  for (auto _ : state) {
    // A person's next prompt does not follow the previous answer within milliseconds: each send
    // starts once the previous turn's trailing writes (usage, telemetry) have settled, when the
    // journal has been quiet for 200 ms (5 s at most).
    for (const auto until = Wall::now() + std::chrono::seconds(5); Wall::now() < until;) {
      {
        std::lock_guard lock(stamps.mutex);
        if (Wall::now() - stamps.last_commit > std::chrono::milliseconds(200)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stamps.reset();
    send.prompt = "Turn " + std::to_string(++turn);
    const Wall::time_point entry = Wall::now();
    codex::send_turn(attached, page, send);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      {
        std::lock_guard lock(stamps.mutex);
        if (stamps.completed) break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the turn never completed");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The provider's arrival time of this turn's request.
    double arrived = 0;
    std::ifstream log(root / "requests.jsonl");
    for (std::string line; std::getline(log, line);) {
      const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
      if (request.is_object() && request.value("path", "") == "/v1/responses" &&
          request.dump().find(send.prompt + "\"") != std::string::npos) {
        arrived = request.value("at_ms", 0.0);
      }
    }
    // The relay's stamps of this turn: its turn/start at the agent and the agent's first delta.
    double at_agent = 0, agent_delta = 0;
    std::ifstream relayed(root / "stamps.jsonl");
    for (std::string line; std::getline(relayed, line);) {
      const nlohmann::json stamp = nlohmann::json::parse(line, nullptr, false);
      if (!stamp.is_object() || stamp.value("at_ms", 0.0) < wall_ms(entry)) continue;
      if (stamp.value("what", "") == "turn_start" && at_agent == 0) at_agent = stamp.value("at_ms", 0.0);
      if (stamp.value("what", "") == "delta" && agent_delta == 0) agent_delta = stamp.value("at_ms", 0.0);
    }
    std::lock_guard lock(stamps.mutex);
    const double start = wall_ms(entry);
    if (at_agent > 0 && agent_delta > 0 && stamps.first_delta) {
      const double before = at_agent - start, after = wall_ms(*stamps.first_delta) - agent_delta;
      before_ms.push_back(before);
      agent_ms.push_back(agent_delta - at_agent);
      after_ms.push_back(after);
      ours_ms.push_back(before + after);
    }
    if (stamps.prompt) prompt_ms.push_back(wall_ms(*stamps.prompt) - start);
    if (stamps.accepted) accepted_ms.push_back(wall_ms(*stamps.accepted) - start);
    if (arrived > 0) provider_ms.push_back(arrived - start);
    if (stamps.first_delta) delta_ms.push_back(wall_ms(*stamps.first_delta) - start);
  }
  state.counters["prompt_journaled_ms"] = median(prompt_ms);
  state.counters["turn_accepted_ms"] = median(accepted_ms);
  state.counters["provider_request_ms"] = median(provider_ms);
  state.counters["first_delta_ms"] = median(delta_ms);
  state.counters["ours_before_agent_ms"] = median(before_ms);
  state.counters["agent_ms"] = median(agent_ms);
  state.counters["ours_after_agent_ms"] = median(after_ms);
  state.counters["ours_ms"] = median(ours_ms);

  try {
    attached.close(kSession);
  } catch (...) {
  }
  ::kill(model.pid(), SIGTERM);
  model.wait();
  std::error_code ec;
  fs::remove_all(root, ec);
}

BENCHMARK(BM_SendToFirstDelta)->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
