// Small lookups and JSON fallbacks shared by the legacy database detection and the importers:
// whether a table or a row exists, the guard that nulls a reference to a missing row, and the
// repairs of stored JSON texts. None of them keeps state; each works on the connection it is
// given, on the calling thread, and adds no context to the database errors it passes on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/sqlite.h"

namespace orvex::migration {

struct ImportState;

/// Whether `conn` declares a table named exactly `name`.
bool table_exists(storage::Connection& conn, std::string_view name);

/// False when the table is missing; otherwise whether every one of `columns` is among its
/// column names (exact comparison).
bool table_has_columns(storage::Connection& conn, std::string_view table, const std::vector<std::string>& columns);

/// Whether `table` holds a row whose id is `id`. `table` must be one of the tables the import
/// writes (projects, sessions, runs, containers, traces, visuals, usage_records); any other
/// name is refused with an Error before any SQL is built.
bool id_exists(storage::Connection& conn, std::string_view table, std::string_view id);

/// A reference checked against `table` of the destination: absent stays absent; an id that
/// exists is returned; a missing one gives absent and appends to the state's warnings
/// "{owner_table} {owner_id} has missing {column} {reference}; imported as null".
std::optional<std::string> valid_fk(storage::Connection& destination, std::string_view table,
                                    const std::optional<std::string>& reference, std::string_view owner_table,
                                    std::string_view owner_id, std::string_view column, ImportState& state);

/// `text` unchanged when it is one JSON value (white space around it allowed), else `fallback`.
std::string valid_json(const std::string& text, std::string_view fallback);

/// The JSON object in `metadata` (anything else counts as {}), with `value` stored under `key`
/// when given, as compact JSON with its keys in ascending byte order.
std::string augment_metadata(std::string_view metadata, std::string_view key,
                             const std::optional<nlohmann::json>& value);

}  // namespace orvex::migration
