// Builders for tool descriptors, so that a tool server's list reads as a table of its tools:
//
//   tool("visual_get", "Get a visual by id",
//        input({{"visual_id", string()}}, {"visual_id"}))
//
// gives {"name", "description", "inputSchema": {"type": "object", "properties": {...},
// "required": [...], "additionalProperties": false}}. The values are plain JSON objects, written
// with sorted keys like everything a tool server writes; "required" keeps the order given and
// is left out when empty.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::tools::schema {

/// Property name and schema, in the order they are added.
using Properties = std::vector<std::pair<std::string, nlohmann::json>>;

/// {"type": type}.
nlohmann::json of_type(std::string_view type);
inline nlohmann::json string() { return of_type("string"); }
inline nlohmann::json integer() { return of_type("integer"); }
inline nlohmann::json boolean() { return of_type("boolean"); }
inline nlohmann::json object() { return of_type("object"); }
inline nlohmann::json array() { return of_type("array"); }
/// {"type": "array", "items": items}.
nlohmann::json array_of(nlohmann::json items);
/// {"type": type, "enum": values}.
nlohmann::json one_of(std::string_view type, std::initializer_list<std::string_view> values);
/// {"type": type, "const": value}.
nlohmann::json constant(std::string_view type, std::string_view value);
/// {"type": "integer", "minimum": minimum, "maximum": maximum}.
nlohmann::json integer_between(long long minimum, long long maximum);
/// {"type": "object", "additionalProperties": true}: an object of any members.
nlohmann::json open_object();
/// `schema` with "description" set.
nlohmann::json described(nlohmann::json schema, std::string_view description);

/// An object schema: "type": "object", "properties", "required" when not empty, and
/// "additionalProperties" when given.
nlohmann::json object_of(const Properties& properties, std::initializer_list<std::string_view> required = {},
                         std::optional<bool> additional_properties = std::nullopt);

/// A tool's input schema: an object schema that refuses undeclared arguments.
nlohmann::json input(const Properties& properties, std::initializer_list<std::string_view> required = {});

/// Refuses the arguments a call gives that `descriptor`'s input schema does not name, when the
/// schema refuses undeclared ones ("additionalProperties": false): throws "unknown argument `x`
/// for {tool}; it takes a, b, c" ("unknown arguments `x`, `y` ..." for several, in byte order;
/// "it takes no arguments" when it names none). Arguments that are not an object are left to the
/// tool.
void refuse_undeclared_arguments(const nlohmann::json& descriptor, const nlohmann::json& arguments);
/// The same for the tool `name` of a tool list {"tools": [...]}; nothing for a tool it does not
/// list. A front door (visual_manage) holds an operation's arguments to its tool's schema so.
void refuse_undeclared_arguments(const nlohmann::json& list, std::string_view name, const nlohmann::json& arguments);

/// A descriptor {"name", "description", "inputSchema"}.
nlohmann::json tool(std::string_view name, std::string_view description, nlohmann::json input_schema);

}  // namespace orvex::tools::schema
