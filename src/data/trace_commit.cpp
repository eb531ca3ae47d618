/*
 * Writes one inspected input into the trace tables and, unless it was seen before, into the
 * journal. An accepted input gets a trace_imports row; a trusted one also gets its bundle, traces,
 * memberships, index rows, assets and projections, with the bundle first and the projections last,
 * because they adjust asset rows. The inserts are upserts, so a repeated import refreshes the rows
 * it finds instead of adding more. The duplicate test has to come before them, as the rows they
 * write would answer it.
 */
#include "data/trace_commit.h"

#include <limits>

#include "core/error.h"
#include "core/json.h"
#include "data/digests.h"
#include "storage/journal.h"

namespace orvex::data {

namespace {

constexpr std::string_view kBundleSchema = "orvex.trace-bundle.v1";
constexpr std::string_view kProjectorVersion = "orvex-containers";

// SQLite integers are signed 64-bit: 9223372036854775807 passes and one more throws, where a bare
// cast would turn it negative.
std::int64_t as_sql_integer(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw Error("byte size " + std::to_string(value) + " does not fit the database");
  }
  return static_cast<std::int64_t>(value);
}

bool is_media_type(const std::string& media_type) {
  return media_type.starts_with("image/") || media_type.starts_with("audio/") || media_type.starts_with("video/");
}

// Computed once per bundle and given to each of its traces, so the flags tell what the bundle
// holds and not which trace it belongs to.
struct BundleFlags {
  bool media = false;
  bool evidence = false;
};

BundleFlags bundle_flags(const std::vector<InspectedAsset>& assets) {
  BundleFlags flags;
  for (const InspectedAsset& a : assets) {
    // An asset marked unavailable does not count: an unavailable image/png leaves media false.
    if (!a.available) continue;
    flags.media = flags.media || is_media_type(a.media_type);
    flags.evidence = flags.evidence || a.kind == "evidence";
  }
  return flags;
}

// A trusted input repeats when both digests match one bundle row: the same bundle in a different
// archive counts as new. An untrusted one is compared by input digest, compatibility level and
// validation status, so the same file with a new status is journaled again.
bool is_duplicate(storage::Connection& conn, const CommitInput& in) {
  if (in.trusted) {
    return conn.query_value<std::int64_t>(
               "SELECT EXISTS(SELECT 1 FROM trace_bundles WHERE bundle_digest=?1 AND archive_digest=?2)",
               *in.bundle_digest, *in.archive_digest) != 0;
  }
  return conn.query_value<std::int64_t>(
             "SELECT EXISTS(SELECT 1 FROM trace_imports WHERE input_digest=?1 AND compatibility_level=?2 "
             "AND validation_status=?3)",
             in.input_digest, in.compatibility_level, in.validation_status) != 0;
}

// On a repeated input digest the new findings replace the old, but a stored path or source_uri is
// kept when the new one is NULL. source_kind and imported_at are not in the update list and keep
// their first values.
void upsert_import(storage::Connection& conn, const CommitInput& in) {
  conn.execute(
      "INSERT INTO trace_imports (input_digest, stored_path, source_kind, source_uri, compatibility_level, "
      "validation_status, detected_schema, detected_bundle_digest, byte_size, imported_at, error_json, metadata_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(input_digest) DO UPDATE SET "
      "stored_path=COALESCE(excluded.stored_path, trace_imports.stored_path), "
      "source_uri=COALESCE(excluded.source_uri, trace_imports.source_uri), "
      "compatibility_level=excluded.compatibility_level, validation_status=excluded.validation_status, "
      "detected_schema=excluded.detected_schema, detected_bundle_digest=excluded.detected_bundle_digest, "
      "byte_size=excluded.byte_size, error_json=excluded.error_json, metadata_json=excluded.metadata_json",
      in.input_digest, in.stored_path, in.source_kind, in.source_uri, in.compatibility_level, in.validation_status,
      kInspectionSchema, in.bundle_digest, as_sql_integer(in.import_byte_size), in.imported_at,
      json::dump_compact(in.errors), json::dump_compact(in.document));
}

// The three dereferences rely on the check at the top of commit_inspected_trace. As with imports,
// a NULL source_uri does not erase a stored one, and source_kind, schema_version and imported_at
// stay as first written. object_count is the number of assets listed, available or not.
void upsert_bundle(storage::Connection& conn, const CommitInput& in) {
  conn.execute(
      "INSERT INTO trace_bundles (bundle_digest, archive_digest, archive_path, schema_version, compatibility_level, "
      "validation_status, self_contained, source_kind, source_uri, object_count, byte_size, imported_at, "
      "metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9, ?10, ?11, ?12) "
      "ON CONFLICT(bundle_digest) DO UPDATE SET archive_digest=excluded.archive_digest, "
      "archive_path=excluded.archive_path, compatibility_level=excluded.compatibility_level, "
      "validation_status=excluded.validation_status, self_contained=1, "
      "source_uri=COALESCE(excluded.source_uri, trace_bundles.source_uri), object_count=excluded.object_count, "
      "byte_size=excluded.byte_size, metadata_json=excluded.metadata_json",
      *in.bundle_digest, *in.archive_digest, *in.archive_path, kBundleSchema, in.compatibility_level,
      in.validation_status, in.source_kind, in.source_uri, static_cast<std::int64_t>(in.assets.size()),
      as_sql_integer(in.bundle_byte_size), in.imported_at, json::dump_compact(in.document));
}

// Absent values are written as null, so a missing count can be told from a real 0 here;
// upsert_index stores 0 for both.
nlohmann::json trace_metadata(const CommitInput& in, const InspectedTrace& t, const BundleFlags& flags) {
  return {
      {"schemaVersion", t.schema_version.value_or("orvex.trace.v5")},
      {"bundleDigest", json::or_null(in.bundle_digest)},
      {"archiveDigest", json::or_null(in.archive_digest)},
      {"compatibilityLevel", in.compatibility_level},
      {"captureId", json::or_null(t.capture_id)},
      {"sourceFormat", json::or_null(t.source_format)},
      {"producer", json::or_null(t.producer)},
      {"model", json::or_null(t.model)},
      {"provider", json::or_null(t.provider)},
      {"harness", json::or_null(t.harness)},
      {"benchmark", json::or_null(t.benchmark)},
      {"taskId", json::or_null(t.task_id)},
      {"seed", json::or_null(t.seed)},
      {"terminalReason", json::or_null(t.terminal_reason)},
      {"lifecycleStatus", json::or_null(t.lifecycle_status)},
      {"captureStatus", json::or_null(t.capture_status)},
      {"costUsd", json::or_null(t.cost_usd)},
      {"promptTokens", json::or_null(t.prompt_tokens)},
      {"completionTokens", json::or_null(t.completion_tokens)},
      {"spanCount", json::or_null(t.span_count)},
      {"eventCount", json::or_null(t.event_count)},
      {"toolCallCount", json::or_null(t.tool_call_count)},
      {"errorCount", json::or_null(t.error_count)},
      {"durationMs", json::or_null(t.duration_ms)},
      {"hasMedia", flags.media},
      {"hasEvidence", flags.evidence},
  };
}

// The trace's id, model, provider, benchmark and task, those present joined by one blank.
std::string search_text(const InspectedTrace& t) {
  // Trace id "t1", model "m" and task "k" without provider or benchmark give "t1 m k". A present
  // but empty part still adds its blank.
  std::string out = t.trace_id;
  for (const auto* part : {&t.model, &t.provider, &t.benchmark, &t.task_id}) {
    if (*part) out += " " + **part;
  }
  return out;
}

// The conflict is on the digest, and then just path and metadata_json change: title, reward and
// created_at keep the values of the first import. A title given with the input is used for every
// trace of the bundle; otherwise the trace id is the title.
void upsert_trace_row(storage::Connection& conn, const CommitInput& in, const InspectedTrace& t,
                      const std::string& row_id, const std::string& digest, const BundleFlags& flags) {
  conn.execute(
      "INSERT INTO traces (id, digest, title, source, reward, metrics_json, path, metadata_json, created_at) "
      "VALUES (?1, ?2, ?3, 'import', ?4, '[]', ?5, ?6, ?7) "
      "ON CONFLICT(digest) DO UPDATE SET path=excluded.path, metadata_json=excluded.metadata_json",
      row_id, digest, in.title.value_or(t.trace_id), t.reward, *in.archive_path,
      json::dump_compact(trace_metadata(in, t, flags)), in.imported_at);
}

// Ties the trace to this bundle. The key is bundle and trace digest together, so one trace can
// belong to several bundles, while a repeated import of the same bundle updates its row in place.
void upsert_member(storage::Connection& conn, const CommitInput& in, const InspectedTrace& t, const std::string& row_id,
                   const std::string& digest) {
  conn.execute(
      "INSERT INTO trace_bundle_members (bundle_digest, trace_row_id, trace_digest, trace_id, capture_id, "
      "binding_digest, sealed_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(bundle_digest, trace_digest) DO UPDATE SET trace_row_id=excluded.trace_row_id, "
      "trace_id=excluded.trace_id, capture_id=excluded.capture_id, binding_digest=excluded.binding_digest, "
      "sealed_path=excluded.sealed_path",
      *in.bundle_digest, row_id, digest, t.trace_id, t.capture_id, t.binding_digest, t.sealed_path);
}

// One row per trace digest, however many bundles hold the trace. Values are bound by position, so
// the order in bind_all must follow the 27 columns.
void upsert_index(storage::Connection& conn, const InspectedTrace& t, const std::string& digest,
                  const BundleFlags& flags) {
  storage::Statement stmt = conn.prepare(
      "INSERT INTO trace_index (trace_digest, projector_version, trace_kind, producer, model, provider, harness, "
      "benchmark, task_id, seed, terminal_reason, lifecycle_status, capture_status, reward, cost_usd, prompt_tokens, "
      "completion_tokens, span_count, event_count, tool_call_count, error_count, started_at, ended_at, duration_ms, "
      "has_media, has_evidence, search_text) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27) "
      "ON CONFLICT(trace_digest) DO UPDATE SET projector_version=excluded.projector_version, "
      "trace_kind=excluded.trace_kind, producer=excluded.producer, model=excluded.model, "
      "provider=excluded.provider, harness=excluded.harness, benchmark=excluded.benchmark, "
      "task_id=excluded.task_id, seed=excluded.seed, terminal_reason=excluded.terminal_reason, "
      "lifecycle_status=excluded.lifecycle_status, capture_status=excluded.capture_status, "
      "reward=excluded.reward, cost_usd=excluded.cost_usd, prompt_tokens=excluded.prompt_tokens, "
      "completion_tokens=excluded.completion_tokens, span_count=excluded.span_count, "
      "event_count=excluded.event_count, tool_call_count=excluded.tool_call_count, "
      "error_count=excluded.error_count, started_at=excluded.started_at, ended_at=excluded.ended_at, "
      "duration_ms=excluded.duration_ms, search_text=excluded.search_text");
  // The four counts fall back to 0, which keeps the row readable for run_trace_query: it reads the
  // event, tool call and error counts with integer_column, not with the optional reader.
  stmt.bind_all(digest, kInspectionSchema, t.trace_kind, t.producer, t.model, t.provider, t.harness, t.benchmark,
                t.task_id, t.seed, t.terminal_reason, t.lifecycle_status, t.capture_status, t.reward, t.cost_usd,
                t.prompt_tokens, t.completion_tokens, t.span_count.value_or(0), t.event_count.value_or(0),
                t.tool_call_count.value_or(0), t.error_count.value_or(0), t.started_at, t.ended_at, t.duration_ms,
                flags.media ? 1 : 0, flags.evidence ? 1 : 0, search_text(t));
  stmt.run();
}

TraceRecord commit_trace(storage::Connection& conn, const CommitInput& in, const InspectedTrace& t,
                         const BundleFlags& flags) {
  std::string digest = qualified_sha256(t.trace_digest);
  // An existing row keeps its id, which need not have the derived form, and the membership row
  // then points to it. Otherwise the id comes from the digest, so the same trace gets the same id
  // wherever it is imported.
  std::string row_id = conn.query_optional<std::string>("SELECT id FROM traces WHERE digest=?1", digest)
                           .value_or(imported_trace_id(digest));
  upsert_trace_row(conn, in, t, row_id, digest, flags);
  upsert_member(conn, in, t, row_id, digest);
  upsert_index(conn, t, digest, flags);
  // Read back rather than built from t, since after a conflict the row keeps older values such as
  // its title.
  std::optional<TraceRecord> record = load_trace(conn, row_id);
  if (!record) throw Error("load imported trace");
  return std::move(*record);
}

void upsert_asset(storage::Connection& conn, const std::string& bundle_digest, const InspectedAsset& a) {
  std::string bytes_digest = qualified_sha256(*a.bytes_digest);
  std::optional<std::string> semantic_digest;
  if (a.semantic_digest) semantic_digest = qualified_sha256(*a.semantic_digest);
  // Missing wins over verified: an asset that is verified but not available is stored as missing.
  const char* availability = !a.available ? "missing" : a.verified ? "verified" : "available";
  conn.execute(
      "INSERT INTO trace_assets (bundle_digest, relative_path, kind, role, bytes_digest, semantic_digest, "
      "media_type, byte_size, availability) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(bundle_digest, relative_path) DO UPDATE SET kind=excluded.kind, role=excluded.role, "
      "bytes_digest=excluded.bytes_digest, semantic_digest=excluded.semantic_digest, "
      "media_type=excluded.media_type, byte_size=excluded.byte_size, availability=excluded.availability",
      bundle_digest, a.relative_path, a.kind, a.role, bytes_digest, semantic_digest, a.media_type,
      a.byte_size.value_or(0), availability);
}

// The caller has checked that format, digest and source trace digest are set. The role update runs
// after upsert_asset because that call creates the row and writes the asset's own role over it;
// for a path without a projection asset it changes nothing.
void cache_projection(storage::Connection& conn, const CommitInput& in, const InspectedProjection& p) {
  std::string kind = projection_consumer_kind(*p.format);
  conn.execute("UPDATE trace_assets SET role=?1 WHERE bundle_digest=?2 AND relative_path=?3 AND kind='projection'",
               kind, *in.bundle_digest, p.path);
  std::string source = qualified_sha256(*p.source_trace_digest);
  std::string payload = qualified_sha256(*p.digest);
  conn.execute(
      "INSERT INTO trace_projection_cache (trace_digest, projection_kind, projection_schema, projector_version, "
      "source_digest, payload_digest, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(trace_digest, projection_kind, projector_version) DO UPDATE SET "
      "projection_schema=excluded.projection_schema, source_digest=excluded.source_digest, "
      "payload_digest=excluded.payload_digest, created_at=excluded.created_at",
      source, kind, *p.format, kProjectorVersion, source, payload, in.imported_at);
}

storage::AppEvent journal_commit(storage::Connection& conn, const CommitInput& in, std::size_t trace_count) {
  storage::EventAppend append;
  append.kind = in.trusted ? "trace.bundle.imported" : "trace.bundle.quarantined";
  append.source = storage::EventSource::Local;
  append.created_at = in.imported_at;
  append.payload = {
      {"archiveDigest", json::or_null(in.archive_digest)},
      {"bundleDigest", json::or_null(in.bundle_digest)},
      {"compatibilityLevel", in.compatibility_level},
      {"inputDigest", in.input_digest},
      {"traceCount", trace_count},
      {"trusted", in.trusted},
  };
  return storage::append_event(conn, append);
}

}  // namespace

// Skips the first seven characters of the digest and keeps up to 24 after them, so a full digest
// gives 8 + 24 = 32 characters. A digest shorter than seven characters makes substr throw.
std::string imported_trace_id(const std::string& digest) { return "tracev5_" + digest.substr(7, 24); }

CommitResult commit_inspected_trace(storage::Connection& conn, const CommitInput& in) {
  // Checked before the first write, since upsert_bundle and the steps after it dereference these
  // three.
  if (in.trusted && !(in.bundle_digest && in.archive_digest && in.archive_path)) {
    throw Error("a trusted trace bundle needs its bundle digest, archive digest and archive path");
  }
  CommitResult result;
  result.duplicate = is_duplicate(conn, in);
  upsert_import(conn, in);
  if (in.trusted) {
    upsert_bundle(conn, in);
    BundleFlags flags = bundle_flags(in.assets);
    for (const InspectedTrace& t : in.traces) result.traces.push_back(commit_trace(conn, in, t, flags));
    for (const InspectedAsset& a : in.assets) {
      // Assets without a bytes digest get no row, though upsert_bundle counted them in
      // object_count.
      if (a.bytes_digest) upsert_asset(conn, *in.bundle_digest, a);
    }
    for (const InspectedProjection& p : in.projections) {
      if (p.available && p.verified && p.digest && p.format && p.source_trace_digest) cache_projection(conn, in, p);
    }
  }
  // A duplicate refreshes its rows without a second event. A quarantined input reports a
  // traceCount of 0, as its traces are not committed.
  if (!result.duplicate) result.event = journal_commit(conn, in, result.traces.size());
  return result;
}

}  // namespace orvex::data
