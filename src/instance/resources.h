// Finds the forgeway root: the folder that holds the resources shipped beside the program, among
// them the local inference daemon's Python package (services/devure-daemon/devure_daemon). In an
// installed program it is share/orvex beside the executable's bin folder; in development it can
// be the source checkout. Searched afresh at every call; nothing is created or remembered.
#pragma once

#include <filesystem>
#include <optional>

namespace orvex::instance {

inline constexpr const char* kForgewayRootVariable = "ORVEX_FORGEWAY_ROOT";
/// Relative path that must be a folder inside a candidate for it to be the forgeway root.
inline constexpr const char* kForgewayMarker = "services/devure-daemon/devure_daemon";

/// ORVEX_FORGEWAY_ROOT when set (it must hold the marker; no other place is tried then);
/// otherwise the first qualifying place found by find_forgeway_root for the running executable
/// and the checkout this program was built from. Throws orvex::Error when nothing qualifies or
/// the executable's path cannot be determined.
std::filesystem::path forgeway_root();

/// The search without the override, for an executable at `executable`: its folder D, then
/// D/resources, then P/share/orvex and P/resources where P is D's parent, then `checkout_root`.
/// Throws orvex::Error "Orvex Desktop Devure resources are missing. ..." when none qualifies.
std::filesystem::path find_forgeway_root(const std::filesystem::path& executable,
                                         const std::optional<std::filesystem::path>& checkout_root);

/// True when `candidate` joined with the marker is a folder (symbolic links followed).
bool is_forgeway_root(const std::filesystem::path& candidate);

}  // namespace orvex::instance
