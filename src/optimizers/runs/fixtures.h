// The three built-in demonstration runs, one per algorithm family: fine-tuning ("sft"), prompt
// optimization ("gepa") and exploration ("ro-ro"). Each is a fixed run record and a fixed list
// of events with fixed ids, times and payloads, so the projections and live visuals of a family
// can be shown without an optimizer runtime or a hosted service. Seeding (the service's
// seed_fixture) stores the record and appends the events like any other producer.
// Pure functions without shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "optimizers/runs/models.h"

namespace orvex::optimizers {

using FixtureRun = std::pair<OptimizerRunRecord, std::vector<OptimizerEventEnvelope>>;

FixtureRun sft_fixture(std::optional<std::string> session_ref);
FixtureRun gepa_fixture(std::optional<std::string> session_ref);
/// Stored with source "local": the run exists only here, so refresh and cancel must never
/// reach for the cloud optimizer API on its behalf.
FixtureRun goex_fixture(std::optional<std::string> session_ref);

/// The builder a seedFixture name selects ("sft"/"sft_events", "gepa"/"gepa_events",
/// "goex"/"ro-ro"/"goex_events", compared exactly). Throws "unknown optimizer fixture: {name}".
FixtureRun fixture_by_name(const std::string& name, std::optional<std::string> session_ref);

/// One fixture event: id "{run}:{seq}", level "info", raw {}, delta through map_from.
OptimizerEventEnvelope evt(const std::string& type, std::uint64_t seq, const std::string& algorithm_id,
                           const std::string& run_id, const std::string& occurred_at, const nlohmann::json& delta,
                           std::optional<nlohmann::json> item = std::nullopt,
                           std::optional<nlohmann::json> usage_delta = std::nullopt);
/// {"id", "kind", "raw", "status", "type"}: the kind written under "kind" and under "type".
nlohmann::json item(const std::string& kind, const std::string& id, const std::string& status, nlohmann::json raw);
/// All five usage keys: the four counts unsigned, the cost a float.
nlohmann::json usage(std::uint64_t prompt_tokens, std::uint64_t completion_tokens, std::uint64_t rollouts,
                     std::uint64_t wall_time_ms, double cost_usd);
/// The value when it is an object, else an empty object.
nlohmann::json map_from(const nlohmann::json& value);

}  // namespace orvex::optimizers
