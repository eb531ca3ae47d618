/*
 * Builds the configuration as one JSON value from nested initializer lists, with the search budget
 * and the proposer table made by helpers and placed under their own keys. Neither input is
 * checked, so a run's start resolves the containers URL before it calls craftax_config, while
 * start_approval passes empty strings just to read the budget. Some constants are repeated in the
 * recipe's catalog entry and in the run record that start creates, and nothing here keeps them
 * equal.
 */
#include "optimizers/hosted_vask/craftax_config.h"

#include <utility>
#include <vector>

namespace orvex::optimizers::hosted_vask {

using nlohmann::json;

namespace {

// The search budget, in three groups that are kept apart for reading and merged flat.
json search_budget() {
  // start_approval looks up max_rollouts under go_ex, and this 4 against the catalog's 2 gives the
  // approved cap, so raising it raises what a start asks for. If the key is renamed or moved, that
  // lookup yields null and its conversion to a number throws.
  json go_ex = {
      {"max_rollouts", 4},
      {"proposer_rounds", 1},
      {"fresh_rollouts_per_round", 3},
      {"segment_steps", 50},
      {"resume_segment_steps", 25},
      {"candidates_per_proposer", 1},
      {"heldout_measurement_rollouts", 1},
      {"holdout_consolidate_k", 1},
      {"bootstrap_train_rollout_count", 1},
      {"target_new_candidate_count", 1},
      {"max_initial_rollouts_per_candidate", 2},
      {"min_non_baseline_candidate_fresh_rollouts", 2},
      {"max_llm_turns", 12},
      {"max_actions_per_turn", 1},
      {"submission_mode", "sync"},
      {"execute_live_proposers", true},
      {"request_timeout_seconds", 240.0},
      {"container_connect_timeout_seconds", 30.0},
      {"allow_resume_fallback_to_fresh", false},
  };
  const json lanes = {
      {"full_rollout_lane_enabled", false},
      {"full_rollout_budget_per_round", 1},
      {"full_rollout_initial_budget", 1},
      {"full_rollout_cadence", 1},
      {"preserve_search_measurement_split", true},
      {"fresh_rollouts_per_parent", 1},
      {"resume_rollouts_per_parent", 0},
      {"full_rollout_concurrency", 2},
      {"theme_rollout_concurrency", 2},
      {"closeout_heldout_concurrency", 1},
      {"closeout_heldout_candidate_parallelism", 1},
      {"heldout_measurement_concurrency", 1},
      {"heldout_measurement_candidate_parallelism", 1},
      {"full_rollout_checkpoint_cadence", "none"},
      {"data_miner_min_new_checkpoints", 0},
      {"data_miner_rollouts_per_job", 0},
  };
  const json themes = {
      {"theme_finalize_min_checkpoints", 1},
      {"theme_partials_per_candidate", 1},
      {"theme_saturation_threshold", 0.9},
      {"theme_saturation_min_rollouts", 1},
      {"max_tentative_themes", 2},
      {"theme_proposal_round_budget", 1},
      {"theme_aux_budget_per_theme", 0},
      {"promotion_min_seeds", 1},
      {"promotion_margin", 0.01},
      {"consolidation_budget_per_round", 0},
      {"data_miner_authority", false},
      {"all_candidate_holdout_seed_count", 1},
      {"auto_aux_hill_climb_calls_per_round", 0},
      {"resume_rollouts_per_round", 0},
      {"terminator_default", "agent"},
  };
  // update replaces a key that is already present without an error, so the group merged last would
  // win. The three groups share no key, which makes the merge order irrelevant; a new key must be
  // absent from the other two.
  go_ex.update(lanes);
  go_ex.update(themes);
  return go_ex;
}

// Model, time limit and sandbox settings are the same for every role, so an edit here reaches all
// of the proposers' entries.
json proposer(const std::string& role, const std::string& output_schema) {
  return {
      {"model", "gpt-5.4-mini"},
      {"provider", "openai"},
      {"role", role},
      {"output_schema", output_schema},
      {"backend", "codex_app_server"},
      {"auth_mode", "auto"},
      {"runtime_substrate", "local"},
      {"approval_policy", "never"},
      {"sandbox_mode", "workspace-write"},
      {"reasoning_effort", "low"},
      {"timeout_seconds", 240},
  };
}

json proposers() {
  const std::vector<std::pair<std::string, std::string>> roles = {
      {"core_proposer", "goex.core_proposer.output.v1"},
      {"aux_hill_climb_proposer", "goex.aux_hill_climb.output.v1"},
      {"aux_data_miner_proposer", "goex.aux_data_miner.v1"},
      {"aux_consolidate_proposer", "goex.aux_consolidate.output.v1"},
      {"aux_consolidate_hill_climb_proposer", "goex.aux_consolidate_hill_climb.output.v1"},
      {"theme_verifier_agent", "goex_theme_verifier_result.v1"},
      {"terminator_agent", "goex_terminator_decision.v1"},
  };
  json out = json::object();
  // The role serves as the entry's key and as its "role" field, which keeps the two equal. A role
  // listed twice would keep only its later schema.
  for (const auto& [role, schema] : roles) out[role] = proposer(role, schema);
  return out;
}

}  // namespace

json craftax_config(std::string_view run_id, std::string_view containers_url) {
  // The seeds also stand in recipe_catalog, and the environment and world references in the run
  // record built by create_request; change them together, or the run is shown with inputs it was
  // not given.
  json taskset = {
      {"train_seeds", json::array({101, 102})},
      {"heldout_seeds", json::array({501})},
      {"profile", "craftax_singleplayer_rust"},
      {"backend", "orvex_containers"},
      {"reward_mode", "progress"},
      {"env_config", {{"playfold_task", "craftax-singleplayer"}, {"substrate", "rust"}, {"max_steps", 80}}},
      {"context",
       {
           {"task_family", "craftax-singleplayer"},
           {"required_candidate_kind", "prompt"},
           {"prompt_only_candidate_authoring", true},
           {"forbid_code_policy_candidates", true},
           {"containers_environment_ref", "env:craftax_gold"},
           {"containers_world_ref", "world:craftax_default@symbolic_survival"},
           {"containers_policy_harness", "react"},
           {"containers_policy_model", "gpt-5.6-luna"},
           {"containers_policy_effort", "medium"},
       }},
  };
  json policy = {
      {"enabled", false},
      {"model", "gpt-5.4-mini"},
      {"provider", "openai"},
      {"max_tokens", 64},
      {"config", {{"use_lm", false}, {"temperature", 0.0}, {"max_steps", 6}}},
  };
  // Both views are copied into strings, so the document does not depend on the callers' buffers
  // after the return.
  return {
      {"run", {{"run_id", std::string(run_id)}, {"output_dir", ".out/forgeway-hosted-vask"}}},
      {"container", {{"url", std::string(containers_url)}, {"startup_timeout_seconds", 30}}},
      {"taskset", std::move(taskset)},
      {"policy", std::move(policy)},
      {"go_ex", search_budget()},
      {"seed_candidate",
       {{"react_system_prompt",
         "Play Craftax using valid actions. Prioritize survival, wood, stone, tools, and measurable achievement "
         "progress."}}},
      {"proposers", proposers()},
      {"cache", {{"mode", "off"}}},
      {"disk_budget", {{"enabled", true}, {"soft_limit_gb", 2.0}, {"hard_limit_gb", 4.0}}},
  };
}

}  // namespace orvex::optimizers::hosted_vask
