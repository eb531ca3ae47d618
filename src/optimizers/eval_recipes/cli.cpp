// The evaluation module's one-shot subcommands: the interpreter, the call, the readiness cache,
// the catalog and the algorithm entry.
#include <algorithm>
#include <system_error>

#include "core/cancellation.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "instance/environment.h"
#include "instance/instance.h"
#include "optimizers/eval_recipes/cli.h"
#include "optimizers/manager/manager.h"
#include "optimizers/manager/version_files.h"
#include "optimizers/runs/child_output.h"

namespace orvex::optimizers::eval_recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Counted in Unicode scalars, not bytes, so a cut never splits a multi-byte character. The
// truncation mark comes on top of this count.
constexpr std::size_t kBoundedChars = 2000;
// eval.toml is the user's: a line or two naming the interpreter.
constexpr std::uint64_t kMaxConfigBytes = 1 << 20;
// The comparison in check() is strict: an outcome exactly 20 seconds old is asked for again.
constexpr auto kPreflightFresh = std::chrono::seconds(20);
constexpr std::string_view kNotInstalled = "the local Optimizers runtime is not installed";

fs::path default_python() { return instance::data_root() / "runtime" / "optimizers" / "bin" / "python3"; }

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// The error_code overload makes a missing or unreadable path false instead of an exception. Links
// are followed, so a python3 that links to a real file counts.
bool is_regular(const fs::path& path) {
  std::error_code code;
  return fs::is_regular_file(path, code);
}

// Takes off every quote of either kind at each end, without matching pairs: "'/opt/py/python3'"
// becomes /opt/py/python3, and a value of quotes alone becomes empty.
std::string strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  return std::string(text);
}

json offline_entry(std::string_view id, std::string_view title, const std::string& reason) {
  return json{{"id", id},
              {"title", title},
              {"algorithmId", "eval"},
              {"availability", "unavailable"},
              {"availabilityReason", reason}};
}

// Pairs ids and titles by index, which is sound because the static_assert in cli.h keeps both
// arrays the same length. A title put in the wrong place would still compile.
std::vector<json> offline_catalog(const std::string& reason) {
  std::vector<json> entries;
  for (std::size_t i = 0; i < std::size(kRecipeIds); ++i) {
    entries.push_back(offline_entry(kRecipeIds[i], kRecipeTitles[i], reason));
  }
  return entries;
}

/// The interpreter of the runtime the optimizer plugin installed: the Python beside the selected
/// version's runtime executable, under the optimizer home. None when nothing is installed there.
std::optional<fs::path> installed_runtime_python() {
  try {
    const fs::path home = manager::OptimizerManager::default_home();
    const std::optional<std::string> version = manager::read_selected_version(home);
    if (!version) return std::nullopt;
    const fs::path bin = manager::installed_runtime_bin(home, *version).parent_path();
    // python3 is preferred; plain python is taken only when the folder has no python3.
    for (const char* name : {"python3", "python"}) {
      if (is_regular(bin / name)) return bin / name;
    }
  } catch (const Error&) {
    // An unreadable selection or a version folder without its executable: nothing installed.
  }
  return std::nullopt;
}

PreflightCache& application_cache() {
  // Built on first use with the system clock; the language makes that initialisation safe when
  // several threads arrive at once.
  static PreflightCache cache;
  return cache;
}

}  // namespace

SpawnOptions child_options(const std::vector<std::string>& credentials) {
  SpawnOptions options;
  manager::strip_secret_environment(options);
  // The module runs the installed runtime's Python: bytecode it wrote there would change the
  // tree the runtime's next start checks.
  manager::keep_runtime_tree_unwritten(options);
  // Must follow the stripping above: an approved *_API_KEY name set earlier would be removed with
  // the rest. A name the application holds no value for is left out without an error.
  for (const std::string& name : credentials) {
    // Secrets may live only in the application's private copy of its environment.
    if (std::optional<std::string> value = instance::env_raw(name.c_str())) options.set_env(name, *value);
  }
  return options;
}

bool is_eval_recipe(std::string_view id) {
  return std::find(std::begin(kRecipeIds), std::end(kRecipeIds), id) != std::end(kRecipeIds);
}

fs::path config_path() { return instance::state_root() / "optimizers" / "eval.toml"; }
fs::path eval_home() { return instance::data_root() / "optimizers" / "eval"; }

fs::path resolve_python() {
  const fs::path config = config_path();
  std::optional<std::string> text;
  try {
    text = read_outside_file_if_exists(config, kMaxConfigBytes);
  } catch (const Error&) {
    // A config that cannot be read counts as absent, so the search goes on to the installed
    // interpreters. A file that is not valid UTF-8 is passed over in the same way below.
    text.reset();
  }
  if (text && is_valid_utf8(*text)) {
    std::string_view rest = *text;
    while (true) {
      // On a last line without a newline this is npos, and substr then takes all that remains. The
      // loop therefore tests for npos only after the line has been looked at.
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line = trim(line);
      const std::size_t equals = line.find('=');
      // Only the start of the trimmed line is compared, so "# python = x" is passed over while a
      // longer key that begins with python matches too. The first match decides: it returns or
      // throws, and later lines are not read.
      if (line.starts_with("python") && equals != std::string_view::npos) {
        const std::string value = strip_quotes(trim(line.substr(equals + 1)));
        // An interpreter the user named but that is not there is an error, not a reason to fall
        // back to another one.
        if (is_regular(value)) return fs::path(value);
        throw Error(path_text(config) + " sets python = " + value + " but that interpreter does not exist");
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  const fs::path fallback = default_python();
  if (is_regular(fallback)) return fallback;
  if (std::optional<fs::path> installed = installed_runtime_python()) return *installed;
  throw Error(std::string(kNotInstalled) + "; install it under " + path_text(fallback) +
              " or set python = \"\u2026\" in " + path_text(config));
}

std::string bounded_cli_text(std::string_view bytes) {
  // What the module printed is quoted in errors the page shows: keys go first, then the cut.
  const std::string text = redact_child_output(utf8_lossy(bytes));
  if (scalar_count(text) <= kBoundedChars) return text;
  return std::string(take_scalars(text, kBoundedChars)) + "\u2026 (truncated)";
}

// The checks run in a fixed order: parse, then "ready", then exit status. A child that prints
// {"ready": false} and exits with 1 is thus reported as eval_cli_not_ready, with its report
// quoted, and not as a bare non-zero exit.
json run_cli(const fs::path& python, const std::vector<std::string>& args, const WorkLimit& limits) {
  std::vector<std::string> argv{python.string(), "-m", "orvex_optimizers.eval"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOutput output;
  RunOptions run;
  run.cpu_limit = limits.cpu;
  try {
    output = run_to_completion(argv, child_options({}), limits.wall, run);
  } catch (const Error& failure) {
    // A call that does not answer must not hold up the catalog or the algorithm list for long.
    if (const TimedOut* timed_out = failure.find<TimedOut>(); timed_out && timed_out->cpu) {
      throw Error("the local eval CLI used " + std::to_string(limits.cpu.count()) + " ms of CPU time without answering");
    }
    // The CPU case has already thrown above, so a TimedOut that gets here is the wall-clock limit.
    if (error_is<TimedOut>(failure)) {
      throw Error("the local eval CLI did not answer within " + std::to_string(limits.wall.count()) + " ms");
    }
    throw Error("run the local eval CLI").caused_by(failure);
  }
  const std::string status = output.status.to_string();
  // The bounded copies serve the error texts only; the parse below reads the whole output, so a
  // document longer than 2000 characters still works.
  const std::string out = orvex::json::quote(bounded_cli_text(output.out));
  const std::string err = orvex::json::quote(bounded_cli_text(output.err));
  json document;
  try {
    document = orvex::json::parse_value(trim(utf8_lossy(output.out)));
  } catch (const std::exception& parse) {
    throw Error("eval_cli_unparseable_stdout: status=" + status + "; parse=" + parse.what() + "; stdout=" + out +
                "; stderr=" + err);
  }
  if (document.is_object()) {
    // Only a boolean false is refused here. A document without "ready", or with another type
    // there, passes on to the exit status check.
    auto ready = document.find("ready");
    if (ready != document.end() && ready->is_boolean() && !ready->get<bool>()) {
      throw Error("eval_cli_not_ready: valid readiness report from " + status + "; stdout=" + out + "; stderr=" + err);
    }
  }
  if (!output.status.success()) {
    throw Error("eval_cli_non_zero_exit: status=" + status + "; stdout=" + out + "; stderr=" + err);
  }
  // The document reaches the catalog, the algorithm list and run summaries: no key of ours in it.
  redact_child_output(document);
  return document;
}

PreflightOutcome PreflightCache::check() {
  // Noted before the doctor runs: an install that ends while it runs makes its answer stale.
  const std::uint64_t changes = manager::runtime_changes();
  {
    // This block ends the lock before the doctor starts, so other callers are not held up by a
    // running child.
    std::lock_guard lock(mutex_);
    if (stored_ && stored_->runtime_changes == changes && clock_.steady_now() - stored_->at < kPreflightFresh) {
      return stored_->outcome;
    }
  }
  PreflightOutcome outcome;
  try {
    const fs::path home = eval_home();
    const fs::path python = resolve_python();
    std::error_code ignored;
    fs::create_directories(home, ignored);
    outcome.report = run_cli(python, {"doctor", "--home", path_text(home), "--json"});
  } catch (const Error& failure) {
    outcome.report.reset();
    outcome.failure = failure.message();
  }
  std::lock_guard lock(mutex_);
  // The age counts from the doctor's end, but the change count is the one from before it began. If
  // the count goes from 4 to 5 during the run, 4 is stored, and the next call reads 5 and runs the
  // doctor again.
  stored_ = Stored{clock_.steady_now(), changes, outcome};
  return outcome;
}

PreflightOutcome preflight() { return application_cache().check(); }

std::vector<json> recipe_catalog() {
  fs::path python;
  try {
    python = resolve_python();
  } catch (const Error&) {
    // Whatever resolve_python threw, the catalog shows this short reason and not the longer
    // message with its paths.
    return offline_catalog(std::string(kNotInstalled));
  }
  json document;
  try {
    document = run_cli(python, {"recipes", "--home", path_text(eval_home()), "--json"});
  } catch (const Error& failure) {
    return offline_catalog(failure.message());
  }
  std::vector<json> entries;
  // A call that succeeded but lists no "recipes" array gives an empty catalog, not the offline
  // entries.
  if (!document.is_object()) return entries;
  auto recipes = document.find("recipes");
  if (recipes == document.end() || !recipes->is_array()) return entries;
  for (const json& element : *recipes) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    // Ids outside kRecipeIds are dropped; the others keep the module's own fields and order.
    if (id != element.end() && id->is_string() && is_eval_recipe(id->get_ref<const std::string&>())) {
      entries.push_back(element);
    }
  }
  return entries;
}

json algorithm_entry(PreflightCache* cache) {
  const PreflightOutcome outcome = cache ? cache->check() : preflight();
  json entry{{"id", "eval"},
             {"title", "Eval"},
             {"source", "local"},
             {"description", "Score staged policy candidates against a pinned evaluation container, locally"}};
  if (!outcome.report) {
    entry["availability"] = "unavailable";
    entry["availabilityReason"] = outcome.failure;
  } else if (outcome.report->is_object() && outcome.report->value("ready", json()) == json(true)) {
    entry["availability"] = "available";
    // An explicit null, so the key is present in each of the three outcomes.
    entry["availabilityReason"] = nullptr;
  } else {
    // A report of {"ready": false} does not come this way, since run_cli throws on it and its text
    // becomes outcome.failure. What is left is a report whose "ready" is absent or not a boolean,
    // or one that is not an object.
    entry["availability"] = "unavailable";
    entry["availabilityReason"] = "no eval target image is pinned yet";
  }
  return entry;
}

}  // namespace orvex::optimizers::eval_recipes
