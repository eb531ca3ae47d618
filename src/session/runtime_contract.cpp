#include "session/runtime_contract.h"

#include <algorithm>
#include <charconv>

namespace orvex::session {
namespace {

const std::vector<RuntimeContract>& table() {
  static const std::vector<RuntimeContract> rows = {
      RuntimeContract{
          .runtime_id = "optimizers",
          .package = "orvex-optimizers",
          .expected_official = "0.2.14",
          .expected_dev = "0.2.9.dev20260814",
          .min_supported_official = "0.2.14",
          .min_supported_dev = "0.2.9.dev20260814",
          .forgeway_compat = "0.4.0",
          .algorithms = {"gepa"},
          .visual_templates = {"optimizer.gepa.live.v1", "optimizer.run.v1"},
          .recipes = {"gepa.banking77.smoke.v1", "gepa.banking77.luna.v1", "gepa.banking77.sol.v1",
                      "gepa.craftax.smoke.v1"},
          .recipe_schema_version = "gepa.recipe.v1",
          .managed = true,
      },
      RuntimeContract{
          .runtime_id = "eval",
          .package = "orvex-optimizers[eval]",
          .expected_official = "unmanaged",
          .expected_dev = "unmanaged",
          .min_supported_official = "0",
          .min_supported_dev = "0",
          .forgeway_compat = "0.4.0",
          .algorithms = {"eval"},
          .visual_templates = {"optimizer.eval.live.v1", "optimizer.run.v1"},
          .recipes = {},
          .recipe_schema_version = "eval.worker-manifest.v1",
          .managed = false,
      },
  };
  return rows;
}

std::uint64_t leading_number(std::string_view piece) {
  size_t digits = 0;
  while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(piece.data(), piece.data() + digits, value);
  (void)end;
  return error == std::errc() ? value : 0;
}

}  // namespace

std::vector<std::uint64_t> numeric_segments(std::string_view version) {
  std::vector<std::uint64_t> segments;
  size_t start = 0;
  while (true) {
    size_t dot = version.find('.', start);
    segments.push_back(leading_number(version.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) return segments;
    start = dot + 1;
  }
}

std::string_view RuntimeContract::floor_for(std::string_view installed) const {
  return installed.find(".dev") != std::string_view::npos ? min_supported_dev : min_supported_official;
}

bool RuntimeContract::meets_floor(std::string_view installed) const {
  std::vector<std::uint64_t> a = numeric_segments(installed);
  std::vector<std::uint64_t> b = numeric_segments(floor_for(installed));
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return true;
}

RuntimeContractView RuntimeContract::view(bool dev_channel, const std::optional<std::string>& installed) const {
  RuntimeContractView v;
  v.runtime_id = std::string(runtime_id);
  v.package = std::string(package);
  v.installed = installed;
  v.expected = std::string(dev_channel ? expected_dev : expected_official);
  v.min_supported = std::string(min_supported_official);
  v.release_channel = dev_channel ? "dev" : "official";
  v.forgeway_compat = std::string(forgeway_compat);
  for (std::string_view algorithm : algorithms) v.algorithms.emplace_back(algorithm);
  v.meets_floor = installed ? meets_floor(*installed) : !managed;
  v.managed = managed;
  return v;
}

void to_json(nlohmann::ordered_json& j, const RuntimeContractView& v) {
  j = nlohmann::ordered_json::object();
  j["runtimeId"] = v.runtime_id;
  j["package"] = v.package;
  j["installed"] = v.installed ? nlohmann::ordered_json(*v.installed) : nlohmann::ordered_json();
  j["expected"] = v.expected;
  j["minSupported"] = v.min_supported;
  j["releaseChannel"] = v.release_channel;
  j["forgewayCompat"] = v.forgeway_compat;
  j["algorithms"] = v.algorithms;
  j["meetsFloor"] = v.meets_floor;
  j["managed"] = v.managed;
}

std::span<const RuntimeContract> runtime_contracts() { return table(); }

const RuntimeContract* find_runtime_contract(std::string_view runtime_id) {
  for (const RuntimeContract& row : table()) {
    if (row.runtime_id == runtime_id) return &row;
  }
  return nullptr;
}

std::vector<RuntimeContractView> runtime_contract_views(bool dev_channel, const std::optional<std::string>& installed) {
  std::vector<RuntimeContractView> views;
  for (const RuntimeContract& row : table()) {
    views.push_back(row.view(dev_channel, row.managed ? installed : std::nullopt));
  }
  return views;
}

}  // namespace orvex::session
