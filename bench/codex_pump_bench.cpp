// Streamed notifications per second through the event pump: the scripted fake agent
// (orvex-fake-codex, a real child process) writes a burst of "item/agentMessage/delta"
// notifications as fast as its pipe takes them, followed by one marker notification; the pump
// journals them into a real database and broadcasts each after its commit, and the event
// forwarder carries them to a page emitter that counts what it is given. Two figures per run:
// notifications per second until the marker is committed to the journal, and until it reaches
// the page. The broadcast has the application's capacity (512), so a forwarder that falls
// behind loses events: "page_lost" counts them.
//
// Args: {most notifications per journal transaction, notifications per burst}; 1 is one
// transaction per notification.
// BM_StderrFlood below measures an agent's standard error in the same setting.
// Run: build/bench/orvex_codex_pump_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "codex/event_pump.h"
#include "core/files.h"
#include "core/ids.h"
#include "runtime/event_forwarder.h"
#include "session/session_service.h"
#include "storage/storage.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

constexpr const char* kSession = "bench-session";
constexpr std::size_t kBroadcastCapacity = 512;

std::filesystem::path fake_program() {
  if (const char* path = std::getenv("ORVEX_FAKE_CODEX")) return path;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "tests" / "orvex-fake-codex";
}

std::filesystem::path fresh_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvex-pump-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

/// Counts page events and notes when the marker arrives.
class CountingPage final : public session::PageEmitter {
 public:
  void emit(std::string_view, std::string payload) override {
    ++count;
    if (payload.find("bench/end") != std::string::npos) marked = Clock::now();
  }
  std::atomic<std::uint64_t> count{0};
  std::atomic<Clock::time_point> marked{Clock::time_point{}};
};

/// A conversation's journal in a fresh data root, the forwarder to a counting page, and a watch
/// on the committed events that notes when the marker is committed.
struct Conversation {
  Conversation() {
    setenv("ORVEX_CODEX_HOME", (root / "codex").c_str(), 1);
    session::SessionCreate conversation;
    conversation.id = kSession;
    conversation.title = "Bench";
    conversation.status = session::SessionStatus::Running;
    conversation.source = storage::EventSource::Codex;
    session::SessionService(storage.database).create_or_update(conversation);
  }
  ~Conversation() {
    forwarder.request_stop();
    journal_watch.request_stop();
  }

  /// Starts the fake agent with `scenario` and a pump with `options` as its output handler.
  std::shared_ptr<codex::AppServer> launch(const nlohmann::json& scenario, codex::EventPumpOptions options) {
    write_file_atomic(root / "scenario.json", scenario.dump());
    SpawnOptions spawn;
    spawn.set_env("ORVEX_FAKE_CODEX_SCENARIO", (root / "scenario.json").string());
    spawn.set_env("ORVEX_FAKE_CODEX_LOG", "");
    auto pump = std::make_shared<codex::EventPump>(
        manager.pump_state(), page, codex::EventPumpTarget{kSession, "untrusted", uuid_v4(), false}, options);
    return codex::launch_app_server({fake_program().string(), "app-server", "--listen", "stdio://"}, spawn, pump);
  }

  /// Sends "go" to `agent` and waits until the marker was committed and reached the page: when
  /// "go" was sent, or none when that took over five minutes.
  std::optional<Clock::time_point> go(codex::AppServer& agent) {
    journal_marked = Clock::time_point{};
    page->marked = Clock::time_point{};
    const Clock::time_point start = Clock::now();
    agent.notify("go");
    while (journal_marked.load() == Clock::time_point{} || page->marked.load() == Clock::time_point{}) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (Clock::now() - start > std::chrono::minutes(5)) return std::nullopt;
    }
    return start;
  }

  const std::filesystem::path root = fresh_folder();
  storage::Storage storage = storage::Storage::open(root / "data");
  std::pair<storage::CommittedEvents, storage::EventBroadcast::Receiver> broadcast =
      storage::EventBroadcast::create(kBroadcastCapacity);
  session::SessionPersistence core{session::PersistenceRuntime{storage.database, broadcast.first, nullptr}};
  codex::CodexManager manager{core, nullptr};
  std::shared_ptr<CountingPage> page = std::make_shared<CountingPage>();
  std::atomic<std::uint64_t> journaled{0};
  std::atomic<std::uint64_t> stderr_journaled{0};
  std::atomic<Clock::time_point> journal_marked{Clock::time_point{}};
  std::jthread forwarder{[receiver = broadcast.first.subscribe(), page = page](std::stop_token stop) mutable {
    runtime::forward_events(std::move(receiver), *page, stop);
  }};
  std::jthread journal_watch{[this, receiver = broadcast.first.subscribe()](std::stop_token stop) mutable {
    for (;;) {
      Recv<storage::AppEvent> next = receiver.recv(stop);
      if (next.status() == RecvStatus::lagged) {
        journaled += next.missed();
      } else if (next.has_value()) {
        ++journaled;
        if (next->kind == "app-server/stderr") ++stderr_journaled;
        if (next->kind == "bench/end") journal_marked = Clock::now();
      } else {
        return;
      }
    }
  }};
};

void BM_PumpBurst(benchmark::State& state) {
  if (!std::filesystem::exists(fake_program())) {
    state.SkipWithError(("the fake agent is not built at " + fake_program().string()).c_str());
    return;
  }
  const auto max_batch = static_cast<std::size_t>(state.range(0));
  const auto deltas = static_cast<std::int64_t>(state.range(1));
  Conversation bench;
  const nlohmann::json burst = {
      {"rules",
       {{{"method", "go"},
         {"actions",
          {{{"notify", "item/agentMessage/delta"},
            {"params", {{"delta", "a short piece of streamed text"}, {"itemId", "msg-1"}, {"threadId", "thr-bench"},
                        {"turnId", "turn-bench"}}},
            {"repeat", deltas}},
           {{"notify", "bench/end"}, {"params", nlohmann::json::object()}}}}}}},
      {"unmatched", "ignore"}};
  auto agent = bench.launch(burst, codex::EventPumpOptions{.max_batch = max_batch});

  double journal_seconds = 0, page_seconds = 0;
  std::uint64_t sent = 0, reached_page = 0;
  for (auto _ : state) {
    const std::uint64_t journal_before = bench.journaled, page_before = bench.page->count;
    const std::optional<Clock::time_point> start = bench.go(*agent);
    if (!start) {
      state.SkipWithError("the marker never arrived");
      return;
    }
    const double to_journal = std::chrono::duration<double>(bench.journal_marked.load() - *start).count();
    journal_seconds += to_journal;
    page_seconds += std::chrono::duration<double>(bench.page->marked.load() - *start).count();
    state.SetIterationTime(to_journal);
    if (bench.journaled - journal_before != static_cast<std::uint64_t>(deltas + 1)) {
      state.SkipWithError("the journal did not receive every notification");
      return;
    }
    sent += deltas + 1;
    reached_page += bench.page->count - page_before;
  }
  state.counters["journal_per_s"] = static_cast<double>(sent) / journal_seconds;
  state.counters["page_per_s"] = static_cast<double>(sent) / page_seconds;
  state.counters["page_lost"] = static_cast<double>(sent - reached_page);
  agent->stop();
}
BENCHMARK(BM_PumpBurst)
    ->ArgNames({"batch", "deltas"})
    ->Args({1, 500})
    ->Args({256, 5000})
    ->Args({256, 20000})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// An agent that writes a flood of lines on its standard error (as after an approval, its command's
// chatter) before its next message: how long that message waits ("stall_ms", from the flood's
// start to the message's commit), and how many lines were stored meanwhile and in all
// ("stored_by_then", "stored"). An agent whose standard error is read only as fast as the journal
// takes each line blocks once the pipe is full.
void BM_StderrFlood(benchmark::State& state) {
  if (!std::filesystem::exists(fake_program())) {
    state.SkipWithError(("the fake agent is not built at " + fake_program().string()).c_str());
    return;
  }
  const auto lines = static_cast<std::int64_t>(state.range(0));
  Conversation bench;
  const nlohmann::json flood = {
      {"rules",
       {{{"method", "go"},
         {"actions",
          {{{"stderr", "2026-12-17T22:44:49.123456Z DEBUG codex_core::exec: line {n} of a chatty command's output"},
            {"repeat", lines}},
           {{"notify", "bench/end"}, {"params", nlohmann::json::object()}}}}}}},
      {"unmatched", "ignore"}};
  auto agent = bench.launch(flood, codex::EventPumpOptions{});
  double stalled = 0;
  std::uint64_t stored_by_then = 0;
  for (auto _ : state) {
    const std::uint64_t before = bench.stderr_journaled;
    const std::optional<Clock::time_point> start = bench.go(*agent);
    if (!start) {
      state.SkipWithError("the agent's message after the flood never arrived");
      return;
    }
    const double seconds = std::chrono::duration<double>(bench.journal_marked.load() - *start).count();
    stalled += seconds;
    stored_by_then += bench.stderr_journaled - before;
    state.SetIterationTime(seconds);
  }
  agent->stop();
  // What the agent wrote is all journaled (or counted) once its output has ended.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  state.counters["stall_ms"] = 1000 * stalled / static_cast<double>(state.iterations());
  state.counters["stored_by_then"] = static_cast<double>(stored_by_then) / static_cast<double>(state.iterations());
  state.counters["stored"] = static_cast<double>(bench.stderr_journaled) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StderrFlood)->ArgNames({"lines"})->Arg(15000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
