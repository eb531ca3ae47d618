/*
 * Fetches a catalogue model onto disk and selects it, or removes it again. The download is a child
 * Python process: one thread drains its standard error while the calling thread polls it and
 * reports progress by measuring the target folder. The child's exit status decides what follows:
 * success leads to select_model, which validates the folder before recording its path, and failure
 * throws with the script's error text. Deletion runs the other way round, dealing with the daemon
 * and the selection before the files go.
 */
#include "devure/model_store.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "devure/models.h"
#include "devure/paths.h"
#include "devure/server_key.h"
#include "devure/sidecar.h"

namespace orvex::devure {

namespace fs = std::filesystem;

namespace {

// Run by the managed runtime's interpreter with the repository id, the revision and the target
// folder: downloads the snapshot, then checks every indexed shard against the SHA-256 that the
// hub publishes for it.
constexpr const char* kDownloadScript = R"PY(
import hashlib
import json
import pathlib
import sys

from huggingface_hub import HfApi, snapshot_download

repo_id, revision, target = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
snapshot_download(repo_id=repo_id, revision=revision, local_dir=str(target))
index = json.loads((target / "model.safetensors.index.json").read_text())
weight_map = index.get("weight_map") or {}
shards = {name for name in weight_map.values() if isinstance(name, str) and name.endswith(".safetensors")}
if not shards:
    raise RuntimeError("model index references no safetensor shards")
info = HfApi().model_info(repo_id, revision=revision, files_metadata=True)
digests = {}
for sibling in info.siblings or []:
    lfs = getattr(sibling, "lfs", None)
    digest = lfs.get("sha256") if isinstance(lfs, dict) else getattr(lfs, "sha256", None)
    if isinstance(digest, str) and len(digest) == 64:
        digests[sibling.rfilename] = digest.lower()
for shard in sorted(shards):
    if "/" in shard or "\\" in shard:
        raise RuntimeError(f"unsafe indexed model shard: {shard}")
    expected = digests.get(shard)
    if expected is None:
        raise RuntimeError(f"provider omitted a SHA-256 for model shard: {shard}")
    sha = hashlib.sha256()
    with open(target / shard, "rb") as handle:
        for chunk in iter(lambda: handle.read(8388608), b""):
            sha.update(chunk)
    if sha.hexdigest() != expected:
        raise RuntimeError(f"provider checksum mismatch for model shard: {shard}")
)PY";

// Divisor for the text of the disk space error; 25'769'803'776 bytes, for example, print as 24
// GiB.
constexpr std::uint64_t kGiB = 1ull << 30;

}  // namespace

std::optional<std::uint64_t> available_disk_bytes(const fs::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
  std::uint64_t blocks = info.f_bavail;
  std::uint64_t size = info.f_frsize;
  // The division tests for overflow before the product is formed. An empty result reads as
  // "unknown" in download_model, which then goes ahead without a space check.
  if (size != 0 && blocks > std::numeric_limits<std::uint64_t>::max() / size) return std::nullopt;
  return blocks * size;
}

std::uint64_t dir_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  // Errors go into ec, so a folder that is missing or vanishes during a download ends the walk
  // with the total so far instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_error;
    // Takes the entry's own type, so a link to a folder is counted by its own length and not
    // entered; a link back to a parent cannot cause endless recursion.
    fs::file_status status = it->symlink_status(status_error);
    if (status_error) continue;
    if (fs::is_directory(status)) {
      total += dir_size(it->path());
    } else {
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) == 0) total += static_cast<std::uint64_t>(info.st_size);
    }
  }
  return total;
}

DevureModelHit download_model(const std::string& model_id, const DownloadProgress& progress,
                              const ModelStoreOptions& options) {
  const ModelSpec& spec = model_spec(model_id);
  progress("preparing", "Preparing the managed model runtime…", 0, spec.expected_bytes);
  const fs::path root = managed_models_root();
  // The root must exist before the space check, because statvfs fails on a missing path.
  fs::create_directories(root);
  if (std::optional<std::uint64_t> free = options.free_disk_bytes(root); free && *free < spec.required_free_bytes) {
    throw Error(fmt::format("{} needs at least {:.0f} GiB of free disk space; only {:.1f} GiB is available.",
                            spec.display_name, static_cast<double>(spec.required_free_bytes) / kGiB,
                            static_cast<double>(*free) / kGiB));
  }
  // The id holds a slash, so this is two nested folders. match_catalog later recognises the model
  // by these last two path components.
  const fs::path target = root / spec.id;
  fs::create_directories(target);
  const fs::path python = DevureRuntimeState::require_ready(DevureRuntimeState::detect());
  // Files left by an earlier attempt are counted, so progress may start above 0.
  progress("downloading", "Downloading model weights…", dir_size(target), spec.expected_bytes);

  SpawnOptions spawning;
  spawning.std_in = Stdio::null();
  spawning.std_out = Stdio::null();
  spawning.std_err = Stdio::pipe();
  spawning.unset_env(kApiKeyVariable);
  Child child = with_context("download Devure XS from Hugging Face", [&] {
    return spawn({python.string(), "-c", kDownloadScript, spec.id, spec.revision, target.string()}, spawning);
  });
  // Standard error is read throughout, so that the script never stalls on a full pipe.
  std::string errors;
  // The thread owns the read end of the pipe and appends to errors without a lock, so errors may
  // be read only after the join. Being declared later than errors, the thread is also joined
  // before that string is destroyed if an exception leaves this function.
  std::jthread reader([fd = std::move(child.std_err()), &errors]() mutable {
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      errors.append(buffer, static_cast<std::size_t>(n));
    }
  });
  for (;;) {
    std::optional<ExitStatus> exit = with_context("check model download", [&] { return child.try_wait(); });
    if (!exit) {
      // The figure covers all files below the folder, not just weights, so it need not match
      // expected_bytes exactly.
      progress("downloading", "Downloading model weights…", dir_size(target), spec.expected_bytes);
      std::this_thread::sleep_for(options.download_poll);
      continue;
    }
    // Waits for the pipe to close, so the message below holds all that was read.
    reader.join();
    if (!exit->success()) {
      throw Error("Devure download failed: " + std::string(take_scalars(trim(utf8_lossy(errors)), 500)));
    }
    // Throws if the folder does not validate, in which case "ready" is not reported.
    DevureModelHit hit = select_model(target);
    progress("ready", "Model and runtime are ready.", spec.expected_bytes, spec.expected_bytes);
    return hit;
  }
}

void delete_model(const std::string& model_id) {
  const ModelSpec& spec = model_spec(model_id);
  const fs::path target = managed_models_root() / spec.id;
  if (std::optional<std::string> stored = read_selected_model_path()) {
    std::error_code ec;
    // Both sides are resolved before the comparison, so a selection stored through a link still
    // matches the managed copy.
    fs::path selected = fs::canonical(*stored, ec);
    if (!ec) {
      std::error_code target_error;
      fs::path resolved = fs::canonical(target, target_error);
      if (target_error) resolved = target;
      if (selected == resolved) {
        // Must come before the removal below, so that the managed daemon is stopped before its
        // weights disappear and the selection does not point at a deleted folder.
        stop_managed_sidecar();
        clear_selected_model();
      }
    }
  }
  std::error_code missing;
  // Looks at the entry itself, so a dangling link is still removed; when nothing is there, a
  // repeated delete simply returns.
  if (!fs::exists(fs::symlink_status(target, missing))) return;
  std::error_code ec;
  fs::remove_all(target, ec);
  if (ec) throw os_error(ec.value()).context("remove " + target.string());
}

}  // namespace orvex::devure
