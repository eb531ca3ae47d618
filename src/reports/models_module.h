// The module path under which the report records are described to the page. Internal to the
// reports area.
#pragma once

#include <string_view>

namespace orvex::reports {

inline constexpr std::string_view kModelsModule = "orvex::reports::models";

}  // namespace orvex::reports
