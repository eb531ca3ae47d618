// Masking sign-in secrets in agent output (codex::redact_text) at 1, 4 and 32 MiB: text made
// wholly of "exit_code=0" words, each of which the masking of "code=" matches, so every word is
// rewritten. The time per byte should stay flat as the text grows (one agent line can be 32 MiB).
// Run: build/bench/orvex_codex_redaction_bench
#include <benchmark/benchmark.h>

#include <string>

#include "codex/oauth_redaction.h"

namespace {

std::string exit_code_words(std::size_t bytes) {
  const std::string word = "exit_code=0 ";
  std::string text;
  text.reserve(bytes + word.size());
  while (text.size() < bytes) text += word;
  text.resize(bytes);
  return text;
}

void BM_RedactExitCodeWords(benchmark::State& state) {
  const std::string text = exit_code_words(static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    std::string masked = orvex::codex::redact_text(text);
    benchmark::DoNotOptimize(masked);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactExitCodeWords)->Arg(1)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
