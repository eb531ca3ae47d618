// The one table of pinned runtime versions: per runtime, the package and version the
// application expects on each release channel, the oldest version it still accepts (the floor)
// and the application version those pins belong to. The optimizer manager refuses versions below
// the floor, and the page's About rows are views of the same table, so the page cannot show a
// different pin than the one in force. Constant data and pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::session {

/// One About row for the page; to_json writes the camelCase keys in this order.
struct RuntimeContractView {
  std::string runtime_id;
  std::string package;
  std::optional<std::string> installed;  ///< null when absent
  std::string expected;
  std::string min_supported;  ///< always the official floor
  std::string release_channel;
  std::string forgeway_compat;
  std::vector<std::string> algorithms;
  bool meets_floor = false;
  bool managed = false;

  bool operator==(const RuntimeContractView&) const = default;
};

/// One row of the table. Every text is a constant of the program.
struct RuntimeContract {
  std::string_view runtime_id;
  std::string_view package;
  std::string_view expected_official;       ///< pinned for the official release channel
  std::string_view expected_dev;            ///< pinned for the dev release channel
  std::string_view min_supported_official;  ///< floor for installed versions without ".dev"
  std::string_view min_supported_dev;       ///< floor for installed versions containing ".dev"
  std::string_view forgeway_compat;         ///< the application version these pins belong to
  std::vector<std::string_view> algorithms;
  std::vector<std::string_view> visual_templates;
  std::vector<std::string_view> recipes;
  std::string_view recipe_schema_version;
  bool managed = false;  ///< whether the application itself installs this runtime

  /// min_supported_dev when `installed` contains ".dev" anywhere, else min_supported_official.
  std::string_view floor_for(std::string_view installed) const;
  /// Whether `installed` reaches its floor, compared by numeric_segments.
  bool meets_floor(std::string_view installed) const;
  /// The page's About row on the given channel. `installed` is the version found on disk.
  RuntimeContractView view(bool dev_channel, const std::optional<std::string>& installed) const;
};

void to_json(nlohmann::ordered_json& j, const RuntimeContractView& view);

/// The table: "optimizers" (managed; the optimizer manager checks against it), then "eval".
std::span<const RuntimeContract> runtime_contracts();
/// The row with this runtime id, or nullptr.
const RuntimeContract* find_runtime_contract(std::string_view runtime_id);

/// The views of every row in table order, as the runtime_contracts command answers:
/// `installed` is passed to managed rows only.
std::vector<RuntimeContractView> runtime_contract_views(bool dev_channel, const std::optional<std::string>& installed);

/// The version split at every "." (empty pieces included), each piece read from its leading
/// ASCII digits; a piece without digits or beyond 64 bits counts 0. "0.2.9.dev20260814" gives
/// 0, 2, 9, 0.
std::vector<std::uint64_t> numeric_segments(std::string_view version);

/// Documentation texts the command description carries with RuntimeContractView (each begins
/// with one space, as stored).
struct RuntimeContractViewDocs {
  static constexpr std::string_view type =
      " One About row. Serialised from the same table the code enforces — a\n hand-maintained list in the renderer "
      "would be another copy, and the drift it\n exists to expose would be invisible again.";
  static constexpr std::string_view installed = " Version found on disk, when Desktop manages the install.";
  static constexpr std::string_view expected = " Version Desktop pins for the active channel.";
  static constexpr std::string_view meets_floor = " False when the installed version is below the floor, or absent.";
  static constexpr std::string_view managed =
      " False when nothing in Desktop installs this runtime, so `expected` is a\n statement of intent rather than a "
      "fact and About should say so.";
};

}  // namespace orvex::session
