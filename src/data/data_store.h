// The data store: the one object through which the application reads and writes traces, trace
// bundles and their projections, trace query snapshots, evaluation containers and the usage
// listing. It holds the
// content store's root and the database handle (a path), keeps no connection, cache or lock,
// and never changes after creation, so any number of threads may use it at once.
//
// Every operation blocks its caller: it hands one closure to Database::run (reads) or
// Database::run_transaction (writes), which opens a fresh connection on a worker thread.
// Writers journal their event inside the transaction and return it; the caller broadcasts it
// after the commit. Nothing here broadcasts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "data/container_store.h"
#include "data/ingest.h"
#include "data/projection.h"
#include "data/query_snapshot.h"
#include "data/trace_commit.h"
#include "data/trace_query.h"
#include "data/trace_tool.h"
#include "data/traces.h"
#include "data/usage.h"
#include "storage/content_store.h"
#include "storage/database.h"

namespace orvex::data {

class DataStore {
 public:
  /// `content_root` is the content store's root (the data root's store folder); `tool` says
  /// where the trace tool is found and how long a run of it may take.
  DataStore(std::filesystem::path content_root, storage::Database database, TraceToolSettings tool = {});

  const std::filesystem::path& content_root() const { return content_root_; }
  storage::ContentStore content_store() const { return storage::ContentStore(content_root_); }
  const storage::Database& database() const { return database_; }
  /// Where ingest and projection make their temporary folders: ".trace-staging" in the root.
  std::filesystem::path staging_root() const { return staging_root_of(content_root_); }
  static std::filesystem::path staging_root_of(const std::filesystem::path& content_root) {
    return content_root / ".trace-staging";
  }

  /// Every trace, newest first (created_at descending, then id).
  std::vector<TraceRecord> list_traces() const;
  /// The trace whose id or digest equals `key` exactly; fails with "trace not found: {key}".
  TraceRecord get_trace(std::string_view key) const;
  /// The sizes of the containers, traces and usage_records tables.
  DataCounts counts() const;
  /// The newest usage entries, at most `limit` clamped to 1..2000.
  std::vector<UsageEntry> list_usage(std::int64_t limit) const;

  /// Compiles the query (a failure ends the call before any database work), runs it on one
  /// connection and stores the snapshot on a second; returns the snapshot as built, carrying
  /// `queried_at`.
  QuerySnapshot query_traces(const TraceQuery& query, std::string queried_at) const;
  /// The stored snapshot; fails with "query snapshot not found: {id}".
  QuerySnapshot query_snapshot(std::string_view snapshot_id) const;

  /// Records an inspected input in one immediate transaction (see trace_commit.h) and returns
  /// the traces read back, the journaled event (to broadcast after this returns) and whether
  /// the same input had been committed before.
  CommitResult commit_inspected_trace(const CommitInput& input) const;

  /// Inspects, stores and commits one trace input. Files stored in the content store before a
  /// failed commit stay there (each content is kept once).
  IngestOutcome ingest_trace_bundle(const TraceBundleIngestRequest& request) const;

  // The container operations of ContainerStore (container_store.h) over this store's database:
  // each writer journals its event in its transaction and returns it, for the caller to
  // broadcast; an unknown id fails with "container not found: {id}".
  ContainerWrite upsert_container(const ContainerUpsert& upsert) const;
  ContainerWrite update_container_hydration(std::string_view container_id, std::string_view status,
                                            const nlohmann::json& health, const nlohmann::json& metadata,
                                            const std::optional<std::string>& task_family) const;
  ContainerWrite update_container_last_rollout(std::string_view container_id, std::string_view rollout_id) const;
  ContainerDeployment get_container(std::string_view container_id) const;
  std::vector<ContainerDeployment> list_containers() const;

  /// One projection of one trace: read from the newest trusted archive whose import cached it,
  /// else derived by the trace tool from the newest trusted archive holding the trace. Fails
  /// with "invalid sha256 digest: {digest}", "trusted Rirur V5 archive not found for {digest}"
  /// or the reading and derivation failures.
  ResolvedTraceProjection resolve_trace_projection(std::string_view trace_digest,
                                                   std::string_view projection_kind) const;

 private:
  std::filesystem::path content_root_;
  storage::Database database_;
  TraceToolSettings tool_;
};

}  // namespace orvex::data
