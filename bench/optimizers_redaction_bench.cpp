// Taking the application's keys out of what a child printed (ChildRedaction) at 1, 8 and 16 MiB
// (16 MiB is the bound of a run's result files): text with a key on every line, three keys and
// their JSON forms. Whole texts, and the same text fed in 64 KiB pieces as a redacted log reads
// its pipe. The time per byte should stay flat as the text grows.
// Run: build/bench/orvex_optimizers_redaction_bench
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "optimizers/runs/child_output.h"

namespace {

const std::vector<std::string> kKeys = {"sk-proj-4f1d2c3b4a5968778695a4b3c2d1e0f9", "sk-or-v1-\"quoted\"-0123456789",
                                        "odl_1a2b3c4d5e6f7a8b9c0d"};

std::string keyed_lines(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 128);
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    text += "step " + std::to_string(line) + " OPENAI_API_KEY=" + kKeys[line % kKeys.size()] + " ok\n";
  }
  text.resize(bytes);
  return text;
}

void BM_RedactWholeText(benchmark::State& state) {
  const std::string text = keyed_lines(static_cast<std::size_t>(state.range(0)) << 20);
  const orvex::optimizers::ChildRedaction redaction(kKeys);
  for (auto _ : state) {
    std::string redacted = redaction.text(text);
    benchmark::DoNotOptimize(redacted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactWholeText)->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

void BM_RedactInPieces(benchmark::State& state) {
  const std::string text = keyed_lines(static_cast<std::size_t>(state.range(0)) << 20);
  const orvex::optimizers::ChildRedaction redaction(kKeys);
  constexpr std::size_t kPiece = 64 << 10;
  for (auto _ : state) {
    orvex::TextRedactor::Stream stream = redaction.stream();
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
      out.clear();
      stream.feed(std::string_view(text).substr(at, kPiece), out);
      benchmark::DoNotOptimize(out);
    }
    out.clear();
    stream.finish(out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactInPieces)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
