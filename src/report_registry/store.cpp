/*
 * Reads and writes the report tables of an SQLite database: reports, revisions, experiments, the
 * research log, seals, uploads, comments and visibility requests. Queries name their columns in a
 * fixed order and the row functions read them by position, so a column list, its placeholders and
 * its row function must change together. Lists and nested values are stored as JSON text and read
 * back leniently. A revision is one parent row plus rows in four child tables, which are rewritten
 * as a whole. No function here opens a transaction, so a caller that needs several statements to
 * succeed or fail together must hold one.
 */
#include "report_registry/store.h"

#include <algorithm>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "storage/columns.h"

namespace orvex::report_registry {
namespace {

using storage::Statement;
using storage::strict_column;

// report_from_row reads these as columns 0 to 10. insert_report spells out its own list, which
// leaves out archived_at.
constexpr std::string_view kReportColumns =
    "id, project_ref, current_revision, title, summary, authors_json, status, created_by, created_at, updated_at, "
    "archived_at";
// Serves both the selects and the insert, so a new column also needs a placeholder and an argument
// in insert_visibility_request and a read in visibility_request_from_row.
constexpr std::string_view kRequestColumns =
    "request_id, report_id, report_revision, receipt_digest, target, slug, reason, requested_by, status, "
    "decision_by, error, created_at, updated_at, expires_at";
constexpr std::string_view kCommentColumns =
    "comment_id, report_id, report_revision, receipt_digest, publication_id, anchor, body, author_id, created_at";
// Used for reading; upsert_upload writes the same eight columns from its own list.
constexpr std::string_view kUploadColumns =
    "receipt_digest,collection_id,publication_id,publication_revision,state,committed_url,error,updated_at";

// Joins the parts without adding blanks, so the head and tail must bring their own, as in "SELECT
// " and " FROM reports". Values do not belong here; they are bound through placeholders.
std::string sql(std::string_view head, std::string_view columns, std::string_view tail) {
  return std::string(head) + std::string(columns) + std::string(tail);
}

// Stored JSON is read leniently: unreadable text gives the fallback.
nlohmann::json json_or(const std::string& text, nlohmann::json fallback) {
  // The fallback replaces only text that does not parse. Valid JSON of another type is returned as
  // it is: a stored {} stays an object even where the caller offers an array.
  std::optional<nlohmann::json> value = json::try_parse_value(text);
  return value ? std::move(*value) : fallback;
}

// All or nothing: ["a", 3] gives an empty list, not ["a"], so a partly readable list is never
// taken for a complete one. Text that is not a JSON array also gives an empty list.
std::vector<std::string> text_list(const std::string& text) {
  std::optional<nlohmann::json> value = json::try_parse_value(text);
  std::vector<std::string> out;
  if (!value || !value->is_array()) return out;
  for (const nlohmann::json& item : *value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The writing side of text_list; an empty vector is stored as [] and reads back as empty.
std::string list_text(const std::vector<std::string>& items) { return json::dump_compact(nlohmann::json(items)); }

// Used for the search in list_reports. Letters outside ASCII are left alone, so "É" and "é" do not
// match each other there.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Expects a statement already stepped onto a row selected with kReportColumns. Columns read as
// optional may be NULL.
reports::ReportRecord report_from_row(const Statement& row) {
  reports::ReportRecord r;
  r.id = strict_column<std::string>(row, 0);
  r.project_ref = strict_column<std::optional<std::string>>(row, 1);
  r.current_revision = strict_column<std::int64_t>(row, 2);
  r.title = strict_column<std::string>(row, 3);
  r.summary = strict_column<std::optional<std::string>>(row, 4);
  r.authors = text_list(strict_column<std::string>(row, 5));
  r.status = reports::parse_report_status(strict_column<std::string>(row, 6));
  r.created_by = strict_column<std::string>(row, 7);
  r.created_at = strict_column<std::string>(row, 8);
  r.updated_at = strict_column<std::string>(row, 9);
  r.archived_at = strict_column<std::optional<std::string>>(row, 10);
  return r;
}

std::string status_text(reports::ReportStatus status) { return std::string(reports::report_status_text(status)); }

// Makes the child rows equal to the record by deleting and inserting anew, so items removed from
// the record vanish from the tables too. A failure between the deletes and the last insert leaves
// the revision incomplete unless the caller's transaction rolls it back.
void replace_children(Connection& conn, const reports::ReportRevision& rev) {
  // A placeholder cannot stand for a table name, so the names are joined into the SQL; they come
  // from this fixed list alone.
  for (const char* table : {"report_revision_blocks", "report_sources", "report_claims", "report_limitations"}) {
    conn.execute("DELETE FROM " + std::string(table) + " WHERE report_id = ?1 AND revision = ?2", rev.report_id,
                 rev.revision);
  }
  // Numbers the blocks 0, 1, 2 in vector order. load_revision sorts by this column, which is what
  // keeps the order of the blocks across a save and a load.
  std::int64_t position = 0;
  for (const reports::ReportBlock& b : rev.blocks) {
    conn.execute(
        "INSERT INTO report_revision_blocks(report_id, revision, position, block_id, kind, anchor, title, "
        "payload_json, source_revision, source_digest, access_state, integrity_state)\n"
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)",
        rev.report_id, rev.revision, position++, b.block_id, b.kind, b.anchor, b.title, json::dump_compact(b.payload),
        b.source_revision, b.source_digest, b.access_state, b.integrity_state);
  }
  for (const reports::ReportSource& s : rev.sources) {
    conn.execute(
        "INSERT INTO report_sources(report_id, revision, source_id, resource_kind, resource_id, resource_revision, "
        "resource_digest, relation, access_state, integrity_state)\nVALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
        rev.report_id, rev.revision, s.source_id, s.resource_kind, s.resource_id, s.resource_revision,
        s.resource_digest, s.relation, s.access_state, s.integrity_state);
  }
  // The evidence references go into one JSON column rather than a table of their own;
  // load_revision reads them back with text_list.
  for (const reports::ReportClaim& c : rev.claims) {
    conn.execute(
        "INSERT INTO report_claims(report_id, revision, claim_id, statement, status, evidence_json)\n"
        "VALUES (?1,?2,?3,?4,?5,?6)",
        rev.report_id, rev.revision, c.claim_id, c.statement, c.status, list_text(c.evidence_refs));
  }
  for (const reports::ReportLimitation& l : rev.limitations) {
    conn.execute("INSERT INTO report_limitations(report_id, revision, limitation_id, body)\nVALUES (?1,?2,?3,?4)",
                 rev.report_id, rev.revision, l.limitation_id, l.body);
  }
}

// Positions follow the select in list_experiments.
reports::ExperimentRecord experiment_from_row(const Statement& row) {
  reports::ExperimentRecord e;
  e.experiment_id = strict_column<std::string>(row, 0);
  e.report_id = strict_column<std::optional<std::string>>(row, 1);
  e.revision = strict_column<std::optional<std::int64_t>>(row, 2);
  e.title = strict_column<std::string>(row, 3);
  e.hypothesis = strict_column<std::optional<std::string>>(row, 4);
  e.status = reports::parse_experiment_status(strict_column<std::string>(row, 5));
  e.protocol_digest = strict_column<std::optional<std::string>>(row, 6);
  // The order must match the columns arms_json to limitations_json: index 0 reads column 7 into
  // arms, index 7 reads column 14 into limitations. All eight have the same type, so a swapped
  // pair would compile and put data into the wrong field unnoticed.
  nlohmann::json* values[] = {&e.arms,           &e.runs,       &e.results,           &e.evaluator_refs,
                              &e.trace_collection_refs, &e.claim_refs, &e.research_log_refs, &e.limitations};
  // Unreadable text empties just the field concerned; the rest of the experiment still loads.
  for (int i = 0; i < 8; ++i) *values[i] = json_or(strict_column<std::string>(row, 7 + i), nlohmann::json::array());
  e.created_at = strict_column<std::string>(row, 15);
  e.created_by = strict_column<std::string>(row, 16);
  return e;
}

// Positions follow the select in list_log. An unreadable tag list or links value becomes empty, so
// one damaged column does not hide the entry.
reports::ResearchLogEntry log_from_row(const Statement& row) {
  reports::ResearchLogEntry e;
  e.entry_id = strict_column<std::string>(row, 0);
  e.report_id = strict_column<std::optional<std::string>>(row, 1);
  e.sequence = strict_column<std::int64_t>(row, 2);
  e.occurred_at = strict_column<std::string>(row, 3);
  e.recorded_at = strict_column<std::string>(row, 4);
  e.author = strict_column<std::string>(row, 5);
  e.actor_kind = strict_column<std::string>(row, 6);
  e.entry_kind = strict_column<std::string>(row, 7);
  e.title = strict_column<std::string>(row, 8);
  e.body = strict_column<std::string>(row, 9);
  e.tags = text_list(strict_column<std::string>(row, 10));
  // Unlike the tags, the links may hold items of any JSON type, so they are kept as JSON instead
  // of going through text_list.
  e.links = json_or(strict_column<std::string>(row, 11), nlohmann::json::array());
  e.claim_effect = strict_column<std::optional<std::string>>(row, 12);
  e.supersedes_entry_id = strict_column<std::optional<std::string>>(row, 13);
  e.source_digest = strict_column<std::optional<std::string>>(row, 14);
  return e;
}

// Positions follow kCommentColumns. The receipt digest, publication id and anchor may be NULL; a
// comment without them belongs to the report revision alone.
reports::ReportComment comment_from_row(const Statement& row) {
  reports::ReportComment c;
  c.comment_id = strict_column<std::string>(row, 0);
  c.report_id = strict_column<std::string>(row, 1);
  c.report_revision = strict_column<std::int64_t>(row, 2);
  c.receipt_digest = strict_column<std::optional<std::string>>(row, 3);
  c.publication_id = strict_column<std::optional<std::string>>(row, 4);
  c.anchor = strict_column<std::optional<std::string>>(row, 5);
  c.body = strict_column<std::string>(row, 6);
  c.author_id = strict_column<std::string>(row, 7);
  c.created_at = strict_column<std::string>(row, 8);
  return c;
}

// Positions follow kUploadColumns. The state is kept as plain text and is not checked against a
// list of known states.
reports::ReportUpload upload_from_row(const Statement& row) {
  reports::ReportUpload u;
  u.receipt_digest = strict_column<std::string>(row, 0);
  u.collection_id = strict_column<std::optional<std::string>>(row, 1);
  u.publication_id = strict_column<std::optional<std::string>>(row, 2);
  u.publication_revision = strict_column<std::optional<std::int64_t>>(row, 3);
  u.state = strict_column<std::string>(row, 4);
  u.committed_url = strict_column<std::optional<std::string>>(row, 5);
  u.error = strict_column<std::optional<std::string>>(row, 6);
  u.updated_at = strict_column<std::string>(row, 7);
  return u;
}

// Reads the remaining rows in query order. The statement must have its parameters bound before the
// call; a query without rows gives an empty vector, not an error.
template <class T, class F>
std::vector<T> collect(Statement& stmt, F&& from_row) {
  std::vector<T> out;
  while (stmt.step()) out.push_back(from_row(stmt));
  return out;
}

}  // namespace

// Finds archived reports as well, since archived_at is not part of the condition; hiding them is
// left to list_reports.
reports::ReportRecord load_report(Connection& conn, std::string_view report_id) {
  Statement stmt = conn.prepare(sql("SELECT ", kReportColumns, " FROM reports WHERE id = ?1"));
  stmt.bind_all(report_id);
  if (!stmt.step()) throw Error("report does not exist");
  return report_from_row(stmt);
}

// Reads the whole table and filters in memory. The limit is applied last, so it counts matching
// reports rather than rows read.
std::vector<reports::ReportRecord> list_reports(Connection& conn, const reports::ReportQuery& query) {
  // The filters below keep this order, so the limit retains the most recently updated matches.
  // updated_at is text and is compared as such, so its values need one sortable format.
  Statement stmt = conn.prepare(sql("SELECT ", kReportColumns, " FROM reports ORDER BY updated_at DESC"));
  std::vector<reports::ReportRecord> all = collect<reports::ReportRecord>(stmt, report_from_row);
  std::vector<reports::ReportRecord> kept;
  std::string needle;
  // A search of blanks only trims to an empty needle, which filters nothing. " GPU " becomes "gpu"
  // and finds the title "Gpu run".
  if (query.search) needle = lower_ascii(trim(*query.search));
  for (reports::ReportRecord& r : all) {
    if (!query.include_archived && r.archived_at) continue;
    if (query.status) {
      // "archived" is judged by archived_at, not by the status column. Archived reports get this
      // far only when include_archived is set, because the check above drops them otherwise.
      if (*query.status == "archived") {
        if (!r.archived_at) continue;
      } else if (reports::report_status_text(r.status) != *query.status) {
        continue;
      }
    }
    if (!needle.empty()) {
      const bool hit = lower_ascii(r.title).find(needle) != std::string::npos ||
                       (r.summary && lower_ascii(*r.summary).find(needle) != std::string::npos);
      if (!hit) continue;
    }
    kept.push_back(std::move(r));
  }
  if (query.limit) {
    // Negative limits become 0 and give an empty list. Cast directly, -1 would become the largest
    // size and lift the limit altogether.
    const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(*query.limit, 0));
    // Shrinks only: resizing to a larger limit would pad the result with blank records.
    if (kept.size() > limit) kept.resize(limit);
  }
  return kept;
}

// The record's archived_at is not written, so setting it before the call has no effect on the new
// row.
void insert_report(Connection& conn, const reports::ReportRecord& r) {
  conn.execute(
      "INSERT INTO reports(id, project_ref, current_revision, title, summary, authors_json, status, created_by, "
      "created_at, updated_at)\nVALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
      r.id, r.project_ref, r.current_revision, r.title, r.summary, list_text(r.authors), status_text(r.status),
      r.created_by, r.created_at, r.updated_at);
}

// Gathers the parent row and then the four child tables. A missing parent row throws, while a
// revision without child rows loads with empty lists.
reports::ReportRevision load_revision(Connection& conn, std::string_view report_id, std::int64_t revision) {
  reports::ReportRevision rev;
  {
    // The inner scope destroys this statement before the child queries are prepared.
    Statement stmt = conn.prepare(
        "SELECT report_id, revision, title, summary, authors_json, status, content_digest, compiler_name, "
        "compiler_version, created_by, created_at FROM report_revisions WHERE report_id = ?1 AND revision = ?2");
    stmt.bind_all(report_id, revision);
    if (!stmt.step()) throw Error("report revision does not exist");
    rev.report_id = strict_column<std::string>(stmt, 0);
    rev.revision = strict_column<std::int64_t>(stmt, 1);
    rev.title = strict_column<std::string>(stmt, 2);
    rev.summary = strict_column<std::optional<std::string>>(stmt, 3);
    rev.authors = text_list(strict_column<std::string>(stmt, 4));
    rev.status = reports::parse_report_status(strict_column<std::string>(stmt, 5));
    rev.content_digest = strict_column<std::optional<std::string>>(stmt, 6);
    rev.compiler_name = strict_column<std::optional<std::string>>(stmt, 7);
    rev.compiler_version = strict_column<std::optional<std::string>>(stmt, 8);
    rev.created_by = strict_column<std::string>(stmt, 9);
    rev.created_at = strict_column<std::string>(stmt, 10);
  }
  Statement blocks = conn.prepare(
      "SELECT block_id, kind, anchor, title, payload_json, source_revision, source_digest, access_state, "
      "integrity_state FROM report_revision_blocks WHERE report_id = ?1 AND revision = ?2 ORDER BY position ASC");
  blocks.bind_all(report_id, revision);
  while (blocks.step()) {
    reports::ReportBlock b;
    b.block_id = strict_column<std::string>(blocks, 0);
    b.kind = strict_column<std::string>(blocks, 1);
    b.anchor = strict_column<std::string>(blocks, 2);
    b.title = strict_column<std::optional<std::string>>(blocks, 3);
    // A payload that does not parse loads as an empty object, so the block keeps its place, id and
    // states.
    b.payload = json_or(strict_column<std::string>(blocks, 4), nlohmann::json::object());
    b.source_revision = strict_column<std::optional<std::string>>(blocks, 5);
    b.source_digest = strict_column<std::optional<std::string>>(blocks, 6);
    b.access_state = strict_column<std::string>(blocks, 7);
    b.integrity_state = strict_column<std::string>(blocks, 8);
    rev.blocks.push_back(std::move(b));
  }
  Statement sources = conn.prepare(
      "SELECT source_id, resource_kind, resource_id, resource_revision, resource_digest, relation, access_state, "
      "integrity_state FROM report_sources WHERE report_id = ?1 AND revision = ?2");
  sources.bind_all(report_id, revision);
  while (sources.step()) {
    reports::ReportSource s;
    s.source_id = strict_column<std::string>(sources, 0);
    s.resource_kind = strict_column<std::string>(sources, 1);
    s.resource_id = strict_column<std::string>(sources, 2);
    s.resource_revision = strict_column<std::optional<std::string>>(sources, 3);
    s.resource_digest = strict_column<std::optional<std::string>>(sources, 4);
    s.relation = strict_column<std::string>(sources, 5);
    s.access_state = strict_column<std::string>(sources, 6);
    s.integrity_state = strict_column<std::string>(sources, 7);
    rev.sources.push_back(std::move(s));
  }
  Statement claims = conn.prepare(
      "SELECT claim_id, statement, status, evidence_json FROM report_claims WHERE report_id = ?1 AND revision = ?2");
  claims.bind_all(report_id, revision);
  while (claims.step()) {
    // Filled by position, so the order must match the fields of ReportClaim. The first three are
    // all text, and the compiler would not notice a swap.
    rev.claims.push_back({strict_column<std::string>(claims, 0), strict_column<std::string>(claims, 1),
                          strict_column<std::string>(claims, 2), text_list(strict_column<std::string>(claims, 3))});
  }
  Statement limitations = conn.prepare(
      "SELECT limitation_id, body FROM report_limitations WHERE report_id = ?1 AND revision = ?2");
  limitations.bind_all(report_id, revision);
  while (limitations.step()) {
    rev.limitations.push_back({strict_column<std::string>(limitations, 0), strict_column<std::string>(limitations, 1)});
  }
  // Computed on each load rather than read from a column. It has to come last, when the child
  // lists are filled, because it is taken from the whole revision.
  rev.edit_digest = reports::edit_digest(rev);
  return rev;
}

// The parent row goes in before its children. For a revision number not used before, the deletes
// in replace_children normally find nothing.
void insert_revision(Connection& conn, const reports::ReportRevision& r) {
  conn.execute(
      "INSERT INTO report_revisions(report_id, revision, title, summary, authors_json, status, content_digest, "
      "compiler_name, compiler_version, created_by, created_at)\nVALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
      r.report_id, r.revision, r.title, r.summary, list_text(r.authors), status_text(r.status), r.content_digest,
      r.compiler_name, r.compiler_version, r.created_by, r.created_at);
  replace_children(conn, r);
}

// Overwrites everything but the key, including created_by and created_at, so the record must carry
// the values to be kept; starting from load_revision does that. The row must already exist: the
// number of updated rows is not checked, and the child rows are written either way.
void replace_revision(Connection& conn, const reports::ReportRevision& r) {
  conn.execute(
      "UPDATE report_revisions SET title = ?1, summary = ?2, authors_json = ?3, status = ?4, content_digest = ?5, "
      "compiler_name = ?6, compiler_version = ?7, created_by = ?8, created_at = ?9 WHERE report_id = ?10 AND "
      "revision = ?11",
      r.title, r.summary, list_text(r.authors), status_text(r.status), r.content_digest, r.compiler_name,
      r.compiler_version, r.created_by, r.created_at, r.report_id, r.revision);
  replace_children(conn, r);
}

// Answers from the parent row alone, without loading the child tables. The text is returned as
// stored, and nullopt means that there is no such revision.
std::optional<std::string> revision_status(Connection& conn, std::string_view report_id, std::int64_t revision) {
  return conn.query_optional<std::string>("SELECT status FROM report_revisions WHERE report_id = ?1 AND revision = ?2",
                                          report_id, revision);
}

// Oldest first. Experiments stored without a report are not found here, because in SQL a NULL
// report_id equals nothing.
std::vector<reports::ExperimentRecord> list_experiments(Connection& conn, std::string_view report_id) {
  Statement stmt = conn.prepare(
      "SELECT experiment_id, report_id, revision, title, hypothesis, status, protocol_digest, arms_json, runs_json, "
      "results_json, evaluator_refs_json, trace_collection_refs_json, claim_refs_json, research_log_refs_json, "
      "limitations_json, created_at, created_by FROM experiment_records WHERE report_id = ?1 ORDER BY created_at ASC");
  stmt.bind_all(report_id);
  return collect<reports::ExperimentRecord>(stmt, experiment_from_row);
}

// A new row gets a NULL revision. On a conflict the existing row keeps its revision, created_at
// and created_by, so the record passed in may differ from what is stored afterwards. The condition
// compares with IS because it treats two NULLs as equal, so an experiment without a report can be
// updated too; with = it could not.
void upsert_experiment(Connection& conn, const reports::ExperimentRecord& e) {
  // The update only touches a row of the same report; a row of another report keeps its
  // content and the write is refused below.
  const std::int64_t changed = conn.execute(
      "INSERT INTO experiment_records(experiment_id, report_id, revision, title, hypothesis, status, protocol_digest, "
      "arms_json, runs_json, results_json, evaluator_refs_json, trace_collection_refs_json, claim_refs_json, "
      "research_log_refs_json, limitations_json, created_at, created_by)\n"
      "VALUES (?1,?2,NULL,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)\n"
      "ON CONFLICT(experiment_id) DO UPDATE SET title = excluded.title, hypothesis = excluded.hypothesis, "
      "status = excluded.status, protocol_digest = excluded.protocol_digest, arms_json = excluded.arms_json, "
      "runs_json = excluded.runs_json, results_json = excluded.results_json, "
      "evaluator_refs_json = excluded.evaluator_refs_json, "
      "trace_collection_refs_json = excluded.trace_collection_refs_json, "
      "claim_refs_json = excluded.claim_refs_json, research_log_refs_json = excluded.research_log_refs_json, "
      "limitations_json = excluded.limitations_json WHERE experiment_records.report_id IS excluded.report_id",
      e.experiment_id, e.report_id, e.title, e.hypothesis, std::string(reports::experiment_status_text(e.status)),
      e.protocol_digest, json::dump_compact(e.arms), json::dump_compact(e.runs), json::dump_compact(e.results),
      json::dump_compact(e.evaluator_refs), json::dump_compact(e.trace_collection_refs),
      json::dump_compact(e.claim_refs), json::dump_compact(e.research_log_refs), json::dump_compact(e.limitations),
      e.created_at, e.created_by);
  // An insert or an accepted update changes one row, a refused update none. If e1 is stored for
  // report r1, writing e1 for r2 gives 0 and ends here.
  if (changed == 0) throw Error("experiment " + e.experiment_id + " belongs to another report");
}

// Ordered by sequence and not by occurred_at, so an entry about an earlier event stays where its
// number puts it.
std::vector<reports::ResearchLogEntry> list_log(Connection& conn, std::string_view report_id) {
  Statement stmt = conn.prepare(
      "SELECT entry_id, report_id, sequence, occurred_at, recorded_at, author, actor_kind, entry_kind, title, body, "
      "tags_json, links_json, claim_effect, supersedes_entry_id, source_digest FROM research_log_entries WHERE "
      "report_id = ?1 ORDER BY sequence ASC");
  stmt.bind_all(report_id);
  return collect<reports::ResearchLogEntry>(stmt, log_from_row);
}

// A check for callers to make before they write. list_log does not apply it, so entries already
// stored under another kind still load.
void validate_log_kind(std::string_view kind) {
  if (!reports::is_research_log_kind(kind)) throw Error("unsupported research log entry kind");
}

// Positions follow kSealColumns, whose twelve columns also match the placeholders in insert_seal.
// The digests next to each other are all text, so a wrong order would go unnoticed by the
// compiler.
reports::ReportSeal seal_from_row(const Statement& row) {
  reports::ReportSeal s;
  s.receipt_digest = strict_column<std::string>(row, 0);
  s.report_id = strict_column<std::string>(row, 1);
  s.report_revision = strict_column<std::int64_t>(row, 2);
  s.schema_version = strict_column<std::string>(row, 3);
  s.compiler_name = strict_column<std::string>(row, 4);
  s.compiler_version = strict_column<std::string>(row, 5);
  s.runtime_digest = strict_column<std::string>(row, 6);
  s.index_digest = strict_column<std::string>(row, 7);
  s.data_digest = strict_column<std::string>(row, 8);
  s.receipt_size_bytes = strict_column<std::int64_t>(row, 9);
  s.total_size_bytes = strict_column<std::int64_t>(row, 10);
  s.created_at = strict_column<std::string>(row, 11);
  return s;
}

// An unknown digest is an ordinary answer here, given as nullopt, whereas load_report and
// load_visibility_request throw.
std::optional<reports::ReportSeal> find_seal(Connection& conn, std::string_view receipt_digest) {
  Statement stmt = conn.prepare(sql("SELECT ", kSealColumns, " FROM report_seals WHERE receipt_digest = ?1"));
  stmt.bind_all(receipt_digest);
  if (!stmt.step()) return std::nullopt;
  return seal_from_row(stmt);
}

// The first seal with a given receipt digest stays: writing the same digest again is ignored and
// leaves the stored row as it was.
reports::ReportSeal insert_seal(Connection& conn, const reports::ReportSeal& s) {
  conn.execute(sql("INSERT OR IGNORE INTO report_seals(", kSealColumns,
                   ")\nVALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"),
               s.receipt_digest, s.report_id, s.report_revision, s.schema_version, s.compiler_name,
               s.compiler_version, s.runtime_digest, s.index_digest, s.data_digest, s.receipt_size_bytes,
               s.total_size_bytes, s.created_at);
  // Reads the row back instead of returning the argument, so a repeated seal answers with the
  // created_at of the first one.
  return *find_seal(conn, s.receipt_digest);
}

// One row per receipt digest, and "committed" is final: the condition on the update leaves such a
// row alone. If an upload is committed and a late attempt then reports an error, the stored URL
// and state remain. The ignored write raises nothing, so a caller that needs the outcome must read
// it with load_upload.
void upsert_upload(Connection& conn, const reports::ReportUpload& u) {
  conn.execute(
      "INSERT INTO report_uploads(receipt_digest, collection_id, publication_id, publication_revision, state, "
      "committed_url, error, updated_at)\nVALUES (?1,?2,?3,?4,?5,?6,?7,?8)\n"
      "ON CONFLICT(receipt_digest) DO UPDATE SET collection_id = excluded.collection_id, "
      "publication_id = excluded.publication_id, publication_revision = excluded.publication_revision, "
      "state = excluded.state, committed_url = excluded.committed_url, error = excluded.error, "
      "updated_at = excluded.updated_at WHERE report_uploads.state <> 'committed'",
      u.receipt_digest, u.collection_id, u.publication_id, u.publication_revision, u.state, u.committed_url, u.error,
      u.updated_at);
}

// nullopt means that no upload was ever recorded for this digest, which differs from a recorded
// one whose error is set.
std::optional<reports::ReportUpload> load_upload(Connection& conn, std::string_view receipt_digest) {
  Statement stmt = conn.prepare(sql("SELECT ", kUploadColumns, " FROM report_uploads WHERE receipt_digest = ?1"));
  stmt.bind_all(receipt_digest);
  if (!stmt.step()) return std::nullopt;
  return upload_from_row(stmt);
}

// The arguments must follow kCommentColumns. Absent optionals are stored as NULL, as
// comment_from_row expects.
void insert_comment(Connection& conn, const reports::ReportComment& c) {
  conn.execute(sql("INSERT INTO report_review_comments(", kCommentColumns, ")\nVALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)"),
               c.comment_id, c.report_id, c.report_revision, c.receipt_digest, c.publication_id, c.anchor, c.body,
               c.author_id, c.created_at);
}

// Without a revision, the comments on all revisions of the report are listed together, oldest
// first.
std::vector<reports::ReportComment> list_comments(Connection& conn, std::string_view report_id,
                                                  std::optional<std::int64_t> revision) {
  // Only the first variant contains ?2, which is why its bind below depends on the same condition;
  // SQLite rejects a bind to a parameter that the statement does not have.
  Statement stmt = conn.prepare(sql("SELECT ", kCommentColumns,
                                    revision ? " FROM report_review_comments WHERE report_id = ?1 AND "
                                               "report_revision = ?2 ORDER BY created_at ASC"
                                             : " FROM report_review_comments WHERE report_id = ?1 ORDER BY "
                                               "created_at ASC"));
  stmt.bind(1, report_id);
  if (revision) stmt.bind(2, *revision);
  return collect<reports::ReportComment>(stmt, comment_from_row);
}

// Positions follow kRequestColumns. Target and status stay plain text and are not checked here.
reports::ReportVisibilityRequest visibility_request_from_row(const Statement& row) {
  reports::ReportVisibilityRequest r;
  r.request_id = strict_column<std::string>(row, 0);
  r.report_id = strict_column<std::string>(row, 1);
  r.report_revision = strict_column<std::int64_t>(row, 2);
  r.receipt_digest = strict_column<std::string>(row, 3);
  r.target = strict_column<std::string>(row, 4);
  r.slug = strict_column<std::optional<std::string>>(row, 5);
  r.reason = strict_column<std::optional<std::string>>(row, 6);
  r.requested_by = strict_column<std::string>(row, 7);
  r.status = strict_column<std::string>(row, 8);
  r.decision_by = strict_column<std::optional<std::string>>(row, 9);
  r.error = strict_column<std::optional<std::string>>(row, 10);
  r.created_at = strict_column<std::string>(row, 11);
  r.updated_at = strict_column<std::string>(row, 12);
  r.expires_at = strict_column<std::string>(row, 13);
  return r;
}

// Returns the request whatever its status, and expires_at is not compared with the current time; a
// caller about to act on the request must look at both.
reports::ReportVisibilityRequest load_visibility_request(Connection& conn, std::string_view request_id) {
  Statement stmt =
      conn.prepare(sql("SELECT ", kRequestColumns, " FROM report_visibility_requests WHERE request_id = ?1"));
  stmt.bind_all(request_id);
  if (!stmt.step()) throw Error("visibility request does not exist");
  return visibility_request_from_row(stmt);
}

void insert_visibility_request(Connection& conn, const reports::ReportVisibilityRequest& r) {
  conn.execute(sql("INSERT INTO report_visibility_requests(", kRequestColumns,
                   ")\nVALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)"),
               r.request_id, r.report_id, r.report_revision, r.receipt_digest, r.target, r.slug, r.reason,
               r.requested_by, r.status, r.decision_by, r.error, r.created_at, r.updated_at, r.expires_at);
}

// Newest first, unlike the comments. Without a report id the requests of all reports are listed.
std::vector<reports::ReportVisibilityRequest> list_visibility_requests(Connection& conn,
                                                                       const std::optional<std::string>& report_id) {
  Statement stmt = conn.prepare(sql("SELECT ", kRequestColumns,
                                    report_id ? " FROM report_visibility_requests WHERE report_id = ?1 ORDER BY "
                                                "created_at DESC"
                                              : " FROM report_visibility_requests ORDER BY created_at DESC"));
  // The unfiltered query has no parameter, so there is nothing to bind in that case.
  if (report_id) stmt.bind(1, *report_id);
  return collect<reports::ReportVisibilityRequest>(stmt, visibility_request_from_row);
}

// Accepts 1 to 96 lower-case ASCII letters, digits and single inner hyphens. "q3-results" passes;
// "-q3", "q3--results" and "Q3" do not.
bool valid_report_slug(std::string_view slug) {
  // The test for empty must stay first, since front() and back() are undefined on an empty view.
  if (slug.empty() || slug.size() > 96 || slug.front() == '-' || slug.back() == '-') return false;
  if (slug.find("--") != std::string_view::npos) return false;
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace orvex::report_registry
