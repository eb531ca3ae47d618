// The runtime target a session has until one is chosen: a local target on the default model,
// without an adapter. The journal writes it into a session row it has to make; the session
// area's RuntimeTarget starts as it.
#pragma once

#include <string_view>

namespace orvex::storage {

/// The model every local target falls back to.
inline constexpr std::string_view kDefaultLocalModel = "devure-xs-2.1";

}  // namespace orvex::storage
