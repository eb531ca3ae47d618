/*
 * Keeps reports with their revisions, seals, experiments, log, comments and visibility requests in
 * the database, and the sealed files in the content store. A report row is a head that names its
 * current revision: edits rewrite a draft in place, sealing freezes it, and the next edit opens
 * the following number. A seal is built outside the write transaction, so the draft's edit digest
 * is compared again before anything is stored. A visibility request is tied to one seal and must
 * be approved before its hosted step can be finished. Creating, updating, archiving, restoring and
 * sealing journal their event in the transaction that makes the change.
 */
#include "report_registry/registry.h"

#include <algorithm>

#include "core/digest.h"
#include "artifacts/seal_files.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "report_registry/reader.h"
#include "report_registry/sealing.h"
#include "report_registry/store.h"
#include "report_registry/visibility_claim.h"
#include "storage/journal.h"

namespace orvex::report_registry {
namespace {

using storage::Connection;

// Must be called with the connection of the transaction that makes the change, so that a rollback
// takes the event away as well.
storage::AppEvent journal(Connection& conn, std::string kind, nlohmann::json payload) {
  storage::EventAppend append;
  append.source = storage::EventSource::Report;
  append.kind = std::move(kind);
  append.payload = std::move(payload);
  return storage::append_event(conn, append);
}

std::string new_id(std::string_view prefix) { return std::string(prefix) + uuid_v4_simple(); }

std::string rfc3339(std::chrono::system_clock::time_point t) { return time::format_rfc3339(t); }

void validate_blocks(const std::vector<reports::ReportBlock>& blocks) {
  for (const reports::ReportBlock& block : blocks) reports::validate_block(block);
}

// The change a write made, read back inside its transaction: the head with the draft's edit
// digest and the current revision as stored.
ReportChange written(Connection& conn, std::string_view report_id, storage::AppEvent event) {
  // Call this after the rows are written and in the same transaction; the caller then gets what
  // the database holds, not what was meant to be stored.
  reports::ReportRecord report = load_report(conn, report_id);
  reports::ReportRevision revision = load_revision(conn, report_id, report.current_revision);
  // The edit digest belongs to the revision and is copied to the head here, before the next line
  // moves the revision away.
  report.edit_digest = revision.edit_digest;
  return ReportChange{std::move(report), std::move(revision), std::move(event)};
}

std::string changed_since_read(std::int64_t revision) {
  return "report revision conflict: revision " + std::to_string(revision) + " changed since it was read";
}

}  // namespace

nlohmann::json event_json(const storage::AppEvent& event) { return event; }

// Database, store and visual seals are handed in ready to use; the methods are const and keep
// their state in the database and the store, not in this object.
ReportRegistry::ReportRegistry(storage::Database database, storage::ContentStore store,
                               std::shared_ptr<const VisualSeals> visuals)
    : database_(std::move(database)), store_(std::move(store)), visuals_(std::move(visuals)) {}

// --- reports and revisions ------------------------------------------------------------------

ReportChange ReportRegistry::create(const reports::ReportCreateRequest& request) const {
  const std::string now = time::now_rfc3339();
  // A blank id counts as none and gets a generated one. A given id is not trimmed, so " rep_a"
  // with a leading space fails the prefix test below.
  const std::string id = request.id && !is_blank(*request.id) ? *request.id : new_id("rep_");
  if (!id.starts_with("rep_")) throw Error("report id must start with rep_");
  // The defaults stand in for an absent list only; an empty list that was given counts as the
  // caller's choice.
  std::vector<reports::ReportBlock> blocks = request.blocks ? *request.blocks : reports::default_blocks();
  // Runs before the validation, so the blocks it adds are checked too.
  ensure_appendix_blocks(blocks);
  validate_blocks(blocks);

  reports::ReportRecord report;
  report.id = id;
  report.project_ref = request.project_ref;
  report.title = request.title && !is_blank(*request.title) ? *request.title : "Untitled report";
  report.summary = request.summary;
  report.authors = request.authors ? *request.authors : std::vector<std::string>{"user"};
  report.created_by = request.created_by.value_or("user");
  report.created_at = now;
  report.updated_at = now;

  // The first revision repeats the head's title, summary and authors, because the head mirrors its
  // current revision and the two must agree from the start.
  reports::ReportRevision revision;
  revision.report_id = id;
  revision.title = report.title;
  revision.summary = report.summary;
  revision.authors = report.authors;
  revision.blocks = std::move(blocks);
  revision.created_by = report.created_by;
  revision.created_at = now;

  return database_.run_transaction([&](Connection& conn) {
    // A named id that is taken is the caller's to change (the tools' create names ids).
    if (conn.query_optional<std::string>("SELECT id FROM reports WHERE id = ?1", id)) {
      throw Error("report " + id + " already exists");
    }
    insert_report(conn, report);
    insert_revision(conn, revision);
    // The event is appended first, as an argument, and the rows are then read back for the result.
    return written(conn, id, journal(conn, "report.created", {{"reportId", id}, {"revision", 1}}));
  });
}

ReportChange ReportRegistry::update(std::string_view report_id, const reports::ReportUpdateRequest& request) const {
  return write_update(report_id, request, nullptr);
}

// The request built here carries nothing but the revision guard, so title, authors and the other
// fields stay as stored. The callback runs inside the write transaction on the blocks read there,
// which is why it need not bring a copy of its own.
ReportChange ReportRegistry::edit_blocks(std::string_view report_id, const BlockEdit& edit,
                                         std::optional<std::int64_t> expected_revision) const {
  reports::ReportUpdateRequest guard;
  guard.expected_revision = expected_revision;
  return write_update(report_id, guard, &edit);
}

// Starts from a copy of the stored current revision, lays the request's fields over it, lets the
// callback change the blocks, and writes the result back under the same number or, after a seal,
// under the next. `edit` may be null. A throw at any step rolls the whole update back.
ReportChange ReportRegistry::write_update(std::string_view report_id, const reports::ReportUpdateRequest& request,
                                          const BlockEdit* edit) const {
  const std::string now = time::now_rfc3339();
  // The head and the revision are read inside the write transaction, so the checks hold for the
  // revision that is written over and the fields the request leaves alone are the stored ones:
  // a write made between this update's read and its own is never undone by it.
  return database_.run_transaction([&](Connection& conn) {
    const reports::ReportRecord head = load_report(conn, report_id);
    if (head.archived_at) throw Error("archived reports must be restored before editing");
    // Compares the revision number alone. A draft keeps its number through many saves, so this
    // notices a new revision but not a changed draft.
    if (request.expected_revision && *request.expected_revision != head.current_revision) {
      throw Error("report revision conflict: expected " + std::to_string(*request.expected_revision) + ", current " +
                  std::to_string(head.current_revision));
    }
    reports::ReportRevision working = load_revision(conn, report_id, head.current_revision);
    // Catches what the number cannot: if revision 3 is read and another window saves it again, it
    // is still 3, but its edit digest differs and the update is refused.
    if (request.base_digest && *request.base_digest != working.edit_digest) {
      throw Error(changed_since_read(head.current_revision));
    }
    // An edit of a sealed head opens a new draft: sealed revision 3 stays as it is and the edit
    // goes into revision 4. The content digest and compiler fields describe the sealed text and
    // are cleared so that the draft does not claim them.
    if (working.status == reports::ReportStatus::Sealed) {
      working.revision += 1;
      working.status = reports::ReportStatus::Draft;
      working.content_digest.reset();
      working.compiler_name.reset();
      working.compiler_version.reset();
      working.created_at = now;
    }
    // An absent field keeps the stored value. A field that is present replaces it, even with an
    // empty text or an empty list.
    if (request.title) working.title = *request.title;
    if (request.summary) working.summary = *request.summary;
    if (request.authors) working.authors = *request.authors;
    if (request.blocks) {
      validate_blocks(*request.blocks);
      working.blocks = *request.blocks;
    }
    // Runs after a block list from the request has been applied, so the callback would see that
    // list. What it returns is validated as well, since it can hold anything.
    if (edit != nullptr) {
      working.blocks = (*edit)(std::move(working.blocks));
      validate_blocks(working.blocks);
    }
    if (request.sources) working.sources = *request.sources;
    if (request.claims) working.claims = *request.claims;
    if (request.limitations) working.limitations = *request.limitations;
    // Comes after both ways of changing blocks, so a save that drops the appendix blocks does not
    // lose them.
    ensure_appendix_blocks(working.blocks);

    // Looks at the row that is about to be written, not at the head. For a number that has no row
    // yet the status is absent, which does not equal "sealed", so a new draft passes.
    if (revision_status(conn, working.report_id, working.revision) == std::optional<std::string>("sealed")) {
      throw Error("sealed report revisions are immutable");
    }
    // An equal number means the draft is rewritten in place; a different one means that the branch
    // for sealed revisions above has raised it and the row does not exist yet.
    if (head.current_revision == working.revision) {
      replace_revision(conn, working);
    } else {
      insert_revision(conn, working);
    }
    // Brings the head in line with the revision just written. COALESCE keeps the stored project
    // when the request names none, so an update can change the project but not clear it. The
    // status returns to draft even when the head was sealed before.
    conn.execute(
        "UPDATE reports SET title = ?1, summary = ?2, authors_json = ?3, current_revision = ?4, status = 'draft', "
        "project_ref = COALESCE(?5, project_ref), updated_at = ?6 WHERE id = ?7",
        working.title, working.summary, json::dump_compact(nlohmann::json(working.authors)), working.revision,
        request.project_ref, now, report_id);
    return written(conn, report_id,
                   journal(conn, "report.updated", {{"reportId", report_id}, {"revision", working.revision}}));
  });
}

reports::ReportRecord ReportRegistry::get(std::string_view report_id) const {
  return database_.run([&](Connection& conn) { return load_report(conn, report_id); });
}

std::vector<reports::ReportRecord> ReportRegistry::list(const reports::ReportQuery& query) const {
  return database_.run([&](Connection& conn) { return list_reports(conn, query); });
}

reports::ReportRevision ReportRegistry::get_revision(std::string_view report_id,
                                                     std::optional<std::int64_t> revision) const {
  // Head and revision are read on one connection in one call. Without a number, the head's current
  // revision is meant.
  return database_.run([&](Connection& conn) {
    const reports::ReportRecord report = load_report(conn, report_id);
    return load_revision(conn, report_id, revision.value_or(report.current_revision));
  });
}

reports::ReportRecord ReportRegistry::set_archived(std::string_view report_id, bool archived) const {
  const std::string now = time::now_rfc3339();
  return database_.run_transaction([&](Connection& conn) {
    // The result is dropped; the call is there for its check of the id. The UPDATE alone would
    // match no row for an unknown report and still succeed.
    load_report(conn, report_id);
    // Restoring writes NULL. Archiving a report that is already archived sets the time anew. The
    // revision is left alone in both cases.
    conn.execute("UPDATE reports SET archived_at = ?1, updated_at = ?2 WHERE id = ?3",
                 archived ? std::optional<std::string>(now) : std::nullopt, now, report_id);
    journal(conn, archived ? "report.archived" : "report.restored", {{"reportId", report_id}});
    return load_report(conn, report_id);
  });
}

// --- seals ----------------------------------------------------------------------------------

namespace {

// Picks the latest seal by creation time when a revision has more than one, and gives nothing when
// it has none.
std::optional<reports::ReportSeal> newest_seal(Connection& conn, std::string_view report_id, std::int64_t revision) {
  storage::Statement stmt = conn.prepare("SELECT " + std::string(kSealColumns) +
                                         " FROM report_seals WHERE report_id = ?1 AND report_revision = ?2 "
                                         "ORDER BY created_at DESC LIMIT 1");
  stmt.bind_all(report_id, revision);
  if (!stmt.step()) return std::nullopt;
  return seal_from_row(stmt);
}

}  // namespace

// Works in three steps: read the revision and check that it may be sealed, build the complete
// bundle in memory, then compare with the database again and store everything in one transaction.
// Sealing a revision that already has a seal returns that seal without an event, so repeating the
// call is harmless.
SealResult ReportRegistry::seal(std::string_view report_id, std::int64_t revision_number,
                                const std::optional<std::string>& base_digest) const {
  reports::ReportRevision revision = get_revision(report_id, revision_number);
  // What the bundle is built from; the final write checks the draft still holds exactly this.
  const std::optional<std::string> sealed_from = revision.edit_digest;
  // Decided before the base digest is compared, so a caller with an outdated digest still gets the
  // existing seal. A revision marked sealed that has no seal row goes on to the checks below.
  if (revision.status == reports::ReportStatus::Sealed) {
    if (std::optional<reports::ReportSeal> existing = seal_for_revision(report_id, revision_number)) {
      return {std::move(*existing), std::nullopt};
    }
  }
  // The caller seals what it saw, or nothing: a change made since its read (the agent's block,
  // another window's save) is shown to it before it is sealed.
  if (base_digest && *base_digest != sealed_from) throw Error(changed_since_read(revision_number));
  // Only the head is sealed: sealing an older draft would move the head back to it and make the
  // newer revision unreachable.
  if (get(report_id).current_revision != revision_number) {
    throw Error("only the current report revision can be sealed");
  }
  // Both lists are read in one call and used twice, to freeze the blocks and as parts of the data
  // document, so the two places show the same records.
  const auto [experiments, log] = database_.run([&](Connection& conn) {
    return std::make_pair(report_registry::list_experiments(conn, report_id), list_log(conn, report_id));
  });

  std::vector<reports::ReportBlock> blocks = freeze_blocks(revision.blocks, experiments, log);
  ensure_appendix_blocks(blocks);
  // The order matters: old outlines are removed first so that none is listed in the new one, the
  // new one is generated from the finished list including the appendix, and it goes to the front,
  // where the code below expects it.
  std::erase_if(blocks, [](const reports::ReportBlock& b) { return b.kind == reports::kOutlineBlock; });
  blocks.insert(blocks.begin(), reports::generated_outline(blocks));
  for (reports::ReportBlock& block : blocks) {
    // The outline is generated from the other blocks and is left out of the evidence step.
    if (block.kind != reports::kOutlineBlock) resolve_evidence_state(block, visuals_.get());
  }
  // The blocks are scanned before they are hashed or placed in a document. The second scan below
  // covers the whole data document, and with it the experiments, the log and the limitations.
  scan_forbidden(nlohmann::json(blocks), "$");
  for (const std::string& text : missing_limitations(blocks)) {
    // Compares the exact text, so a limitation the author already wrote, or one kept from an
    // earlier seal, is not added twice.
    const bool known = std::any_of(revision.limitations.begin(), revision.limitations.end(),
                                   [&](const reports::ReportLimitation& l) { return l.body == text; });
    if (!known) revision.limitations.push_back({new_id("lim_"), text});
  }
  revision.blocks = std::move(blocks);
  revision.status = reports::ReportStatus::Sealed;
  revision.compiler_name = std::string(kCompilerName);
  revision.compiler_version = std::string(kCompilerVersion);
  // Blocks, limitations, status and compiler must be final by now: changing them afterwards would
  // part the digest from the content that is stored. The canonical form makes equal content hash
  // equally.
  revision.content_digest = sha256_hex(json::canonical(canonical_revision(revision), true));

  const nlohmann::json compiler = {{"name", kCompilerName}, {"version", kCompilerVersion}};
  nlohmann::json outline = nullptr;
  // The front block is the outline inserted above. Without an "items" member the data document
  // carries null for the outline.
  if (const nlohmann::json& payload = revision.blocks.front().payload; payload.is_object() && payload.contains("items")) {
    outline = payload.at("items");
  }
  nlohmann::json data = {{"schema_version", reports::kReportBundleSchema},
                         {"revision", canonical_revision(revision)},
                         {"outline", outline},
                         {"experiments", experiments},
                         {"research_log", log},
                         {"compiler", compiler}};
  scan_forbidden(data, "$");
  artifacts::BundleParts parts;
  // One value goes into the page and into the receipt, so the two agree on which script the page
  // contains.
  parts.runtime_digest = report_runtime_digest();
  parts.index_html = build_index_html(data, parts.runtime_digest);
  // The finished page is tested here, while a refusal still costs nothing: neither a row nor a
  // file has been written.
  refuse_network_html(parts.index_html);
  parts.data = std::move(data);
  parts.data_media_type = kDataMediaType;
  parts.receipt = {{"schema_version", reports::kReportBundleSchema},
                   {"report_id", revision.report_id},
                   {"revision", revision.revision},
                   {"content_digest", *revision.content_digest},
                   {"compiler", compiler},
                   {"runtime_digest", parts.runtime_digest}};
  // The files are complete before the transaction begins, so the write lock is not held while the
  // page is built and hashed.
  const artifacts::BundleFiles files = artifacts::assemble_bundle(std::move(parts));

  return database_.run_transaction([&](Connection& conn) -> SealResult {
    // The bundle was built outside the transaction. A write that came in meanwhile (a save, a
    // tool's block) was acknowledged: writing the revision read earlier would undo it.
    const reports::ReportRecord head = load_report(conn, report_id);
    const reports::ReportRevision stored = load_revision(conn, report_id, revision_number);
    // Asked before the conflict test, so that the slower of two seals of one draft gets the
    // other's result and not a conflict.
    if (stored.status == reports::ReportStatus::Sealed) {
      // Another seal of the same draft committed first.
      if (std::optional<reports::ReportSeal> existing = newest_seal(conn, report_id, revision_number)) {
        return {std::move(*existing), std::nullopt};
      }
    }
    // Both parts are needed: the number shows that a newer revision exists, the digest that the
    // same draft was saved again in the meantime.
    if (head.current_revision != revision_number || stored.edit_digest != sealed_from) {
      throw Error("report revision conflict: revision " + std::to_string(revision_number) +
                  " changed while it was being sealed; nothing was sealed, seal it again to include that change");
    }
    // The files go to the content store only once the seal holds, so a refused attempt leaves
    // none behind; a failure here rolls the rows back.
    reports::ReportSeal seal;
    // Fills only the part of the seal that it shares with other sealed artifacts; the report's id
    // and revision are not among those facts and are set right after.
    static_cast<visuals::SealFacts&>(seal) = artifacts::store_bundle(
        store_, kReportBundleKind, files, reports::kReportBundleSchema, "local report CAS digest verification failed");
    seal.report_id = std::string(report_id);
    seal.report_revision = revision_number;
    // Overwrites the draft's row under its own number with the frozen blocks, the sealed status
    // and the content digest.
    replace_revision(conn, revision);
    // The head takes the seal's creation time as its update time, so both show the same moment.
    conn.execute(
        "UPDATE reports SET status = 'sealed', current_revision = ?1, title = ?2, summary = ?3, updated_at = ?4 "
        "WHERE id = ?5",
        revision.revision, revision.title, revision.summary, seal.created_at, report_id);
    // The event and the result are built from the row that the insert hands back, not from the
    // record that was passed in.
    reports::ReportSeal row = insert_seal(conn, seal);
    storage::AppEvent event = journal(
        conn, "report.sealed",
        {{"reportId", row.report_id}, {"revision", row.report_revision}, {"receiptDigest", row.receipt_digest}});
    return SealResult{std::move(row), std::move(event)};
  });
}

std::optional<reports::ReportSeal> ReportRegistry::seal_for_revision(std::string_view report_id,
                                                                     std::int64_t revision) const {
  return database_.run([&](Connection& conn) { return newest_seal(conn, report_id, revision); });
}

// The row comes from the database and the documents from the content store, so a seal can be
// opened only while both are there. `seal` is moved last because loading the files still needs it.
reports::ReportSealBundle ReportRegistry::get_seal(std::string_view receipt_digest) const {
  std::optional<reports::ReportSeal> seal =
      database_.run([&](Connection& conn) { return find_seal(conn, receipt_digest); });
  if (!seal) throw Error("report seal does not exist");
  artifacts::SealedDocuments documents =
      artifacts::load_bundle(store_, kReportBundleKind, *seal, "sealed report index.html must be UTF-8");
  reports::ReportSealBundle bundle;
  bundle.index_html = std::move(documents.index_html);
  bundle.data = std::move(documents.data);
  bundle.receipt = std::move(documents.receipt);
  bundle.seal = std::move(*seal);
  return bundle;
}

std::vector<reports::ReportSeal> ReportRegistry::list_seals(const std::optional<std::string>& report_id) const {
  return database_.run([&](Connection& conn) {
    // For one report the newest revision comes first and its newest seal within it; across all
    // reports the order is by time alone, since revision numbers of different reports do not
    // compare.
    storage::Statement stmt = conn.prepare(
        "SELECT " + std::string(kSealColumns) +
        (report_id ? " FROM report_seals WHERE report_id = ?1 ORDER BY report_revision DESC, created_at DESC"
                   : " FROM report_seals ORDER BY created_at DESC"));
    // The statement without a filter has no placeholder, so binding is tied to the same condition
    // that chose the text.
    if (report_id) stmt.bind(1, *report_id);
    std::vector<reports::ReportSeal> out;
    while (stmt.step()) out.push_back(seal_from_row(stmt));
    return out;
  });
}

// Left and right keep their order through the comparison. An unknown digest on either side throws
// before anything is compared.
reports::ReportRevisionCompare ReportRegistry::compare_seals(std::string_view left, std::string_view right) const {
  reports::ReportSealBundle l = get_seal(left);
  reports::ReportSealBundle r = get_seal(right);
  return reports::compare_seals(std::move(l), std::move(r));
}

// --- experiments, research log, comments ----------------------------------------------------

reports::ExperimentRecord ReportRegistry::upsert_experiment(std::string_view report_id,
                                                            const reports::ExperimentRecordUpsert& upsert) const {
  // The record is completed before the database is touched, and the caller gets this record back,
  // not a fresh read of the row.
  reports::ExperimentRecord record =
      reports::experiment_from_upsert(std::string(report_id), upsert, time::now_rfc3339());
  database_.run([&](Connection& conn) {
    // Stands before the write so that no experiment is stored for a report that does not exist.
    load_report(conn, report_id);
    report_registry::upsert_experiment(conn, record);
  });
  return record;
}

std::vector<reports::ExperimentRecord> ReportRegistry::list_experiments(std::string_view report_id) const {
  return database_.run([&](Connection& conn) { return report_registry::list_experiments(conn, report_id); });
}

reports::ResearchLogEntry ReportRegistry::append_research_log(std::string_view report_id,
                                                              const reports::ResearchLogAppend& append) const {
  // A malformed entry is refused before a sequence number is worked out for it.
  reports::check_log_append(append);
  const std::string recorded_at = time::now_rfc3339();
  return database_.run([&](Connection& conn) {
    load_report(conn, report_id);
    if (append.supersedes_entry_id) {
      // The lookup includes the report, so an entry can supersede only one from the same log; the
      // id of another report's entry counts as missing.
      const auto found = conn.query_optional<std::string>(
          "SELECT entry_id FROM research_log_entries WHERE entry_id = ?1 AND report_id = ?2",
          *append.supersedes_entry_id, report_id);
      if (!found) throw Error("research log supersession target is missing");
    }
    // Numbers run separately for each report: the first entry gets 1, and with 7 as the highest
    // stored number the next gets 8.
    const std::int64_t next =
        conn.query_value<std::int64_t>("SELECT COALESCE(MAX(sequence), 0) + 1 FROM research_log_entries WHERE "
                                       "report_id = ?1",
                                       report_id);
    reports::ResearchLogEntry entry = reports::log_entry_from_append(std::string(report_id), next, recorded_at, append);
    // Entries appended here have no source digest, so that column is written as NULL.
    conn.execute(
        "INSERT INTO research_log_entries(entry_id, report_id, sequence, occurred_at, recorded_at, author, "
        "actor_kind, entry_kind, title, body, tags_json, links_json, claim_effect, supersedes_entry_id, "
        "source_digest)\nVALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,NULL)",
        entry.entry_id, entry.report_id, entry.sequence, entry.occurred_at, entry.recorded_at, entry.author,
        entry.actor_kind, entry.entry_kind, entry.title, entry.body, json::dump_compact(nlohmann::json(entry.tags)),
        json::dump_compact(entry.links), entry.claim_effect, entry.supersedes_entry_id);
    return entry;
  });
}

std::vector<reports::ResearchLogEntry> ReportRegistry::list_research_log(std::string_view report_id) const {
  return database_.run([&](Connection& conn) { return list_log(conn, report_id); });
}

reports::ReportComment ReportRegistry::create_comment(std::string_view report_id, std::int64_t revision,
                                                      const reports::ReportCommentCreate& request) const {
  // The comment is tied to the revision number it was written on and does not move along when the
  // report gets a newer one.
  reports::ReportComment comment =
      reports::comment_from_request(std::string(report_id), revision, request, time::now_rfc3339());
  database_.run([&](Connection& conn) { insert_comment(conn, comment); });
  return comment;
}

std::vector<reports::ReportComment> ReportRegistry::list_comments(std::string_view report_id,
                                                                  std::optional<std::int64_t> revision) const {
  return database_.run([&](Connection& conn) { return report_registry::list_comments(conn, report_id, revision); });
}

// --- visibility requests --------------------------------------------------------------------

reports::ReportVisibilityRequest ReportRegistry::request_visibility(
    std::string_view report_id, const reports::ReportVisibilityRequestCreate& create) const {
  // Loads the sealed files too, so a seal whose bundle cannot be opened fails here, before someone
  // is asked to approve it.
  const reports::ReportSealBundle bundle = get_seal(create.receipt_digest);
  const reports::ReportRecord report = get(report_id);
  // A seal of another report, or of an older revision, is refused: once the head is at revision 4,
  // revision 3 can no longer be put up for approval.
  if (bundle.seal.report_id != report_id || bundle.seal.report_revision != report.current_revision) {
    throw Error("visibility approval requires the current sealed Report revision");
  }
  if (report.archived_at) throw Error("archived reports cannot change visibility");
  if (create.target != "private" && create.target != "public" && create.target != "unpublished") {
    throw Error("visibility target must be private, public, or unpublished");
  }
  // The slug is trimmed and stored for any target, but its form is checked for "public" alone, the
  // one target that requires it.
  std::optional<std::string> slug;
  if (create.slug) slug = std::string(trim(*create.slug));
  if (create.target == "public" && (!slug || !valid_report_slug(*slug))) {
    throw Error("public visibility requires a lowercase kebab-case slug");
  }
  const auto now = std::chrono::system_clock::now();
  // The digest and the revision are copied from the seal, so the approval concerns exactly these
  // files even if the report changes later. Creation, update and expiry derive from one clock
  // reading, and a request made at 09:00 lapses at 09:00 the next day.
  reports::ReportVisibilityRequest request;
  request.request_id = new_id("rvr_");
  request.report_id = std::string(report_id);
  request.report_revision = bundle.seal.report_revision;
  request.receipt_digest = bundle.seal.receipt_digest;
  request.target = create.target;
  request.slug = slug;
  request.reason = create.reason;
  request.requested_by = create.requested_by.value_or("agent");
  request.status = "pending";
  request.created_at = rfc3339(now);
  request.updated_at = request.created_at;
  request.expires_at = rfc3339(now + std::chrono::hours(24));
  database_.run_transaction([&](Connection& conn) { insert_visibility_request(conn, request); });
  return request;
}

std::vector<reports::ReportVisibilityRequest> ReportRegistry::list_visibility_requests(
    const std::optional<std::string>& report_id) const {
  return database_.run([&](Connection& conn) { return report_registry::list_visibility_requests(conn, report_id); });
}

// Moves a pending request to approved, denied or expired. An approval is just recorded here; the
// hosted step follows outside, and its outcome is reported through finish_visibility.
reports::ReportVisibilityRequest ReportRegistry::decide_visibility(
    std::string_view request_id, bool approve, std::string_view decided_by,
    std::chrono::system_clock::time_point decided_at) const {
  const std::string when = rfc3339(decided_at);
  // The expiry is kept although the decision fails, so it runs in a transaction of its own.
  struct Outcome {
    // Filled exactly when `expired` is false.
    std::optional<reports::ReportVisibilityRequest> decided;
    bool expired = false;
  };
  const Outcome outcome = database_.run_transaction([&](Connection& conn) {
    const reports::ReportVisibilityRequest request = load_visibility_request(conn, request_id);
    // Checked inside the transaction, so a second decision on the same request finds the first one
    // and is refused.
    if (request.status != "pending") throw Error("visibility request is no longer pending");
    // The times are compared as text, which works only while both are written by the same
    // formatter in the same form. A decision at exactly the expiry time still counts.
    if (request.expires_at < when) {
      conn.execute("UPDATE report_visibility_requests SET status='expired', updated_at=?1 WHERE request_id=?2", when,
                   request_id);
      return Outcome{std::nullopt, true};
    }
    // Checked again because the report may have been edited or archived since the request was
    // made. The throw rolls back, so the request stays pending. A denial is subject to the same
    // test.
    const reports::ReportRecord report = load_report(conn, request.report_id);
    if (report.current_revision != request.report_revision || report.archived_at) {
      throw Error("visibility request no longer matches the current Report revision");
    }
    conn.execute("UPDATE report_visibility_requests SET status=?1, decision_by=?2, updated_at=?3 WHERE request_id=?4",
                 approve ? "approved" : "denied", decided_by, when, request_id);
    return Outcome{load_visibility_request(conn, request_id), false};
  });
  // Thrown after the commit; inside the transaction it would have undone the "expired" status.
  if (outcome.expired) throw Error("visibility request expired");
  return *outcome.decided;
}

// Records how the hosted step ended. Without an error the request becomes "executed"; with one it
// becomes "failed" and keeps the text.
reports::ReportVisibilityRequest ReportRegistry::finish_visibility(std::string_view request_id,
                                                                   const std::optional<std::string>& error) const {
  return database_.run_transaction([&](Connection& conn) {
    const reports::ReportVisibilityRequest request = load_visibility_request(conn, request_id);
    // A request that recovery took for abandoned still gets what its hosted step really did: a
    // publication that exists must not stay recorded as failed.
    const bool recovered = request.status == "failed" && request.error == kInterruptedMessage;
    if (request.status != "approved" && !recovered) throw Error("only an approved visibility request can execute");
    // The error column is written in both cases, so a success that arrives after recovery also
    // clears the interruption message.
    conn.execute("UPDATE report_visibility_requests SET status=?1, error=?2, updated_at=?3 WHERE request_id=?4",
                 error ? "failed" : "executed", error, time::now_rfc3339(), request_id);
    return load_visibility_request(conn, request_id);
  });
}

// Marks approved requests as failed when their step was abandoned, for instance because the
// process ended. Two signs are needed: the row has not changed for longer than the limit, and
// nobody holds the claim. Returns how many rows were changed.
std::size_t ReportRegistry::recover_interrupted_visibility(std::chrono::system_clock::time_point now) const {
  const std::string before = rfc3339(now - kApprovedStaleAfter);
  const std::string when = rfc3339(now);
  // Candidates are collected first, so the claims are tried after this read has finished.
  const std::vector<std::string> candidates = database_.run([&](Connection& conn) {
    storage::Statement stmt =
        conn.prepare("SELECT request_id FROM report_visibility_requests WHERE status='approved' AND updated_at < ?1");
    stmt.bind_all(before);
    std::vector<std::string> ids;
    while (stmt.step()) ids.push_back(stmt.column_text(0));
    return ids;
  });
  const std::filesystem::path folder = VisibilityStepClaim::folder_for(database_.path());
  std::size_t recovered = 0;
  for (const std::string& id : candidates) {
    // A request whose claim is held is still being carried out by a live process.
    std::optional<VisibilityStepClaim> claim = VisibilityStepClaim::try_claim(folder, id);
    // The claim object lives until the end of the pass, so the step cannot be claimed elsewhere
    // while its row is being changed.
    if (!claim) continue;
    // The conditions of the first query are repeated because the step may have finished between
    // the two; such a row no longer matches, is left alone and adds 0 to the count.
    recovered += static_cast<std::size_t>(database_.run_transaction([&](Connection& conn) {
      return conn.execute(
          "UPDATE report_visibility_requests SET status='failed', error=?1, updated_at=?2 WHERE request_id=?3 AND "
          "status='approved' AND updated_at < ?4",
          kInterruptedMessage, when, id, before);
    }));
  }
  return recovered;
}

// Uses the same folder as the recovery above, which is what lets the two exclude each other. The
// caller must keep the claim while the hosted step runs; an empty result means that it could not
// be had.
std::optional<VisibilityStepClaim> ReportRegistry::claim_visibility_step(std::string_view request_id) const {
  return VisibilityStepClaim::try_claim(VisibilityStepClaim::folder_for(database_.path()), request_id);
}

// --- uploads --------------------------------------------------------------------------------

std::optional<reports::ReportUpload> ReportRegistry::upload_status(std::string_view receipt_digest) const {
  // An empty result means that no upload has been recorded for the seal; share_seal treats this
  // like an unfinished one and starts at "prepared".
  return database_.run([&](Connection& conn) { return load_upload(conn, receipt_digest); });
}

// Writes the row without an event, which suits the states on the way and failures. A commit goes
// through the transaction in share_seal, because it must be journaled together with its row.
void ReportRegistry::write_upload(const reports::ReportUpload& upload) const {
  database_.run([&](Connection& conn) { upsert_upload(conn, upload); });
}

}  // namespace orvex::report_registry
