/*
 * Maps the seal, upload and annotation tables to records and back with fixed SQL whose values are
 * bound as parameters. The column lists in the header fix the order of each SELECT, and the row
 * mappers read by position, so a list and its mapper must change together. Single-row loads step
 * once, while the list functions pass their mapper to collect. validate_annotation_request touches
 * no table; it checks a request before a caller writes it.
 */
#include "artifacts/seal_rows.h"

#include <algorithm>
#include <array>

#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"
#include "storage/columns.h"

namespace orvex::artifacts {
namespace {

using storage::strict_column;
using OptText = std::optional<std::string>;
using OptInt = std::optional<std::int64_t>;

// Matching against these two lists is exact, so "Bug" is refused where "bug" passes.
// annotation_from_row does not consult them and returns a stored kind as it stands.
constexpr std::array<std::string_view, 5> kAnnotationKinds = {"bug", "note", "reward", "highlight", "acceptance"};
constexpr std::array<std::string_view, 5> kSelectorTypes = {"span", "frame", "trial", "candidate", "chart_mark"};
constexpr std::size_t kMaxAnnotationBody = 4096;

// Joins its pieces as plain text, so callers pass constant SQL and leave values to placeholders.
// With columns "a,b", table "t" and rest "WHERE a = ?1" the result is "SELECT a,b FROM t WHERE a =
// ?1".
std::string select_from(std::string_view columns, std::string_view table, std::string_view rest) {
  std::string sql = "SELECT ";
  sql += columns;
  sql += " FROM ";
  sql += table;
  sql += ' ';
  sql += rest;
  return sql;
}

// The element type is whatever map returns for a row, so one loop serves both seals and
// annotations. A statement without rows gives an empty vector, and an error thrown by map ends the
// whole read.
template <class Map>
auto collect(storage::Statement& stmt, Map map) {
  std::vector<decltype(map(stmt))> out;
  while (stmt.step()) out.push_back(map(stmt));
  return out;
}

}  // namespace

// Indexes 0 to 12 follow kSealColumns. Many neighbouring columns are text, so two swapped
// positions would pass the type check and silently mix up digests or names.
visuals::VisualSeal seal_from_row(const storage::Statement& row) {
  visuals::VisualSeal s;
  s.receipt_digest = strict_column<std::string>(row, 0);
  s.visual_id = strict_column<std::string>(row, 1);
  s.visual_revision = strict_column<std::int64_t>(row, 2);
  s.artifact_id = strict_column<std::string>(row, 3);
  s.schema_version = strict_column<std::string>(row, 4);
  s.compiler_name = strict_column<std::string>(row, 5);
  s.compiler_version = strict_column<std::string>(row, 6);
  s.runtime_digest = strict_column<std::string>(row, 7);
  s.index_digest = strict_column<std::string>(row, 8);
  s.data_digest = strict_column<std::string>(row, 9);
  s.receipt_size_bytes = strict_column<std::int64_t>(row, 10);
  s.total_size_bytes = strict_column<std::int64_t>(row, 11);
  s.created_at = strict_column<std::string>(row, 12);
  return s;
}

// Indexes follow kUploadColumns, which leaves out prepare_expires_at and completed_members_json.
// The optional types let a NULL column arrive as an absent value.
visuals::VisualUpload upload_from_row(const storage::Statement& row) {
  visuals::VisualUpload u;
  u.receipt_digest = strict_column<std::string>(row, 0);
  u.collection_id = strict_column<OptText>(row, 1);
  u.publication_id = strict_column<OptText>(row, 2);
  u.publication_revision = strict_column<OptInt>(row, 3);
  u.state = strict_column<std::string>(row, 4);
  u.committed_url = strict_column<OptText>(row, 5);
  u.error = strict_column<OptText>(row, 6);
  u.updated_at = strict_column<std::string>(row, 7);
  return u;
}

visuals::VisualAnnotation annotation_from_row(const storage::Statement& row) {
  visuals::VisualAnnotation a;
  a.id = strict_column<std::string>(row, 0);
  a.visual_id = strict_column<std::string>(row, 1);
  a.visual_revision = strict_column<std::int64_t>(row, 2);
  a.source_digest = strict_column<OptText>(row, 3);
  // A selector that does not parse becomes JSON null, so one bad text does not make the visual's
  // whole annotation list unreadable. The metadata below falls back to an empty object instead. A
  // column of the wrong storage type still fails in strict_column, before the parse.
  a.selector = json::try_parse_value(strict_column<std::string>(row, 4)).value_or(nullptr);
  a.kind = strict_column<std::string>(row, 5);
  a.body = strict_column<OptText>(row, 6);
  a.metadata =
      json::try_parse_value(strict_column<std::string>(row, 7)).value_or(nlohmann::json::object());
  a.author_id = strict_column<std::string>(row, 8);
  a.supersedes_id = strict_column<OptText>(row, 9);
  a.tombstoned = strict_column<std::int64_t>(row, 10) != 0;
  a.created_at = strict_column<std::string>(row, 11);
  a.updated_at = strict_column<std::string>(row, 12);
  return a;
}

// The thirteen arguments are bound in the order of kSealColumns, which also builds the column
// list. A row SQLite ignores changes nothing, so the count is 0 and the result false.
bool insert_seal(storage::Connection& conn, const visuals::VisualSeal& s) {
  static const std::string sql = "INSERT OR IGNORE INTO visual_seals (" + std::string(kSealColumns) +
                                 ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)";
  return conn.execute(sql, s.receipt_digest, s.visual_id, s.visual_revision, s.artifact_id, s.schema_version,
                      s.compiler_name, s.compiler_version, s.runtime_digest, s.index_digest, s.data_digest,
                      s.receipt_size_bytes, s.total_size_bytes, s.created_at) > 0;
}

visuals::VisualSeal load_seal(storage::Connection& conn, std::string_view receipt_digest) {
  static const std::string sql = select_from(kSealColumns, "visual_seals", "WHERE receipt_digest = ?1");
  storage::Statement stmt = conn.prepare(sql);
  stmt.bind(1, receipt_digest);
  if (!stmt.step()) throw Error("visual seal does not exist");
  return seal_from_row(stmt);
}

// The placeholder exists only in the statement for one visual, so the bind has the same condition
// as the choice of statement. An unknown visual id gives an empty list, not an error.
std::vector<visuals::VisualSeal> list_seals(storage::Connection& conn, const std::optional<std::string>& visual_id) {
  static const std::string all = select_from(kSealColumns, "visual_seals", "ORDER BY created_at DESC");
  static const std::string one =
      select_from(kSealColumns, "visual_seals", "WHERE visual_id = ?1 ORDER BY visual_revision DESC, created_at DESC");
  storage::Statement stmt = conn.prepare(visual_id ? one : all);
  if (visual_id) stmt.bind(1, *visual_id);
  return collect(stmt, seal_from_row);
}

// Placeholder numbers are not column positions: prepare_expires_at and completed_members_json take
// the literals NULL and '[]', so state, the seventh column, is ?5. The UPDATE part does not name
// those two columns, which is why they survive a rewrite. Its WHERE tests the stored state, not
// the new one: a "failed" row accepts "committed", but a "committed" row ignores a later "failed"
// without an error.
void upsert_upload(storage::Connection& conn, const visuals::VisualUpload& u) {
  static constexpr std::string_view sql =
      "INSERT INTO visual_uploads (receipt_digest,collection_id,publication_id,publication_revision,"
      "prepare_expires_at,completed_members_json,state,committed_url,error,updated_at) "
      "VALUES (?1,?2,?3,?4,NULL,'[]',?5,?6,?7,?8) ON CONFLICT(receipt_digest) DO UPDATE SET "
      "collection_id = excluded.collection_id, publication_id = excluded.publication_id, "
      "publication_revision = excluded.publication_revision, state = excluded.state, "
      "committed_url = excluded.committed_url, error = excluded.error, updated_at = excluded.updated_at "
      "WHERE visual_uploads.state <> 'committed'";
  conn.execute(sql, u.receipt_digest, u.collection_id, u.publication_id, u.publication_revision, u.state,
               u.committed_url, u.error, u.updated_at);
}

std::optional<visuals::VisualUpload> load_upload(storage::Connection& conn, std::string_view receipt_digest) {
  static const std::string sql = select_from(kUploadColumns, "visual_uploads", "WHERE receipt_digest = ?1");
  storage::Statement stmt = conn.prepare(sql);
  stmt.bind(1, receipt_digest);
  if (!stmt.step()) return std::nullopt;
  return upload_from_row(stmt);
}

// The id breaks ties between equal creation times, so repeated reads give the same order, the one
// seal_revision expects. Tombstoned rows are included; callers that don't want them must check the
// flag.
std::vector<visuals::VisualAnnotation> list_annotations(storage::Connection& conn, std::string_view visual_id) {
  static const std::string sql =
      select_from(kAnnotationColumns, "visual_annotations", "WHERE visual_id = ?1 ORDER BY created_at ASC, id ASC");
  storage::Statement stmt = conn.prepare(sql);
  stmt.bind(1, visual_id);
  return collect(stmt, annotation_from_row);
}

void validate_annotation_request(const visuals::VisualAnnotationCreate& request) {
  if (std::find(kAnnotationKinds.begin(), kAnnotationKinds.end(), request.kind) == kAnnotationKinds.end()) {
    throw Error("unsupported visual annotation kind");
  }
  const std::optional<std::string> type = json::text_member(request.selector, "type");
  if (!type) throw Error("visual annotation selector requires type");
  if (std::find(kSelectorTypes.begin(), kSelectorTypes.end(), *type) == kSelectorTypes.end()) {
    throw Error("unsupported visual annotation selector type");
  }
  // The limit counts bytes, not characters: 4096 ASCII letters pass, while 2049 two-byte
  // characters make 4098 bytes and fail. An absent or empty body passes.
  if (request.body && request.body->size() > kMaxAnnotationBody) {
    throw Error("visual annotation body exceeds 4096 bytes");
  }
}

}  // namespace orvex::artifacts
