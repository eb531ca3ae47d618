// Local paid evaluation: the five evaluation recipes, run by the evaluation module of the local
// optimizer runtime ("python -m orvex_optimizers.eval" with "doctor", "recipes" and "worker").
// This part finds the interpreter, runs the one-shot subcommands with bounded output and a time
// limit, caches the readiness report ("doctor") for 20 seconds or until the runtime next
// changes (manager::runtime_changes), and lists the catalog and the algorithm entry. Everything
// here may be called from any thread; only the readiness cache is shared, under its own mutex,
// never held while a child runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/process.h"

namespace orvex::optimizers::eval_recipes {

inline constexpr std::string_view kRecipeIds[] = {
    "eval.fixture.policy-smoke.v1",
    "eval.craftax.code-policy.smoke.v1",
    "eval.playfold.craftax-code-policy.confirm.v1",
    "eval.craftax.llm-policy.smoke.v1",
    "eval.playfold.llm-policy.confirm.v1",
};
/// The title of each recipe, in the order of `kRecipeIds`: the catalog shows it while the
/// evaluation module cannot be asked for its own.
inline constexpr std::string_view kRecipeTitles[] = {
    "Fixture policy eval \u00b7 smoke",
    "Craftax code-policy eval \u00b7 smoke",
    "Playfold Craftax code-policy eval \u00b7 confirmation",
    "Craftax language-model policy eval \u00b7 smoke",
    "Playfold language-model policy eval \u00b7 confirmation",
};
static_assert(std::size(kRecipeTitles) == std::size(kRecipeIds));
/// The recipe that spends nothing: it starts without a paid-compute approval.
inline constexpr std::string_view kFreeRecipeId = "eval.fixture.policy-smoke.v1";

/// True exactly for the five recipe ids (whole id, case-sensitive).
bool is_eval_recipe(std::string_view id);

/// {state root}/optimizers/eval.toml, which may name the interpreter.
std::filesystem::path config_path();
/// {data root}/optimizers/eval: candidates, workers and runs live here.
std::filesystem::path eval_home();
/// The interpreter named by the first "python...=" line of eval.toml, else the managed runtime's
/// python3, else the Python beside the runtime version the optimizer plugin installed and
/// selected; throws when the one chosen does not exist.
std::filesystem::path resolve_python();

/// How much one doctor or recipes call may do before it counts as failed: 10 s of the
/// interpreter's own CPU time, and 60 s on the clock as the backstop for one that waits. A busy
/// machine slows an honest call on the clock only, so the CPU budget is the real bound.
inline constexpr WorkLimit kCliLimits{std::chrono::seconds(10), std::chrono::seconds(60)};

/// How the evaluation module's children are started: the application's environment without its
/// secrets (every *_TOKEN and *_API_KEY variable and the application's own keys), with
/// PYTHONDONTWRITEBYTECODE=1 (they run the installed runtime's Python, whose tree must stay as
/// installed), plus the named credentials with the values the application holds.
SpawnOptions child_options(const std::vector<std::string>& credentials);

/// Runs "python -m orvex_optimizers.eval {args}" and returns its JSON document; throws the
/// eval_cli_* texts (unparseable output, not ready, non-zero exit), "run the local eval CLI"
/// when it cannot be run, "the local eval CLI used {n} ms of CPU time without answering" past
/// limits.cpu, and "the local eval CLI did not answer within {n} ms" past limits.wall.
nlohmann::json run_cli(const std::filesystem::path& python, const std::vector<std::string>& args,
                       const WorkLimit& limits = kCliLimits);
/// The bytes as text cut to 2000 characters, with "… (truncated)" when cut.
std::string bounded_cli_text(std::string_view bytes);

/// A readiness report, or the failure text in its place.
struct PreflightOutcome {
  std::optional<nlohmann::json> report;
  std::string failure;
};

/// The doctor's outcome kept for 20 seconds on `clock`, failures too, and only while the local
/// optimizer runtime was not changed (installed, started, stopped, uninstalled, by the plugin or
/// the page's sidecar commands) since the doctor began: the runtime it answered for may be gone or
/// new. Callers share one cache; two callers whose cache
/// is stale may both run the doctor (the later store wins).
class PreflightCache {
 public:
  explicit PreflightCache(const Clock& clock = SystemClock::instance()) : clock_(clock) {}
  PreflightOutcome check();

 private:
  struct Stored {
    Clock::SteadyTime at;
    std::uint64_t runtime_changes = 0;  ///< the runtime's change count when the doctor began
    PreflightOutcome outcome;
  };
  const Clock& clock_;
  std::mutex mutex_;
  std::optional<Stored> stored_;
};

/// The application's readiness check, through its process-wide cache.
PreflightOutcome preflight();

/// The entries "recipes" lists for the five ids, or five offline entries with the reason.
std::vector<nlohmann::json> recipe_catalog();
/// The evaluation algorithm entry from the readiness check (`cache`: the application's when null).
nlohmann::json algorithm_entry(PreflightCache* cache = nullptr);

}  // namespace orvex::optimizers::eval_recipes
