/*
 * Stores, finds and converts the cached renderings of visuals. Both insert functions build a
 * record through svg_row and hand it to write, which stamps the time, stores the row and returns
 * the record. Both readers get their SQL from select and turn rows into records with
 * rendition_from_row. These paths all depend on the single column order in kColumns. asset_of
 * joins a record to its bytes, and the to_json overloads give records and assets their JSON form.
 */
#include "artifacts/renditions.h"

#include "contract/registry.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/json_record_writer.h"
#include "core/time.h"
#include "storage/columns.h"

namespace orvex::artifacts {
namespace {

using storage::strict_column;

// The order is a contract: rendition_from_row reads by index 0 to 10, and write binds ?1 to ?11 in
// the same sequence. A column inserted before format, for instance, would make theme read the
// format value unless both are changed with it.
constexpr std::string_view kColumns =
    "visual_id, revision, format, theme, size_class, content_digest, media_type, renderer_version, width_px, "
    "height_px, created_at";

std::string select(std::string_view where) {
  return "SELECT " + std::string(kColumns) + " FROM visual_renditions " + std::string(where);
}

VisualRendition rendition_from_row(const storage::Statement& row) {
  VisualRendition r;
  r.visual_id = strict_column<std::string>(row, 0);
  r.revision = strict_column<std::int64_t>(row, 1);
  r.format = strict_column<std::string>(row, 2);
  r.theme = strict_column<std::string>(row, 3);
  r.size_class = strict_column<std::string>(row, 4);
  r.content_digest = strict_column<std::string>(row, 5);
  r.media_type = strict_column<std::string>(row, 6);
  r.renderer_version = strict_column<std::string>(row, 7);
  // Width and height are the two columns read as optional, so a rendering of unknown size keeps
  // empty values rather than 0.
  r.width_px = strict_column<std::optional<std::int64_t>>(row, 8);
  r.height_px = strict_column<std::optional<std::int64_t>>(row, 9);
  r.created_at = strict_column<std::string>(row, 10);
  return r;
}

// Takes the record by value, so the caller's copy stays untouched and the returned one carries the
// stored created_at without a second query. INSERT OR REPLACE deletes a row that collides on a
// unique key and inserts the new one, so nothing of the old row survives, its renderer_version
// included.
VisualRendition write(storage::Connection& conn, VisualRendition r) {
  static const std::string sql = "INSERT OR REPLACE INTO visual_renditions (" + std::string(kColumns) +
                                 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
  // Overwrites any time the record held; after a replacement the column tells when the latest
  // write happened, not the first.
  r.created_at = time::now_rfc3339();
  conn.execute(sql, r.visual_id, r.revision, r.format, r.theme, r.size_class, r.content_digest, r.media_type,
               r.renderer_version, r.width_px, r.height_px, r.created_at);
  return r;
}

// Fills everything except created_at, which stays empty until write sets it.
VisualRendition svg_row(std::string_view visual_id, std::int64_t revision, std::string_view digest,
                        std::optional<std::int64_t> width_px, std::optional<std::int64_t> height_px,
                        std::string_view theme, std::string_view size_class, std::string_view renderer) {
  VisualRendition r;
  r.visual_id = std::string(visual_id);
  r.revision = revision;
  r.format = "svg";
  r.theme = std::string(theme);
  r.size_class = std::string(size_class);
  r.content_digest = std::string(digest);
  r.media_type = std::string(kSvgMediaType);
  r.renderer_version = std::string(renderer);
  r.width_px = width_px;
  r.height_px = height_px;
  return r;
}

// One body serves both JSON types. With ordered_json the assignments below fix the key order of
// the output, from visualId to createdAt; plain json sorts its keys, so moving a line changes only
// the ordered form.
template <class J>
void write_rendition(J& j, const VisualRendition& r) {
  j = J::object();
  j["visualId"] = r.visual_id;
  j["revision"] = r.revision;
  j["format"] = r.format;
  j["theme"] = r.theme;
  j["sizeClass"] = r.size_class;
  j["contentDigest"] = r.content_digest;
  j["mediaType"] = r.media_type;
  j["rendererVersion"] = r.renderer_version;
  json::put_present(j, "widthPx", r.width_px);
  json::put_present(j, "heightPx", r.height_px);
  j["createdAt"] = r.created_at;
}

template <class J>
void write_asset(J& j, const VisualAsset& a) {
  j = J::object();
  j["visualId"] = a.visual_id;
  j["revision"] = a.revision;
  j["format"] = a.format;
  j["mediaType"] = a.media_type;
  json::put_present(j, "theme", a.theme);
  json::put_present(j, "sizeClass", a.size_class);
  j["digest"] = a.digest;
  j["base64"] = a.base64;
  json::put_present(j, "widthPx", a.width_px);
  json::put_present(j, "heightPx", a.height_px);
}

}  // namespace

// The digest is copied from the record and not computed from bytes, so the caller must pass the
// content that belongs to this very rendition.
VisualAsset asset_of(const VisualRendition& rendition, std::string_view bytes) {
  VisualAsset a;
  a.visual_id = rendition.visual_id;
  a.revision = rendition.revision;
  a.format = rendition.format;
  a.media_type = rendition.media_type;
  a.theme = rendition.theme;
  a.size_class = rendition.size_class;
  a.digest = rendition.content_digest;
  // Base64 makes binary content fit a JSON string at about a third more length: the four bytes
  // "<svg" become the eight characters "PHN2Zw==".
  a.base64 = base64_encode(bytes);
  a.width_px = rendition.width_px;
  a.height_px = rendition.height_px;
  return a;
}

void to_json(nlohmann::ordered_json& j, const VisualRendition& rendition) { write_rendition(j, rendition); }
void to_json(nlohmann::json& j, const VisualRendition& rendition) { write_rendition(j, rendition); }
void to_json(nlohmann::ordered_json& j, const VisualAsset& asset) { write_asset(j, asset); }
void to_json(nlohmann::json& j, const VisualAsset& asset) { write_asset(j, asset); }

std::vector<VisualRendition> list_renditions(storage::Connection& conn, std::string_view visual_id,
                                             std::int64_t revision) {
  // There is no filter on renderer_version, so rows left by an older renderer are listed as well.
  // A revision without rows gives an empty vector, not an error.
  static const std::string sql = select("WHERE visual_id = ?1 AND revision = ?2 ORDER BY format, theme, size_class");
  storage::Statement stmt = conn.prepare(sql);
  stmt.bind_all(visual_id, revision);
  std::vector<VisualRendition> out;
  while (stmt.step()) out.push_back(rendition_from_row(stmt));
  return out;
}

VisualRendition insert_svg_rendition(storage::Connection& conn, std::string_view visual_id, std::int64_t revision,
                                     std::string_view content_digest, std::optional<std::int64_t> width_px,
                                     std::optional<std::int64_t> height_px, bool dark, std::string_view size_class) {
  return write(conn, svg_row(visual_id, revision, content_digest, width_px, height_px, dark ? "dark" : "light",
                             size_class, kMermaidRendererVersion));
}

// Theme and size class are stored as given. A value outside the lists that
// get_rendition_for_renderer checks could not be fetched through that function afterwards.
VisualRendition insert_systems_svg_rendition(storage::Connection& conn, std::string_view visual_id,
                                             std::int64_t revision, std::string_view content_digest,
                                             std::optional<std::int64_t> width_px,
                                             std::optional<std::int64_t> height_px, std::string_view theme,
                                             std::string_view size_class) {
  return write(conn, svg_row(visual_id, revision, content_digest, width_px, height_px, theme, size_class,
                             kSystemsRendererVersion));
}

VisualRendition get_rendition_for_renderer(storage::Connection& conn, std::string_view visual_id,
                                           std::int64_t revision, std::string_view format, std::string_view theme,
                                           std::string_view size_class, std::string_view renderer_version) {
  // The accepted values are wider than what the insert functions above write: a "png" request
  // passes this check, but they store only "svg" rows.
  if (format != "svg" && format != "png") throw Error("unsupported rendition format " + std::string(format));
  if (theme != "light" && theme != "dark") throw Error("unsupported rendition theme " + std::string(theme));
  if (size_class != "pane" && size_class != "thumbnail" && size_class != "export") {
    throw Error("unsupported rendition size " + std::string(size_class));
  }
  static const std::string sql = select(
      "WHERE visual_id = ?1 AND revision = ?2 AND format = ?3 AND theme = ?4 AND size_class = ?5 AND "
      "renderer_version = ?6");
  storage::Statement stmt = conn.prepare(sql);
  stmt.bind_all(visual_id, revision, format, theme, size_class, renderer_version);
  // Covers two cases that the message does not tell apart: no row under the key, or a row made by
  // a different renderer version.
  if (!stmt.step()) throw Error("rendition not found");
  return rendition_from_row(stmt);
}

// The lists repeat the struct members by hand. A member added to VisualRendition or VisualAsset
// needs a line here and another in write_rendition or write_asset.
void describe_renditions(contract::CommandRegistry& registry) {
  constexpr std::string_view kModule = "orvex::artifacts::renditions";
  registry.structure("VisualRendition", kModule)
      .field("visual_id", "text")
      .field("revision", "int")
      .field("format", "text")
      .field("theme", "text")
      .field("size_class", "text")
      .field("content_digest", "text")
      .field("media_type", "text")
      .field("renderer_version", "text")
      .optional_field("width_px", "int")
      .optional_field("height_px", "int")
      .field("created_at", "text");
  registry.structure("VisualAsset", kModule)
      .field("visual_id", "text")
      .field("revision", "int")
      .field("format", "text")
      .field("media_type", "text")
      .optional_field("theme", "text?")
      .optional_field("size_class", "text?")
      .field("digest", "text")
      .field("base64", "text")
      .optional_field("width_px", "int")
      .optional_field("height_px", "int");
}

}  // namespace orvex::artifacts
