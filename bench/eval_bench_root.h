// The data root of an evaluation benchmark: a temporary folder with the environment pointed at it,
// the interpreter eval.toml names (python3 with our stand-in runtime from this source tree on its
// path), a staged candidate set of one candidate and the stand-in's scenario. Header-only; the
// including benchmark is compiled with ORVEX_SOURCE_TREE.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "optimizers/eval_recipes/cli.h"
#include "optimizers/eval_recipes/start.h"
#include "optimizers/eval_recipes/worker.h"
#include "optimizers/runs/service.h"
#include "storage/storage.h"

namespace orvex::bench {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/// Makes the root (named after `name`) and returns it; the candidate set is `set`.
inline std::filesystem::path eval_bench_root(const std::string& name, const std::string& set,
                                             const nlohmann::json& scenario) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / ("orvex-" + name + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  const fs::path root = pattern;
  setenv("ORVEX_DESKTOP_DATA_ROOT", root.c_str(), 1);
  setenv("ORVEX_DESKTOP_CONFIG", (root / "config.toml").c_str(), 1);
  write_file(root / "config.toml", "");
  const fs::path python = root / "bin" / "python3";
  write_file(python, "#!/bin/sh\nPYTHONPATH='" ORVEX_SOURCE_TREE "/tests/optimizers/fake_runtime' exec python3 \"$@\"\n");
  fs::permissions(python, fs::perms::owner_all);
  write_file(optimizers::eval_recipes::config_path(), "[runtime]\npython = '" + python.string() + "'\n");
  const fs::path home = optimizers::eval_recipes::eval_home();
  write_file(home / "candidates" / set / "candidate_set.json",
             nlohmann::json{{"id", set}, {"baseline_id", "cand_stream"}, {"candidates", {{{"id", "cand_stream"}, {"label", "s"}}}}}
                 .dump());
  write_file(home / "fake_eval_scenario.json", scenario.dump());
  return root;
}

/// The store on such a root and an optimizer service with the evaluation family, as the
/// application has them; `start` starts the free recipe on the staged set.
struct EvalBench {
  explicit EvalBench(const std::filesystem::path& root)
      : storage(storage::Storage::open(root)),
        channel(storage::EventBroadcast::create(4096)),
        service{storage.database, storage::EventJournal(storage.database), nullptr, channel.first, nullptr} {
    optimizers::eval_recipes::EvalSettings settings;
    settings.readiness = std::make_shared<optimizers::eval_recipes::PreflightCache>();
    service.use_recipe_families({optimizers::eval_recipes::family(settings)});
  }
  std::string start(const std::string& set) {
    optimizers::OptimizerRecipeRunRequest request;
    request.recipe_id = std::string(optimizers::eval_recipes::kFreeRecipeId);
    request.candidate_set_id = set;
    request.open_visual = false;
    return service.start_recipe(request).run.id;
  }

  storage::Storage storage;
  decltype(storage::EventBroadcast::create(1)) channel;
  optimizers::OptimizerService service;
};

}  // namespace orvex::bench
