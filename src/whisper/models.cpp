/*
 * Maps catalogue ids to model folders and answers from the file system at each call, with no state
 * in memory besides the constant catalogue. Selecting, clearing and downloading resolve the id in
 * the catalogue first, so an unknown id fails before anything on disk changes. A download prepares
 * the interpreter, runs a script in a child process, reports the folder's size while it waits, and
 * then writes the marker and the selection, in that order. The payload builders at the end only
 * shape JSON.
 */
#include "whisper/models.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "whisper/environment.h"
#include "whisper/paths.h"
#include "whisper/scripts.h"

namespace orvex::whisper {

namespace fs = std::filesystem;

namespace {

// Written only after the download script exits successfully, so an interrupted download leaves no
// new marker behind.
constexpr std::string_view kMarker = ".orvex-download-complete";
/// Standard error kept from a download for its failure message; the rest is read and dropped.
constexpr std::size_t kErrorCap = 64 * 1024;

// The error code must be tested with the size: on failure file_size returns the largest uintmax_t,
// which would pass for a non-empty file.
bool non_empty_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::uintmax_t size = fs::file_size(path, ec);
  return !ec && size > 0;
}

fs::path selection_file() { return models_root() / "selected"; }

// A folder that already exists is not an error, so callers need not test for it first.
void create_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message());
}

void write_text(const fs::path& path, const std::string& text) {
  try {
    write_file_atomic(path, text);
  } catch (const Error& e) {
    throw Error(e.message());
  }
}

/// Reads what the pipe holds now into `kept` (up to the cap); false once it reached its end.
bool drain(int fd, std::string& kept) {
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      // Reading goes on after the cap is reached, to keep the pipe empty. With 65000 bytes kept
      // the room is 536, so a read of 8192 bytes adds 536 and drops the rest.
      std::size_t room = kErrorCap - std::min(kErrorCap, kept.size());
      kept.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // An empty but open pipe reports EAGAIN and counts as still open; any other error is treated
    // like the end of the pipe.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

const std::vector<WhisperCatalogEntry>& catalog() {
  // Built once on first use and never changed, so references to entries stay valid until the
  // program exits. The views in them point at string literals.
  static const std::vector<WhisperCatalogEntry> entries = {
      {"tiny", "Whisper Tiny", "Fastest and smallest Whisper model. Good for quick drafts; lowest accuracy.",
       "mlx-community/whisper-tiny-mlx", 74000000, false},
      {"base", "Whisper Base", "Balanced speed and accuracy. Recommended default for dictation.",
       "mlx-community/whisper-base-mlx", 141000000, true},
      {"small", "Whisper Small", "Higher accuracy than Base at a moderate size and speed cost.",
       "mlx-community/whisper-small-mlx", 465000000, false},
      {"large-v3-turbo", "Whisper Large v3 Turbo",
       "Best accuracy and the largest download. Turbo trades a little accuracy for much faster decoding than Large "
       "v3.",
       "mlx-community/whisper-large-v3-turbo", 1549000000, false},
  };
  return entries;
}

const WhisperCatalogEntry& catalog_entry(std::string_view id) {
  std::string ids;
  for (const WhisperCatalogEntry& entry : catalog()) {
    if (entry.id == id) return entry;
    // The ids are gathered during the search, so the list is complete exactly when no entry
    // matched and the error needs it.
    ids += (ids.empty() ? "" : ", ") + std::string(entry.id);
  }
  throw Error("Unknown Whisper model id `" + utf8_lossy(id) + "`. Known ids: " + ids);
}

void to_json(nlohmann::ordered_json& j, const WhisperModelHit& hit) {
  // Both optional keys start as null, so they are present for a model that is not installed and
  // keep their place in the ordered output when filled in below.
  j = nlohmann::ordered_json{{"id", hit.id},
                             {"title", hit.title},
                             {"description", hit.description},
                             {"recommended", hit.recommended},
                             {"multilingual", hit.multilingual},
                             {"downloadBytes", hit.download_bytes},
                             {"installedBytes", nullptr},
                             {"path", nullptr},
                             {"selected", hit.selected},
                             {"modelsRoot", hit.models_root}};
  if (hit.installed_bytes) j["installedBytes"] = *hit.installed_bytes;
  if (hit.path) j["path"] = *hit.path;
}

fs::path model_dir(std::string_view id) { return models_root() / std::string(id); }

bool is_installed(const fs::path& dir) {
  std::error_code ec;
  // The marker is enough by itself; the files beside it are not looked at.
  if (fs::is_regular_file(dir / kMarker, ec)) return true;
  return non_empty_file(dir / "weights.safetensors") && non_empty_file(dir / "config.json");
}

// Walks the tree recursively and is called repeatedly while a download changes it, so a file that
// vanishes between listing and measuring is skipped instead of failing the walk. A missing folder
// gives 0.
std::uint64_t dir_size(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The status of the link itself is taken, so a linked folder is not entered and a linked file
    // is not counted twice. A link to "../a" adds 4 bytes.
    fs::file_status status = it->symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(status)) {
      total += dir_size(it->path());
    } else if (fs::is_symlink(status)) {
      fs::path target = fs::read_symlink(it->path(), ec);
      if (!ec) total += target.native().size();
    } else {
      std::uintmax_t size = fs::file_size(it->path(), ec);
      if (!ec) total += size;
    }
  }
  return total;
}

std::optional<std::string> read_selected() {
  std::optional<std::string> text;
  try {
    // A failed read is treated like a missing selection, so listing models still works when the
    // file cannot be read.
    text = read_outside_file_if_exists(selection_file(), 64 << 10);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // Trimming removes the newline that write_selected appends: "base\n" becomes "base".
  std::string_view id = trim(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

void write_selected(std::string_view id) {
  create_folders(models_root());
  write_text(selection_file(), std::string(id) + "\n");
}

// Size and path are filled in only for an installed model, so a partial download shows neither.
// The selected flag depends on the id alone and can be true for a model whose files are gone.
WhisperModelHit hit_for(const WhisperCatalogEntry& entry, const std::optional<std::string>& selected) {
  WhisperModelHit hit;
  hit.id = entry.id;
  hit.title = entry.title;
  hit.description = entry.description;
  hit.recommended = entry.recommended;
  hit.download_bytes = entry.download_bytes;
  const fs::path dir = model_dir(entry.id);
  if (is_installed(dir)) {
    hit.installed_bytes = dir_size(dir);
    hit.path = display(dir);
  }
  hit.selected = selected && *selected == entry.id;
  hit.models_root = display(models_root());
  return hit;
}

std::vector<WhisperModelHit> list_models() {
  // Read once for the whole list, so that all hits are compared with the same selection.
  const std::optional<std::string> selected = read_selected();
  std::vector<WhisperModelHit> hits;
  for (const WhisperCatalogEntry& entry : catalog()) hits.push_back(hit_for(entry, selected));
  return hits;
}

// Checks run from cheap to costly: the selection file, the catalogue, the model files, and last
// the interpreter, which needs a child process. The first one that fails decides the error.
SelectedRuntime selected_runtime(std::string_view unusable_python) {
  std::optional<std::string> selected = read_selected();
  if (!selected) throw Error("No Whisper model is selected. Download and select a model first.");
  // The stored id is free text until this lookup; one that is not in the catalogue throws here.
  const WhisperCatalogEntry& entry = catalog_entry(*selected);
  fs::path dir = model_dir(entry.id);
  if (!is_installed(dir)) {
    throw Error("Selected Whisper model `" + std::string(entry.id) + "` is not downloaded. Download it again.");
  }
  fs::path python = managed_python();
  try {
    validate_python(python);
  } catch (Error& e) {
    throw std::move(e).context(std::string(unusable_python));
  }
  return {python, dir, std::string(entry.id)};
}

WhisperModelHit select_model(std::string_view id) {
  const WhisperCatalogEntry& entry = catalog_entry(id);
  if (!is_installed(model_dir(entry.id))) {
    throw Error("Whisper model `" + std::string(entry.id) + "` is not downloaded yet");
  }
  write_selected(entry.id);
  // The hit is built with the id just written, without reading the selection file back.
  return hit_for(entry, std::string(entry.id));
}

void clear_model(std::string_view id) {
  const WhisperCatalogEntry& entry = catalog_entry(id);
  const fs::path dir = model_dir(entry.id);
  std::error_code ec;
  // The link status also finds a dangling link, which exists on a path would report as missing.
  // remove_all then removes a link itself and not its target.
  if (fs::exists(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    if (ec) throw Error(ec.message()).context("remove Whisper model directory " + display(dir));
  }
  // Reached only once the folder is gone, so a failed removal keeps the selection. With no
  // selection the comparison is false.
  if (read_selected() == std::string(entry.id)) {
    fs::remove(selection_file(), ec);
    if (ec) throw Error(ec.message());
  }
}

// Runs on the calling thread from start to end, and the progress callback is called there too. A
// failure at any step is thrown, and files already downloaded stay in the folder.
WhisperModelHit download_model_with_progress(std::string_view id, const DownloadProgress& progress) {
  const WhisperCatalogEntry& entry = catalog_entry(id);
  const std::uint64_t total = entry.download_bytes;
  progress("preparing", 0, total);
  const fs::path python = ensure_whisper_runtime();
  const fs::path dir = model_dir(entry.id);
  create_folders(dir);
  // Files left by an earlier attempt count from the start, so the first figure need not be 0.
  progress("downloading", dir_size(dir), total);

  SpawnOptions options;
  options.std_in = Stdio::null();
  options.std_out = Stdio::null();
  options.std_err = Stdio::pipe();
  Child child = [&] {
    try {
      return spawn({python.string(), "-c", std::string(kDownloadScript), std::string(entry.repository), dir.string()},
                   options);
    } catch (Error& e) {
      throw std::move(e).context("download " + std::string(entry.repository) + " from Hugging Face");
    }
  }();

  // Standard error is read while the download runs, so a talkative client never blocks on a
  // full pipe; its beginning is kept for the failure message.
  UniqueFd err = std::move(child.std_err());
  // drain reads until the pipe is empty, so the descriptor must not block; otherwise a silent
  // child would hold up both the progress reports and the exit check.
  fcntl(err.get(), F_SETFL, fcntl(err.get(), F_GETFL) | O_NONBLOCK);
  std::string stderr_text;
  bool err_open = true;
  std::optional<ExitStatus> status;
  // Each pass checks for the exit, reports progress and then spends up to 250 ms on the pipe or on
  // the child.
  for (;;) {
    try {
      status = child.try_wait();
    } catch (Error& e) {
      throw std::move(e).context("check Whisper model download");
    }
    if (status) break;
    progress("downloading", dir_size(dir), total);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (err_open) {
      // Rounded up, so that a remaining 0.4 ms becomes a 1 ms wait and not a zero timeout, which
      // would make poll spin.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry_fd{err.get(), POLLIN, 0};
      if (poll(&entry_fd, 1, static_cast<int>(left.count())) > 0) err_open = drain(err.get(), stderr_text);
    }
    // Once the pipe has ended, poll would return at once each time, so the rest of the interval is
    // spent waiting on the child instead.
    if (!err_open) child.wait_until(until);
  }
  // The child may write its last lines after the final poll and before its exit is seen; this
  // picks them up for the failure message.
  if (err_open) drain(err.get(), stderr_text);

  if (!status->success()) {
    // The cap can cut a multi-byte character in half, so the text is made valid UTF-8 before it is
    // trimmed and shortened to at most 500 characters.
    std::string text = utf8_lossy(stderr_text);
    throw Error("Whisper model `" + std::string(entry.id) +
                "` download failed: " + std::string(take_scalars(trim(text), 500)));
  }
  // The marker comes before the selection, so the selection is not switched to this model until it
  // passes is_installed.
  write_text(dir / kMarker, std::string(entry.repository) + "\n");
  write_selected(entry.id);
  progress("ready", dir_size(dir), total);
  return hit_for(entry, std::string(entry.id));
}

nlohmann::json download_progress_payload(std::string_view id, std::string_view phase, std::uint64_t downloaded,
                                         std::uint64_t total) {
  // Any phase other than the first two gets the completion text.
  std::string detail = phase == "preparing"     ? "Preparing the private Whisper runtime\u2026"
                       : phase == "downloading" ? "Downloading model files\u2026"
                                                : "Whisper model download complete.";
  return {{"detail", detail},
          {"downloadedBytes", downloaded},
          {"id", std::string(id)},
          {"phase", std::string(phase)},
          {"totalBytes", total}};
}

// The presence of a hit decides the outcome; the failure text is used only without one. Both forms
// carry the same four keys, with a null path on error.
nlohmann::json download_outcome_payload(std::string_view id, const std::optional<WhisperModelHit>& hit,
                                        const std::string& failure) {
  nlohmann::json payload = {{"id", std::string(id)}};
  if (hit) {
    payload["detail"] = "Whisper model download complete.";
    payload["path"] = hit->path ? nlohmann::json(*hit->path) : nlohmann::json(nullptr);
    payload["phase"] = "ready";
  } else {
    payload["detail"] = failure;
    payload["path"] = nullptr;
    payload["phase"] = "error";
  }
  return payload;
}

}  // namespace orvex::whisper
