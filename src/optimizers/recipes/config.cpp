/*
 * Builds a run's TOML configuration from the cookbook's gepa.toml and keeps it inside the hard
 * limits of its task. A materialize function reads the base, overwrites the settings the product
 * decides, validates the result and only then writes it, so a document that breaks the bounds does
 * not reach the disk. Settings not overwritten carry over from the base. hold_config_to_cap works
 * later on the generated file: it lowers the limits to the approved cap and passes the same
 * validation. Two separate helpers pick a loopback port and compute a digest of a run record.
 */
#include "optimizers/recipes/config.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sstream>

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::optimizers::recipes {

namespace fs = std::filesystem;

namespace {

// TOML text has to be UTF-8, while a POSIX path may hold any bytes, so paths are converted before
// they enter the document.
std::string display(const fs::path& path) { return utf8_lossy(path.string()); }

/// The folder above `path`, if it has one ("/" and a bare name have none).
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return std::nullopt;
  return parent;
}

// A recipe configuration is a few tables of settings; the cookbook's gepa.toml is the user's and
// the generated one lies in a run folder beside it, so each is read as a file from outside.
constexpr std::uint64_t kMaxRecipeConfigBytes = 1 << 20;

toml::table read_base(const fs::path& cookbook) {
  const fs::path base = cookbook / "gepa.toml";
  std::string text = read_outside_file(base, kMaxRecipeConfigBytes);
  try {
    // The path is handed over as the source name, so that a parse error can say which file it is
    // about.
    return toml::parse(text, base.string());
  } catch (const toml::parse_error& error) {
    std::ostringstream message;
    // Streaming the error gives its description together with the line and column; what() would
    // give the description alone.
    message << error;
    throw Error(message.str());
  }
}

toml::array string_array(const std::vector<std::string>& values) {
  toml::array array;
  for (const std::string& value : values) array.push_back(value);
  return array;
}

// Both ends are included: 0 to 49 gives 50 seeds.
toml::array integer_range(std::int64_t first, std::int64_t last) {
  toml::array array;
  for (std::int64_t value = first; value <= last; ++value) array.push_back(value);
  return array;
}

// Both ends are included here too: "test", 100, 149 gives "test:100" up to "test:149", 50 ids.
toml::array task_ids(std::string_view split, std::int64_t first, std::int64_t last) {
  toml::array array;
  for (std::int64_t value = first; value <= last; ++value) array.push_back(std::string(split) + ":" + std::to_string(value));
  return array;
}

// `port` goes into the URL here, while the caller puts it into `command` itself; both must be the
// same number, or the URL points where the container does not listen.
void set_container(toml::table& document, std::int64_t startup_timeout, std::uint16_t port, const fs::path& cwd,
                   const std::vector<std::string>& command) {
  toml::table& container = table_mut(document, "container");
  container.insert_or_assign("startup_timeout_seconds", startup_timeout);
  container.insert_or_assign("url", "http://127.0.0.1:" + std::to_string(port));
  container.insert_or_assign("cwd", display(cwd));
  container.insert_or_assign("command", string_array(command));
}

// Callers fill this by position, so the order of the fields matters: swapping two counts would
// still compile.
struct Limits {
  std::int64_t minibatch_size;
  std::int64_t max_train_rollouts;
  std::int64_t max_heldout_rollouts;
  std::int64_t max_total_rollouts;
  double max_cost_usd;
  double rollout_estimated_cost_usd;
};

// One generation, one proposal and the 0.05 proposer estimate are the same for both tasks and so
// are fixed here. The values must stay within what checked_gepa and the validate functions accept,
// since they run on the result.
void set_gepa_limits(toml::table& gepa, const Limits& limits) {
  gepa.insert_or_assign("max_generations", std::int64_t{1});
  gepa.insert_or_assign("proposals_per_generation", std::int64_t{1});
  gepa.insert_or_assign("minibatch_size", limits.minibatch_size);
  gepa.insert_or_assign("max_train_rollouts", limits.max_train_rollouts);
  gepa.insert_or_assign("max_heldout_rollouts", limits.max_heldout_rollouts);
  gepa.insert_or_assign("max_total_rollouts", limits.max_total_rollouts);
  gepa.insert_or_assign("max_cost_usd", limits.max_cost_usd);
  gepa.insert_or_assign("proposer_estimated_cost_usd", 0.05);
  gepa.insert_or_assign("rollout_estimated_cost_usd", limits.rollout_estimated_cost_usd);
}

// with_policy is true only for Craftax. For Banking77 the [policy] table is neither required nor
// changed, so whatever the base holds there carries over.
void set_cache_and_proposer(toml::table& document, const std::string& run_id, ProposerProfile profile,
                            const fs::path& codex_home, bool with_policy) {
  toml::table& cache = table_mut(document, "cache");
  cache.insert_or_assign("mode", "off");
  cache.insert_or_assign("path", "");
  cache.insert_or_assign("namespace", run_id);
  if (with_policy) {
    toml::table& policy = table_mut(document, "policy");
    policy.insert_or_assign("provider", "openai");
    policy.insert_or_assign("model", "gpt-4.1-nano");
    policy.insert_or_assign("api_key_env", "OPENAI_API_KEY");
    // Assigning keys leaves the base's other keys in place, so a base_url from the cookbook would
    // survive and redirect the policy's calls; it has to be removed by name.
    policy.erase("base_url");
  }
  toml::table& proposer = table_mut(document, "proposer");
  proposer.insert_or_assign("model", std::string(proposer_model(profile)));
  proposer.insert_or_assign("reasoning_effort", std::string(reasoning_effort(profile)));
  proposer.insert_or_assign("timeout_seconds", std::int64_t{300});
  proposer.insert_or_assign("message_stall_timeout_seconds", std::int64_t{120});
  proposer.insert_or_assign("auth_mode", "chatgpt");
  proposer.insert_or_assign("copy_host_auth", true);
  // The proposer signs in with the ChatGPT login from codex_home, so a key variable named by the
  // base is dropped rather than left beside the other auth mode.
  proposer.erase("api_key_env");
  proposer.insert_or_assign("codex_home", display(codex_home));
}

void write_document(const toml::table& document, const fs::path& destination) {
  std::ostringstream out;
  // Passing one flag replaces the formatter's default set: non-ASCII text stays readable, and
  // literal or multi-line strings are not used. Comments of the cookbook's file are not carried
  // over, as the parser does not keep them.
  out << toml::toml_formatter{document, toml::format_flags::allow_unicode_strings};
  std::string text = out.str();
  if (!text.ends_with('\n')) text += '\n';
  write_file_atomic(destination, text);
}

/// The bound checks shared by both tasks; `task` names the task in the messages.
struct Bounds {
  std::string_view missing_prefix;  ///< "generated recipe" / "generated Craftax recipe"
  std::string_view task;            ///< "Banking77" / "Craftax"
  std::int64_t max_train_rollouts;
  std::int64_t max_heldout_rollouts;
  std::int64_t max_total_rollouts;
  double max_cost_usd;
};

// Checks the counts only against their upper bounds, so 0 passes, as it must when an approved cap
// allows no rollouts. The returned reference points into `document` and lives no longer than it.
const toml::table& checked_gepa(const toml::table& document, const Bounds& bounds) {
  const toml::table* gepa = document["gepa"].as_table();
  if (!gepa) throw Error(std::string(bounds.missing_prefix) + " missing [gepa]");
  const std::pair<const char*, std::int64_t> integers[] = {{"max_generations", 1},
                                                           {"proposals_per_generation", 1},
                                                           {"max_train_rollouts", bounds.max_train_rollouts},
                                                           {"max_heldout_rollouts", bounds.max_heldout_rollouts},
                                                           {"max_total_rollouts", bounds.max_total_rollouts}};
  for (const auto& [key, bound] : integers) {
    // The type must match exactly: a count written as 140.0 is a float in TOML and is reported as
    // missing.
    const toml::value<std::int64_t>* value = gepa->get_as<std::int64_t>(key);
    if (!value) throw Error(std::string(bounds.missing_prefix) + " missing gepa." + key);
    if (value->get() > bound) {
      throw Error("generated " + std::string(bounds.task) + " GEPA recipe exceeds hard rollout bounds");
    }
  }
  return *gepa;
}

// Whole amounts may be written without a decimal point, and TOML reads 2 as an integer, so both
// number types are accepted. Any other type gives none.
std::optional<double> number(const toml::table& gepa, const char* key) {
  const toml::node* node = gepa.get(key);
  if (!node) return std::nullopt;
  if (const auto* integer = node->as_integer()) return static_cast<double>(integer->get());
  if (const auto* floating = node->as_floating_point()) return floating->get();
  return std::nullopt;
}

double checked_number(const toml::table& gepa, const char* key, std::string_view missing_prefix) {
  std::optional<double> value = number(gepa, key);
  if (!value) throw Error(std::string(missing_prefix) + " missing gepa." + key);
  return *value;
}

}  // namespace

// A missing table is an error, not created, so a cookbook without the expected sections is refused
// before anything is written. The reference points into `document`; replacing that key ends its
// use.
toml::table& table_mut(toml::table& document, std::string_view key) {
  toml::table* table = document[key].as_table();
  if (!table) throw Error("Banking77 base config missing [" + std::string(key) + "]");
  return *table;
}

void materialize_config(const fs::path& cookbook, const fs::path& output_dir, const std::string& run_id,
                        std::uint16_t port, const fs::path& uv, const fs::path& destination, ProposerProfile profile,
                        const fs::path& codex_home) {
  toml::table document = read_base(cookbook);

  toml::table& run = table_mut(document, "run");
  run.insert_or_assign("run_id", run_id);
  run.insert_or_assign("output_dir", display(output_dir));

  // The stream folder lies beside the generated file, so `destination` must name its folder; a
  // bare file name is refused.
  std::optional<fs::path> run_dir = parent_of(destination);
  if (!run_dir) throw Error("generated recipe destination has no run directory");
  const fs::path streams = *run_dir / "container-streams";
  // The command names its project and script relative to the folder above the cookbook, so that
  // folder is the container's working directory.
  std::optional<fs::path> cwd = parent_of(cookbook);
  if (!cwd) throw Error("invalid cookbook path");
  const std::string port_text = std::to_string(port);
  // /usr/bin/env sets the variables for the container alone and then runs uv, with no shell
  // involved. The two sample sizes of 50 equal the number of train and heldout ids below.
  set_container(document, 120, port, *cwd,
                {"/usr/bin/env", "BANKING77_TRAIN_SAMPLE=50", "BANKING77_TEST_SAMPLE=50",
                 "BANKING77_POLICY_CONCURRENCY=4", "BANKING77_POLICY_TIMEOUT_SECONDS=20",
                 "BANKING77_ROLLOUT_TIMEOUT_SECONDS=25", "BANKING77_STREAM_ROOT=" + display(streams),
                 "HF_HUB_DISABLE_PROGRESS_BARS=1", display(uv), "run", "--project", "banking77_container", "python",
                 "banking77_container/orvex_service_app.py", "--host", "127.0.0.1", "--port", port_text});

  toml::table& dataset = table_mut(document, "dataset");
  // Seeds and task ids cover the same ranges and must change together: seed 7 stands beside
  // "train:7", seed 100 beside "test:100".
  dataset.insert_or_assign("train_seeds", integer_range(0, 49));
  dataset.insert_or_assign("heldout_seeds", integer_range(100, 149));

  // The whole table is replaced, unlike those reached through table_mut: the base need not have a
  // [taskset], and none of its keys survive.
  document.insert_or_assign("taskset", toml::table{{"train_split", "train"},
                                                   {"heldout_split", "test"},
                                                   {"train_ids", task_ids("train", 0, 49)},
                                                   {"heldout_ids", task_ids("test", 100, 149)}});

  toml::table& gepa = table_mut(document, "gepa");
  // In field order: minibatch 20, train 140, heldout 100, total 240, cost 2.45, rollout estimate
  // 0.01. These sit exactly at the bounds of validate_limits, so raising one here alone makes
  // every Banking77 start fail.
  set_gepa_limits(gepa, {20, 140, 100, 240, 2.45, 0.01});
  // The minibatch pool holds 20 tasks, the minibatch size set above. The heldout ids appear in no
  // other pool, which keeps them apart from the tasks used for the search.
  gepa.insert_or_assign("task_pools", toml::table{{"pareto", task_ids("train", 0, 49)},
                                                  {"minibatch", task_ids("train", 0, 19)},
                                                  {"reflection", task_ids("train", 0, 49)},
                                                  {"heldout", task_ids("test", 100, 149)}});

  set_cache_and_proposer(document, run_id, profile, codex_home, false);
  validate_limits(document);
  write_document(document, destination);
}

void materialize_craftax_config(const fs::path& cookbook, const fs::path& output_dir, const std::string& run_id,
                                std::uint16_t port, const fs::path& uv, const fs::path& destination,
                                ProposerProfile profile, const fs::path& codex_home) {
  toml::table document = read_base(cookbook);

  toml::table& run = table_mut(document, "run");
  run.insert_or_assign("run_id", run_id);
  run.insert_or_assign("output_dir", display(output_dir));

  // Unlike Banking77, the stream folder is derived from the output folder and run id, not from the
  // place of the generated file.
  const fs::path streams = output_dir / run_id / "container-streams";
  std::optional<fs::path> cwd = parent_of(cookbook);
  if (!cwd) throw Error("invalid Craftax cookbook path");
  set_container(document, 240, port, *cwd,
                {"/usr/bin/env", "CRAFTER_POLICY_MODEL=gpt-4.1-nano", "CRAFTER_MAX_TURNS=8", "CRAFTER_MIN_BATCH=1",
                 "CRAFTER_MAX_BATCH=5", "CRAFTER_STREAM_ROOT=" + display(streams), display(uv), "run", "--frozen",
                 "--project", "crafter_container", "python", "crafter_container/orvex_service_app.py", "--host",
                 "127.0.0.1", "--port", std::to_string(port)});

  // This table must exist in the base although both splits and both seed lists are overwritten.
  toml::table& dataset = table_mut(document, "dataset");
  dataset.insert_or_assign("train_split", "train");
  dataset.insert_or_assign("heldout_split", "test");
  dataset.insert_or_assign("train_seeds", toml::array{std::int64_t{11}});
  dataset.insert_or_assign("heldout_seeds", toml::array{std::int64_t{101}});

  document.insert_or_assign("taskset", toml::table{{"train_split", "train"},
                                                   {"heldout_split", "test"},
                                                   {"train_ids", toml::array{"train:11"}},
                                                   {"heldout_ids", toml::array{"test:101"}}});

  toml::table& gepa = table_mut(document, "gepa");
  gepa.insert_or_assign("rollout_submission_mode", "sync");
  // Minibatch 1, train 4, heldout 2, total 6, cost 1.5, rollout estimate 0.2; the counts and the
  // cost equal the bounds in validate_craftax_limits.
  set_gepa_limits(gepa, {1, 4, 2, 6, 1.5, 0.2});
  gepa.insert_or_assign("task_pools", toml::table{{"pareto", toml::array{"train:11"}},
                                                  {"minibatch", toml::array{"train:11"}},
                                                  {"reflection", toml::array{"train:11"}},
                                                  {"heldout", toml::array{"test:101"}}});

  // The policy table is set to the same model that CRAFTER_POLICY_MODEL names in the command
  // above; change both together.
  set_cache_and_proposer(document, run_id, profile, codex_home, true);
  validate_craftax_limits(document);
  write_document(document, destination);
}

void validate_limits(const toml::table& document) {
  constexpr std::string_view missing = "generated recipe";
  const toml::table& gepa = checked_gepa(document, {missing, "Banking77", 140, 100, 240, 2.45});
  double cost = checked_number(gepa, "max_cost_usd", missing);
  // The test is written as "not inside the range" so that NaN, which TOML can express, is refused
  // too: every comparison with NaN is false. `cost > 2.45` would let it through.
  if (!(cost >= 0.0 && cost <= 2.45)) throw Error("generated Banking77 GEPA recipe exceeds hard cost bound");
  double proposer = checked_number(gepa, "proposer_estimated_cost_usd", missing);
  // An estimate must be above zero, unlike the cost limit, where 0 is allowed. It also may not
  // exceed the whole budget of 2.45.
  if (!(proposer > 0.0 && proposer <= 2.45)) {
    throw Error("generated Banking77 GEPA recipe has an invalid proposer cost estimate");
  }
  double rollout = checked_number(gepa, "rollout_estimated_cost_usd", missing);
  if (!(rollout > 0.0 && rollout <= 2.45)) {
    throw Error("generated Banking77 GEPA recipe has an invalid rollout cost estimate");
  }
}

void validate_craftax_limits(const toml::table& document) {
  constexpr std::string_view missing = "generated Craftax recipe";
  const toml::table& gepa = checked_gepa(document, {missing, "Craftax", 4, 2, 6, 1.5});
  double cost = checked_number(gepa, "max_cost_usd", missing);
  if (!(cost >= 0.0 && cost <= 1.5)) throw Error("generated Craftax GEPA recipe exceeds hard cost bound");
}

// Only ever lowers a limit that is present, so applying the same cap twice changes nothing more. A
// field absent from the cap leaves its limits alone.
void hold_config_to_cap(const fs::path& config_file, const approvals::PaidComputeCap& cap, bool craftax) {
  toml::table document;
  try {
    document = toml::parse(read_outside_file(config_file, kMaxRecipeConfigBytes), config_file.string());
  } catch (const toml::parse_error& error) {
    std::ostringstream message;
    message << error;
    throw Error(message.str());
  }
  toml::table* gepa = document["gepa"].as_table();
  if (!gepa) throw Error("generated recipe missing [gepa]");
  if (cap.max_cost_usd_micros) {
    const double usd = static_cast<double>(*cap.max_cost_usd_micros) / 1'000'000.0;
    const std::optional<double> current = number(*gepa, "max_cost_usd");
    // With 2.45 in the file, a cap of 1,000,000 micro-dollars writes 1.0 and one of 5,000,000
    // leaves 2.45. A missing limit is filled from the cap, and validation below still refuses it
    // if it is above the task's bound.
    if (!current || usd < *current) gepa->insert_or_assign("max_cost_usd", usd);
  }
  if (cap.max_rollouts) {
    // The cap is unsigned and TOML integers are signed 64-bit; without the clamp a huge cap could
    // turn negative and look like the lowest limit.
    const auto allowed = static_cast<std::int64_t>(std::min<std::uint64_t>(*cap.max_rollouts, INT64_MAX));
    // Each count is held to the cap on its own: a cap of 120 turns 240, 140 and 100 into 120, 120
    // and 100. The sum of train and heldout may then exceed the cap, and the total is the limit
    // that covers both.
    for (const char* key : {"max_total_rollouts", "max_train_rollouts", "max_heldout_rollouts"}) {
      const toml::value<std::int64_t>* current = gepa->get_as<std::int64_t>(key);
      if (!current || allowed < current->get()) gepa->insert_or_assign(key, allowed);
    }
  }
  // `craftax` must match the function that made the file: a Banking77 file would break the Craftax
  // bounds, and a Craftax file would be held only to the wider Banking77 ones.
  if (craftax) {
    validate_craftax_limits(document);
  } else {
    validate_limits(document);
  }
  // The file is replaced only after validation, so a refused configuration leaves the earlier one
  // as it was.
  write_document(document, config_file);
}

std::uint16_t reserve_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw os_error(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel to choose a free port; getsockname then reads back which one it was.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // close may overwrite errno, so the reason is saved first.
    int error = errno;
    ::close(fd);
    throw os_error(error);
  }
  ::close(fd);
  // The socket is closed by now, so the container can bind the port itself; nothing holds it after
  // the return. The kernel reports it in network byte order, hence the conversion.
  return ntohs(address.sin_port);
}

std::string preparation_digest(const OptimizerRunRecord& run) {
  // The parts are joined in a fixed order without separators: id "r1", algorithm "gepa" and
  // version "2" begin as "r1gepa2". Changing the order or adding a part changes the digest of
  // every run.
  std::string bytes = run.id + run.algorithm_id;
  // A run without a version adds nothing here, the same as one with an empty version.
  if (run.algorithm_version) bytes += *run.algorithm_version;
  bytes += orvex::json::canonical(run.summary, false);
  return "sha256:" + sha256_hex(bytes);
}

}  // namespace orvex::optimizers::recipes
