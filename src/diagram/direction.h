// The flow of a laid-out diagram: the direction word of flowcharts ("graph LR") and of the class
// and requirement diagrams ("direction TB"), and the layered layout's name for it.
#pragma once

#include <optional>
#include <string_view>

namespace orvex::diagram {

enum class Direction { TopToBottom, BottomToTop, LeftToRight, RightToLeft };

/// Reads a direction word, ASCII letter case ignored: "TD" or "TB", "BT", "LR", "RL".
std::optional<Direction> parse_direction(std::string_view word);

/// The layered layout's rank direction for `direction`: "tb", "bt", "lr" or "rl".
const char* rank_direction(Direction direction);

}  // namespace orvex::diagram
