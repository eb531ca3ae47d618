/*
 * Keeps the plugin's enabled flag, release channel and recent action receipts in one JSON file,
 * and supplies the two built-in catalog entries. Getters read the file anew through load, which
 * falls back to a default state on failure. Setters and record_receipt go through update, which
 * reads, changes and stores under the file's lock so that concurrent changes in this process are
 * not lost. The locks belong to the path and not to the registry value, so separate values on one
 * path exclude each other. lock_actions hands out a second lock that spans a whole plugin action.
 */
#include "plugins/registry.h"

#include <map>
#include <memory>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/kept_aside.h"
#include "core/report.h"
#include "core/text.h"
#include "instance/instance.h"

namespace orvex::plugins {

namespace fs = std::filesystem;

namespace {

// The locks of one registry file, shared by every registry value on that path in this process.
struct FileLocks {
  // Two mutexes are needed because an action records its receipt while it holds `actions`, and
  // that takes `file`. With a single non-recursive mutex the thread would block on itself. Where
  // both are held, take `actions` first; nothing in this class takes it while holding `file`.
  std::mutex file;     // held across one load, change and store
  std::mutex actions;  // held across one plugin action, check to receipt
};

// Makes the pair on first use and never removes it, so the returned reference stays valid for the
// life of the process.
FileLocks& locks_for(const fs::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<FileLocks>> locks;
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  // Normalizing makes spellings such as "a/./b" and "a/b" share one pair of locks. If no absolute
  // path can be formed, the path as given serves as the key.
  std::string key = (ec ? file : absolute).lexically_normal().string();
  std::lock_guard lock(registry_mutex);
  std::unique_ptr<FileLocks>& slot = locks[key];
  if (!slot) slot = std::make_unique<FileLocks>();
  return *slot;
}

// The state of the file's text; throws when the text is not a valid state.
RegistryState parse_state(const std::string& text) {
  if (!is_valid_utf8(text)) throw Error("plugin registry is not UTF-8");
  return registry_state_spec().read_text(text);
}

// The caller must hold the file lock. The state is encoded in full before the file is touched, so
// an encoding failure leaves the stored file as it was. Each step wraps its failure in an error
// that names the step and keeps the cause.
void store_unlocked(const fs::path& file, const RegistryState& state) {
  if (file.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw Error("create plugin registry directory").caused_by(Error(ec.message()));
  }
  std::string bytes;
  try {
    bytes = encode_registry(state);
  } catch (...) {
    throw Error("encode plugin registry").caused_by(to_error(std::current_exception()));
  }
  try {
    write_file_atomic(file, bytes);
  } catch (...) {
    throw Error("write plugin registry").caused_by(to_error(std::current_exception()));
  }
}

// Keeps an unreadable registry file beside it (core/kept_aside.h), so that the fresh state
// written next does not destroy what it held. `text` is what was read, when anything was. What
// is no regular file (a dangling link, a FIFO) holds no receipts: the write replaces it, or
// fails on a folder with its own step's error.
void keep_unreadable(const fs::path& file, const std::optional<std::string>& text) {
  std::error_code ec;
  if (!text && !fs::is_regular_file(file, ec)) return;
  std::optional<fs::path> aside;
  try {
    aside = keep_aside(file, text);
  } catch (...) {
    // This leaves update before its change and store steps, so a file that could not be kept aside
    // is not overwritten.
    throw Error("keep unreadable plugin registry aside").caused_by(to_error(std::current_exception()));
  }
  if (aside) report("plugin registry " + file.string() + " could not be read; kept as " + aside->string());
}

// The two catalog entries differ only in channel and version; everything else here holds for both.
CatalogEntry make_entry(std::string channel, std::string version) {
  CatalogEntry entry;
  entry.plugin_id = std::string(kPluginId);
  entry.release_channel = std::move(channel);
  entry.version = std::move(version);
  entry.publisher = "Orvex Laboratories";
  entry.package = "orvex-optimizers";
  entry.package_index = std::string(kPackageIndexHost);
  entry.forgeway_compat = "0.4.0";
  entry.algorithms = {"gepa"};
  entry.templates = {"optimizer.gepa.live.v1", "optimizer.run.v1"};
  entry.recipe_schema_version = "gepa.recipe.v1";
  entry.recipes = {"gepa.banking77.smoke.v1", "gepa.banking77.luna.v1", "gepa.banking77.sol.v1",
                   "gepa.craftax.smoke.v1"};
  entry.download_size_bytes = 12'000'000;
  return entry;
}

}  // namespace

// Optional fields are left out when absent. The keys must match receipt_spec, which reads the same
// receipts back from the registry file.
void to_json(nlohmann::ordered_json& j, const PluginActionReceipt& r) {
  j = nlohmann::ordered_json::object();
  j["schemaVersion"] = r.schema_version;
  j["receiptId"] = r.receipt_id;
  j["pluginId"] = r.plugin_id;
  j["action"] = r.action;
  if (r.version) j["version"] = *r.version;
  if (r.digest) j["digest"] = *r.digest;
  if (r.approval_receipt_id) j["approvalReceiptId"] = *r.approval_receipt_id;
  j["startedAt"] = r.started_at;
  j["finishedAt"] = r.finished_at;
  j["result"] = r.result;
  j["retainedData"] = r.retained_data;
  if (r.status) j["status"] = *r.status;
  if (r.error) j["error"] = *r.error;
}

// Nests plugin_status_spec, so a change to the keys a status requires also decides whether
// receipts stored earlier can still be read.
const json::RecordSpec<PluginActionReceipt>& receipt_spec() {
  using R = PluginActionReceipt;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("PluginActionReceipt")
                                              .field("schemaVersion", &R::schema_version)
                                              .field("receiptId", &R::receipt_id)
                                              .field("pluginId", &R::plugin_id)
                                              .field("action", &R::action)
                                              .field("version", &R::version)
                                              .field("digest", &R::digest)
                                              .field("approvalReceiptId", &R::approval_receipt_id)
                                              .field("startedAt", &R::started_at)
                                              .field("finishedAt", &R::finished_at)
                                              .field("result", &R::result)
                                              .field("retainedData", &R::retained_data)
                                              .field("status", &R::status, plugin_status_spec())
                                              .field("error", &R::error)
                                              .object_only();
  return spec;
}

void to_json(nlohmann::ordered_json& j, const RegistryState& state) {
  j = nlohmann::ordered_json::object();
  j["pluginId"] = state.plugin_id;
  j["enabled"] = state.enabled;
  j["releaseChannel"] = state.release_channel;
  if (state.last_action_receipt_id) j["lastActionReceiptId"] = *state.last_action_receipt_id;
  j["receipts"] = state.receipts;
}

// pluginId and enabled have no default here, so a file lacking either does not parse: load then
// answers with the default state and update keeps the file aside. A missing releaseChannel or
// receipts list is accepted.
const json::RecordSpec<RegistryState>& registry_state_spec() {
  using R = RegistryState;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("RegistryState")
                                              .field("pluginId", &R::plugin_id)
                                              .field("enabled", &R::enabled)
                                              .defaulted("releaseChannel", &R::release_channel)
                                              .field("lastActionReceiptId", &R::last_action_receipt_id)
                                              .defaulted("receipts", &R::receipts, receipt_spec())
                                              .object_only();
  return spec;
}

std::string encode_registry(const RegistryState& state) { return json::dump_pretty(nlohmann::ordered_json(state)); }

std::string default_release_channel() { return "official"; }

PluginRegistry PluginRegistry::in_data_root(const fs::path& data_root) {
  return PluginRegistry(data_root / "plugins" / "optimizers.json");
}

// Never lets a failure out: a missing, unreadable or invalid file gives the default state. It
// takes no lock and leaves a bad file where it is; only update moves one aside. A caller cannot
// tell the default state from a stored one.
RegistryState PluginRegistry::load() const {
  try {
    std::optional<std::string> text = read_file_if_exists(file_);
    if (!text) return RegistryState{};
    return parse_state(*text);
  } catch (...) {
    return RegistryState{};
  }
}

// Replaces the whole file without reading it first, so whatever another caller stored since
// `state` was loaded is lost. To change single fields, use update.
void PluginRegistry::store(const RegistryState& state) const {
  std::lock_guard lock(locks_for(file_).file);
  store_unlocked(file_, state);
}

// One load, change and store under the file lock; returns the state as stored. `change` must not
// call store or another updating method on the same path, since the lock is already held and not
// recursive. If it throws, nothing is written.
template <class F>
RegistryState PluginRegistry::update(F change) const {
  std::lock_guard lock(locks_for(file_).file);
  RegistryState state;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present and fails at the
  // read below, instead of passing for a missing file.
  const bool present = fs::symlink_status(file_, ec).type() != fs::file_type::not_found && !ec;
  std::optional<std::string> text;
  bool unreadable = false;
  try {
    if (present) {
      text = read_file(file_);
      // Assigned only after a successful parse, so on failure `state` is still the default one.
      // `text` then tells the cases apart: set when the content was read but is invalid, empty
      // when the read itself failed.
      state = parse_state(*text);
    }
  } catch (...) {
    unreadable = true;
  }
  if (unreadable) keep_unreadable(file_, text);
  change(state);
  store_unlocked(file_, state);
  return state;
}

bool PluginRegistry::is_enabled() const { return load().enabled; }

bool PluginRegistry::set_enabled(bool enabled) const {
  return update([&](RegistryState& state) { state.enabled = enabled; }).enabled;
}

// Any stored value other than "dev" reads as "official", so callers see only these two even if the
// file holds something else.
std::string PluginRegistry::release_channel() const { return load().release_channel == "dev" ? "dev" : "official"; }

std::string PluginRegistry::set_release_channel(std::string_view channel) const {
  // Checked before update, so a refused channel leaves the file untouched.
  if (channel != "official" && channel != "dev") {
    throw Error("unknown optimizer release channel `" + std::string(channel) + "`");
  }
  update([&](RegistryState& state) { state.release_channel = std::string(channel); });
  return std::string(channel);
}

// Without a version this gives the official entry, whatever channel is stored;
// selected_catalog_entry is the one that follows the channel. Versions must match exactly, and an
// unknown one throws.
CatalogEntry PluginRegistry::catalog_entry(const std::optional<std::string>& version) {
  std::string wanted = version.value_or(std::string(kOfficialVersion));
  if (wanted == kOfficialVersion) return make_entry("official", wanted);
  if (wanted == kDevVersion) return make_entry("dev", wanted);
  throw Error("unknown optimizer catalog version `" + wanted + "`");
}

// An explicit version wins over the stored channel, so the file is read only when none is given.
CatalogEntry PluginRegistry::selected_catalog_entry(const std::optional<std::string>& version) const {
  if (version) return catalog_entry(version);
  return catalog_entry(std::string(release_channel() == "dev" ? kDevVersion : kOfficialVersion));
}

// The receipt is appended before the list is cut, and the cut takes the oldest from the front, so
// the new one is kept. With the list already at kMaxReceipts, adding one erases exactly one. The
// id and the list change in the same update, so they reach the file together.
PluginActionReceipt PluginRegistry::record_receipt(PluginActionReceipt receipt) const {
  update([&](RegistryState& state) {
    state.last_action_receipt_id = receipt.receipt_id;
    state.receipts.push_back(receipt);
    if (state.receipts.size() > kMaxReceipts) {
      state.receipts.erase(state.receipts.begin(),
                           state.receipts.begin() + static_cast<std::ptrdiff_t>(state.receipts.size() - kMaxReceipts));
    }
  });
  return receipt;
}

// Overwrites just the two fields the registry owns and leaves the rest of the status as given.
// Both come from a single load, so they belong to the same stored state.
PluginStatus PluginRegistry::apply_to_status(PluginStatus status) const {
  RegistryState state = load();
  status.enabled = state.enabled;
  status.last_action_receipt_id = std::move(state.last_action_receipt_id);
  return status;
}

// Blocks until no other action on this path is running; the lock is held for as long as the caller
// keeps the returned object. The registry's own methods may be called meanwhile, but a second
// lock_actions on the same thread would wait for itself.
std::unique_lock<std::mutex> PluginRegistry::lock_actions() const {
  return std::unique_lock<std::mutex>(locks_for(file_).actions);
}

// Reads the registry file on every call, so a change of the flag takes effect at the next call.
bool optimizers_plugin_enabled() { return PluginRegistry::in_data_root(instance::data_root()).is_enabled(); }

}  // namespace orvex::plugins
