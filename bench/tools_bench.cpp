// The tool servers' start-up cost as the agent pays it: from starting orvex-visuals-mcp to
// reading its answer to "initialize" (the process is then told its input has ended and is
// reaped outside the measured time). Reports the median and 95th percentile over the run, and
// beside it the cost of building and writing the tool list once inside a running server.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "tools/stdio_server.h"
#include "tools/visuals_server.h"

namespace {

using namespace orvex;
using Clock = std::chrono::steady_clock;

// orvex-visuals-mcp in the build tree's bin folder, beside this program's bench folder.
std::string program() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  std::filesystem::path path = self.parent_path().parent_path() / "bin" / "orvex-visuals-mcp";
  if (!std::filesystem::exists(path)) throw std::runtime_error(path.string() + " is not built");
  return path.string();
}

void BM_ProcessStartToInitializeAnswer(benchmark::State& state) {
  const std::string path = program();
  const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{}}\n";
  std::vector<double> samples;
  for (auto _ : state) {
    SpawnOptions options;
    options.std_in = Stdio::pipe();
    options.std_out = Stdio::pipe();
    const Clock::time_point start = Clock::now();
    Child child = spawn({path}, options);
    write_all(child.std_in().get(), line);
    std::string answer;
    char buffer[1024];
    while (answer.find('\n') == std::string::npos) {
      ssize_t n = ::read(child.std_out().get(), buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error("orvex-visuals-mcp ended before answering");
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    samples.push_back(seconds * 1e3);

    state.PauseTiming();
    child.std_in().reset();
    child.wait();
    state.ResumeTiming();
  }
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ms"] = samples[samples.size() / 2];
  state.counters["p95_ms"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}
BENCHMARK(BM_ProcessStartToInitializeAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ToolsListAnswer(benchmark::State& state) {
  tools::StdioSession session(tools::visuals::server());
  for (auto _ : state) {
    std::optional<std::string> reply = session.handle_line("{\"id\":2,\"method\":\"tools/list\"}");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ToolsListAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
