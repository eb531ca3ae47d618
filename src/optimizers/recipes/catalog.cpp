/*
 * Supplies the fixed catalog rows of the GEPA recipes and finds what a start needs on this
 * machine: the API key, the cookbook folders, the Codex home and uv. Each resolver reports a
 * missing piece by throwing, and recipe_catalog runs the key and cookbook resolvers through
 * first_failure to turn such an error into a row's availability. Environment variables are read
 * through env_value here, not with std::getenv. Results are not cached, so a changed variable or
 * file shows at the next call.
 */
#include "optimizers/recipes/catalog.h"

#include <cstdlib>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/text.h"
#include "instance/environment.h"
#include "instance/user_dirs.h"
#include "optimizers/runs/availability.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Provider keys are read through the application's own copy: start-up moves them out of the
// process environment so that children never inherit them.
std::optional<std::string> env_value(const char* name) { return instance::env_raw(name); }

/// The canonical form of `path` when it resolves, else `path` as given.
fs::path canonical_or_same(const fs::path& path) {
  std::error_code error;
  // The error_code overload keeps a path that does not resolve from throwing here; the callers'
  // own file checks then report it with a message the user can act on.
  fs::path canonical = fs::canonical(path, error);
  return error ? path : canonical;
}

// A trusted env file holds a few NAME=value lines.
constexpr std::uint64_t kMaxSecretEnvFileBytes = 1 << 20;

bool is_plain_file(const fs::path& path) {
  std::error_code error;
  // Links are followed, so a link to a regular file passes. An error such as a denied folder
  // counts as "not a file" instead of throwing.
  return fs::is_regular_file(path, error);
}

// The version and variant bits of a v4 UUID come after its first eight digits, so all 32 bits kept
// here are random.
std::string uuid_prefix() { return uuid_v4_simple().substr(0, 8); }

fs::path cookbook_root(const char* variable, std::initializer_list<const char*> required, const std::string& unavailable) {
  std::optional<std::string> value = env_value(variable);
  // An unset variable gets its own message; `unavailable` is kept for a folder that is configured
  // but lacks a required file.
  if (!value) throw Error(std::string(variable) + " is not configured");
  fs::path root = canonical_or_same(fs::path(*value));
  for (const char* file : required) {
    // The user sees `unavailable`, while the cause names the exact file. Files are checked in the
    // order given, so only the first missing one is named.
    if (!is_plain_file(root / file)) throw Error(unavailable).caused_by(Error((root / file).string() + " is missing"));
  }
  return root;
}

json policy_ref(ProposerProfile profile) {
  return json{{"harness", "gepa_proposer"}, {"config", std::string(config_name(profile))}};
}

}  // namespace

std::string_view config_name(ProposerProfile profile) { return profile == ProposerProfile::Sol ? "sol_med" : "luna_med"; }
std::string_view proposer_model(ProposerProfile profile) {
  return profile == ProposerProfile::Sol ? "gpt-5.6-sol" : "gpt-5.6-luna";
}
std::string_view profile_label(ProposerProfile profile) {
  return profile == ProposerProfile::Sol ? "Sol medium" : "Luna medium";
}
// Both profiles share one effort. config_name and profile_label spell it out in their own text
// ("med", "medium"), so a change here has to be made there too.
std::string_view reasoning_effort(ProposerProfile) { return "medium"; }

// An unknown id throws rather than falling back to a default profile, so a new recipe needs an
// entry here as well as a row in recipe_catalog.
ProposerProfile profile_for_recipe(std::string_view recipe_id) {
  if (recipe_id == kBanking77Smoke || recipe_id == kBanking77Luna || recipe_id == kCraftaxSmoke) {
    return ProposerProfile::Luna;
  }
  if (recipe_id == kBanking77Sol) return ProposerProfile::Sol;
  throw Error("unknown product-owned GEPA recipe: " + std::string(recipe_id));
}

std::string recipe_run_id(ProposerProfile profile) {
  return "banking77_gepa_" + std::string(config_name(profile)) + "_" + uuid_prefix();
}

std::string craftax_run_id() { return "craftax_gepa_luna_med_" + uuid_prefix(); }

// The numbers fit together: 140 train and 100 heldout rollouts make 240, and 240 x 0.01 + 0.05 for
// the one proposal is exactly 2.45. config.cpp writes and checks the same values from its own
// literals, so both places must change together.
json recipe_limits() {
  return json{{"maxGenerations", 1},          {"proposalsPerGeneration", 1},     {"minibatchSize", 20},
              {"maxTrainRollouts", 140},      {"maxHeldoutRollouts", 100},       {"maxTotalRollouts", 240},
              {"maxCostUsd", 2.45},           {"proposerEstimatedCostUsd", 0.05}, {"rolloutEstimatedCostUsd", 0.01}};
}

// Here 4 + 2 rollouts make 6, and 6 x 0.2 + 0.05 is 1.25, under the 1.5 cap. maxTurns equals the
// CRAFTER_MAX_TURNS value that config.cpp puts in the container command.
json craftax_recipe_limits() {
  return json{{"maxGenerations", 1},     {"proposalsPerGeneration", 1},      {"minibatchSize", 1},
              {"maxTrainRollouts", 4},   {"maxHeldoutRollouts", 2},          {"maxTotalRollouts", 6},
              {"maxCostUsd", 1.5},       {"proposerEstimatedCostUsd", 0.05}, {"rolloutEstimatedCostUsd", 0.2},
              {"maxTurns", 8}};
}

json recipe_catalog() {
  // Every start of a GEPA recipe needs its cookbook and the proposer's key; a row that names
  // neither missing would offer a start that is always refused.
  const auto key = [] { (void)resolve_secret("OPENAI_API_KEY"); };
  const std::optional<std::string> banking77 = first_failure([] { (void)banking77_cookbook_root(); }, key);
  struct Entry {
    std::string_view id;
    const char* title;
    ProposerProfile profile;
  };
  const Entry entries[] = {{kBanking77Smoke, "Banking77 GEPA \u00b7 bounded smoke", ProposerProfile::Luna},
                           {kBanking77Luna, "Banking77 GEPA \u00b7 Luna medium", ProposerProfile::Luna},
                           {kBanking77Sol, "Banking77 GEPA \u00b7 Sol medium", ProposerProfile::Sol}};
  json catalog = json::array();
  for (const Entry& entry : entries) {
    json row{{"id", std::string(entry.id)},
             {"title", entry.title},
             {"algorithmId", "gepa"},
             {"task", "banking77"},
             {"limits", recipe_limits()},
             {"policyRef", policy_ref(entry.profile)},
             {"credentialInputs", json::array()}};
    // The Banking77 rows share one result, so their folder and key are looked up once per catalog.
    set_availability(row, banking77);
    catalog.push_back(std::move(row));
  }
  json craftax{{"id", std::string(kCraftaxSmoke)},
               {"title", "Craftax GEPA \u00b7 bounded ReAct smoke"},
               {"algorithmId", "gepa"},
               {"task", "craftax"},
               {"limits", craftax_recipe_limits()},
               {"policyRef", policy_ref(ProposerProfile::Luna)},
               {"candidatePolicyRef", {{"provider", "openai"}, {"model", "gpt-4.1-nano"}}},
               {"credentialInputs", json::array()}};
  set_availability(craftax, first_failure([] { (void)craftax_cookbook_root(); }, key));
  catalog.push_back(std::move(craftax));
  return catalog;
}

std::optional<std::string> env_file_value(std::string_view text, std::string_view name) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Going one past the end stops the loop after a last line that has no line feed; stopping at
    // size() would run one more, empty, round.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    // Spaces left after "export " do no harm, because the name is trimmed again before it is
    // compared.
    if (line.starts_with("export ")) line.remove_prefix(7);
    if (line.empty() || line.starts_with('#')) continue;
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (trim(line.substr(0, equals)) != name) continue;
    std::string_view value = trim(line.substr(equals + 1));
    // Only a matching pair of quotes is removed: "abc" in double quotes gives abc, while 'abc"
    // stays as written. The size check keeps a single quote character from counting as both ends.
    // Spaces inside the quotes are kept.
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value does not end the search: KEY= followed by KEY=abc gives abc.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string resolve_secret(std::string_view name) {
  // The name is checked before the environment or a file is touched, so no other variable can be
  // read through this function.
  if (name != "OPENAI_API_KEY") throw Error("optimizer recipe requested a non-allowlisted secret name");
  const std::string key(name);
  // A blank value or one that is not UTF-8 is treated like an unset variable, and the env file
  // gets its turn.
  if (std::optional<std::string> value = env_value(key.c_str());
      value && is_valid_utf8(*value) && !is_blank(*value)) {
    return *value;
  }
  const std::string missing = "the selected GEPA recipe requires " + key +
                              "; configure it in the Desktop process or a trusted recipe env file";
  std::optional<std::string> file = env_value("ORVEX_GEPA_SECRET_ENV_FILE");
  // The second variable counts only when the first is unset. If the first names an unreadable
  // file, the second is not tried.
  if (!file) file = env_value("ORVEX_BANKING77_SECRET_ENV_FILE");
  if (!file) throw Error(missing);
  std::string text;
  try {
    text = read_outside_file(*file, kMaxSecretEnvFileBytes);
  } catch (const std::exception&) {
    // From here on each failure gives the same message, so neither the file's path nor its content
    // gets into an error text.
    throw Error(missing);
  }
  if (!is_valid_utf8(text)) throw Error(missing);
  if (std::optional<std::string> value = env_file_value(text, name)) return *value;
  throw Error(missing);
}

fs::path resolve_codex_home() {
  fs::path home;
  if (std::optional<std::string> value = env_value("ORVEX_OPTIMIZER_CODEX_HOME")) {
    // An explicit setting is final: if that folder has no auth.json the call fails and ~/.codex is
    // not tried.
    home = *value;
  } else {
    std::optional<fs::path> user_home = instance::home_dir();
    if (!user_home) throw Error("cannot resolve Codex home");
    home = *user_home / ".codex";
  }
  home = canonical_or_same(home);
  if (!is_plain_file(home / "auth.json")) {
    throw Error("Banking77 GEPA Luna/Sol requires ChatGPT auth; sign in to Codex or set ORVEX_OPTIMIZER_CODEX_HOME");
  }
  return home;
}

fs::path banking77_cookbook_root() {
  return cookbook_root("ORVEX_BANKING77_GEPA_COOKBOOK_ROOT", {"gepa.toml", "orvex_service_app.py"},
                       "Banking77 GEPA cookbook is unavailable; set ORVEX_BANKING77_GEPA_COOKBOOK_ROOT in the Desktop "
                       "process");
}

fs::path craftax_cookbook_root() {
  // uv.lock is required because the container command runs uv with --frozen, which takes the lock
  // file as it is and does not create one.
  return cookbook_root("ORVEX_CRAFTAX_GEPA_COOKBOOK_ROOT",
                       {"gepa.toml", "orvex_service_app.py", "crafter_text_env.py", "uv.lock"},
                       "Craftax GEPA cookbook is unavailable; set ORVEX_CRAFTAX_GEPA_COOKBOOK_ROOT in the Desktop process");
}

fs::path resolve_uv() {
  std::vector<fs::path> candidates;
  if (std::optional<std::string> value = env_value("ORVEX_OPTIMIZER_UV_PATH")) candidates.emplace_back(*value);
  candidates.emplace_back("/opt/homebrew/bin/uv");
  candidates.emplace_back("/usr/local/bin/uv");
  if (std::optional<fs::path> home = instance::home_dir()) {
    candidates.push_back(*home / ".local/bin/uv");
    candidates.push_back(*home / ".cargo/bin/uv");
  }
  for (const fs::path& candidate : candidates) {
    // A configured path that is not a regular file is passed over like any other candidate, so the
    // search goes on to the standard places.
    if (!is_plain_file(candidate)) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(candidate, error);
    if (error) {
      // A file that exists but cannot be canonicalized ends the search with an error; later
      // candidates are not tried.
      throw Error(error.message()).context("canonicalize trusted uv path " + candidate.string());
    }
    return canonical;
  }
  throw Error("Banking77 GEPA requires uv; install it or set ORVEX_OPTIMIZER_UV_PATH in the Desktop process");
}

}  // namespace orvex::optimizers::recipes
