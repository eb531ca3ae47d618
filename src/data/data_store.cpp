/*
 * Runs the store's database work through closures or a short-lived ContainerStore, and carries a
 * trace import from its inspected input to its committed record. An import passes through
 * inspect_input, then prepare_commit, which copies bytes into the content store and settles
 * digests and trust, and last one transaction that records the result. The file copying is
 * finished before that transaction opens, so it is not held up by large files. A projection is
 * looked up as cached first and derived from an archive only when that lookup finds nothing.
 */
#include "data/data_store.h"

#include "core/digest.h"
#include "core/error.h"
#include "core/time.h"
#include "data/digests.h"

namespace orvex::data {

namespace {

// Checks the digests, stores the input and (when trusted) the archive, decides trust and
// assembles what the commit records. The files are stored as streams, never read whole.
CommitInput prepare_commit(const TraceBundleIngestRequest& request, const InspectedInput& input,
                           const storage::ContentStore& store, std::uint64_t max_bytes) {
  const TraceBundleInspection& inspection = input.inspection;
  CommitInput commit;
  // The digest given by the inspection takes precedence. Without one the digest must come from the
  // archive, so an input with neither is refused before anything is stored.
  if (inspection.source_bytes_digest) {
    commit.input_digest = qualified_sha256(*inspection.source_bytes_digest);
  } else if (!input.archive_file) {
    throw Error("trace inspection omitted the input digest");
  }
  // The stored input: the file's own bytes when it is a file, else the archive the tool wrote.
  const std::optional<std::filesystem::path>& kept = input.source_file ? input.source_file : input.archive_file;
  // Stays empty for a folder whose inspection gave a digest but no archive: nothing is stored
  // then, stored_path keeps its initial value and the import size is recorded as 0.
  std::optional<storage::ContentStore::PutFile> stored;
  if (kept) {
    const std::string what = input.source_file ? "trace input " + kept->string() : std::string("trace archive");
    stored = store.put_file("trace_imports", *kept, max_bytes, input_too_large(what, max_bytes));
    commit.stored_path = store.path_for("trace_imports", stored->digest).string();
  }
  // For a folder the stored file is the archive itself, so its digest is reused rather than
  // computed again. The dereferences hold because the first check has already required an archive
  // in this case.
  if (!inspection.source_bytes_digest) {
    commit.input_digest =
        "sha256:" + (input.source_file ? sha256_file_hex(*input.archive_file) : stored->digest);
  }
  // Compares the bytes just stored with the input digest, so a file that changed after its
  // inspection is not recorded under the earlier digest. A source file always fills stored, which
  // makes the dereference valid.
  if (input.source_file && "sha256:" + stored->digest != commit.input_digest) {
    throw Error("orvex-containers input digest did not match the supplied file bytes");
  }
  commit.validation_status = validation_is_valid(inspection.validation) ? "valid" : "invalid";
  commit.trusted = is_trusted(input);
  if (inspection.bundle_digest) commit.bundle_digest = qualified_sha256(*inspection.bundle_digest);
  std::uint64_t archive_size = 0;
  // An untrusted archive is measured too; without an archive the recorded bundle size is 0.
  if (input.archive_file) {
    std::error_code ec;
    archive_size = std::filesystem::file_size(*input.archive_file, ec);
    if (ec) throw Error(ec.message()).context("read " + input.archive_file->string());
  }
  // is_trusted has already required archive_file and archive_digest, which are dereferenced here
  // without another check, so loosening that rule would break this block. An untrusted archive
  // gets no copy under "traces" and no archive_path.
  if (commit.trusted) {
    storage::ContentStore::PutFile archive =
        store.put_file("traces", *input.archive_file, max_bytes, input_too_large("trace archive", max_bytes));
    std::string expected = qualified_sha256(*inspection.archive_digest);
    // The store's digest is bare hex, hence the added prefix. The other side was lowercased by
    // qualified_sha256, so the two texts compare directly.
    if ("sha256:" + archive.digest != expected) {
      throw Error("verified archive digest did not match orvex-containers inspection");
    }
    commit.archive_digest = expected;
    commit.archive_path = store.path_for("traces", archive.digest).string();
  }
  commit.imported_at = time::now_rfc3339();
  commit.compatibility_level = inspection.compatibility;
  // A source kind named in the request overrides the one the inspection found.
  commit.source_kind = request.source_kind.value_or(inspection.input_kind);
  commit.assets = inspection.assets;
  commit.traces = inspection.traces;
  commit.projections = inspection.projections;
  commit.source_uri = request.source_uri.value_or(request.source_path);
  commit.title = request.title;
  if (inspection.validation.is_object() && inspection.validation.contains("issues")) {
    commit.errors = inspection.validation["issues"];
  }
  commit.document = input.document;
  commit.import_byte_size = stored ? stored->size : 0;
  commit.bundle_byte_size = archive_size;
  return commit;
}

}  // namespace

DataStore::DataStore(std::filesystem::path content_root, storage::Database database, TraceToolSettings tool)
    : content_root_(std::move(content_root)), database_(std::move(database)), tool_(std::move(tool)) {}

std::vector<TraceRecord> DataStore::list_traces() const {
  // The data:: qualifier is needed: inside the class the plain name finds the member function,
  // which takes no connection.
  return database_.run([](storage::Connection& conn) { return data::list_traces(conn); });
}

TraceRecord DataStore::get_trace(std::string_view key) const {
  std::optional<TraceRecord> found = database_.run([key](storage::Connection& conn) { return load_trace(conn, key); });
  if (!found) throw Error("trace not found: " + std::string(key));
  return std::move(*found);
}

DataCounts DataStore::counts() const {
  return database_.run([](storage::Connection& conn) { return count_rows(conn); });
}

std::vector<UsageEntry> DataStore::list_usage(std::int64_t limit) const {
  return database_.run([limit](storage::Connection& conn) { return data::list_usage(conn, limit); });
}

QuerySnapshot DataStore::query_traces(const TraceQuery& query, std::string queried_at) const {
  CompiledQuery compiled = query.compile();
  TraceQueryRows rows = database_.run([&](storage::Connection& conn) { return run_trace_query(conn, compiled); });
  QuerySnapshot snapshot = build_snapshot(query, std::move(rows), std::move(queried_at));
  // This is a separate database call made after the read has ended, so traces committed in between
  // are not in the snapshot. If the insert throws, the caller gets no snapshot even though the
  // query succeeded.
  database_.run([&](storage::Connection& conn) { insert_query_snapshot(conn, snapshot); });
  return snapshot;
}

QuerySnapshot DataStore::query_snapshot(std::string_view snapshot_id) const {
  return database_.run([snapshot_id](storage::Connection& conn) { return load_query_snapshot(conn, snapshot_id); });
}

CommitResult DataStore::commit_inspected_trace(const CommitInput& input) const {
  return database_.run_transaction(
      [&](storage::Connection& conn) { return data::commit_inspected_trace(conn, input); });
}

IngestOutcome DataStore::ingest_trace_bundle(const TraceBundleIngestRequest& request) const {
  InspectedInput input = inspect_input(request.source_path, staging_root(), tool_);
  // input must outlive this call: it shares ownership of the staging folder in which the tool's
  // archive lies.
  CommitInput commit = prepare_commit(request, input, content_store(), tool_.max_input_bytes);
  CommitResult committed = commit_inspected_trace(commit);
  IngestOutcome out;
  out.result.compatibility_level = commit.compatibility_level;
  out.result.trusted = commit.trusted;
  out.result.duplicate = committed.duplicate;
  out.result.input_digest = commit.input_digest;
  out.result.bundle_digest = commit.bundle_digest;
  out.result.archive_digest = commit.archive_digest;
  out.result.traces = std::move(committed.traces);
  out.result.validation = input.inspection.validation;
  out.event = std::move(committed.event);
  return out;
}

ContainerWrite DataStore::upsert_container(const ContainerUpsert& upsert) const {
  return ContainerStore(database_).upsert_container(upsert);
}

ContainerWrite DataStore::update_container_hydration(std::string_view container_id, std::string_view status,
                                                     const nlohmann::json& health, const nlohmann::json& metadata,
                                                     const std::optional<std::string>& task_family) const {
  return ContainerStore(database_).update_container_hydration(container_id, status, health, metadata, task_family);
}

ContainerWrite DataStore::update_container_last_rollout(std::string_view container_id,
                                                        std::string_view rollout_id) const {
  return ContainerStore(database_).update_container_last_rollout(container_id, rollout_id);
}

ContainerDeployment DataStore::get_container(std::string_view container_id) const {
  return ContainerStore(database_).get_container(container_id);
}

std::vector<ContainerDeployment> DataStore::list_containers() const {
  return ContainerStore(database_).list_containers();
}

ResolvedTraceProjection DataStore::resolve_trace_projection(std::string_view trace_digest,
                                                            std::string_view projection_kind) const {
  ResolvedTraceProjection out;
  // Normalised first, so a malformed digest throws before any database work and both lookups use
  // the same form. For example, 64 uppercase digits without a prefix become "sha256:" and those
  // digits in lowercase.
  out.trace_digest = qualified_sha256(trace_digest);
  out.projection_kind = std::string(projection_kind);
  std::optional<CachedProjection> cached = database_.run(
      [&](storage::Connection& conn) { return find_cached_projection(conn, out.trace_digest, projection_kind); });
  if (cached) {
    out.projection_schema = std::move(cached->projection_schema);
    out.payload_digest = std::move(cached->payload_digest);
    // The payload is read before relative_path is moved out on the next line; swapping the two
    // would pass a moved-from path. A failed read throws and does not fall through to derivation.
    out.payload = read_archived_payload(cached->archive_path, cached->relative_path);
    out.relative_path = std::move(cached->relative_path);
    return out;
  }
  std::optional<std::string> archive =
      database_.run([&](storage::Connection& conn) { return find_trusted_archive(conn, out.trace_digest); });
  if (!archive) throw Error("trusted Rirur V5 archive not found for " + out.trace_digest);
  // Runs outside any database closure and receives no database handle, so the result is returned
  // without being recorded as a cached projection.
  DerivedTraceProjection derived =
      project_trace_archive(staging_root(), *archive, out.trace_digest, projection_kind, tool_);
  out.projection_schema = std::move(derived.projection_schema);
  out.payload_digest = std::move(derived.payload_digest);
  out.relative_path = std::move(derived.relative_path);
  out.payload = std::move(derived.payload);
  return out;
}

}  // namespace orvex::data
