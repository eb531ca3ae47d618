// The Devure models on the user's disk: the built-in catalogue (one model), where model folders
// are looked for, the validation of a folder in the MLX safetensors layout (an exact byte
// accounting of every shard, one message per rule), and the user's selection of one folder,
// kept in "selected_model_path" in the Devure home folder. The models folder and default model
// handed to the server at start come from here.
//
// Everything reads the file system afresh at each call; nothing is cached or locked. A folder
// changing during a scan simply fails validation. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::devure {

/// One model of the built-in catalogue.
struct ModelSpec {
  std::string id;        ///< the Hugging Face repository id, also the model's folder path under a models root
  std::string revision;  ///< the pinned repository revision
  std::string display_name;
  std::uint64_t required_free_bytes;  ///< free disk space demanded before a download
  std::uint64_t expected_bytes;       ///< the size reported as a download's total
};

/// The catalogue, in table order.
const std::vector<ModelSpec>& model_catalog();
/// The id of the catalogue's one model, the default when nothing is selected.
const std::string& default_model_id();

/// The catalogue entry whose id is exactly `id`. Throws "Unknown on-device model `{id}`".
const ModelSpec& model_spec(const std::string& id);

/// A valid model folder as the page sees it.
struct DevureModelHit {
  std::string path;         ///< the canonical folder path
  std::string models_root;  ///< the folder holding the model's repository path, else `path`
  std::string model_id;
  std::uint64_t shard_count = 0;
  std::uint64_t total_bytes = 0;  ///< on-disk sizes of the shards
  bool selected = false;
  bool runtime_ready = true;
  std::uint64_t companion_bytes = 0;

  bool operator==(const DevureModelHit&) const = default;
};
void to_json(nlohmann::ordered_json& j, const DevureModelHit& hit);

/// ".orvex-desktop/models" under the user's home folder, where downloads go.
std::filesystem::path managed_models_root();
/// ".config/razavevi/models" under the user's home folder.
std::filesystem::path vendor_models_root();

/// The payload length of one safetensors shard after checking its header: offsets
/// non-negative integers, tensors contiguous from 0, and the file exactly 8 + header + payload
/// bytes long. Throws the rule's message (with the file system's or parser's error below).
std::uint64_t safetensors_payload_bytes(const std::filesystem::path& shard);

/// Validates the model folder `dir` (which holds "config.json") and matches it to the
/// catalogue; the record has `selected` false.
DevureModelHit validate_model_dir(const std::filesystem::path& dir);

/// Validates `path` as a model folder, or as a models root holding a catalogue model.
DevureModelHit validate_model_input(const std::filesystem::path& path);

/// The stored selection, trimmed; nothing when the file is missing or blank. Throws other read
/// failures.
std::optional<std::string> read_selected_model_path();

/// The stored selection validated: nothing without one or when nothing exists there; throws
/// when the folder exists but does not validate.
std::optional<DevureModelHit> selected_model_hit(const std::optional<std::string>& stored);

/// The selected model's id, or the default model's when nothing is selected.
std::string selected_model_id();

/// The models folder handed to the server: the selection's models root, else
/// ORVEX_DEVURE_MODELS_DIR validated (a failure is thrown, not passed over), else the vendor's
/// models root when it holds the catalogue model, else the managed models root.
std::filesystem::path models_dir();

/// Every valid model folder found in the candidate places, each path once, selected first and
/// then by path. Throws only when the selection file exists but cannot be read.
std::vector<DevureModelHit> discover_models();

/// Validates `path` and stores its folder as the selection; the record has `selected` true.
DevureModelHit select_model(const std::filesystem::path& path);

/// Removes the selection file; a missing one is fine.
void clear_selected_model();

}  // namespace orvex::devure
