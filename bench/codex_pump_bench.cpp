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
// Run: build/bench/orvex_codex_pump_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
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

void BM_PumpBurst(benchmark::State& state) {
  if (!std::filesystem::exists(fake_program())) {
    state.SkipWithError(("the fake agent is not built at " + fake_program().string()).c_str());
    return;
  }
  const auto max_batch = static_cast<std::size_t>(state.range(0));
  const auto deltas = static_cast<std::int64_t>(state.range(1));

  const std::filesystem::path root = fresh_folder();
  setenv("ORVEX_CODEX_HOME", (root / "codex").c_str(), 1);
  storage::Storage storage = storage::Storage::open(root / "data");
  auto [committed, unused] = storage::EventBroadcast::create(kBroadcastCapacity);
  session::SessionPersistence core{session::PersistenceRuntime{storage.database, committed, nullptr}};
  session::SessionCreate conversation;
  conversation.id = kSession;
  conversation.title = "Bench";
  conversation.status = session::SessionStatus::Running;
  conversation.source = storage::EventSource::Codex;
  session::SessionService(storage.database).create_or_update(conversation);

  // The forwarder to the page, and a second receiver that notes when the marker is committed.
  auto page = std::make_shared<CountingPage>();
  std::jthread forwarder([receiver = committed.subscribe(), page](std::stop_token stop) mutable {
    runtime::forward_events(std::move(receiver), *page, stop);
  });
  std::atomic<std::uint64_t> journaled{0};
  std::atomic<Clock::time_point> journal_marked{Clock::time_point{}};
  std::jthread journal_watch([receiver = committed.subscribe(), &journaled, &journal_marked](std::stop_token stop) mutable {
    for (;;) {
      Recv<storage::AppEvent> next = receiver.recv(stop);
      if (next.status() == RecvStatus::lagged) {
        journaled += next.missed();
      } else if (next.has_value()) {
        ++journaled;
        if (next->kind == "bench/end") journal_marked = Clock::now();
      } else {
        return;
      }
    }
  });

  const std::filesystem::path scenario = root / "scenario.json";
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
  write_file_atomic(scenario, burst.dump());
  SpawnOptions spawn;
  spawn.set_env("ORVEX_FAKE_CODEX_SCENARIO", scenario.string());
  spawn.set_env("ORVEX_FAKE_CODEX_LOG", "");
  codex::CodexManager manager(core, nullptr);
  auto pump = std::make_shared<codex::EventPump>(
      manager.pump_state(), page, codex::EventPumpTarget{kSession, "untrusted", uuid_v4(), false},
      codex::EventPumpOptions{.max_batch = max_batch});
  auto agent = codex::launch_app_server({fake_program().string(), "app-server", "--listen", "stdio://"}, spawn, pump);

  double journal_seconds = 0, page_seconds = 0;
  std::uint64_t sent = 0, reached_page = 0;
  for (auto _ : state) {
    const std::uint64_t journal_before = journaled, page_before = page->count;
    journal_marked = Clock::time_point{};
    page->marked = Clock::time_point{};
    const Clock::time_point start = Clock::now();
    agent->notify("go");
    while (journal_marked.load() == Clock::time_point{} || page->marked.load() == Clock::time_point{}) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (Clock::now() - start > std::chrono::minutes(5)) {
        state.SkipWithError("the marker never arrived");
        return;
      }
    }
    const double to_journal = std::chrono::duration<double>(journal_marked.load() - start).count();
    journal_seconds += to_journal;
    page_seconds += std::chrono::duration<double>(page->marked.load() - start).count();
    state.SetIterationTime(to_journal);
    if (journaled - journal_before != static_cast<std::uint64_t>(deltas + 1)) {
      state.SkipWithError("the journal did not receive every notification");
      return;
    }
    sent += deltas + 1;
    reached_page += page->count - page_before;
  }
  state.counters["journal_per_s"] = static_cast<double>(sent) / journal_seconds;
  state.counters["page_per_s"] = static_cast<double>(sent) / page_seconds;
  state.counters["page_lost"] = static_cast<double>(sent - reached_page);
  agent->stop();
  forwarder.request_stop();
  journal_watch.request_stop();
}
BENCHMARK(BM_PumpBurst)
    ->ArgNames({"batch", "deltas"})
    ->Args({1, 500})
    ->Args({256, 5000})
    ->Args({256, 20000})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
