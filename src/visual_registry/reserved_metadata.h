// Members of a visual's metadata that only the registry's own writers set: the quality gate and
// the reviews behind it (the review routes), the render state (rendering), the bindings upgrade
// note (the start-up backfill) and where a saved TSX module lies (save). Sealing trusts the gate
// and the page trusts the render state, so a create or update from outside (the page, an agent's
// tool call) may neither plant nor drop them: its metadata passes through keep_reserved first.
// Pure functions; thread-safe.
#pragma once

#include <initializer_list>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::visual_registry {

inline constexpr std::string_view kReservedMetadataKeys[] = {"qualityGate", "renderStatus",     "renderRetried",
                                                             "bindingsUpgrade", "tsxDigest",      "tsxPath",
                                                             "authoringReviews"};

/// The metadata an outside writer may store in place of `stored`: `incoming` with its reserved
/// members replaced by those of `stored` (kept where `stored` has them, dropped otherwise), except
/// for the members named in `owned`, which the caller writes itself. Metadata that is not an
/// object carries no members and is returned unchanged.
nlohmann::json keep_reserved(const nlohmann::json& stored, nlohmann::json incoming,
                             std::initializer_list<std::string_view> owned = {});

}  // namespace orvex::visual_registry
