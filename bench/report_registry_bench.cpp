// Sealing a report draft through the report registry, for the default blocks and for 200 prose
// blocks: the revision read, freezing, the scans, the bundle in the content store and the final
// transaction (which checks that the draft is still the one the bundle was built from). And one
// block added by its id inside the registry's write, on a draft of 200 blocks.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "report_registry/registry.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;

struct Scratch {
  fs::path root = fs::temp_directory_path() / ("orvex-report-bench-" + std::to_string(::getpid()));
  Scratch() { fs::remove_all(root); }
  ~Scratch() { fs::remove_all(root); }
};

orvex::reports::ReportBlock prose(const std::string& id) {
  return {id, "report.prose.v1", id, id, {{"markdown", "Loss fell on " + id + "."}}, {}, {}, "accessible", "verified"};
}

orvex::reports::ReportCreateRequest report_of(std::int64_t blocks) {
  orvex::reports::ReportCreateRequest request;
  if (blocks > 0) {
    std::vector<orvex::reports::ReportBlock> list;
    for (std::int64_t i = 0; i < blocks; ++i) list.push_back(prose("blk_" + std::to_string(i)));
    request.blocks = std::move(list);
  }
  return request;
}

// range(0): 0 for the default blocks, else that many prose blocks.
void BM_SealDraft(benchmark::State& state) {
  Scratch scratch;
  const orvex::storage::Storage storage = orvex::storage::Storage::open(scratch.root / "data");
  const orvex::report_registry::ReportRegistry registry(storage.database, storage.content_store());
  const orvex::reports::ReportCreateRequest request = report_of(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string id = registry.create(request).report.id;
    state.ResumeTiming();
    if (!registry.seal(id, 1).event) {
      state.SkipWithError("nothing was sealed");
      break;
    }
  }
}
BENCHMARK(BM_SealDraft)->Arg(0)->Arg(200)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_AddBlockById(benchmark::State& state) {
  Scratch scratch;
  const orvex::storage::Storage storage = orvex::storage::Storage::open(scratch.root / "data");
  const orvex::report_registry::ReportRegistry registry(storage.database, storage.content_store());
  const std::string id = registry.create(report_of(200)).report.id;
  int added = 0;
  for (auto _ : state) {
    const orvex::reports::ReportBlock block = prose("blk_added_" + std::to_string(++added));
    registry.edit_blocks(id, [&](std::vector<orvex::reports::ReportBlock> blocks) {
      blocks.push_back(block);
      return blocks;
    });
  }
}
BENCHMARK(BM_AddBlockById)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
