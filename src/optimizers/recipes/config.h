// The per-run recipe configuration: a cookbook's base gepa.toml edited as data (never as text),
// every setting of cost, scale, identity and wiring overwritten with fixed product values, read
// back through the hard bounds, and only then written into the run's folder, so a failed
// generation writes nothing. Also the loopback port of the task service and the preparation
// digest that later proves a prepared run was not changed. Synchronous; any thread; each call
// works on its own document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "approvals/approval_kind.h"
#include "optimizers/recipes/catalog.h"
#include "optimizers/runs/models.h"

namespace orvex::optimizers::recipes {

/// Writes the Banking77 run configuration to `destination` from cookbook/gepa.toml.
void materialize_config(const std::filesystem::path& cookbook, const std::filesystem::path& output_dir,
                        const std::string& run_id, std::uint16_t port, const std::filesystem::path& uv,
                        const std::filesystem::path& destination, ProposerProfile profile,
                        const std::filesystem::path& codex_home);
/// Writes the Craftax run configuration to `destination` from cookbook/gepa.toml.
void materialize_craftax_config(const std::filesystem::path& cookbook, const std::filesystem::path& output_dir,
                                const std::string& run_id, std::uint16_t port, const std::filesystem::path& uv,
                                const std::filesystem::path& destination, ProposerProfile profile,
                                const std::filesystem::path& codex_home);

/// The hard bounds of a generated document; throws the first violation.
void validate_limits(const toml::table& document);
void validate_craftax_limits(const toml::table& document);

/// The top-level table `key`; "Banking77 base config missing [{key}]" when absent or not a table.
toml::table& table_mut(toml::table& document, std::string_view key);

/// Holds a generated configuration file to an approved cap: gepa.max_cost_usd lowered to the
/// cap's cost, and gepa.max_total_rollouts (with max_train_rollouts and max_heldout_rollouts,
/// which cannot exceed it) to its rollouts, where the cap is lower; checked again against the
/// task's hard bounds and written atomically. The recipe process reads its bounds from this file.
void hold_config_to_cap(const std::filesystem::path& config_file, const approvals::PaidComputeCap& cap, bool craftax);

/// A port on 127.0.0.1 that was free a moment ago (the listener is closed again).
std::uint16_t reserve_loopback_port();

/// "sha256:" and the hex SHA-256 of id, algorithm id, algorithm version (when set) and the
/// summary as canonical compact JSON.
std::string preparation_digest(const OptimizerRunRecord& run);

}  // namespace orvex::optimizers::recipes
