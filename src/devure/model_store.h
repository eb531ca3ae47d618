// The model weights the application manages for the local server: a catalogue model
// downloaded into the managed models root (with the managed runtime's huggingface_hub, every
// shard's SHA-256 checked) and selected, or deleted again; and the disk figures the download
// checks. Stateless; the download blocks its caller throughout.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "devure/models.h"

namespace orvex::devure {

/// The page event of download progress.
inline constexpr std::string_view kDownloadEvent = "devure:download";

/// Free disk space under a folder, or nothing when it cannot be told (statvfs).
std::optional<std::uint64_t> available_disk_bytes(const std::filesystem::path& folder);
/// The size of everything below `folder`, links not followed; unreadable entries count 0.
std::uint64_t dir_size(const std::filesystem::path& folder);

/// Progress of a download: phase, detail, downloaded bytes, total bytes.
using DownloadProgress = std::function<void(const std::string&, const std::string&, std::uint64_t, std::uint64_t)>;

struct ModelStoreOptions {
  std::chrono::milliseconds download_poll{500};
  /// Free space where models are downloaded.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_disk_bytes = available_disk_bytes;
};

/// Downloads the catalogue model into the managed models root, verifying every shard's
/// SHA-256, then selects it. Throws when the disk lacks the space the model needs, the runtime
/// is not ready, or the download fails (with the end of its standard error).
DevureModelHit download_model(const std::string& model_id, const DownloadProgress& progress,
                              const ModelStoreOptions& options);
/// Removes the managed copy of the model, stopping the managed daemon and clearing the
/// selection first when that copy is selected.
void delete_model(const std::string& model_id);

}  // namespace orvex::devure
