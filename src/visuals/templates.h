// The template registry: visual templates are folders on disk (template.json, optionally a page
// module shell.tsx and an example bindings document examples/fixture_binding.json) under a
// template root. Every question rebuilds the index from disk, so templates added, edited or
// removed while the application runs are seen at the next call; nothing is cached and nothing
// is written. Visual creation resolves the template of every create request here; the page
// commands visuals_templates_list and visuals_templates_get and the loopback template routes
// ask the same two questions.
//
// Under the root, `families` is a tree of any depth searched for template folders (symbolic
// links are refused, and nothing may resolve outside it); `templates` and `templates-internal`
// are flat folders of template folders. A root without `families` has no templates at all.
// The build is all-or-nothing: one bad template makes every list and resolve fail with its
// message until it is mended.
//
// Thread-safe: no shared state. Failures throw orvex::Error.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "visuals/template_contracts.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::visuals {

/// The schema id every template.json must carry.
inline constexpr std::string_view kTemplateSchema = "orvex.visual-template.v1";

/// Chooses the template root: ORVEX_VISUALS_ROOT when set.
inline constexpr const char* kVisualsRootVariable = "ORVEX_VISUALS_ROOT";

/// The metadata of one template, also its wire form (camelCase keys in this order, absent
/// values written as null).
struct TemplateMeta {
  std::string schema_version{kTemplateSchema};
  /// Equals the template folder's name.
  std::string id;
  /// template.json's title, else the id.
  std::string title;
  std::optional<std::string> genre;
  /// Holds exactly two dots in a loaded template.
  std::optional<std::string> version;
  std::optional<std::string> description;
  /// The template folder; set by the index.
  std::optional<std::string> path;
  /// shell.tsx in the template folder, when it exists.
  std::optional<std::string> shell_path;
  /// examples/fixture_binding.json, when it exists and is not null.
  std::optional<nlohmann::json> example_binding;
  /// template.json's slots when an array, copied unchanged.
  std::vector<nlohmann::json> slots;
  std::optional<TemplateObservationContract> observation_contract;
};

/// Template id to metadata, ordered by the id's bytes.
using TemplateIndex = std::map<std::string, TemplateMeta>;

/// The template root, the first that applies: ORVEX_VISUALS_ROOT (even empty); ORVEX_FORGEWAY_ROOT
/// joined with "visuals"; the resources folder beside the executable (bin/../share/orvex/visuals)
/// when it holds a `families` folder; the `visuals` folder of the source tree this program was
/// built from. Never fails and checks nothing else.
std::filesystem::path visuals_root();

/// Scans `root` into an index: the templates found under `families` (sorted by path; a repeated
/// id fails with "duplicate visual template id "{id}" in {first} and {second}"), then those of
/// `templates` and `templates-internal` (sorted by name; a repeated id is dropped silently, so
/// the first of an id wins). Empty when `families` cannot be examined. The first failure ends
/// the scan.
TemplateIndex build_template_index(const std::filesystem::path& root);

/// Appends the template folders below `folder` (a folder holding template.json is not searched
/// further). Refuses symbolic links ("visual template registry refuses symlink: {path}") and
/// folders that resolve outside `family_root`, the canonical `families` folder ("visual template
/// path escapes family root: {folder}").
void discover_template_directories(const std::filesystem::path& folder, const std::filesystem::path& family_root,
                                   std::vector<std::filesystem::path>& found);

/// Reads the template in `folder`, with `path` left absent. Throws the file or JSON error, or
/// "template {id} has unsupported schemaVersion", "template id does not match directory: {id}",
/// "template {id} requires a semantic version", or the observation contract's reader message.
TemplateMeta load_template_meta(const std::filesystem::path& folder);

/// Every template of the root in id order; with a filter, those whose genre equals it ignoring
/// ASCII case or whose lower-cased id contains it lower-cased.
std::vector<TemplateMeta> list_templates(const std::filesystem::path& root, const std::optional<std::string>& filter);
std::vector<TemplateMeta> list_templates(const std::optional<std::string>& filter);

/// The template of `id` (trimmed of white space). Throws "invalid template id" for an empty id or
/// one holding "/", a backslash or "..", without touching the disk; "unknown visual template:
/// {id}" when the index has none.
TemplateMeta resolve_template(const std::filesystem::path& root, std::string_view id);
TemplateMeta resolve_template(std::string_view id);

void to_json(nlohmann::ordered_json& j, const TemplateMeta& meta);
void to_json(nlohmann::json& j, const TemplateMeta& meta);

/// Describes `TemplateMeta` and the contracts for the page.
void describe_templates(contract::CommandRegistry& registry);

}  // namespace orvex::visuals
