// The recipe's catalog entry and fixed limits, the three trusted files it runs, the two provider
// keys it hands to its children, and the probe of the local Craftax service.
#include <atomic>
#include <sstream>
#include <system_error>

#include "config/env_file.h"
#include "core/error.h"
#include "core/files.h"
#include "core/socket_address.h"
#include "core/text.h"
#include "instance/environment.h"
#include "optimizers/runs/availability.h"
#include "optimizers/sft_recipes/catalog.h"

namespace orvex::optimizers::sft_recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kProbeLimit{200};

struct TrustedFile {
  const char* variable;
  const char* unavailable;
  const char* context;
};

fs::path trusted_file(const TrustedFile& file) {
  const std::optional<std::string> value = instance::env_raw(file.variable);
  if (!value) throw Error(std::string(file.variable) + " is not configured");
  const fs::path path(*value);
  std::error_code code;
  if (path.empty() || !fs::is_regular_file(path, code)) throw Error(file.unavailable);
  fs::path canonical = fs::canonical(path, code);
  if (code) throw Error(file.context).caused_by(os_error(code.value()));
  return canonical;
}

}  // namespace

json limits() {
  return {
      {"collectSeeds", json::array({101, 102, 103, 104})},
      {"evalSeeds", json::array({501, 502})},
      {"maxTeacherRollouts", 4},
      {"maxEvalRollouts", 4},
      {"maxTotalEnvironmentRollouts", 8},
      {"trainSteps", 4},
      {"batchSize", 2},
      {"loraRank", 8},
      {"baseModel", "openai/gpt-oss-20b"},
      {"teacherModel", "openai/gpt-oss-120b"},
      {"costCeilingUsd", nullptr},
      {"costNotice", "Provider charges apply; this recipe is bounded by rollouts and training steps, not dollars."},
  };
}

json recipe_catalog() {
  json entry{
      {"id", kRecipeId},
      {"title", "Craftax GPT-OSS SFT smoke"},
      {"algorithmId", "sft"},
      {"task", "craftax"},
      {"limits", limits()},
      {"credentialInputs", json::array()},
      {"prerequisites",
       json::array({"Trusted Craftax gold binary", "Trusted SFT bridge runtime", "GROQ_API_KEY", "TINKER_API_KEY"})},
  };
  set_availability(entry, probe_failure([] { (void)prerequisites(); }));
  return entry;
}

Prerequisites prerequisites() {
  Prerequisites paths;
  paths.script = trusted_file({"ORVEX_CRAFTAX_SFT_SCRIPT", "Craftax SFT bridge script unavailable",
                               "canonicalize Craftax SFT script"});
  paths.python = trusted_file(
      {"ORVEX_CRAFTAX_SFT_PYTHON", "Craftax SFT Python unavailable", "canonicalize Craftax SFT Python"});
  paths.gold = trusted_file({"ORVEX_CRAFTAX_GOLD_PATH",
                             "Craftax gold binary unavailable; build craftax_gold or set ORVEX_CRAFTAX_GOLD_PATH",
                             "canonicalize Craftax gold binary"});
  return paths;
}

std::string resolve_secret(std::string_view name) {
  if (name != "GROQ_API_KEY" && name != "TINKER_API_KEY") throw Error("non-allowlisted SFT secret");
  const std::string variable(name);
  // Read through the application's copy: the process environment no longer holds provider keys
  // once start-up has withheld them from children.
  if (std::optional<std::string> value = instance::env_text(variable.c_str()); value && !is_blank(*value)) {
    return *value;
  }
  const std::optional<std::string> env_file = instance::env_raw("ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE");
  if (!env_file) throw Error("ORVEX_CRAFTAX_SFT_SECRET_ENV_FILE is not configured");

  std::string text;
  try {
    // The staged file is the user's: read without waiting, at most what an env file holds.
    text = read_outside_file(*env_file, config::kMaxEnvFileBytes);
  } catch (const Error&) {
    // An unreadable file (a FIFO or a device in its place included) holds no key.
  }
  if (!is_valid_utf8(text)) text.clear();
  // The first line that gives the key a value.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::optional<config::EnvAssignment> assignment = config::parse_env_line(line);
    if (assignment && assignment->key == name && !assignment->value.empty()) return std::string(assignment->value);
  }
  throw Error("Craftax SFT requires " + variable +
              "; configure it in the Desktop process or the staged SFT secret env file");
}

namespace {

std::atomic<std::uint16_t> service_port{kCraftaxPort};

}  // namespace

std::uint16_t craftax_port() { return service_port.load(); }

void use_craftax_port(std::uint16_t port) { service_port.store(port); }

bool craftax_ready() {
  return tcp_connects(parse_socket_address("127.0.0.1:" + std::to_string(craftax_port())), kProbeLimit);
}

}  // namespace orvex::optimizers::sft_recipes
