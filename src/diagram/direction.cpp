/*
 * Turns direction words into the enum and the enum into the layered layout's lower-case names;
 * "TD" and "TB" both end as "tb".
 */
#include "diagram/direction.h"

#include <string>

#include "core/text.h"

namespace orvex::diagram {

std::optional<Direction> parse_direction(std::string_view word) {
  const std::string upper = ascii_upper(word);
  if (upper == "TD" || upper == "TB") return Direction::TopToBottom;
  if (upper == "BT") return Direction::BottomToTop;
  if (upper == "LR") return Direction::LeftToRight;
  if (upper == "RL") return Direction::RightToLeft;
  return std::nullopt;
}

const char* rank_direction(Direction direction) {
  switch (direction) {
    case Direction::BottomToTop: return "bt";
    case Direction::LeftToRight: return "lr";
    case Direction::RightToLeft: return "rl";
    // Leaves the switch for the return below, which also gives "tb" for a value outside the enum.
    case Direction::TopToBottom: break;
  }
  return "tb";
}

}  // namespace orvex::diagram
