// The update check: is a newer release of the desktop published on the "stable" channel? It
// reads the channel's small JSON manifest ({"version": ...}), compares that version with the
// build's own by a precedence close to semantic versioning, and never fails: any problem simply
// means that no newer version is known. The download page it offers is fixed in the program and
// checked before the browser is sent there.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::cloud {

/// The manifest fetch is bounded by this total time.
inline constexpr std::chrono::milliseconds kManifestTimeout{5'000};
inline constexpr std::string_view kUpdateChannel = "stable";

/// What the page gets from update_status.
struct UpdateStatus {
  std::string current_version;
  std::string channel;
  std::optional<std::string> latest_version;  ///< written as null when absent
  bool update_available = false;
};

/// {"currentVersion", "channel", "latestVersion", "updateAvailable"}.
void to_json(nlohmann::ordered_json& j, const UpdateStatus& status);

/// A version read by parse_version: the release numbers and, for a pre-release, its segments
/// (numbers or texts).
struct ParsedVersion {
  using Segment = std::variant<std::uint64_t, std::string>;
  std::vector<std::uint64_t> core;
  std::optional<std::vector<Segment>> prerelease;  ///< absent for a release
};

/// Reads "1.2.3", "v1.2.3-rc.1" and the like (surrounding white space ignored, one lower-case
/// "v" dropped). Nothing for text that is not a version: an empty, signed or non-numeric
/// release piece, an overflow, or build metadata after the release numbers.
std::optional<ParsedVersion> parse_version(std::string_view text);

/// True only when both texts are versions and `candidate` orders strictly after `current`.
bool version_is_newer(std::string_view candidate, std::string_view current);

/// ORVEX_DESKTOP_UPDATE_MANIFEST_BASE as set when it holds a non-blank character, else our
/// releases location.
std::string manifest_base();

/// The manifest of `channel` under `base`: every trailing "/" of the base removed, then
/// "/{channel}/latest.json".
std::string manifest_url(std::string_view base, std::string_view channel);

/// The manifest's version, trimmed; nothing when the manifest cannot be fetched or read or its
/// version is blank. GET without authentication, bounded by `timeout`.
std::optional<std::string> fetch_latest_version(const std::string& url,
                                                std::chrono::milliseconds timeout = kManifestTimeout);

/// The status of `current_version` against the manifest at `url`. Never fails.
UpdateStatus update_status_from(const std::string& url, std::string_view current_version,
                                std::chrono::milliseconds timeout = kManifestTimeout);

/// The status of this build against the stable channel's manifest. Never fails.
UpdateStatus update_status();

/// Returns `url` when the browser may be sent there to download: https, without user name or
/// password, on the public web origin. Throws orvex::Error "refusing to open a download page
/// outside {origin}" otherwise.
std::string checked_download_url(std::string_view url);

}  // namespace orvex::cloud
