// A terminal flooded by `yes`: the rate at which its output travels from the pseudo-terminal to
// emitted "terminal:event" payloads, and the resident memory of the process after ten seconds
// of it. The page runs on a thread of its own, as the window's does: it parses each payload,
// decodes its Base64 and only then reports the event taken in, so the reader is paced by a real
// consumer. Meanwhile a second terminal is asked to echo a line, to show that the flood does not
// hold it up.
// Run: build/bench/orvex_terminal_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "terminal/terminal_manager.h"

namespace {

using namespace std::chrono_literals;
using orvex::terminal::PageSend;
using orvex::terminal::TerminalCreateRequest;
using orvex::terminal::TerminalManager;

// The page: takes events in one after another on its own thread.
class PageThread {
 public:
  PageThread() : thread_([this] { run(); }) {}
  ~PageThread() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  PageSend sender() {
    return [this](std::string_view, std::string payload, std::function<void()> delivered) {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(std::move(payload), std::move(delivered));
      changed_.notify_all();
    };
  }

  std::uint64_t bytes_of(const std::string& id) {
    std::lock_guard lock(mutex_);
    return id == flood_id_ ? flood_bytes_ : 0;
  }
  void watch(const std::string& flood_id, const std::string& probe_id) {
    std::lock_guard lock(mutex_);
    flood_id_ = flood_id;
    probe_id_ = probe_id;
  }
  // Waits until the probe terminal's output holds `text`.
  bool wait_for_probe(const std::string& text, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return probe_output_.find(text) != std::string::npos; });
  }

 private:
  void run() {
    for (;;) {
      std::pair<std::string, std::function<void()>> item;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      nlohmann::json event = nlohmann::json::parse(item.first);
      if (event["kind"] == "output") {
        std::string bytes = orvex::base64_decode(event["dataBase64"].get<std::string>());
        std::lock_guard lock(mutex_);
        if (event["terminalId"] == flood_id_) flood_bytes_ += bytes.size();
        if (event["terminalId"] == probe_id_) {
          probe_output_ += bytes;
          changed_.notify_all();
        }
      }
      if (item.second) item.second();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<std::string, std::function<void()>>> queue_;
  bool stopping_ = false;
  std::string flood_id_, probe_id_;
  std::uint64_t flood_bytes_ = 0;
  std::string probe_output_;
  std::thread thread_;
};

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double g_mb_per_s = 0, g_rss_before = 0, g_rss_midway = 0, g_rss_after = 0, g_probe_ms = -1;

void BM_YesThroughTheTerminal(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvex-terminal-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const std::filesystem::path workspace = pattern;
  setenv("SHELL", "/bin/sh", 1);

  for (auto _ : state) {
    PageThread page;
    TerminalManager terminals(page.sender());
    const TerminalCreateRequest request{"bench", workspace.string(), std::nullopt, std::nullopt, std::nullopt};
    auto flood = terminals.create(request);
    auto probe = terminals.create(request);
    page.watch(flood.id, probe.id);
    std::this_thread::sleep_for(200ms);
    g_rss_before = resident_mib();

    terminals.write(flood.id, "yes\n");
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t start_bytes = page.bytes_of(flood.id);

    std::this_thread::sleep_for(5s);
    g_rss_midway = resident_mib();
    const auto asked = std::chrono::steady_clock::now();
    terminals.write(probe.id, "echo probe-$((40+2))\n");
    if (page.wait_for_probe("probe-42", 10s)) {
      g_probe_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count();
    }

    std::this_thread::sleep_until(start + 10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_mb_per_s = static_cast<double>(page.bytes_of(flood.id) - start_bytes) / seconds / 1e6;
    g_rss_after = resident_mib();
    state.counters["MB_per_s"] = g_mb_per_s;
    state.counters["rss_MiB"] = g_rss_after;
    terminals.shutdown();
  }
  std::error_code ec;
  std::filesystem::remove_all(workspace, ec);
}
BENCHMARK(BM_YesThroughTheTerminal)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n`yes` for 10 s: %.1f MB/s from the pseudo-terminal to taken-in events; resident memory %.1f MiB "
              "after 10 s (%.1f MiB after 5 s, %.1f MiB before the flood)\n",
              g_mb_per_s, g_rss_after, g_rss_midway, g_rss_before);
  if (g_probe_ms >= 0) std::printf("a second terminal echoed a line during the flood in %.1f ms\n", g_probe_ms);
  benchmark::Shutdown();
  return 0;
}
