// The plugin registry: what belongs to the optimizer plugin rather than to the runtime it
// manages. Whether the plugin is enabled, which release channel is selected, the receipts of the
// latest plugin actions and the id of the newest one live in one small JSON file,
// plugins/optimizers.json under the data root; a built-in catalog of one entry per release
// channel says which runtime version a channel stands for.
//
// A registry value holds nothing but the file's path: every query reads the file again and
// every change rewrites it whole, so short-lived registries elsewhere (the recipes'
// optimizers_plugin_enabled, the runtime contracts listing) always agree with the shared one.
// A missing or unreadable file reads as the fresh state. Changes to one file are serialized
// within the process (load, change and store under one lock) and replace the file atomically;
// a change that finds an unreadable file first keeps a copy beside it ("{name}.damaged-{sha12}",
// once per content; core/kept_aside.h) and reports it, so the receipts it may hold are not lost
// silently.
//
// Thread-safe; all operations are synchronous file reads and writes on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"
#include "plugins/records.h"

namespace orvex::plugins {

inline constexpr std::string_view kReceiptSchema = "orvex.plugin-action-receipt.v1";
/// How many receipts the file keeps, newest last.
inline constexpr std::size_t kMaxReceipts = 64;

/// The record of one performed plugin action. Keys in declaration order; optional ones are left
/// out when absent.
struct PluginActionReceipt {
  std::string schema_version{kReceiptSchema};
  std::string receipt_id;  ///< "plugin_action_" and 32 lowercase hex digits
  std::string plugin_id{kPluginId};
  std::string action;                 ///< "enable", "disable", "install", "update", "start", "stop", "remove"
  std::optional<std::string> version;  ///< installed after the action, else the catalog entry's
  std::optional<std::string> digest;   ///< reference form
  std::optional<std::string> approval_receipt_id;
  std::string started_at;   ///< RFC 3339 UTC
  std::string finished_at;  ///< RFC 3339 UTC
  std::string result;       ///< "ok" or "error"
  std::string retained_data;
  std::optional<PluginStatus> status;  ///< the status after the action
  std::optional<std::string> error;    ///< redacted failure message when result is "error"

  bool operator==(const PluginActionReceipt&) const = default;
};
void to_json(nlohmann::ordered_json& j, const PluginActionReceipt& receipt);
const json::RecordSpec<PluginActionReceipt>& receipt_spec();

/// The content of the registry file.
struct RegistryState {
  std::string plugin_id{kPluginId};
  bool enabled = true;
  std::string release_channel = "official";
  std::optional<std::string> last_action_receipt_id;
  std::vector<PluginActionReceipt> receipts;  ///< oldest first

  bool operator==(const RegistryState&) const = default;
};
void to_json(nlohmann::ordered_json& j, const RegistryState& state);
const json::RecordSpec<RegistryState>& registry_state_spec();

/// The file's text for `state`: pretty JSON, two spaces per level, no final line feed.
std::string encode_registry(const RegistryState& state);

/// One entry of the built-in catalog: the runtime version a release channel stands for.
struct CatalogEntry {
  std::string plugin_id;
  std::string release_channel;
  std::string version;
  std::string publisher;
  std::string package;
  std::string package_index;  ///< host name of the public package index
  std::string forgeway_compat;
  std::vector<std::string> algorithms;
  std::vector<std::string> templates;
  std::string recipe_schema_version;
  std::vector<std::string> recipes;
  std::uint64_t download_size_bytes = 0;

  bool operator==(const CatalogEntry&) const = default;
};

/// The host of the public Python package index, from which an install downloads.
inline constexpr std::string_view kPackageIndexHost = "pypi.org";
inline constexpr std::string_view kOfficialVersion = "0.2.14";
inline constexpr std::string_view kDevVersion = "0.2.9.dev20260814";

/// "official".
std::string default_release_channel();

class PluginRegistry {
 public:
  /// A registry of the file at `file`. Touches nothing.
  explicit PluginRegistry(std::filesystem::path file) : file_(std::move(file)) {}
  /// The registry of plugins/optimizers.json under `data_root`.
  static PluginRegistry in_data_root(const std::filesystem::path& data_root);

  const std::filesystem::path& path() const { return file_; }

  /// The stored state; the fresh state when the file is missing, unreadable or invalid. Never
  /// throws and never creates the file.
  RegistryState load() const;
  /// Replaces the file with `state` (its folder created first). Throws "create plugin registry
  /// directory" or "write plugin registry" over the system's error, or "encode plugin
  /// registry"; the file is then left as it was.
  void store(const RegistryState& state) const;

  bool is_enabled() const;
  /// Stores the flag and returns it; throws like store.
  bool set_enabled(bool enabled) const;
  /// "dev" when the stored channel is exactly "dev", "official" for anything else.
  std::string release_channel() const;
  /// Stores "official" or "dev" (exact) and returns it. Anything else throws "unknown optimizer
  /// release channel `{channel}`" before the file is read.
  std::string set_release_channel(std::string_view channel) const;

  /// The catalog entry of `version` ("0.2.14" when none). Throws "unknown optimizer catalog
  /// version `{version}`" for a version outside the catalog.
  static CatalogEntry catalog_entry(const std::optional<std::string>& version);
  /// The entry of `version`, or of the selected channel's version when none is given.
  CatalogEntry selected_catalog_entry(const std::optional<std::string>& version) const;

  /// Appends `receipt` (the 64 newest kept), makes it the last action receipt and stores.
  /// Returns the receipt; throws like store.
  PluginActionReceipt record_receipt(PluginActionReceipt receipt) const;

  /// `status` with `enabled` and `last_action_receipt_id` taken from the stored state.
  PluginStatus apply_to_status(PluginStatus status) const;

  /// Holds off every other plugin action on this file until the lock is released, so that an
  /// action's safety check, approval, effect and receipt are not interleaved with another's.
  std::unique_lock<std::mutex> lock_actions() const;

 private:
  // Load, change and store under the file's lock.
  template <class F>
  RegistryState update(F change) const;

  std::filesystem::path file_;
};

/// Whether the optimizer plugin is enabled, from plugins/optimizers.json under
/// instance::data_root(); true without a readable file.
bool optimizers_plugin_enabled();

}  // namespace orvex::plugins
