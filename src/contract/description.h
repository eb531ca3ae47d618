// The machine-readable description of the command contract, made from the same table as the
// dispatcher: every registered command in the fixed description order, with its documentation,
// mode, page-supplied arguments, result and error type, and the catalog of the named types those
// reach. The running application never reads it; a build step exports it as JSON and the page's
// command bindings are generated from that file.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "contract/registry.h"

namespace orvex::contract {

/// The description document:
///   {"commands": [{"name", "docs", "asynchronous", "arguments": [{"name", "key", "type"}],
///                  "result": {"ok": type, "error": type (absent when the command cannot fail)}}],
///    "types": {identity: named type, ...}}
/// Shared objects and the application handle are not described. The catalog holds exactly the
/// named types that the commands reach, plus one generic entry per standard container used
/// (text, list, map, result). Throws Error naming every type that is reached but not described.
nlohmann::ordered_json describe(const CommandRegistry& registry);

/// One entry as a line of the command table: "name|mode|arguments|app or -|result|error", with
/// arguments as "key type" joined by "; " and error A (AppError), T (text), F (typed object) or
/// - (none). Used to check the registered rows against the agreed table.
std::string table_line(const CommandEntry& entry);

/// Compares a value that the page would receive (a record's JSON, as its to_json writes it) with
/// the description of `type`: the keys, their order, their presence and the kinds of their
/// values, following named types through `catalog`. Returns one line per disagreement, empty when
/// the two agree. Areas use it in their tests so that a record and its description cannot drift.
std::vector<std::string> sample_mismatches(const TypeCatalog& catalog, const TypeDesc& type,
                                           const nlohmann::ordered_json& sample);

}  // namespace orvex::contract
