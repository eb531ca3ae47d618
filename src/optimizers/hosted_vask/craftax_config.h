// The run configuration document of a hosted VASK Craftax run: the one JSON object sent as
// "config_json" with the run's submission. Only the run id and the containers URL vary; every
// other value is a constant. Keys are written in byte order, so two builds from the same inputs
// serialize identically. Pure; safe from any thread.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::optimizers::hosted_vask {

/// The document with `run_id` as run.run_id and `containers_url` as container.url, both verbatim.
nlohmann::json craftax_config(std::string_view run_id, std::string_view containers_url);

}  // namespace orvex::optimizers::hosted_vask
