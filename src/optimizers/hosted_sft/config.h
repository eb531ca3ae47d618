// The run configuration documents a hosted fine-tuning run is submitted with: one TOML document
// per recipe, fixed text with the run's own values (run id, training file id, base model,
// evaluation slot URL, corpus path) written in as TOML basic strings. A value holding a quote, a
// backslash or a control character is escaped, so it can never end its string early; plain
// values give the documents byte for byte. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvex::optimizers::hosted_sft {

/// `value` as a TOML basic string, quotes included: '"' and '\' escaped, control characters
/// (U+0000..U+001F, U+007F) as their short escapes or \uXXXX; everything else unchanged.
std::string toml_basic_string(std::string_view value);

/// The fixture document: 11 lines, the fixture backend's fixed values around the two ids.
std::string fixture_config_toml(std::string_view run_id, std::string_view training_file_id);

/// The Banking77 document: 21 key lines (training_jsonl always), then the evaluation policy and
/// hyperparameter tables.
std::string banking77_config_toml(std::string_view run_id, std::string_view training_file_id,
                                  std::string_view base_model, std::string_view container_url,
                                  std::string_view training_jsonl);

/// The Craftax document: 20 key lines, or 21 with a training corpus path, then the ReAct
/// evaluation policy and hyperparameter tables.
std::string craftax_nemotron_config_toml(std::string_view run_id, std::string_view training_file_id,
                                         std::string_view base_model, std::string_view container_url,
                                         const std::optional<std::string>& training_jsonl);

}  // namespace orvex::optimizers::hosted_sft
