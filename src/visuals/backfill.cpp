/*
 * Rewrites older bindings into the canonical envelope, one row at a time. The candidate rows are
 * first read into memory; each is then parsed, canonicalized and, if its shape was upgraded,
 * written in a transaction of its own. A row that cannot be parsed or canonicalized is logged,
 * counted and skipped, while a database error ends the run and leaves earlier rows committed.
 * Upgraded text matches the canonical opening, so a later run does not select it again. The
 * connection must not be inside a transaction on entry, because SQLite refuses a nested BEGIN.
 */
#include "visuals/backfill.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "storage/columns.h"
#include "visuals/bindings.h"
#include "visuals/json_digest.h"

namespace orvex::visuals {
namespace {

using nlohmann::json;

// The canonical envelope written as compact JSON with sorted keys always begins with this.
constexpr std::string_view kCanonicalOpeningPattern = "{\"schemaVersion\":\"orvex.visual-bindings.v1\"%";

struct StoredRow {
  std::string id;
  std::int64_t current_revision = 0;
  std::string bindings_json;
  std::string metadata_json;
};

// Collects every row before returning, so the scan statement is gone by the time write_upgrade
// changes the same table. The test is on text alone: an envelope with other spacing or key order
// is selected too and sorted out later by its shape. A NULL bindings_json is not selected, since
// NOT LIKE then yields NULL.
std::vector<StoredRow> select_rows(storage::Connection& conn) {
  storage::Statement select = with_context("prepare visual bindings backfill scan", [&] {
    return conn.prepare(
        "SELECT id, current_revision, bindings_json, metadata_json FROM visuals WHERE bindings_json NOT LIKE ?1");
  });
  with_context("scan visual bindings", [&] { select.bind(1, kCanonicalOpeningPattern); });
  return with_context("read visual bindings", [&] {
    std::vector<StoredRow> rows;
    while (select.step()) {
      rows.push_back(StoredRow{storage::strict_column<std::string>(select, 0),
                               storage::strict_column<std::int64_t>(select, 1),
                               storage::strict_column<std::string>(select, 2),
                               storage::strict_column<std::string>(select, 3)});
    }
    return rows;
  });
}

// The current revision's digest before the rewrite; null when missing, NULL or unreadable.
json previous_digest(storage::Connection& conn, const StoredRow& row) {
  // The outer optional tells whether the revision row exists, the inner one whether its digest is
  // NULL. The value only feeds the upgrade note, so a failed read gives null instead of stopping
  // the upgrade.
  try {
    std::optional<std::optional<std::string>> digest = conn.query_optional<std::optional<std::string>>(
        "SELECT bindings_digest FROM visual_revisions WHERE visual_id = ?1 AND revision = ?2", row.id,
        row.current_revision);
    if (digest && *digest) return **digest;
  } catch (const Error&) {
  }
  return nullptr;
}

// The visual's metadata with the upgrade note set; metadata that is not a JSON object is
// replaced by an object holding only the note.
json upgraded_metadata(const StoredRow& row, const CanonicalBindings& canonical, json previous) {
  // Other metadata members are kept; a note left by an earlier upgrade is overwritten.
  std::optional<json> metadata = orvex::json::try_parse_value(row.metadata_json);
  if (!metadata || !metadata->is_object()) metadata = json::object();
  (*metadata)["bindingsUpgrade"] = json{
      {"form", std::string(bindings_shape_text(canonical.shape))},
      {"previousBindingsDigest", std::move(previous)},
      {"revision", row.current_revision},
      {"schemaVersion", std::string(kBindingsSchema)},
      {"slots", canonical.upgraded_slots},
      {"upgradedAt", time::now_rfc3339()},
  };
  return std::move(*metadata);
}

// Writes the row's envelope and metadata, and the current revision's envelope and digest, in
// one immediate transaction: a failure between the two cannot leave a row whose bindings look
// canonical (and so are never selected again) while its revision keeps the old ones.
void write_upgrade(storage::Connection& conn, const StoredRow& row, const std::string& bindings_text,
                   const std::string& metadata_text, const std::string& digest) {
  try {
    with_context("write canonical visual bindings", [&] {
      // IMMEDIATE takes the write lock here, so a competing writer is met before either update has
      // run.
      conn.execute_batch("BEGIN IMMEDIATE");
      conn.execute("UPDATE visuals SET bindings_json = ?2, metadata_json = ?3 WHERE id = ?1", row.id, bindings_text,
                   metadata_text);
    });
    with_context("re-stamp canonical revision digest", [&] {
      conn.execute(
          "UPDATE visual_revisions SET bindings_json = ?3, bindings_digest = ?4 WHERE visual_id = ?1 AND revision = ?2",
          row.id, row.current_revision, bindings_text, digest);
      conn.execute_batch("COMMIT");
    });
  } catch (...) {
    // No transaction is open when BEGIN itself failed or SQLite has already rolled back by itself,
    // and a ROLLBACK would then be an error.
    if (conn.in_transaction()) {
      try {
        conn.execute_batch("ROLLBACK");
      } catch (const Error&) {
      }
    }
    // Rethrows the original failure; an error from the ROLLBACK was swallowed above so that it
    // cannot replace it.
    throw;
  }
}

}  // namespace

BackfillResult canonicalize_persisted_bindings(storage::Connection& conn, std::ostream& log) {
  BackfillResult result;
  for (const StoredRow& row : select_rows(conn)) {
    ++result.scanned;
    json stored;
    try {
      stored = orvex::json::parse_value(row.bindings_json);
    } catch (const Error& e) {
      log << "orvex-desktop: visual " << row.id << " has unparseable bindings: " << e.chain() << "\n" << std::flush;
      ++result.refused;
      continue;
    }
    CanonicalBindings canonical;
    try {
      canonical = canonicalize_bindings(stored);
    } catch (const Error& e) {
      log << "orvex-desktop: visual " << row.id << " bindings cannot be upgraded to " << kBindingsSchema << ": "
          << e.chain() << "\n"
          << std::flush;
      ++result.refused;
      continue;
    }
    // Nothing to rewrite, and neither counter moves, so scanned can exceed upgraded plus refused.
    // A row holding {} takes this path: it is selected on each run, gives scanned 1, upgraded 0,
    // refused 0, and keeps its text.
    if (canonical.shape == BindingsShape::Canonical) continue;

    const std::string bindings_text =
        with_context("serialize canonical bindings", [&] { return orvex::json::canonical(canonical.envelope, false); });
    // The old digest has to be read before write_upgrade, which overwrites it in the same revision
    // row.
    const json metadata = upgraded_metadata(row, canonical, previous_digest(conn, row));
    const std::string metadata_text =
        with_context("serialize visual metadata", [&] { return orvex::json::canonical(metadata, false); });
    // The digest is taken from the same envelope that was serialized into bindings_text, so the
    // revision's text and digest agree.
    write_upgrade(conn, row, bindings_text, metadata_text, digest_json(canonical.envelope));
    log << "orvex-desktop: upgraded visual " << row.id << " rev " << row.current_revision << " bindings ("
        << bindings_shape_text(canonical.shape) << ")\n"
        << std::flush;
    ++result.upgraded;
  }
  return result;
}

}  // namespace orvex::visuals
