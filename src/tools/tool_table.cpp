/*
 * Keeps handlers in a map by tool name; add returns the table so calls can be chained, and call
 * lets a handler's exceptions pass through.
 */
#include "tools/tool_table.h"

#include "core/error.h"

namespace orvex::tools {

ToolTable& ToolTable::add(std::string name, ToolHandler handler) {
  handlers_[std::move(name)] = std::move(handler);
  return *this;
}

nlohmann::json ToolTable::call(const std::string& name, const nlohmann::json& arguments) const {
  auto found = handlers_.find(name);
  if (found == handlers_.end()) throw Error("unknown tool " + name);
  return found->second(arguments);
}

}  // namespace orvex::tools
