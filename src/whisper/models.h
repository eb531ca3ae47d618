// The speech models: the built-in catalogue of four Whisper models, the models folder with one
// folder per model id, the installed test, the user's selected model (a small file beside the
// model folders) and the download of a model from Hugging Face in the managed environment.
// Nothing here touches the running worker. Thread-safe; nothing serializes two writers of the
// selection file (the last one wins).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::whisper {

inline constexpr std::string_view kDownloadEvent = "whisper:download";

struct WhisperCatalogEntry {
  std::string_view id;
  std::string_view title;
  std::string_view description;
  std::string_view repository;
  std::uint64_t download_bytes;
  bool recommended;
};

/// The four models, smallest first.
const std::vector<WhisperCatalogEntry>& catalog();

/// The entry with exactly this id, or Error "Unknown Whisper model id `{id}`. Known ids: tiny,
/// base, small, large-v3-turbo".
const WhisperCatalogEntry& catalog_entry(std::string_view id);

/// One catalogue entry with its state on disk.
struct WhisperModelHit {
  std::string id;
  std::string title;
  std::string description;
  bool recommended = false;
  bool multilingual = true;
  std::uint64_t download_bytes = 0;
  std::optional<std::uint64_t> installed_bytes;
  std::optional<std::string> path;
  bool selected = false;
  std::string models_root;
};
void to_json(nlohmann::ordered_json& j, const WhisperModelHit& hit);

/// The folder of a model id in the models folder.
std::filesystem::path model_dir(std::string_view id);

/// Installed: the completion marker exists, or the folder holds a non-empty
/// "weights.safetensors" and a non-empty "config.json" (a folder filled by other means).
bool is_installed(const std::filesystem::path& dir);

/// The bytes of everything under `dir` (links by their own length); unreadable parts count 0.
std::uint64_t dir_size(const std::filesystem::path& dir);

/// The selected id as the selection file holds it, trimmed; nothing when missing, unreadable
/// or blank. Not looked up in the catalogue.
std::optional<std::string> read_selected();
/// Records `id` as the selected model.
void write_selected(std::string_view id);

WhisperModelHit hit_for(const WhisperCatalogEntry& entry, const std::optional<std::string>& selected);
/// Every entry's hit, in catalogue order.
std::vector<WhisperModelHit> list_models();

/// What a warm-up of the selected model needs.
struct SelectedRuntime {
  std::filesystem::path python;
  std::filesystem::path model_dir;
  std::string id;
};
/// The selected, installed model with the managed interpreter, or the error that prevents it;
/// an unusable interpreter fails with `unusable_python` (its cause kept below it).
SelectedRuntime selected_runtime(
    std::string_view unusable_python = "Whisper needs its managed runtime. Download a Whisper model first.");

/// `whisper_models_set_selected`: selects an installed model.
WhisperModelHit select_model(std::string_view id);
/// `whisper_models_clear`: removes a model's folder, and the selection when it named it.
void clear_model(std::string_view id);

/// Progress of a download: phase ("preparing", "downloading", "ready"), bytes so far, total.
using DownloadProgress = std::function<void(std::string_view phase, std::uint64_t downloaded, std::uint64_t total)>;

/// Downloads a model into its folder (provisioning the managed environment first), reporting
/// progress every 250 ms; on success writes the completion marker and selects the model.
WhisperModelHit download_model_with_progress(std::string_view id, const DownloadProgress& progress);

/// The "whisper:download" payloads: a progress report and a download's outcome.
nlohmann::json download_progress_payload(std::string_view id, std::string_view phase, std::uint64_t downloaded,
                                         std::uint64_t total);
nlohmann::json download_outcome_payload(std::string_view id, const std::optional<WhisperModelHit>& hit,
                                        const std::string& failure);

}  // namespace orvex::whisper
