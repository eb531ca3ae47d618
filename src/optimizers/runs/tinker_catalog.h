// The fine-tuning base-model catalog: the short list of Tinker model ids that hosted fine-tuning
// may train, from the document docs/sft_tinker_base_models.toml compiled into the application
// (never read from disk). load parses it on every call; resolve picks a run's base model from
// the requested id. Both are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::optimizers {

struct TinkerBaseModelCatalog {
  std::string default_id;
  std::vector<std::string> model_ids;  ///< in document order

  /// Parses the compiled-in document. Fails as from_toml does (not with the shipped document).
  static TinkerBaseModelCatalog load();
  /// Parses a catalog document: the top-level "default" and the "id" of each [[model]] table.
  /// Fails with the TOML reader's error under "parse sft_tinker_base_models.toml", with
  /// "sft_tinker_base_models.toml has no [[model]] entries", or with
  /// "sft_tinker_base_models.toml default {id} is not in [[model]]".
  static TinkerBaseModelCatalog from_toml(std::string_view text);

  /// The id a run trains: the trimmed requested id, or the default when none or blank. Refuses
  /// "UNPINNED" and any id not listed exactly (case-sensitive).
  std::string resolve(const std::optional<std::string>& requested) const;
};

}  // namespace orvex::optimizers
