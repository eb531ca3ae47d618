// The rendition cache: SVGs the application rendered itself (Mermaid diagrams and systems
// scenes), their bytes in the content store kind "previews" and one row of visual_renditions per
// visual revision, format, theme and size class, with the renderer version that made them. The
// renderer version is stored but is not part of the key: a lookup for another version finds
// nothing, so a new version label makes every older rendition a miss that the next render
// replaces. The visual registry is the only caller; the statements run on its connection, the
// writes inside its transaction. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/sqlite.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::artifacts {

inline constexpr std::string_view kMermaidRendererVersion = "vurl-mermaid-8a14c91d-forgeway.2";
inline constexpr std::string_view kSystemsRendererVersion = "forgeway-systems-svg.1";
inline constexpr std::string_view kSvgMediaType = "image/svg+xml";
/// The content-store kind that holds rendered SVGs.
inline constexpr std::string_view kPreviewStoreKind = "previews";

/// One row of visual_renditions.
struct VisualRendition {
  std::string visual_id;
  std::int64_t revision = 0;
  /// "svg" for every row written.
  std::string format;
  /// "light" or "dark".
  std::string theme;
  /// "pane" or "thumbnail" as written.
  std::string size_class;
  /// Hex SHA-256 of the SVG bytes: their key in the "previews" store.
  std::string content_digest;
  std::string media_type;
  std::string renderer_version;
  std::optional<std::int64_t> width_px;
  std::optional<std::int64_t> height_px;
  std::string created_at;
};

/// One rendition delivered with its bytes.
struct VisualAsset {
  std::string visual_id;
  std::int64_t revision = 0;
  std::string format;
  std::string media_type;
  std::optional<std::string> theme;
  std::optional<std::string> size_class;
  std::string digest;
  /// The bytes in standard Base64 with padding.
  std::string base64;
  std::optional<std::int64_t> width_px;
  std::optional<std::int64_t> height_px;
};

/// The asset of a rendition whose bytes the caller read from the store.
VisualAsset asset_of(const VisualRendition& rendition, std::string_view bytes);

/// camelCase keys; absent widths, heights, themes and size classes are left out.
void to_json(nlohmann::ordered_json& j, const VisualRendition& rendition);
void to_json(nlohmann::json& j, const VisualRendition& rendition);
void to_json(nlohmann::ordered_json& j, const VisualAsset& asset);
void to_json(nlohmann::json& j, const VisualAsset& asset);

/// Every rendition of the revision, ordered by format, theme and size class.
std::vector<VisualRendition> list_renditions(storage::Connection& conn, std::string_view visual_id,
                                             std::int64_t revision);

/// Writes (or replaces) a Mermaid rendition: format "svg", theme "dark" or "light" by the flag.
VisualRendition insert_svg_rendition(storage::Connection& conn, std::string_view visual_id, std::int64_t revision,
                                     std::string_view content_digest, std::optional<std::int64_t> width_px,
                                     std::optional<std::int64_t> height_px, bool dark, std::string_view size_class);

/// Writes (or replaces) a systems-scene rendition with the given theme.
VisualRendition insert_systems_svg_rendition(storage::Connection& conn, std::string_view visual_id,
                                             std::int64_t revision, std::string_view content_digest,
                                             std::optional<std::int64_t> width_px,
                                             std::optional<std::int64_t> height_px, std::string_view theme,
                                             std::string_view size_class);

/// The rendition stored under the key and made by `renderer_version`. Throws orvex::Error
/// "unsupported rendition format {}" (not "svg" or "png"), "unsupported rendition theme {}"
/// (not "light" or "dark"), "unsupported rendition size {}" (not "pane", "thumbnail" or
/// "export"), all before touching the database, or "rendition not found".
VisualRendition get_rendition_for_renderer(storage::Connection& conn, std::string_view visual_id,
                                           std::int64_t revision, std::string_view format, std::string_view theme,
                                           std::string_view size_class, std::string_view renderer_version);

/// Describes `VisualRendition` and `VisualAsset` for the page.
void describe_renditions(contract::CommandRegistry& registry);

}  // namespace orvex::artifacts
