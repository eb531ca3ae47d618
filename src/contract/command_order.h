// The fixed order of the page commands in the exported description and in the page's generated
// bindings, with each command's documentation text. Rows may be registered in any order; the
// description always comes out in this one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace orvex::contract {

struct CommandOrderEntry {
  std::string_view name;
  std::string_view docs;  ///< empty for most commands; each line begins with one space
};

/// Every page command, in description order.
std::span<const CommandOrderEntry> command_order();

/// The place of `name` in that order, or nullopt when it is not a page command.
std::optional<size_t> command_position(std::string_view name);

}  // namespace orvex::contract
