/*
 * Decides which folders on disk count as usable models and remembers the chosen one. A folder's
 * index names its shards, the header of each shard is checked against the file's length, and the
 * folder is then matched with the catalogue. Lookup, listing and selection all reach these checks
 * through validate_model_input. The choice is kept as one line in a text file and read afresh by
 * each query, so a chosen folder is validated again when it is looked up. Listing skips candidates
 * that fail, while looking up the selected model lets the failure through.
 */
#include "devure/models.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <utility>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/process.h"
#include "core/text.h"
#include "devure/paths.h"
#include "instance/environment.h"

namespace orvex::devure {

namespace fs = std::filesystem;

namespace {

// The header length comes from the file itself and read_exactly allocates that much at once, so it
// is bounded first.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;
// Bounds of the small files of a model folder and of the selection (a path and a line feed);
// the folders come from anywhere on disk, so nothing there may hold or flood a listing.
constexpr std::uint64_t kMaxConfigBytes = 1 << 20;
// Larger than the config's bound because the index has an entry per tensor.
constexpr std::uint64_t kMaxIndexBytes = 32 << 20;
constexpr std::uint64_t kMaxSelectionBytes = 64 << 10;
// Sets no size limit when a shard is opened; just its length field and header are read into
// memory.
constexpr std::uint64_t kAnyShardSize = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kShardSuffix = ".safetensors";
constexpr std::string_view kHuggingFacePrefix = "models--poolside--Devure";

// Follows links, which matters for Hugging Face cache snapshots, whose files are usually links. An
// error counts as "not a file".
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

/// The size of the file at `path`, links followed; throws the system's reason.
std::uint64_t size_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw os_error(errno);
  return static_cast<std::uint64_t>(info.st_size);
}

/// Reads exactly `count` bytes; throws the system's reason, or "failed to fill whole buffer" at
/// the end of the file.
std::string read_exactly(int fd, std::uint64_t count) {
  // Allocates the full count before reading, so callers must bound it.
  std::string bytes(count, '\0');
  std::uint64_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, bytes.data() + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(errno);
    if (n == 0) throw Error("failed to fill whole buffer");
    done += static_cast<std::uint64_t>(n);
  }
  return bytes;
}

/// The id's path components ("razavevi", "Devure-XS-2.1-NVFP4-mlx").
std::vector<fs::path> components(const fs::path& path) { return {path.begin(), path.end()}; }

/// True when the last components of `path` are those of `tail`.
bool ends_with_components(const fs::path& path, const fs::path& tail) {
  std::vector<fs::path> whole = components(path);
  std::vector<fs::path> end = components(tail);
  // Needed before std::equal, which would otherwise read past the start of the shorter path.
  if (end.size() > whole.size()) return false;
  // Compares whole components from the end. With the tail "a/b", the path "/m/a/b" matches but
  // "/m/xa/b" does not, although its text ends the same way.
  return std::equal(end.rbegin(), end.rend(), whole.rbegin());
}

// Offsets in a header can be close to the 64-bit limit. Adding 108 to the largest value would wrap
// to 107 and might equal a real file size; here the sum stays at the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string text_of(const fs::path& path) { return path.string(); }

fs::path selection_file() { return home() / "selected_model_path"; }

/// The catalogue entry that a folder's path or its config names, if any.
const ModelSpec* match_catalog(const fs::path& canonical, const fs::path& dir) {
  // The path is tried first, so the config is read only for folders whose name does not give the
  // model away, such as a cache snapshot named after its revision.
  for (const ModelSpec& spec : model_catalog()) {
    if (ends_with_components(canonical, spec.id)) return &spec;
  }
  try {
    nlohmann::json config = json::parse_value(read_outside_file(dir / "config.json", kMaxConfigBytes));
    if (config.is_object() && config.contains("model_type") && config["model_type"] == "devure") {
      return &model_spec(default_model_id());
    }
  } catch (const Error&) {
    // An unreadable config only means the folder names no catalogue model.
  }
  return nullptr;
}

}  // namespace

// Built once and never changed, so the pointers and references to entries that match_catalog and
// model_spec hand out stay valid.
const std::vector<ModelSpec>& model_catalog() {
  static const std::vector<ModelSpec> catalog = {
      {"razavevi/Devure-XS-2.1-NVFP4-mlx", "841778bda563a36104dd521e37d99218e46f4f25", "Devure XS 2.1",
       25'769'803'776ull, 21'600'000'000ull},
  };
  return catalog;
}

// The first catalogue entry is the default, so the order of entries matters and the catalogue must
// not be empty.
const std::string& default_model_id() { return model_catalog().front().id; }

const ModelSpec& model_spec(const std::string& id) {
  for (const ModelSpec& spec : model_catalog()) {
    if (spec.id == id) return spec;
  }
  throw Error("Unknown on-device model `" + id + "`");
}

void to_json(nlohmann::ordered_json& j, const DevureModelHit& hit) {
  j = nlohmann::ordered_json::object();
  j["path"] = hit.path;
  j["modelsRoot"] = hit.models_root;
  j["modelId"] = hit.model_id;
  j["shardCount"] = hit.shard_count;
  j["totalBytes"] = hit.total_bytes;
  j["selected"] = hit.selected;
  j["runtimeReady"] = hit.runtime_ready;
  j["companionBytes"] = hit.companion_bytes;
}

fs::path managed_models_root() { return user_home_or_relative() / ".orvex-desktop" / "models"; }

fs::path vendor_models_root() { return user_home_or_relative() / ".config" / "razavevi" / "models"; }

// A shard is an 8-byte length, a JSON header of that length, then the tensor data. With a header
// of 100 bytes and tensors at [0, 40] and [40, 64], the file must be 8 + 100 + 64 = 172 bytes long
// and the result is 64. The tensor data itself is not read, so this proves the layout, not the
// content.
std::uint64_t safetensors_payload_bytes(const fs::path& shard) {
  const std::string s = text_of(shard);
  with_context("Read safetensors metadata: " + s, [&] { return size_of(shard); });
  // Opened without waiting, and only as a regular file: a FIFO named as a shard is refused here.
  OpenedFile opened =
      with_context("Open safetensors shard: " + s, [&] { return open_outside_file(shard, kAnyShardSize); });
  const UniqueFd& fd = opened.fd;
  const std::uint64_t size = opened.size;
  std::string length_bytes =
      with_context("Read safetensors header size: " + s, [&] { return read_exactly(fd.get(), 8); });
  std::uint64_t header_length = 0;
  // The length is little-endian, so the loop starts at the last byte. Bytes 10 01 followed by
  // zeros (hex) give 0x110, or 272.
  for (int i = 7; i >= 0; --i) header_length = (header_length << 8) | static_cast<unsigned char>(length_bytes[i]);
  // The upper bound is tested before 8 is added, so the sum cannot overflow.
  if (header_length < 1 || header_length > kMaxHeaderBytes || header_length + 8 > size) {
    throw Error("Invalid safetensors header size in " + s);
  }
  std::string header_text =
      with_context("Read safetensors header: " + s, [&] { return read_exactly(fd.get(), header_length); });
  nlohmann::json header =
      with_context("Invalid safetensors header JSON: " + s, [&] { return json::parse_value(header_text); });
  if (!header.is_object()) throw Error("Safetensors header is not an object: " + s);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [name, tensor] : header.items()) {
    // This entry holds free-form metadata, not a tensor, and has no offsets.
    if (name == "__metadata__") continue;
    const nlohmann::json* offsets = json::member(tensor, "data_offsets");
    if (!offsets || !offsets->is_array() || offsets->size() != 2) {
      throw Error("Invalid safetensors tensor offsets in " + s);
    }
    for (const auto& offset : *offsets) {
      // Integer literals without fraction or exponent only: 3.0, 1e3 and -1 are refused.
      if (!offset.is_number_unsigned()) throw Error("Invalid safetensors tensor offset in " + s);
    }
    std::uint64_t begin = (*offsets)[0].get<std::uint64_t>();
    std::uint64_t end = (*offsets)[1].get<std::uint64_t>();
    // Equal ends are allowed: a tensor may be empty.
    if (end < begin) throw Error("Invalid safetensors tensor range in " + s);
    ranges.emplace_back(begin, end);
  }
  if (ranges.empty()) throw Error("Safetensors shard contains no tensors: " + s);
  // The header need not list tensors in data order. Sorting by begin and then end also puts an
  // empty range [40, 40] before [40, 64], which the contiguity check relies on.
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t expected = 0;
  for (const auto& [begin, end] : ranges) {
    // Each range must start where the last one ended, and the first at 0. Ranges [0, 40] and [48,
    // 64] fail at 48; an overlap fails the same way.
    if (begin != expected) throw Error("Safetensors tensor data is not contiguous in " + s);
    expected = end;
  }
  // Catches both a truncated shard and one with extra bytes at the end.
  if (size != saturating_add(saturating_add(8, header_length), expected)) {
    throw Error("Safetensors payload length does not match file size: " + s);
  }
  return expected;
}

DevureModelHit validate_model_dir(const fs::path& dir) {
  const fs::path index_path = dir / "model.safetensors.index.json";
  const std::string i = text_of(index_path);
  std::string index_text = with_context("Missing or unreadable " + i, [&] { return read_outside_file(index_path, kMaxIndexBytes); });
  nlohmann::json index = with_context("Invalid JSON in " + i, [&] { return json::parse_value(index_text); });
  const nlohmann::json* weight_map = json::member(index, "weight_map");
  if (!weight_map || !weight_map->is_object()) throw Error(i + " has no weight_map object");
  // Many tensors share a shard; the set makes sure that each file is checked and counted once.
  std::set<std::string> shards;
  for (const auto& [tensor, shard] : weight_map->items()) {
    if (!shard.is_string()) throw Error(i + " contains a non-string shard reference");
    shards.insert(shard.get<std::string>());
  }
  if (shards.empty()) throw Error(i + " references no safetensor shards");

  DevureModelHit hit;
  hit.shard_count = shards.size();
  std::uint64_t payload = 0;
  for (const std::string& name : shards) {
    // A separator in the name could lead out of the folder, and a name starting with a slash would
    // replace dir entirely when the two are joined.
    bool safe_name = name.size() >= kShardSuffix.size() && name.ends_with(kShardSuffix) &&
                     name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
    if (!safe_name) throw Error("Unsafe shard path `" + name + "` in " + i);
    const fs::path shard = dir / name;
    // Sums whole file sizes, headers included, while payload sums tensor bytes alone. The shard of
    // 172 bytes described above adds 172 here and 64 there.
    hit.total_bytes +=
        with_context("Referenced model shard is missing: " + text_of(shard), [&] { return size_of(shard); });
    payload += safetensors_payload_bytes(shard);
  }
  // The check is skipped when the index gives no total, or one that is not an unsigned integer.
  if (const nlohmann::json* total = json::lookup(index, "/metadata/total_size")) {
    if (total->is_number_unsigned() && total->get<std::uint64_t>() != payload) {
      throw Error("Model tensor payload bytes do not match " + i + ": expected " +
                  std::to_string(total->get<std::uint64_t>()) + ", found " + std::to_string(payload));
    }
  }
  // Resolving links gives a folder one path however it was reached; discover_models relies on this
  // to drop duplicates.
  fs::path canonical = with_context("Resolve model directory " + text_of(dir), [&] { return canonical_path(dir); });

  const ModelSpec* spec = match_catalog(canonical, dir);
  if (!spec) throw Error(text_of(canonical) + " is not a supported Forgeway model");
  // Walks up one level per component of the id: /m/razavevi/Devure-XS-2.1-NVFP4-mlx gives /m. A
  // folder recognised by its config alone is its own root.
  fs::path root = canonical;
  if (ends_with_components(canonical, spec->id)) {
    for (std::size_t n = components(spec->id).size(); n > 0; --n) root = root.parent_path();
  }
  hit.path = display(canonical);
  hit.models_root = display(root);
  hit.model_id = spec->id;
  return hit;
}

// Accepts a model folder or a root that holds catalogue ids. Once a config.json is found, that
// folder's failure is final and no other place is tried.
DevureModelHit validate_model_input(const fs::path& path) {
  if (is_file(path / "config.json")) return validate_model_dir(path);
  for (const ModelSpec& spec : model_catalog()) {
    fs::path dir = path / spec.id;
    if (is_file(dir / "config.json")) return validate_model_dir(dir);
  }
  throw Error(text_of(path) + " is neither a supported model directory nor a models root");
}

std::optional<std::string> read_selected_model_path() {
  std::optional<std::string> text = read_outside_file_if_exists(selection_file(), kMaxSelectionBytes);
  if (!text) return std::nullopt;
  // Trimming removes the line feed that select_model writes; a blank file counts as no selection.
  std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<DevureModelHit> selected_model_hit(const std::optional<std::string>& stored) {
  // A path that no longer exists counts as no selection, but one that exists and fails validation
  // throws, so callers do not silently fall back to another model.
  if (!stored || !path_exists(*stored)) return std::nullopt;
  return validate_model_input(*stored);
}

std::string selected_model_id() {
  std::optional<DevureModelHit> hit = selected_model_hit(read_selected_model_path());
  return hit ? hit->model_id : default_model_id();
}

// The selection wins, then the environment variable, then the vendor folder if the default model
// is there, then the managed root. A configured path that does not validate throws instead of
// falling through.
fs::path models_dir() {
  if (std::optional<DevureModelHit> hit = selected_model_hit(read_selected_model_path())) return hit->models_root;
  if (std::optional<std::string> configured = instance::env_raw(kModelsDirVariable)) {
    return validate_model_input(*configured).models_root;
  }
  fs::path vendor = vendor_models_root();
  if (path_exists(vendor / default_model_id())) return vendor;
  return managed_models_root();
}

std::vector<DevureModelHit> discover_models() {
  std::vector<fs::path> candidates;
  candidates.push_back(vendor_models_root() / default_model_id());
  for (const ModelSpec& spec : model_catalog()) candidates.push_back(managed_models_root() / spec.id);
  // Without a cache folder the iterator sets ec and the loop is skipped. The inner loop has its
  // own error code, so a repository without snapshots does not end the outer one.
  std::error_code ec;
  fs::path cache = user_home_or_relative() / ".cache" / "huggingface" / "hub";
  for (fs::directory_iterator repo(cache, ec), end; !ec && repo != end; repo.increment(ec)) {
    if (!utf8_lossy(repo->path().filename().native()).starts_with(kHuggingFacePrefix)) continue;
    std::error_code inner;
    for (fs::directory_iterator snapshot(repo->path() / "snapshots", inner), last; !inner && snapshot != last;
         snapshot.increment(inner)) {
      candidates.push_back(snapshot->path());
    }
  }
  if (std::optional<std::string> configured = instance::env_text(kModelsDirVariable)) {
    candidates.emplace_back(*configured);
  }
  if (std::optional<std::string> stored = read_selected_model_path()) candidates.emplace_back(*stored);

  std::optional<fs::path> selected;
  if (std::optional<std::string> stored = read_selected_model_path()) {
    std::error_code resolve;
    // Resolved like hit.path, so the two can be compared directly below.
    fs::path resolved = fs::canonical(*stored, resolve);
    if (!resolve) selected = resolved;
  }

  std::vector<DevureModelHit> hits;
  std::set<std::string> seen;
  for (const fs::path& candidate : candidates) {
    DevureModelHit hit;
    // A candidate may be absent or damaged, which must not hide the others.
    try {
      hit = validate_model_input(candidate);
    } catch (const Error&) {
      continue;
    } catch (const std::exception&) {
      continue;
    }
    // The same folder can be a candidate twice, for example as the managed copy and as the stored
    // selection; the first one is kept.
    if (!seen.insert(hit.path).second) continue;
    hit.selected = selected && fs::path(hit.path) == *selected;
    hits.push_back(std::move(hit));
  }
  std::stable_sort(hits.begin(), hits.end(), [](const DevureModelHit& a, const DevureModelHit& b) {
    // Puts the selected model first and orders the rest by path, so the list does not depend on
    // directory order.
    if (a.selected != b.selected) return a.selected;
    return a.path < b.path;
  });
  return hits;
}

DevureModelHit select_model(const fs::path& path) {
  // Validation comes before the write, so a bad path leaves the earlier selection in place. Given
  // a models root, what gets stored is the model folder found inside it.
  DevureModelHit hit = validate_model_input(path);
  fs::path folder = home();
  // An empty path cannot be created, so the step is skipped; the selection file's path is then
  // relative.
  if (!folder.empty()) fs::create_directories(folder);
  write_file_atomic(selection_file(), hit.path + "\n");
  hit.selected = true;
  return hit;
}

void clear_selected_model() {
  std::error_code ec;
  // Removing a file that does not exist is not an error, so clearing twice is harmless.
  fs::remove(selection_file(), ec);
  if (ec) throw os_error(ec.value());
}

}  // namespace orvex::devure
