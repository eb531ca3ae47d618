/*
 * Maps visual and revision records to their rows and back, and builds the events that go with
 * them. The functions that touch the database take a connection and open no transaction
 * themselves, so the caller decides which of them commit together; update, for example, loads,
 * inserts a revision and persists on one connection. Reads and inserts share one column list per
 * table, whose order the row readers and the bound values follow by position. A missing visual is
 * an error when one is loaded or persisted, while the list functions return an empty vector.
 */
#include "visual_registry/visual_store.h"

#include "core/ids.h"

#include <algorithm>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "storage/columns.h"

namespace orvex::visual_registry {
namespace {

using storage::strict_column;
using visuals::VisualRecord;
using visuals::VisualRevision;

// The order is a contract: visual_from_row reads these 19 columns as indexes 0 to 18 and
// insert_visual binds its values in the same order. A column added in the middle shifts all the
// later ones in both places. persist_visual spells out its own list and has to be extended
// separately.
constexpr std::string_view kVisualColumns =
    "id, current_revision, title, template_id, status, renderer_kind, bindings_json, session_id, message_id, "
    "run_id, trace_id, parent_visual_id, source_agent_id, source_model, content_digest, preview_digest, "
    "metadata_json, created_at, updated_at";

// The same contract for revisions: 11 columns, read by revision_from_row as indexes 0 to 10 and
// bound in this order by insert_revision.
constexpr std::string_view kRevisionColumns =
    "visual_id, revision, template_id, renderer_kind, content_digest, bindings_digest, bindings_json, "
    "preview_digest, author_agent_id, parent_revision, created_at";

// A JSON column as stored; text that is not JSON reads as an empty object.
nlohmann::json json_column(const storage::Statement& row, int index) {
  // The fallback covers text that fails to parse, not JSON of an unexpected type, so callers that
  // need an object still test for one, as save does with the metadata.
  return json::try_parse_value(strict_column<std::string>(row, index)).value_or(nlohmann::json::object());
}

VisualRecord visual_from_row(const storage::Statement& row) {
  VisualRecord r;
  r.id = strict_column<std::string>(row, 0);
  r.current_revision = strict_column<std::int64_t>(row, 1);
  r.title = strict_column<std::string>(row, 2);
  r.template_id = strict_column<std::string>(row, 3);
  r.status = visuals::parse_visual_status(strict_column<std::string>(row, 4));
  r.renderer_kind = visuals::parse_renderer_kind(strict_column<std::string>(row, 5));
  r.bindings = json_column(row, 6);
  r.session_id = strict_column<std::optional<std::string>>(row, 7);
  r.message_id = strict_column<std::optional<std::string>>(row, 8);
  r.run_id = strict_column<std::optional<std::string>>(row, 9);
  r.trace_id = strict_column<std::optional<std::string>>(row, 10);
  r.parent_visual_id = strict_column<std::optional<std::string>>(row, 11);
  r.source_agent_id = strict_column<std::optional<std::string>>(row, 12);
  r.source_model = strict_column<std::optional<std::string>>(row, 13);
  r.content_digest = strict_column<std::optional<std::string>>(row, 14);
  r.preview_digest = strict_column<std::optional<std::string>>(row, 15);
  r.metadata = json_column(row, 16);
  r.created_at = strict_column<std::string>(row, 17);
  r.updated_at = strict_column<std::string>(row, 18);
  return r;
}

VisualRevision revision_from_row(const storage::Statement& row) {
  VisualRevision r;
  r.visual_id = strict_column<std::string>(row, 0);
  r.revision = strict_column<std::int64_t>(row, 1);
  r.template_id = strict_column<std::string>(row, 2);
  r.renderer_kind = visuals::parse_renderer_kind(strict_column<std::string>(row, 3));
  r.content_digest = strict_column<std::optional<std::string>>(row, 4);
  r.bindings_digest = strict_column<std::optional<std::string>>(row, 5);
  // A null column and text that is not JSON both leave the revision without bindings, unlike a
  // visual's row, where unreadable bindings become an empty object.
  if (std::optional<std::string> text = strict_column<std::optional<std::string>>(row, 6)) {
    r.bindings = json::try_parse_value(*text);
  }
  r.preview_digest = strict_column<std::optional<std::string>>(row, 7);
  r.author_agent_id = strict_column<std::optional<std::string>>(row, 8);
  r.parent_revision = strict_column<std::optional<std::int64_t>>(row, 9);
  r.created_at = strict_column<std::string>(row, 10);
  return r;
}

bool is_status_name(std::string_view status) {
  // The statuses are listed by hand, so a new one must be added here or list_visuals refuses it as
  // a filter.
  for (visuals::VisualStatus s : {visuals::VisualStatus::Draft, visuals::VisualStatus::Live,
                                  visuals::VisualStatus::Saved, visuals::VisualStatus::Failed,
                                  visuals::VisualStatus::Archived}) {
    if (visuals::visual_status_text(s) == status) return true;
  }
  return false;
}

}  // namespace

storage::EventAppend visual_event(std::string kind, const std::optional<std::string>& session_id,
                                  const std::optional<std::string>& run_id, nlohmann::json payload) {
  // Nothing is journaled here; the caller appends the event in the same transaction as the change
  // it reports.
  storage::EventAppend event;
  event.source = storage::EventSource::Visual;
  event.kind = std::move(kind);
  event.session_id = session_id;
  event.run_id = run_id;
  event.payload = std::move(payload);
  return event;
}

void validate_visual_id(std::string_view id) {
  if (!is_valid_visual_id(id)) throw Error("invalid visual id");
}

VisualRecord load_visual(storage::Connection& conn, std::string_view id) {
  static const std::string sql = "SELECT " + std::string(kVisualColumns) + " FROM visuals WHERE id = ?1";
  storage::Statement stmt = conn.prepare(sql);
  stmt.bind(1, id);
  // The id is the lookup key, so the first step finds the visual or there is none.
  if (!stmt.step()) throw Error("visual not found: " + std::string(id));
  return visual_from_row(stmt);
}

std::vector<VisualRecord> list_visuals(storage::Connection& conn, const visuals::VisualQuery& query) {
  // A limit of 0 or below becomes 1, one above kMaxListLimit is cut to it, and no limit means
  // kDefaultListLimit. A negative offset counts as 0.
  const std::int64_t limit = query.limit ? std::clamp<std::int64_t>(*query.limit, 1, kMaxListLimit) : kDefaultListLimit;
  const std::int64_t offset = query.offset && *query.offset > 0 ? *query.offset : 0;
  // An unknown status throws here; otherwise it would match no row and look like an empty result.
  if (query.status && !is_status_name(*query.status)) throw Error("invalid visual status filter");

  // The condition that is always true lets every later filter start with " AND", whichever of them
  // are present.
  std::string sql = "SELECT " + std::string(kVisualColumns) + " FROM visuals WHERE 1 = 1";
  std::vector<std::variant<std::string, std::int64_t>> params;
  if (query.status) {
    sql += " AND status = ?";
    params.emplace_back(*query.status);
  } else {
    // Archived visuals are hidden by default and appear when the query names that status.
    sql += " AND status != 'archived'";
  }
  if (query.session_id) {
    sql += " AND session_id = ?";
    params.emplace_back(*query.session_id);
  }
  if (query.template_id) {
    sql += " AND template_id = ?";
    params.emplace_back(*query.template_id);
  }
  if (query.search) {
    // One pattern serves three placeholders, so it is pushed three times below. Searching "flow"
    // binds "%flow%" and finds it anywhere in the title, template id or id.
    sql += " AND (title LIKE ? OR template_id LIKE ? OR id LIKE ?)";
    const std::string pattern = "%" + *query.search + "%";
    for (int i = 0; i < 3; ++i) params.emplace_back(pattern);
  }
  // The id breaks ties between equal update times, so the order is fixed and pages taken by offset
  // do not shuffle such rows.
  sql += " ORDER BY updated_at DESC, id ASC LIMIT ? OFFSET ?";
  params.emplace_back(limit);
  params.emplace_back(offset);

  storage::Statement stmt = conn.prepare(sql);
  // Plain placeholders are numbered from 1 in the order they appear, so params must be pushed in
  // the order the text was appended. With a status and a search, the status is 1, the pattern 2 to
  // 4, the limit 5 and the offset 6.
  int index = 0;
  for (const auto& param : params) {
    std::visit([&](const auto& value) { stmt.bind(++index, value); }, param);
  }
  std::vector<VisualRecord> out;
  while (stmt.step()) out.push_back(visual_from_row(stmt));
  return out;
}

void insert_visual(storage::Connection& conn, const VisualRecord& r) {
  static const std::string sql = "INSERT INTO visuals(" + std::string(kVisualColumns) +
                                 ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19)";
  // The caller learns that the id is taken, as the message itself rather than below a context,
  // since the page and the agent see only the outermost message.
  if (conn.query_optional<std::int64_t>("SELECT 1 FROM visuals WHERE id = ?1", r.id)) {
    throw Error("visual already exists: " + r.id);
  }
  with_context("insert visual", [&] {
    conn.execute(sql, r.id, r.current_revision, r.title, r.template_id, visuals::visual_status_text(r.status),
                 visuals::renderer_kind_text(r.renderer_kind), json::dump_compact(r.bindings), r.session_id,
                 r.message_id, r.run_id, r.trace_id, r.parent_visual_id, r.source_agent_id, r.source_model,
                 r.content_digest, r.preview_digest, json::dump_compact(r.metadata), r.created_at, r.updated_at);
  });
}

void persist_visual(storage::Connection& conn, const VisualRecord& r) {
  // Writes the whole record, not just what changed, so it should have been loaded in the same
  // transaction; an older copy would undo what was committed since. created_at is not in the list
  // and keeps its first value. The numbering therefore differs from insert_visual: ?18 is
  // updated_at here.
  const std::int64_t changed = conn.execute(
      "UPDATE visuals SET current_revision = ?2, title = ?3, template_id = ?4, status = ?5, renderer_kind = ?6, "
      "bindings_json = ?7, session_id = ?8, message_id = ?9, run_id = ?10, trace_id = ?11, parent_visual_id = ?12, "
      "source_agent_id = ?13, source_model = ?14, content_digest = ?15, preview_digest = ?16, metadata_json = ?17, "
      "updated_at = ?18 WHERE id = ?1",
      r.id, r.current_revision, r.title, r.template_id, visuals::visual_status_text(r.status),
      visuals::renderer_kind_text(r.renderer_kind), json::dump_compact(r.bindings), r.session_id, r.message_id,
      r.run_id, r.trace_id, r.parent_visual_id, r.source_agent_id, r.source_model, r.content_digest,
      r.preview_digest, json::dump_compact(r.metadata), r.updated_at);
  // No row changed means the id is not in the table. Throwing inside the caller's transaction also
  // takes back a revision inserted just before.
  if (changed == 0) throw Error("visual not found: " + r.id);
}

void insert_revision(storage::Connection& conn, const VisualRevision& r) {
  static const std::string sql =
      "INSERT INTO visual_revisions(" + std::string(kRevisionColumns) + ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)";
  // Stays empty when the revision has no bindings, which revision_from_row reads back as none,
  // distinct from an empty object.
  std::optional<std::string> bindings_text;
  if (r.bindings) bindings_text = json::dump_compact(*r.bindings);
  with_context("insert visual revision", [&] {
    conn.execute(sql, r.visual_id, r.revision, r.template_id, visuals::renderer_kind_text(r.renderer_kind),
                 r.content_digest, r.bindings_digest, bindings_text, r.preview_digest, r.author_agent_id,
                 r.parent_revision, r.created_at);
  });
}

std::vector<VisualRevision> list_revisions(storage::Connection& conn, std::string_view visual_id) {
  static const std::string sql =
      "SELECT " + std::string(kRevisionColumns) + " FROM visual_revisions WHERE visual_id = ?1 ORDER BY revision DESC";
  storage::Statement stmt = conn.prepare(sql);
  stmt.bind(1, visual_id);
  std::vector<VisualRevision> out;
  while (stmt.step()) out.push_back(revision_from_row(stmt));
  return out;
}

}  // namespace orvex::visual_registry
