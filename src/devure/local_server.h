// What the coding agent needs of the local inference server before a turn on the local Devure
// model: the selected model, a running server holding that model, the server's key and its
// model catalogue. DevureManager implements it and the application shares the manager under
// this type too, so that the agent side needs only this header, not the manager.
//
// Every call may block for a long time (readiness and a model load are bounded by 90 seconds
// each); call them from a task thread. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace orvex::devure {

class LocalServer {
 public:
  virtual ~LocalServer() = default;

  /// The selected local model's id, or the catalogue's default model when nothing is selected.
  /// Throws when the stored selection exists but no longer validates.
  virtual std::string selected_model_id() = 0;

  /// Adopts a running server or starts one from `resources_root` (instance::forgeway_root()),
  /// waits until it is ready and loads the selected model unless the published status already
  /// shows it. Returns the server's base URL without trailing "/", or nothing when no server is
  /// available (automatic start off without ORVEX_DEVURE_BASE_URL, a server without a model,
  /// a timed-out start). A failure is published as the server's error status and thrown.
  virtual std::optional<std::string> ensure_for_turn(const std::filesystem::path& resources_root) = 0;

  /// The server's key, set once ensure_for_turn has run (or given in ORVEX_DEVURE_API_KEY). It
  /// is kept out of the process environment: hand it to the agent explicitly.
  virtual std::optional<std::string> api_key() const = 0;

  /// The server's model catalogue: GET {base_url}/v1/models with the key, within 1.2 seconds,
  /// as parsed JSON of any shape. Throws "Devure model catalog is unreachable at {base_url}",
  /// "... returned an unreadable payload", "... returned status {status}" or "... returned
  /// invalid JSON".
  virtual nlohmann::json codex_model_catalog(const std::string& base_url, const std::string& key) = 0;
};

}  // namespace orvex::devure
