/*
 * Turns template folders on disk into an index keyed by id and answers list and resolve requests
 * from it. Both requests build a new index: discover_template_directories collects the folders of
 * the family tree, load_template_meta reads and checks each one, and insert_indexed adds its path
 * and stores it. The flat folders come after the families, so a family template takes precedence
 * over a flat one of the same id. The index is local to the request, which is why results can be
 * moved out of it.
 */
#include "visuals/templates.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "contract/registry.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "core/json_record_writer.h"

namespace orvex::visuals {
namespace {

// A template folder may come from anywhere the user points the registry at: its manifest is a
// few members, its example binding a sample of the data a visual shows.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
// 16 << 20 is 16,777,216 bytes, sixteen times the manifest's limit.
constexpr std::uint64_t kMaxExampleBindingBytes = 16 << 20;

namespace fs = std::filesystem;
using nlohmann::json;
using orvex::json::text_member;

Error fs_error(const fs::path& path, const std::error_code& ec) { return Error(path.string() + ": " + ec.message()); }

// Tells an unset variable (nullopt) from one set to nothing (an empty string). The value is copied
// because a later change to the environment may overwrite the buffer that getenv returns.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Relies on the /proc file system of Linux. Where the link cannot be read the result is nullopt,
// and visuals_root goes on to its last choice.
std::optional<fs::path> executable_folder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// The checkout path is fixed when the program is compiled; without it the result is relative to
// the current working directory.
fs::path build_fallback_root() {
#ifdef ORVEX_CHECKOUT_ROOT
  return fs::path(ORVEX_CHECKOUT_ROOT) / "visuals";
#else
  return fs::path("visuals");
#endif
}

// The entries of a folder sorted by file name; unreadable entries are skipped or fatal.
std::vector<fs::directory_entry> sorted_entries(const fs::path& folder, bool skip_unreadable) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw fs_error(folder, ec);
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end;) {
    entries.push_back(*it);
    it.increment(ec);
    // A failed step ends the listing. With skip_unreadable the entries gathered so far are still
    // returned, though a folder that cannot be opened at all throws in either mode.
    if (ec) {
      if (!skip_unreadable) throw fs_error(folder, ec);
      break;
    }
  }
  // Directory iteration has no defined order; sorting makes the scan, and so the first error
  // reported, the same on each run.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  return entries;
}

// Errors count as absence, and so does a link whose target is gone.
bool exists_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Counts dots and nothing else: "1.2.3" has two and passes, "1.2" has one and fails, as does an
// absent version.
bool is_semantic_version(const std::optional<std::string>& version) {
  return version && std::count(version->begin(), version->end(), '.') == 2;
}

void insert_indexed(TemplateIndex& index, TemplateMeta meta, const fs::path& folder) {
  meta.path = folder.string();
  // The id is copied for the key because meta is moved into the map and must keep its own. emplace
  // would leave an existing entry alone, so callers look for duplicates first.
  std::string id = meta.id;
  index.emplace(std::move(id), std::move(meta));
}

template <class J>
void write_meta(J& j, const TemplateMeta& m) {
  using orvex::json::put_or_null;
  j = J::object();
  j["schemaVersion"] = m.schema_version;
  j["id"] = m.id;
  j["title"] = m.title;
  put_or_null(j, "genre", m.genre);
  put_or_null(j, "version", m.version);
  put_or_null(j, "description", m.description);
  put_or_null(j, "path", m.path);
  put_or_null(j, "shellPath", m.shell_path);
  put_or_null(j, "exampleBinding", m.example_binding);
  J slots = J::array();
  // Slots are held as plain json, so each is converted to the JSON type being written.
  for (const json& slot : m.slots) slots.push_back(orvex::json::embed<J>(slot));
  j["slots"] = std::move(slots);
  j["observationContract"] = m.observation_contract ? J(*m.observation_contract) : J(nullptr);
}

}  // namespace

fs::path visuals_root() {
  // A value that is not valid UTF-8 is passed over, and the next choice applies.
  if (std::optional<std::string> root = env_text(kVisualsRootVariable); root && is_valid_utf8(*root)) return *root;
  if (std::optional<std::string> forgeway = env_text("ORVEX_FORGEWAY_ROOT")) return fs::path(*forgeway) / "visuals";
  if (std::optional<fs::path> folder = executable_folder()) {
    fs::path beside = *folder / ".." / "share" / "orvex" / "visuals";
    std::error_code ec;
    if (fs::is_directory(beside / "families", ec)) return beside;
  }
  return build_fallback_root();
}

TemplateIndex build_template_index(const fs::path& root) {
  TemplateIndex index;
  const fs::path families = root / "families";
  std::error_code ec;
  // Returns before the flat folders are looked at, so they add nothing when families is missing.
  if (fs::file_status status = fs::status(families, ec); ec || !fs::exists(status)) return index;
  // The canonical form lets the root itself be reached through a link. If /v links to
  // /data/visuals, this gives /data/visuals/families, and the folders below resolve under that
  // same prefix.
  fs::path family_root = fs::canonical(families, ec);
  if (ec) throw fs_error(families, ec);

  std::vector<fs::path> folders;
  discover_template_directories(families, family_root, folders);
  std::sort(folders.begin(), folders.end());
  for (const fs::path& folder : folders) {
    TemplateMeta meta = load_template_meta(folder);
    // An id equals its folder's name, so this happens when two branches hold folders of one name,
    // such as families/a/bar and families/b/bar. The path in the message was set by
    // insert_indexed.
    if (auto it = index.find(meta.id); it != index.end()) {
      throw Error("duplicate visual template id " + orvex::json::quote(meta.id) + " in " +
                  it->second.path.value_or("<unknown>") + " and " + folder.string());
    }
    insert_indexed(index, std::move(meta), folder);
  }

  for (const char* flat : {"templates", "templates-internal"}) {
    const fs::path dir = root / flat;
    if (!exists_following_links(dir)) continue;
    for (const fs::directory_entry& entry : sorted_entries(dir, true)) {
      std::error_code type_ec;
      // Follows links, unlike the search under families. An entry that cannot be examined counts
      // as no directory and is skipped.
      if (!fs::is_directory(entry.path(), type_ec)) continue;
      if (!exists_following_links(entry.path() / "template.json")) continue;
      TemplateMeta meta = load_template_meta(entry.path());
      // The check comes after loading, so a repeated template with an invalid manifest still ends
      // the build instead of being dropped.
      if (index.contains(meta.id)) continue;
      insert_indexed(index, std::move(meta), entry.path());
    }
  }
  return index;
}

void discover_template_directories(const fs::path& folder, const fs::path& family_root,
                                   std::vector<fs::path>& found) {
  std::error_code ec;
  // Must not follow links, or a linked folder would look like a plain one. canonical then resolves
  // the whole path for the containment check.
  fs::file_status status = fs::symlink_status(folder, ec);
  if (ec) throw fs_error(folder, ec);
  if (fs::is_symlink(status)) throw Error("visual template registry refuses symlink: " + folder.string());
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) throw fs_error(folder, ec);
  if (!path_is_within(family_root, resolved)) {
    throw Error("visual template path escapes family root: " + folder.string());
  }
  const fs::path manifest = folder / "template.json";
  // A template.json link with no target reads as absent here; the loop below then meets it as an
  // entry and refuses it.
  if (exists_following_links(manifest)) {
    fs::file_status manifest_status = fs::symlink_status(manifest, ec);
    if (ec) throw fs_error(manifest, ec);
    if (fs::is_symlink(manifest_status)) throw Error("visual template registry refuses symlink: " + manifest.string());
    found.push_back(folder);
    return;
  }
  for (const fs::directory_entry& entry : sorted_entries(folder, false)) {
    // The status is that of the entry itself, so a link to a directory takes the refusing branch
    // and is never entered. Other files are ignored.
    fs::file_status entry_status = entry.symlink_status(ec);
    if (ec) throw fs_error(entry.path(), ec);
    if (fs::is_directory(entry_status)) {
      discover_template_directories(entry.path(), family_root, found);
    } else if (fs::is_symlink(entry_status)) {
      throw Error("visual template registry refuses symlink: " + entry.path().string());
    }
  }
}

// The folder path must not end in a separator, since filename() would then be empty. Checks run in
// a fixed order, so a manifest with several errors reports the schema first, then the id, then the
// version.
TemplateMeta load_template_meta(const fs::path& folder) {
  const json manifest = orvex::json::parse_value(read_outside_file(folder / "template.json", kMaxManifestBytes));
  const std::string folder_name = folder.filename().string();
  // A manifest that is not an object has none of the members.
  const json fields = manifest.is_object() ? manifest : json::object();
  TemplateMeta meta;
  // Set first because the messages below name it. Without an "id" member, a folder named bar gets
  // the id "bar". The fallback "unknown" differs from the undecodable folder name, so the
  // comparison below rejects it.
  meta.id = text_member(fields, "id").value_or(is_valid_utf8(folder_name) ? folder_name : "unknown");
  meta.title = text_member(fields, "title").value_or(meta.id);
  // A missing schemaVersion fails as well, and so does a manifest that is not an object.
  // meta.schema_version needs no assignment, as its default is the constant compared here.
  if (text_member(fields, "schemaVersion").value_or("") != kTemplateSchema) {
    throw Error("template " + meta.id + " has unsupported schemaVersion");
  }
  if (folder_name != meta.id) throw Error("template id does not match directory: " + meta.id);
  meta.version = text_member(fields, "version");
  if (!is_semantic_version(meta.version)) throw Error("template " + meta.id + " requires a semantic version");
  if (auto slots = fields.find("slots"); slots != fields.end() && slots->is_array()) {
    meta.slots.assign(slots->begin(), slots->end());
  }
  meta.genre = text_member(fields, "genre");
  meta.description = text_member(fields, "description");
  // Only a missing key leaves the contract absent; an explicit null still goes to the reader.
  if (auto contract = fields.find("observationContract"); contract != fields.end()) {
    meta.observation_contract = template_observation_contract_spec().read(*contract);
  }
  if (exists_following_links(folder / "shell.tsx")) meta.shell_path = (folder / "shell.tsx").string();
  const fs::path example = folder / "examples" / "fixture_binding.json";
  if (exists_following_links(example)) {
    // An example that is too large or malformed fails the whole template, although the file itself
    // is optional.
    json binding = orvex::json::parse_value(read_outside_file(example, kMaxExampleBindingBytes));
    if (!binding.is_null()) meta.example_binding = std::move(binding);
  }
  return meta;
}

std::vector<TemplateMeta> list_templates(const fs::path& root, const std::optional<std::string>& filter) {
  TemplateIndex index = build_template_index(root);
  std::vector<TemplateMeta> out;
  const std::string needle = filter ? unicode_lower(*filter) : std::string();
  for (auto& [id, meta] : index) {
    // The genre must match as a whole, the id only in part: "Bar" finds the id "bar-chart" but not
    // the genre "bars". An empty filter is contained in every id and keeps them all.
    bool keep = !filter || (meta.genre && equals_ignore_ascii_case(*meta.genre, *filter)) ||
                unicode_lower(id).find(needle) != std::string::npos;
    // Moving empties only the local index; id refers to the map's key and is not touched.
    if (keep) out.push_back(std::move(meta));
  }
  return out;
}

std::vector<TemplateMeta> list_templates(const std::optional<std::string>& filter) {
  return list_templates(visuals_root(), filter);
}

TemplateMeta resolve_template(const fs::path& root, std::string_view id) {
  // Trimmed before the checks, so they see exactly the text that is looked up. That text is only
  // compared with index keys, case included, and never joined to a path.
  const std::string trimmed(trim(id));
  if (trimmed.empty() || trimmed.find('/') != std::string::npos || trimmed.find('\\') != std::string::npos ||
      trimmed.find("..") != std::string::npos) {
    throw Error("invalid template id");
  }
  TemplateIndex index = build_template_index(root);
  auto it = index.find(trimmed);
  if (it == index.end()) throw Error("unknown visual template: " + trimmed);
  return std::move(it->second);
}

TemplateMeta resolve_template(std::string_view id) { return resolve_template(visuals_root(), id); }

void to_json(nlohmann::ordered_json& j, const TemplateMeta& meta) { write_meta(j, meta); }
void to_json(nlohmann::json& j, const TemplateMeta& meta) { write_meta(j, meta); }

// Describes the contracts as well, because TemplateMeta refers to TemplateObservationContract by
// name; one call covers all three records.
void describe_templates(contract::CommandRegistry& registry) {
  describe_template_contracts(registry);
  // Every field after the id takes its empty value when the key is missing; the example, the
  // slots and the contract's counts are free JSON for the page.
  registry.structure("TemplateMeta", "orvex::visuals::templates")
      .field("schema_version", "text")
      .field("id", "text")
      .optional_field("title", "text")
      .optional_field("genre", "text?")
      .optional_field("version", "text?")
      .optional_field("description", "text?")
      .optional_field("path", "text?")
      .optional_field("shell_path", "text?")
      .optional_field("example_binding", "json")
      .optional_field("slots", "json")
      .optional_field("observation_contract", "TemplateObservationContract?");
}

}  // namespace orvex::visuals
