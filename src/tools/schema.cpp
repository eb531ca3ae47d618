/*
 * Builds JSON Schema fragments and tool descriptors as plain JSON values, and checks a call's
 * arguments against such a descriptor. The builders nest: small schemas start from of_type,
 * object_of gathers them under their property names, and tool() wraps the finished input schema.
 * input() closes a schema with "additionalProperties": false, and refuse_undeclared_arguments acts
 * on exactly that value, so the two must stay in step. Nothing is kept between calls.
 */
#include "tools/schema.h"

#include "core/error.h"
#include "core/json_members.h"

namespace orvex::tools::schema {

nlohmann::json of_type(std::string_view type) {
  nlohmann::json schema = nlohmann::json::object();
  schema["type"] = type;
  return schema;
}

nlohmann::json array_of(nlohmann::json items) {
  nlohmann::json schema = array();
  schema["items"] = std::move(items);
  return schema;
}

nlohmann::json one_of(std::string_view type, std::initializer_list<std::string_view> values) {
  nlohmann::json schema = of_type(type);
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view value : values) list.push_back(value);
  schema["enum"] = std::move(list);
  return schema;
}

nlohmann::json constant(std::string_view type, std::string_view value) {
  nlohmann::json schema = of_type(type);
  schema["const"] = value;
  return schema;
}

// Both limits are inclusive in JSON Schema: integer_between(1, 10) admits 1 and 10 but not 11.
nlohmann::json integer_between(long long minimum, long long maximum) {
  nlohmann::json schema = integer();
  schema["minimum"] = minimum;
  schema["maximum"] = maximum;
  return schema;
}

nlohmann::json open_object() {
  nlohmann::json schema = object();
  schema["additionalProperties"] = true;
  return schema;
}

nlohmann::json described(nlohmann::json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

nlohmann::json object_of(const Properties& properties, std::initializer_list<std::string_view> required,
                         std::optional<bool> additional_properties) {
  nlohmann::json schema = object();
  nlohmann::json props = nlohmann::json::object();
  // Assigned by name, so a property listed twice keeps its last schema.
  for (const auto& [name, property] : properties) props[name] = property;
  schema["properties"] = std::move(props);
  if (required.size() > 0) {
    nlohmann::json names = nlohmann::json::array();
    for (std::string_view name : required) names.push_back(name);
    schema["required"] = std::move(names);
  }
  // Tests whether a value was given, not the value itself, so a given false is still written.
  if (additional_properties) schema["additionalProperties"] = *additional_properties;
  return schema;
}

nlohmann::json input(const Properties& properties, std::initializer_list<std::string_view> required) {
  return object_of(properties, required, false);
}

void refuse_undeclared_arguments(const nlohmann::json& descriptor, const nlohmann::json& arguments) {
  const nlohmann::json* schema = json::member(descriptor, "inputSchema");
  if (schema == nullptr || !arguments.is_object()) return;
  const nlohmann::json* additional = json::member(*schema, "additionalProperties");
  // A missing member or true lets every argument through, as with open_object; only a literal
  // false closes the schema.
  if (additional == nullptr || *additional != false) return;
  const nlohmann::json* properties = json::member(*schema, "properties");
  // Without "properties" no key counts as named, so any argument is refused and the message ends
  // in "it takes no arguments".
  auto named = [&](const std::string& key) { return properties != nullptr && properties->contains(key); };
  std::string unknown;
  int count = 0;
  for (const auto& [key, unused] : arguments.items()) {
    if (named(key)) continue;
    // The separator goes before every key but the first: x and y give "`x`, `y`", and the count of
    // 2 then selects the plural wording.
    unknown += (count++ == 0 ? "`" : ", `") + key + "`";
  }
  if (count == 0) return;
  std::string takes;
  if (properties != nullptr) {
    for (const auto& [key, unused] : properties->items()) takes += (takes.empty() ? "" : ", ") + key;
  }
  const nlohmann::json* name = json::member(descriptor, "name");
  throw Error(std::string(count == 1 ? "unknown argument " : "unknown arguments ") + unknown + " for " +
              (name != nullptr && name->is_string() ? name->get<std::string>() : std::string("this tool")) + "; " +
              (takes.empty() ? "it takes no arguments" : "it takes " + takes));
}

void refuse_undeclared_arguments(const nlohmann::json& list, std::string_view name, const nlohmann::json& arguments) {
  const nlohmann::json* tools = json::member(list, "tools");
  if (tools == nullptr || !tools->is_array()) return;
  for (const nlohmann::json& descriptor : *tools) {
    // The first descriptor of that name decides; later ones are not looked at.
    if (json::text_member(descriptor, "name") == name) return refuse_undeclared_arguments(descriptor, arguments);
  }
}

nlohmann::json tool(std::string_view name, std::string_view description, nlohmann::json input_schema) {
  nlohmann::json descriptor = nlohmann::json::object();
  descriptor["name"] = name;
  descriptor["description"] = description;
  descriptor["inputSchema"] = std::move(input_schema);
  return descriptor;
}

}  // namespace orvex::tools::schema
