/*
 * Turns catalog text into a default id and a list of ids, then matches a requested id against that
 * list. Parsing refuses a catalog whose default is not listed, so resolve can start from
 * default_id and still find it in its own membership test. Errors about the shape of the text end
 * with the line and column they arose at.
 */
#include "optimizers/runs/tinker_catalog.h"

#include <algorithm>
#include <sstream>

#include <toml++/toml.h>

#include "core/error.h"
#include "core/text.h"
#include "optimizers/runs/tinker_catalog_text.h"

namespace orvex::optimizers {

namespace {

constexpr const char* kParseContext = "parse sft_tinker_base_models.toml";

std::string position(const toml::source_region& where) {
  return " at line " + std::to_string(where.begin.line) + " column " + std::to_string(where.begin.column);
}

// A required text key of a table.
std::string required_text(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (!node) throw Error("missing field `" + std::string(key) + "`" + position(table.source()));
  if (!node->is_string()) throw Error("invalid type for `" + std::string(key) + "`, expected a string" + position(node->source()));
  // The string test above guarantees that value() holds something; the view points into the parsed
  // table, so the text is copied out before that table is destroyed.
  return std::string(*node->value<std::string_view>());
}

}  // namespace

TinkerBaseModelCatalog TinkerBaseModelCatalog::load() { return from_toml(kTinkerCatalogText); }

TinkerBaseModelCatalog TinkerBaseModelCatalog::from_toml(std::string_view text) {
  TinkerBaseModelCatalog catalog;
  // Only the reading and the shape checks run under the parse context; the two checks after the
  // lambda throw their messages without it.
  with_context(kParseContext, [&] {
    toml::table root;
    try {
      root = toml::parse(text);
    } catch (const toml::parse_error& e) {
      throw Error(std::string(e.description()) + position(e.source()));
    }
    catalog.default_id = required_text(root, "default");
    const toml::node* models = root.get("model");
    if (!models) throw Error("missing field `model`" + position(root.source()));
    const toml::array* list = models->as_array();
    if (!list) throw Error("invalid type for `model`, expected an array of tables" + position(models->source()));
    for (const toml::node& entry : *list) {
      const toml::table* table = entry.as_table();
      if (!table) throw Error("invalid type for `model` entry, expected a table" + position(entry.source()));
      catalog.model_ids.push_back(required_text(*table, "id"));
    }
  });
  // An empty array (`model = []`) passes the shape checks and the loop and is stopped here, while
  // a text with no `model` key has already failed above.
  if (catalog.model_ids.empty()) throw Error("sft_tinker_base_models.toml has no [[model]] entries");
  if (std::find(catalog.model_ids.begin(), catalog.model_ids.end(), catalog.default_id) == catalog.model_ids.end()) {
    throw Error("sft_tinker_base_models.toml default " + catalog.default_id + " is not in [[model]]");
  }
  return catalog;
}

std::string TinkerBaseModelCatalog::resolve(const std::optional<std::string>& requested) const {
  std::string candidate = default_id;
  if (requested) {
    // A request of "  " trims to nothing and keeps the default; " abc " becomes "abc".
    std::string_view trimmed = trim(*requested);
    if (!trimmed.empty()) candidate = std::string(trimmed);
  }
  // Tested after the fallback and before the list, so this id is refused even where the catalog
  // lists it or names it as its default.
  if (candidate == "UNPINNED") {
    throw Error("base_model UNPINNED is refused; pick an id from docs/sft_tinker_base_models.toml");
  }
  if (std::find(model_ids.begin(), model_ids.end(), candidate) != model_ids.end()) return candidate;
  throw Error("base_model " + candidate + " is not in docs/sft_tinker_base_models.toml (default " + default_id + ")");
}

}  // namespace orvex::optimizers
