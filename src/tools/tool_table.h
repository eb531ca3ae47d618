// A tool server's calls by tool name: the handler of each name it accepts (listed tools,
// aliases and tools reached only through a front door such as visual_manage). A name without
// a handler fails with "unknown tool {name}", the name as received.
//
// Built once before the loop starts, then only read.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace orvex::tools {

/// Runs one call with its arguments; a failure is thrown as orvex::Error (stdio_server.h).
using ToolHandler = std::function<nlohmann::json(const nlohmann::json& arguments)>;

class ToolTable {
 public:
  /// Adds the handler of `name`, replacing an earlier one of that name.
  ToolTable& add(std::string name, ToolHandler handler);

  bool contains(const std::string& name) const { return handlers_.count(name) != 0; }

  /// Runs the handler of `name`. Throws Error "unknown tool {name}" when there is none.
  nlohmann::json call(const std::string& name, const nlohmann::json& arguments) const;

 private:
  std::map<std::string, ToolHandler, std::less<>> handlers_;
};

}  // namespace orvex::tools
