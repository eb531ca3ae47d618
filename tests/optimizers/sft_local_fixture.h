// The local fine-tuning smoke recipe over a temporary data root: the fake bridge script and the
// fake Craftax service copied into a folder of the test's own (runs are made beside the script),
// the service's port taken from the system, the real python3 as the interpreter, both provider
// keys set, and quick worker periods.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/text.h"
#include "optimizers/runs_fixture.h"
#include "optimizers/sft_recipes/catalog.h"
#include "optimizers/sft_recipes/events.h"
#include "optimizers/sft_recipes/ingest.h"
#include "optimizers/sft_recipes/start.h"
#include "optimizers/sft_recipes/worker.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/ports.h"
#include "support/source_paths.h"
#include "support/temp_dir.h"

namespace orvex::optimizers::sft_recipes {

namespace fs = std::filesystem;

/// The python3 on PATH as the interpreter's own path (not a launcher in front of it), or an empty
/// path when there is none.
inline fs::path find_interpreter() {
  try {
    const RunOutput found = run_to_completion({"python3", "-c", "import sys; print(sys.executable)"}, {},
                                              std::chrono::seconds(60));
    if (found.status.success()) return fs::path(std::string(trim(found.out)));
  } catch (const std::exception&) {
    // No python3 here.
  }
  return {};
}

/// find_interpreter, asked once per test program.
inline fs::path interpreter() {
  static const fs::path found = find_interpreter();
  return found;
}

class SftLocalTest : public RunsTest {
 protected:
  SftLocalTest() {
    fs::copy_file(fs::path(test::fake_craftax()) / "bridge.py", script_);
    python_ = interpreter();
    // The service is started by its path alone: a wrapper that becomes the interpreter.
    test::spit(gold_, "#!/bin/sh\nexec '" + python_.string() + "' '" +
                          (fs::path(test::fake_craftax()) / "gold.py").string() + "' \"$@\"\n");
    fs::permissions(gold_, fs::perms::owner_all, fs::perm_options::add);
    roots_.env().set("ORVEX_CRAFTAX_SFT_SCRIPT", script_.string());
    roots_.env().set("ORVEX_CRAFTAX_SFT_PYTHON", python_.string());
    roots_.env().set("ORVEX_CRAFTAX_GOLD_PATH", gold_.string());
    roots_.env().set("GROQ_API_KEY", "groq-test-key");
    roots_.env().set("TINKER_API_KEY", "tinker-test-key");
    roots_.env().unset("ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE");
    roots_.env().unset("FAKE_CRAFTAX_SFT_SCENARIO");
    roots_.env().unset("FAKE_CRAFTAX_GOLD");
    // The Craftax service listens on a port of the test's own, and the hosted recipes' slot is
    // looked for there.
    use_craftax_port(port_);
    roots_.env().set("CRAFTAX_URL", craftax_url());
  }
  ~SftLocalTest() override { use_craftax_port(kCraftaxPort); }

  /// The address of the test's Craftax service.
  std::string craftax_address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string craftax_url() const { return "http://" + craftax_address(); }

  void SetUp() override { ASSERT_FALSE(python_.empty()) << "python3 is needed on PATH to run the fake bridge"; }

  /// Starts the recipe with quick periods.
  RunOutcome start_run(OptimizerRecipeRunRequest request = {}) {
    request.recipe_id = kRecipeId;
    if (!request.open_visual) request.open_visual = false;
    return start(service_, request, timings_);
  }

  /// Waits until the run's worker has let go (its switch unregistered); the run as stored then.
  OptimizerRunRecord finished(const std::string& run_id) {
    EXPECT_TRUE(test::eventually([&] { return !service_.has_local_recipe(run_id); }, std::chrono::seconds(120)))
        << "the worker of " << run_id << " did not end";
    return service_.get(run_id);
  }

  std::vector<OptimizerEventEnvelope> events(const std::string& run_id) {
    return service_.events_after(run_id, 0, 2000);
  }
  std::vector<std::string> types(const std::string& run_id) {
    std::vector<std::string> out;
    for (const OptimizerEventEnvelope& event : events(run_id)) out.push_back(event.event_type);
    return out;
  }
  std::optional<OptimizerEventEnvelope> event_of(const std::string& run_id, const std::string& type) {
    for (OptimizerEventEnvelope& event : events(run_id)) {
      if (event.event_type == type) return event;
    }
    return std::nullopt;
  }

  fs::path run_folder(const std::string& run_id) const { return fs::canonical(dir_.path()) / "runs" / run_id; }

  std::uint16_t port_ = static_cast<std::uint16_t>(test::free_port());
  test::TempDir dir_;
  fs::path script_ = dir_ / "bridge.py";
  fs::path gold_ = dir_ / "gold";
  fs::path python_;
  WorkerTimings timings_{std::chrono::milliseconds(20)};
};

}  // namespace orvex::optimizers::sft_recipes
