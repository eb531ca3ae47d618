/*
 * Brings a SQLite database up to the schema this code knows. The numbered SQL scripts sit in
 * kMigrations, and apply_migrations runs those whose number is above the highest one recorded in
 * schema_migrations, in rising order. Each script commits together with its schema_migrations row,
 * so an interrupted upgrade resumes at the first script without a row. Several connections may
 * upgrade the same database at once, because apply_one reads the version again under the write
 * lock. After the scripts, fold_usage_ledger moves leftover ledger rows into usage_records, which
 * is why script 11 must stay repeatable.
 */
#include "storage/migrations.h"

#include <array>
#include <string>

#include "core/report.h"

namespace orvex::storage {

namespace {

// 1. Core tables: conversations, the journal, data-store and visual basics, settings.
constexpr std::string_view kMigration1 = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  path TEXT NOT NULL UNIQUE,
  vcs TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  target_json TEXT NOT NULL,
  project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
  remote_id TEXT,
  codex_thread_id TEXT,
  status TEXT NOT NULL,
  state_generation INTEGER,
  latest_cursor INTEGER NOT NULL DEFAULT 0,
  active_run_id TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  mode TEXT NOT NULL,
  status TEXT NOT NULL,
  latest_cursor INTEGER NOT NULL DEFAULT 0,
  checkpoint_json TEXT,
  outcome_json TEXT,
  model TEXT,
  adapter TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  started_at TEXT,
  completed_at TEXT
);
CREATE TABLE IF NOT EXISTS events (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL UNIQUE,
  session_id TEXT REFERENCES sessions(id) ON DELETE CASCADE,
  session_sequence INTEGER,
  run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  remote_sequence INTEGER,
  command_id TEXT,
  created_at TEXT NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS events_session_sequence ON events(session_id, session_sequence)
  WHERE session_id IS NOT NULL AND session_sequence IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS events_remote_dedupe ON events(session_id, source, remote_sequence)
  WHERE remote_sequence IS NOT NULL;
CREATE INDEX IF NOT EXISTS events_global_sequence ON events(sequence);
CREATE INDEX IF NOT EXISTS sessions_updated_at ON sessions(updated_at DESC);
CREATE TABLE IF NOT EXISTS source_cursors (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  cursor INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (session_id, source)
);
CREATE TABLE IF NOT EXISTS approvals (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  request_method TEXT NOT NULL,
  status TEXT NOT NULL,
  request_json TEXT NOT NULL,
  decision TEXT,
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE TABLE IF NOT EXISTS containers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  location TEXT NOT NULL,
  status TEXT NOT NULL,
  base_url TEXT,
  pool_id TEXT,
  task_family TEXT,
  last_rollout_id TEXT,
  health_json TEXT NOT NULL DEFAULT '{}',
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS traces (
  id TEXT PRIMARY KEY,
  digest TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  source TEXT NOT NULL,
  container_id TEXT REFERENCES containers(id) ON DELETE SET NULL,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  reward REAL,
  metrics_json TEXT NOT NULL DEFAULT '[]',
  path TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS visuals (
  id TEXT PRIMARY KEY,
  current_revision INTEGER NOT NULL DEFAULT 1,
  title TEXT NOT NULL,
  template_id TEXT NOT NULL,
  status TEXT NOT NULL,
  renderer_kind TEXT NOT NULL,
  bindings_json TEXT NOT NULL DEFAULT '{}',
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  message_id TEXT,
  run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  trace_id TEXT REFERENCES traces(id) ON DELETE SET NULL,
  parent_visual_id TEXT REFERENCES visuals(id) ON DELETE SET NULL,
  source_agent_id TEXT,
  source_model TEXT,
  content_digest TEXT,
  preview_digest TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS visual_revisions (
  visual_id TEXT NOT NULL REFERENCES visuals(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  template_id TEXT NOT NULL,
  renderer_kind TEXT NOT NULL,
  content_digest TEXT,
  bindings_digest TEXT,
  bindings_json TEXT,
  preview_digest TEXT,
  author_agent_id TEXT,
  parent_revision INTEGER,
  created_at TEXT NOT NULL,
  PRIMARY KEY (visual_id, revision)
);
CREATE TABLE IF NOT EXISTS visual_relationships (
  visual_id TEXT NOT NULL REFERENCES visuals(id) ON DELETE CASCADE,
  related_kind TEXT NOT NULL,
  related_id TEXT NOT NULL,
  PRIMARY KEY (visual_id, related_kind, related_id)
);
CREATE TABLE IF NOT EXISTS usage_ledger (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runtime_settings (
  key TEXT PRIMARY KEY,
  value_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

// 2. Runs get an update time; command receipts.
constexpr std::string_view kMigration2 = R"sql(
ALTER TABLE runs ADD COLUMN updated_at TEXT;
UPDATE runs SET updated_at = COALESCE(completed_at, started_at, created_at) WHERE updated_at IS NULL;
CREATE INDEX IF NOT EXISTS runs_session_created ON runs(session_id, created_at DESC);
CREATE TABLE IF NOT EXISTS command_receipts (
  command_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  source TEXT NOT NULL,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  request_json TEXT NOT NULL DEFAULT '{}',
  response_json TEXT,
  remote_cursor INTEGER,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS command_receipts_session_created ON command_receipts(session_id, created_at DESC);
)sql";

// 3. The trace store: imports, bundles, members, assets, index, tags, projections, annotations.
constexpr std::string_view kMigration3 = R"sql(
CREATE TABLE IF NOT EXISTS trace_imports (
  input_digest TEXT PRIMARY KEY,
  stored_path TEXT,
  source_kind TEXT NOT NULL,
  source_uri TEXT,
  compatibility_level TEXT NOT NULL,
  validation_status TEXT NOT NULL,
  detected_schema TEXT,
  detected_bundle_digest TEXT,
  byte_size INTEGER NOT NULL DEFAULT 0,
  imported_at TEXT NOT NULL,
  error_json TEXT NOT NULL DEFAULT '[]',
  metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS trace_bundles (
  bundle_digest TEXT PRIMARY KEY,
  archive_digest TEXT NOT NULL UNIQUE,
  archive_path TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  compatibility_level TEXT NOT NULL,
  validation_status TEXT NOT NULL,
  self_contained INTEGER NOT NULL,
  source_kind TEXT NOT NULL,
  source_uri TEXT,
  manifest_generation INTEGER,
  object_count INTEGER NOT NULL DEFAULT 0,
  byte_size INTEGER NOT NULL DEFAULT 0,
  imported_at TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS trace_bundle_members (
  bundle_digest TEXT NOT NULL REFERENCES trace_bundles(bundle_digest) ON DELETE CASCADE,
  trace_row_id TEXT NOT NULL REFERENCES traces(id) ON DELETE CASCADE,
  trace_digest TEXT NOT NULL,
  trace_id TEXT NOT NULL,
  capture_id TEXT,
  binding_digest TEXT,
  sealed_path TEXT,
  PRIMARY KEY (bundle_digest, trace_digest)
);
CREATE INDEX IF NOT EXISTS trace_bundle_members_trace_digest ON trace_bundle_members(trace_digest);
CREATE TABLE IF NOT EXISTS trace_assets (
  bundle_digest TEXT NOT NULL REFERENCES trace_bundles(bundle_digest) ON DELETE CASCADE,
  relative_path TEXT NOT NULL,
  kind TEXT NOT NULL,
  role TEXT,
  bytes_digest TEXT NOT NULL,
  semantic_digest TEXT,
  media_type TEXT NOT NULL,
  byte_size INTEGER NOT NULL,
  availability TEXT NOT NULL,
  PRIMARY KEY (bundle_digest, relative_path)
);
CREATE TABLE IF NOT EXISTS trace_index (
  trace_digest TEXT PRIMARY KEY,
  projector_version TEXT NOT NULL,
  trace_kind TEXT,
  producer TEXT,
  model TEXT,
  provider TEXT,
  harness TEXT,
  benchmark TEXT,
  task_id TEXT,
  seed INTEGER,
  terminal_reason TEXT,
  lifecycle_status TEXT,
  capture_status TEXT,
  reward REAL,
  cost_usd REAL,
  prompt_tokens INTEGER,
  completion_tokens INTEGER,
  span_count INTEGER NOT NULL DEFAULT 0,
  event_count INTEGER NOT NULL DEFAULT 0,
  tool_call_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  started_at TEXT,
  ended_at TEXT,
  duration_ms INTEGER,
  has_media INTEGER NOT NULL DEFAULT 0,
  has_evidence INTEGER NOT NULL DEFAULT 0,
  search_text TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS trace_index_model ON trace_index(model);
CREATE INDEX IF NOT EXISTS trace_index_benchmark_task ON trace_index(benchmark, task_id);
CREATE INDEX IF NOT EXISTS trace_index_reward ON trace_index(reward);
CREATE TABLE IF NOT EXISTS trace_tags (
  trace_digest TEXT NOT NULL,
  namespace TEXT NOT NULL,
  value TEXT NOT NULL,
  source_digest TEXT,
  PRIMARY KEY (trace_digest, namespace, value)
);
CREATE TABLE IF NOT EXISTS trace_projection_cache (
  trace_digest TEXT NOT NULL,
  projection_kind TEXT NOT NULL,
  projection_schema TEXT NOT NULL,
  projector_version TEXT NOT NULL,
  source_digest TEXT NOT NULL,
  payload_digest TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (trace_digest, projection_kind, projector_version)
);
CREATE TABLE IF NOT EXISTS trace_annotations (
  id TEXT PRIMARY KEY,
  trace_digest TEXT NOT NULL,
  selector_json TEXT NOT NULL,
  kind TEXT NOT NULL,
  body_json TEXT NOT NULL,
  author_json TEXT NOT NULL,
  supersedes_id TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS trace_annotations_trace_created ON trace_annotations(trace_digest, created_at);
)sql";

// 4. Optimizer runs, their events and cursors, relationships and cached slices.
constexpr std::string_view kMigration4 = R"sql(
CREATE TABLE IF NOT EXISTS optimizer_runs (
  id TEXT PRIMARY KEY,
  algorithm_id TEXT NOT NULL,
  algorithm_version TEXT,
  status TEXT NOT NULL,
  source TEXT NOT NULL,
  objective TEXT,
  project_ref TEXT,
  session_ref TEXT,
  created_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  cursor_seq INTEGER NOT NULL DEFAULT 0,
  capabilities_json TEXT NOT NULL DEFAULT '{}',
  bindings_json TEXT NOT NULL DEFAULT '[]',
  input_refs_json TEXT NOT NULL DEFAULT '[]',
  output_refs_json TEXT NOT NULL DEFAULT '[]',
  visual_refs_json TEXT NOT NULL DEFAULT '[]',
  summary_json TEXT NOT NULL DEFAULT '{}',
  usage_json TEXT NOT NULL DEFAULT '{}',
  error_json TEXT,
  payload_json TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS optimizer_runs_status ON optimizer_runs(status);
CREATE INDEX IF NOT EXISTS optimizer_runs_algorithm ON optimizer_runs(algorithm_id);
CREATE INDEX IF NOT EXISTS optimizer_runs_updated ON optimizer_runs(updated_at);
CREATE TABLE IF NOT EXISTS optimizer_event_cursors (
  optimizer_run_id TEXT PRIMARY KEY REFERENCES optimizer_runs(id) ON DELETE CASCADE,
  cursor_seq INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS optimizer_events (
  event_id TEXT PRIMARY KEY,
  optimizer_run_id TEXT NOT NULL REFERENCES optimizer_runs(id) ON DELETE CASCADE,
  sequence_number INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  algorithm_id TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  UNIQUE (optimizer_run_id, sequence_number)
);
CREATE INDEX IF NOT EXISTS optimizer_events_run_seq ON optimizer_events(optimizer_run_id, sequence_number);
CREATE TABLE IF NOT EXISTS optimizer_relationships (
  from_kind TEXT NOT NULL,
  from_id TEXT NOT NULL,
  edge TEXT NOT NULL,
  to_kind TEXT NOT NULL,
  to_id TEXT NOT NULL,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL,
  PRIMARY KEY (from_kind, from_id, edge, to_kind, to_id)
);
CREATE INDEX IF NOT EXISTS optimizer_relationships_to ON optimizer_relationships(to_kind, to_id);
CREATE TABLE IF NOT EXISTS optimizer_cached_slices (
  optimizer_run_id TEXT NOT NULL REFERENCES optimizer_runs(id) ON DELETE CASCADE,
  slice_id TEXT NOT NULL,
  cursor_seq INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  PRIMARY KEY (optimizer_run_id, slice_id)
);
)sql";

// 5. Workspace scope of conversations (attachment sources as first shipped).
constexpr std::string_view kMigration5 = R"sql(
CREATE TABLE IF NOT EXISTS conversation_workspace_scopes (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  workspace TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  bound_revision INTEGER NOT NULL DEFAULT 0,
  binding_status TEXT NOT NULL DEFAULT 'pending',
  binding_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workspace_attachments (
  session_id TEXT NOT NULL REFERENCES conversation_workspace_scopes(session_id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  access TEXT NOT NULL CHECK(access IN ('read_only', 'read_write')),
  source TEXT NOT NULL CHECK(source IN ('user_picker', 'agent_request', 'migrated_default')),
  created_at TEXT NOT NULL,
  PRIMARY KEY (session_id, path)
);
CREATE TABLE IF NOT EXISTS workspace_grant_requests (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  access TEXT NOT NULL CHECK(access IN ('read_only', 'read_write')),
  reason TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('pending', 'approved', 'denied')),
  created_at TEXT NOT NULL,
  resolved_at TEXT
);
CREATE INDEX IF NOT EXISTS workspace_grants_session_status ON workspace_grant_requests(session_id, status, created_at);
)sql";

// 6. Attachments may also come from a recent folder: rebuild the table with the wider check.
constexpr std::string_view kMigration6 = R"sql(
ALTER TABLE workspace_attachments RENAME TO workspace_attachments_v5;
CREATE TABLE workspace_attachments (
  session_id TEXT NOT NULL REFERENCES conversation_workspace_scopes(session_id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  access TEXT NOT NULL CHECK(access IN ('read_only', 'read_write')),
  source TEXT NOT NULL CHECK(source IN ('user_picker', 'recent_folder', 'agent_request', 'migrated_default')),
  created_at TEXT NOT NULL,
  PRIMARY KEY (session_id, path)
);
INSERT INTO workspace_attachments (session_id, path, access, source, created_at)
  SELECT session_id, path, access, source, created_at FROM workspace_attachments_v5;
DROP TABLE workspace_attachments_v5;
)sql";

// 7. Model performance samples (replaced by usage records in migration 8).
constexpr std::string_view kMigration7 = R"sql(
CREATE TABLE IF NOT EXISTS model_performance_samples (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  model_id TEXT NOT NULL,
  model_revision TEXT,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  request_id TEXT NOT NULL,
  measurement_kind TEXT NOT NULL CHECK(measurement_kind IN ('decode', 'observed_stream', 'end_to_end', 'provider_reported')),
  status TEXT NOT NULL CHECK(status IN ('completed', 'failed', 'interrupted')),
  started_at_ms INTEGER NOT NULL,
  first_output_at_ms INTEGER,
  last_output_at_ms INTEGER,
  completed_at_ms INTEGER NOT NULL,
  input_tokens INTEGER,
  cached_input_tokens INTEGER,
  reasoning_tokens INTEGER,
  output_tokens INTEGER,
  ttft_ms REAL,
  observed_output_tps REAL,
  end_to_end_output_tps REAL,
  source TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (provider, request_id)
);
CREATE INDEX IF NOT EXISTS model_performance_model_created
  ON model_performance_samples(provider, model_id, measurement_kind, created_at DESC);
CREATE INDEX IF NOT EXISTS model_performance_completed ON model_performance_samples(status, completed_at_ms DESC);
)sql";

// 8. Usage records replace the performance samples.
constexpr std::string_view kMigration8 = R"sql(
CREATE TABLE IF NOT EXISTS usage_records (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  model_id TEXT NOT NULL,
  model_revision TEXT,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  request_id TEXT NOT NULL,
  measurement_kind TEXT NOT NULL CHECK(measurement_kind IN ('decode', 'observed_stream', 'end_to_end', 'provider_reported')),
  status TEXT NOT NULL CHECK(status IN ('completed', 'failed', 'interrupted')),
  started_at_ms INTEGER NOT NULL,
  first_output_at_ms INTEGER,
  last_output_at_ms INTEGER,
  completed_at_ms INTEGER NOT NULL,
  input_tokens INTEGER,
  cached_input_tokens INTEGER,
  cache_write_tokens INTEGER,
  reasoning_tokens INTEGER,
  output_tokens INTEGER,
  total_tokens INTEGER GENERATED ALWAYS AS (
    CASE WHEN input_tokens IS NULL AND output_tokens IS NULL THEN NULL
         ELSE COALESCE(input_tokens, 0) + COALESCE(output_tokens, 0) END) STORED,
  ttft_ms REAL,
  observed_output_tps REAL,
  end_to_end_output_tps REAL,
  billed_cost_usd REAL,
  estimated_cost_usd REAL,
  cost_source TEXT NOT NULL DEFAULT 'none' CHECK(cost_source IN ('provider_reported', 'orvex_cloud', 'tariff_estimate', 'none')),
  source TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (provider, request_id)
);
INSERT OR IGNORE INTO usage_records (
  id, provider, model_id, model_revision, session_id, run_id, request_id, measurement_kind, status,
  started_at_ms, first_output_at_ms, last_output_at_ms, completed_at_ms, input_tokens,
  cached_input_tokens, reasoning_tokens, output_tokens, ttft_ms, observed_output_tps,
  end_to_end_output_tps, source, created_at)
SELECT
  id, provider, model_id, model_revision, session_id, run_id, request_id, measurement_kind, status,
  started_at_ms, first_output_at_ms, last_output_at_ms, completed_at_ms, input_tokens,
  cached_input_tokens, reasoning_tokens, output_tokens, ttft_ms, observed_output_tps,
  end_to_end_output_tps, source, created_at
FROM model_performance_samples;
DROP TABLE model_performance_samples;
CREATE INDEX IF NOT EXISTS usage_records_model_created
  ON usage_records(provider, model_id, measurement_kind, created_at DESC);
CREATE INDEX IF NOT EXISTS usage_records_completed ON usage_records(status, completed_at_ms DESC);
CREATE INDEX IF NOT EXISTS usage_records_window ON usage_records(completed_at_ms DESC);
)sql";

// 9. Session kind. A target that is not JSON counts as no kind.
constexpr std::string_view kMigration9 = R"sql(
ALTER TABLE sessions ADD COLUMN kind TEXT NOT NULL DEFAULT 'codex';
UPDATE sessions SET kind = 'vantel'
  WHERE CASE WHEN json_valid(target_json) THEN json_extract(target_json, '$.kind') = 'vantel' ELSE 0 END;
CREATE INDEX IF NOT EXISTS sessions_kind ON sessions(kind);
)sql";

// 10. Runtime target kind, and remote targets of the maker's cloud rewritten as cloud targets.
constexpr std::string_view kMigration10 = R"sql(
ALTER TABLE sessions ADD COLUMN runtime_target_kind TEXT NOT NULL DEFAULT 'local';
UPDATE sessions SET runtime_target_kind = CASE WHEN json_valid(target_json) THEN (
  CASE
    WHEN json_extract(target_json, '$.kind') = 'vantel' THEN 'vantel'
    WHEN json_extract(target_json, '$.kind') = 'cloud' THEN 'cloud'
    WHEN json_extract(target_json, '$.kind') = 'remote'
         AND json_extract(target_json, '$.provider') = 'orvex-cloud' THEN 'cloud'
    WHEN json_extract(target_json, '$.kind') = 'remote' THEN 'remote'
    ELSE 'local'
  END) ELSE 'local' END;
UPDATE sessions SET target_json = json_object(
    'kind', 'cloud',
    'model', COALESCE(json_extract(target_json, '$.model'), ''),
    'adapter', json_extract(target_json, '$.adapter'))
  WHERE runtime_target_kind = 'cloud'
    AND CASE WHEN json_valid(target_json) THEN
          json_extract(target_json, '$.kind') = 'remote'
          OR json_extract(target_json, '$.provider') = 'orvex-cloud'
        ELSE 0 END;
CREATE INDEX IF NOT EXISTS sessions_runtime_target_kind ON sessions(runtime_target_kind);
)sql";

// 11. Fold the old usage ledger into usage records; repeatable, and run again as the fold step.
constexpr std::string_view kMigration11 = R"sql(
INSERT OR IGNORE INTO usage_records (
  id, provider, model_id, session_id, run_id, request_id, measurement_kind, status,
  started_at_ms, completed_at_ms, input_tokens, output_tokens, billed_cost_usd,
  estimated_cost_usd, cost_source, source, created_at)
SELECT
  l.id, l.provider, l.model,
  (SELECT s.id FROM sessions s WHERE s.id = l.session_id),
  (SELECT r.id FROM runs r WHERE r.id = l.run_id),
  'legacy-ledger:' || l.id, 'provider_reported', 'completed',
  COALESCE(CAST(strftime('%s', substr(l.created_at, 1, 19)) AS INTEGER) * 1000, 0),
  COALESCE(CAST(strftime('%s', substr(l.created_at, 1, 19)) AS INTEGER) * 1000, 0),
  l.prompt_tokens, l.completion_tokens, l.cost_usd, NULL,
  CASE WHEN l.cost_usd IS NOT NULL THEN 'provider_reported' ELSE 'none' END,
  'legacy_usage_ledger', l.created_at
FROM usage_ledger l;
DELETE FROM usage_ledger WHERE EXISTS (
  SELECT 1 FROM usage_records u
  WHERE u.request_id = 'legacy-ledger:' || usage_ledger.id
    AND u.provider = usage_ledger.provider
    AND u.source = 'legacy_usage_ledger');
)sql";

// 12. The ledger table is always present.
constexpr std::string_view kMigration12 = R"sql(
CREATE TABLE IF NOT EXISTS usage_ledger (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  run_id TEXT REFERENCES runs(id) ON DELETE SET NULL,
  prompt_tokens INTEGER NOT NULL DEFAULT 0,
  completion_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL,
  created_at TEXT NOT NULL
);
)sql";

// 13. Cached renditions of visual revisions.
constexpr std::string_view kMigration13 = R"sql(
CREATE TABLE IF NOT EXISTS visual_renditions (
  visual_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  format TEXT NOT NULL,
  theme TEXT NOT NULL,
  size_class TEXT NOT NULL,
  content_digest TEXT NOT NULL,
  media_type TEXT NOT NULL,
  renderer_version TEXT NOT NULL,
  width_px INTEGER,
  height_px INTEGER,
  created_at TEXT NOT NULL,
  PRIMARY KEY (visual_id, revision, format, theme, size_class),
  FOREIGN KEY (visual_id, revision) REFERENCES visual_revisions(visual_id, revision)
);
)sql";

// 14. Visual annotations, seals and their hosted uploads.
constexpr std::string_view kMigration14 = R"sql(
CREATE TABLE IF NOT EXISTS visual_annotations (
  id TEXT PRIMARY KEY,
  visual_id TEXT NOT NULL REFERENCES visuals(id) ON DELETE CASCADE,
  visual_revision INTEGER NOT NULL,
  source_digest TEXT,
  selector_json TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT,
  metadata_json TEXT NOT NULL DEFAULT '{}',
  author_id TEXT NOT NULL,
  supersedes_id TEXT REFERENCES visual_annotations(id),
  tombstoned INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (visual_id, visual_revision) REFERENCES visual_revisions(visual_id, revision)
);
CREATE INDEX IF NOT EXISTS visual_annotations_visual_revision
  ON visual_annotations(visual_id, visual_revision, created_at);
CREATE TABLE IF NOT EXISTS visual_seals (
  receipt_digest TEXT PRIMARY KEY,
  visual_id TEXT NOT NULL REFERENCES visuals(id) ON DELETE CASCADE,
  visual_revision INTEGER NOT NULL,
  artifact_id TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  compiler_name TEXT NOT NULL,
  compiler_version TEXT NOT NULL,
  runtime_digest TEXT NOT NULL,
  index_digest TEXT NOT NULL,
  data_digest TEXT NOT NULL,
  receipt_size_bytes INTEGER NOT NULL,
  total_size_bytes INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (visual_id, visual_revision) REFERENCES visual_revisions(visual_id, revision)
);
CREATE INDEX IF NOT EXISTS visual_seals_visual_revision ON visual_seals(visual_id, visual_revision, created_at);
CREATE TABLE IF NOT EXISTS visual_uploads (
  receipt_digest TEXT PRIMARY KEY REFERENCES visual_seals(receipt_digest) ON DELETE CASCADE,
  collection_id TEXT,
  publication_id TEXT,
  publication_revision INTEGER,
  prepare_expires_at TEXT,
  completed_members_json TEXT NOT NULL DEFAULT '[]',
  state TEXT NOT NULL CHECK(state IN ('prepared', 'uploading', 'finalizing', 'committed', 'failed')),
  committed_url TEXT,
  error TEXT,
  updated_at TEXT NOT NULL,
  CHECK ((state = 'committed' AND committed_url IS NOT NULL) OR (state != 'committed' AND committed_url IS NULL))
);
)sql";

// 15. Reports: revisions and their children, experiments, the research log, seals.
constexpr std::string_view kMigration15 = R"sql(
CREATE TABLE IF NOT EXISTS reports (
  id TEXT PRIMARY KEY,
  project_ref TEXT,
  current_revision INTEGER NOT NULL DEFAULT 1,
  title TEXT NOT NULL,
  summary TEXT,
  authors_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL CHECK(status IN ('draft','sealed')),
  created_by TEXT NOT NULL DEFAULT 'user',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS report_revisions (
  report_id TEXT NOT NULL REFERENCES reports(id) ON DELETE CASCADE,
  revision INTEGER NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  authors_json TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('draft','sealed')),
  content_digest TEXT,
  compiler_name TEXT,
  compiler_version TEXT,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  PRIMARY KEY (report_id, revision)
);
CREATE TABLE IF NOT EXISTS report_revision_blocks (
  report_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  position INTEGER NOT NULL,
  block_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  anchor TEXT NOT NULL,
  title TEXT,
  payload_json TEXT NOT NULL,
  source_revision TEXT,
  source_digest TEXT,
  access_state TEXT NOT NULL DEFAULT 'accessible',
  integrity_state TEXT NOT NULL DEFAULT 'unknown',
  PRIMARY KEY (report_id, revision, position),
  UNIQUE (report_id, revision, block_id),
  UNIQUE (report_id, revision, anchor),
  FOREIGN KEY (report_id, revision) REFERENCES report_revisions(report_id, revision)
);
CREATE TABLE IF NOT EXISTS report_sources (
  report_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  source_id TEXT NOT NULL,
  resource_kind TEXT NOT NULL,
  resource_id TEXT NOT NULL,
  resource_revision TEXT,
  resource_digest TEXT,
  relation TEXT NOT NULL,
  access_state TEXT NOT NULL,
  integrity_state TEXT NOT NULL,
  PRIMARY KEY (report_id, revision, source_id),
  FOREIGN KEY (report_id, revision) REFERENCES report_revisions(report_id, revision)
);
CREATE TABLE IF NOT EXISTS report_claims (
  report_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  claim_id TEXT NOT NULL,
  statement TEXT NOT NULL,
  status TEXT NOT NULL,
  evidence_json TEXT NOT NULL DEFAULT '[]',
  PRIMARY KEY (report_id, revision, claim_id),
  FOREIGN KEY (report_id, revision) REFERENCES report_revisions(report_id, revision)
);
CREATE TABLE IF NOT EXISTS report_limitations (
  report_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  limitation_id TEXT NOT NULL,
  body TEXT NOT NULL,
  PRIMARY KEY (report_id, revision, limitation_id),
  FOREIGN KEY (report_id, revision) REFERENCES report_revisions(report_id, revision)
);
CREATE TABLE IF NOT EXISTS experiment_records (
  experiment_id TEXT PRIMARY KEY,
  report_id TEXT REFERENCES reports(id) ON DELETE CASCADE,
  revision INTEGER,
  title TEXT NOT NULL,
  hypothesis TEXT,
  status TEXT NOT NULL,
  protocol_digest TEXT,
  arms_json TEXT NOT NULL DEFAULT '[]',
  runs_json TEXT NOT NULL DEFAULT '[]',
  results_json TEXT NOT NULL DEFAULT '[]',
  evaluator_refs_json TEXT NOT NULL DEFAULT '[]',
  trace_collection_refs_json TEXT NOT NULL DEFAULT '[]',
  claim_refs_json TEXT NOT NULL DEFAULT '[]',
  research_log_refs_json TEXT NOT NULL DEFAULT '[]',
  limitations_json TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  created_by TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS experiment_records_report ON experiment_records(report_id, created_at);
CREATE TABLE IF NOT EXISTS research_log_entries (
  entry_id TEXT PRIMARY KEY,
  report_id TEXT REFERENCES reports(id) ON DELETE CASCADE,
  sequence INTEGER NOT NULL,
  occurred_at TEXT NOT NULL,
  recorded_at TEXT NOT NULL,
  author TEXT NOT NULL,
  actor_kind TEXT NOT NULL CHECK(actor_kind IN ('human','agent')),
  entry_kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  tags_json TEXT NOT NULL DEFAULT '[]',
  links_json TEXT NOT NULL DEFAULT '[]',
  claim_effect TEXT,
  supersedes_entry_id TEXT REFERENCES research_log_entries(entry_id),
  source_digest TEXT,
  UNIQUE (report_id, sequence)
);
CREATE INDEX IF NOT EXISTS research_log_entries_report ON research_log_entries(report_id, sequence);
CREATE TABLE IF NOT EXISTS report_seals (
  receipt_digest TEXT PRIMARY KEY,
  report_id TEXT NOT NULL REFERENCES reports(id) ON DELETE CASCADE,
  report_revision INTEGER NOT NULL,
  schema_version TEXT NOT NULL,
  compiler_name TEXT NOT NULL,
  compiler_version TEXT NOT NULL,
  runtime_digest TEXT NOT NULL,
  index_digest TEXT NOT NULL,
  data_digest TEXT NOT NULL,
  receipt_size_bytes INTEGER NOT NULL,
  total_size_bytes INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  FOREIGN KEY (report_id, report_revision) REFERENCES report_revisions(report_id, revision)
);
CREATE INDEX IF NOT EXISTS report_seals_report_revision ON report_seals(report_id, report_revision, created_at);
)sql";

// 16. Hosted uploads of sealed reports and review comments.
constexpr std::string_view kMigration16 = R"sql(
CREATE TABLE IF NOT EXISTS report_uploads (
  receipt_digest TEXT PRIMARY KEY REFERENCES report_seals(receipt_digest) ON DELETE CASCADE,
  collection_id TEXT,
  publication_id TEXT,
  publication_revision INTEGER,
  state TEXT NOT NULL CHECK(state IN ('prepared', 'uploading', 'finalizing', 'committed', 'failed')),
  committed_url TEXT,
  error TEXT,
  updated_at TEXT NOT NULL,
  CHECK ((state = 'committed' AND committed_url IS NOT NULL) OR (state != 'committed' AND committed_url IS NULL))
);
CREATE TABLE IF NOT EXISTS report_review_comments (
  comment_id TEXT PRIMARY KEY,
  report_id TEXT NOT NULL,
  report_revision INTEGER NOT NULL,
  receipt_digest TEXT,
  publication_id TEXT,
  anchor TEXT,
  body TEXT NOT NULL,
  author_id TEXT NOT NULL DEFAULT 'user',
  created_at TEXT NOT NULL,
  FOREIGN KEY (report_id, report_revision) REFERENCES report_revisions(report_id, revision)
);
CREATE INDEX IF NOT EXISTS report_review_comments_revision
  ON report_review_comments(report_id, report_revision, created_at);
)sql";

// 17. Archived reports and requests to change a report's visibility.
constexpr std::string_view kMigration17 = R"sql(
ALTER TABLE reports ADD COLUMN archived_at TEXT;
CREATE TABLE IF NOT EXISTS report_visibility_requests (
  request_id TEXT PRIMARY KEY,
  report_id TEXT NOT NULL REFERENCES reports(id) ON DELETE CASCADE,
  report_revision INTEGER NOT NULL,
  receipt_digest TEXT NOT NULL REFERENCES report_seals(receipt_digest) ON DELETE RESTRICT,
  target TEXT NOT NULL CHECK(target IN ('private','public','unpublished')),
  slug TEXT,
  reason TEXT,
  requested_by TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('pending','approved','denied','executed','failed','expired')),
  decision_by TEXT,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  CHECK ((target = 'public' AND slug IS NOT NULL) OR target != 'public'),
  FOREIGN KEY (report_id, report_revision) REFERENCES report_revisions(report_id, revision)
);
CREATE INDEX IF NOT EXISTS report_visibility_requests_report
  ON report_visibility_requests(report_id, created_at DESC);
)sql";

// 18. Saved query snapshots of the data store.
constexpr std::string_view kMigration18 = R"sql(
CREATE TABLE IF NOT EXISTS query_snapshots (
  snapshot_id TEXT PRIMARY KEY,
  domain TEXT NOT NULL CHECK(domain IN ('traces', 'optimizer_runs', 'containers', 'usage', 'plugins')),
  query_schema_version TEXT NOT NULL,
  query_ast TEXT NOT NULL,
  result_ids TEXT NOT NULL,
  result_count INTEGER NOT NULL,
  facets TEXT NOT NULL DEFAULT '{}',
  result_digest TEXT NOT NULL,
  queried_at TEXT NOT NULL,
  truncated INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS query_snapshots_domain_time ON query_snapshots(domain, queried_at DESC);
)sql";

// 19. Indexes for the diagnostics filters over journal events of kind 'diagnostic.event'.
constexpr std::string_view kMigration19 = R"sql(
CREATE INDEX IF NOT EXISTS events_diagnostics_sequence ON events(sequence DESC)
  WHERE kind = 'diagnostic.event';
CREATE INDEX IF NOT EXISTS events_diagnostics_component
  ON events(json_extract(payload_json, '$.component'), sequence DESC) WHERE kind = 'diagnostic.event';
CREATE INDEX IF NOT EXISTS events_diagnostics_severity
  ON events(json_extract(payload_json, '$.severity'), sequence DESC) WHERE kind = 'diagnostic.event';
CREATE INDEX IF NOT EXISTS events_diagnostics_code
  ON events(json_extract(payload_json, '$.code'), sequence DESC) WHERE kind = 'diagnostic.event';
CREATE INDEX IF NOT EXISTS events_diagnostics_visual
  ON events(json_extract(payload_json, '$.visual_id'), sequence DESC) WHERE kind = 'diagnostic.event';
CREATE INDEX IF NOT EXISTS events_diagnostics_rollout
  ON events(json_extract(payload_json, '$.rollout_id'), sequence DESC) WHERE kind = 'diagnostic.event';
CREATE INDEX IF NOT EXISTS events_diagnostics_stream
  ON events(json_extract(payload_json, '$.stream_id'), sequence DESC) WHERE kind = 'diagnostic.event';
CREATE INDEX IF NOT EXISTS events_diagnostics_container
  ON events(json_extract(payload_json, '$.container_id'), sequence DESC) WHERE kind = 'diagnostic.event';
CREATE INDEX IF NOT EXISTS events_diagnostics_optimizer_run
  ON events(json_extract(payload_json, '$.optimizer_run_id'), sequence DESC) WHERE kind = 'diagnostic.event';
CREATE INDEX IF NOT EXISTS events_diagnostics_trace
  ON events(json_extract(payload_json, '$.trace_id'), sequence DESC) WHERE kind = 'diagnostic.event';
)sql";

// 20. Optimizer event ids are unique within their run, not across runs (services number their
//     events per run); every stored row is kept. The slice cache table, which nothing read, goes.
constexpr std::string_view kMigration20 = R"sql(
CREATE TABLE optimizer_events_by_run (
  optimizer_run_id TEXT NOT NULL REFERENCES optimizer_runs(id) ON DELETE CASCADE,
  event_id TEXT NOT NULL,
  sequence_number INTEGER NOT NULL,
  event_type TEXT NOT NULL,
  algorithm_id TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  PRIMARY KEY (optimizer_run_id, event_id),
  UNIQUE (optimizer_run_id, sequence_number)
);
INSERT INTO optimizer_events_by_run (optimizer_run_id, event_id, sequence_number, event_type, algorithm_id,
  occurred_at, payload_json)
  SELECT optimizer_run_id, event_id, sequence_number, event_type, algorithm_id, occurred_at, payload_json
  FROM optimizer_events;
DROP TABLE optimizer_events;
ALTER TABLE optimizer_events_by_run RENAME TO optimizer_events;
CREATE INDEX IF NOT EXISTS optimizer_events_run_seq ON optimizer_events(optimizer_run_id, sequence_number);
DROP TABLE IF EXISTS optimizer_cached_slices;
)sql";

// Script N sits at index N - 1, so position is version: append new scripts at the end and raise
// kLatestSchemaVersion with them. Inserting or reordering would put a different script under a
// number that databases have already recorded. More entries than kLatestSchemaVersion fail to
// compile, but fewer leave empty views at the end. An edit to an old script reaches only databases
// that have not recorded its number, except for script 11, which fold_usage_ledger runs again.
// Scripts build on earlier ones: 8 reads the samples table of 7, and 20 rebuilds the events table
// of 4.
constexpr std::array<std::string_view, kLatestSchemaVersion> kMigrations = {
    kMigration1,  kMigration2,  kMigration3,  kMigration4,  kMigration5,  kMigration6,  kMigration7,
    kMigration8,  kMigration9,  kMigration10, kMigration11, kMigration12, kMigration13, kMigration14,
    kMigration15, kMigration16, kMigration17, kMigration18, kMigration19, kMigration20,
};

// Kept out of kMigrations because schema_version and apply_one need this table before script 1 can
// be checked or recorded. IF NOT EXISTS lets apply_migrations run it on each call. The version is
// the primary key, so a second insert of the same number fails instead of adding a duplicate.
constexpr std::string_view kCreateSchemaMigrations = R"sql(
CREATE TABLE IF NOT EXISTS schema_migrations (
  version INTEGER PRIMARY KEY,
  applied_at TEXT NOT NULL
);
)sql";

// Ends a transaction left open by a failure without letting a second error replace the first:
// apply_one and fold_usage_ledger call it in their catch blocks just before they rethrow. It
// returns nothing, so the caller can't tell a finished rollback from a failed one and must not
// count on the connection being out of the transaction.
void rollback_quietly(Connection& conn) {
  // SQLite may have ended the transaction on its own, as it can after a full disk or an I/O error,
  // or BEGIN IMMEDIATE may have failed before one began. ROLLBACK without an open transaction is
  // itself an error, so both cases return here.
  if (!conn.in_transaction()) return;
  // An Error that got out of here would take the place of the one the caller is handling, and the
  // text that says which migration failed would be lost.
  try {
    conn.execute_batch("ROLLBACK;");
  } catch (const Error&) {
    // Closing the connection ends the transaction anyway.
  }
}

// Applies migration `version` unless another connection applied it first: the version is read
// again once this connection holds the write lock.
void apply_one(Connection& conn, std::int64_t version) {
  // The try spans BEGIN to COMMIT, so a busy lock, a failing statement in the script and a failed
  // commit all leave the same way: roll back, add the version to the error, rethrow. The script
  // and its version row therefore land together or not at all. This holds for schema changes too,
  // because SQLite runs CREATE, ALTER and DROP inside transactions.
  try {
    conn.execute_batch("BEGIN IMMEDIATE;");
    // Take two connections that both found version 18 and start at 19. The first applies 19 and
    // commits; the second then gets the lock, reads 19, finds 19 < 19 false, commits an empty
    // transaction and goes on to 20. Without this check a repeated script 2, 9, 10 or 17 would
    // fail on its ADD COLUMN, and scripts that can run twice would still fail at the insert of
    // their version row.
    if (schema_version(conn) < version) {
      // Statements run in order, and the scripts depend on it. Script 8 copies the samples before
      // it drops their table. Script 10 derives runtime_target_kind first, because its rewrite of
      // target_json drops the provider: a remote target of the maker's cloud with model m and no
      // adapter becomes kind cloud, model m, adapter null. The json_valid tests sit in CASE
      // expressions to keep json_extract away from malformed text, on which it raises an error.
      // Script 20 creates its index after dropping the old table, whose index holds the same name
      // until then.
      conn.execute_batch(kMigrations[static_cast<size_t>(version - 1)]);
      // The row belongs to the same transaction as the script. Recorded separately, a crash in
      // between would leave the script done but unrecorded, and the next call would run it again.
      // A plain INSERT is enough, since the check above shows that no row of this version or a
      // higher one exists. The version is bound to ?1, and datetime('now') stores UTC text to the
      // second.
      conn.execute("INSERT INTO schema_migrations(version, applied_at) VALUES (?1, datetime('now'))", version);
    }
    // Reached on the skipped path too, because BEGIN IMMEDIATE opened a transaction there as well.
    // Left open, it would keep other writers out and make the next BEGIN fail.
    conn.execute_batch("COMMIT;");
  } catch (Error& e) {
    // Comes before the rethrow so that the half-done script is undone and the write lock given up
    // before the caller sees the error. Versions committed by earlier calls stay: a failure in
    // script 9 leaves the database at version 8.
    rollback_quietly(conn);
    // The catch takes e by non-const reference so that it can be moved on. apply_migrations
    // doesn't catch this, so the loop stops and no later script runs on an incomplete schema.
    // Stored rows can be the cause as well as the lock or the disk: script 19 indexes json_extract
    // over payload_json, so one 'diagnostic.event' row with malformed JSON makes it fail. Once
    // those indexes exist, inserting such a row fails too.
    throw std::move(e).context("apply schema migration " + std::to_string(version));
  }
}

// Runs script 11 outside the version count, so ledger rows written after version 11 was recorded
// still reach usage_records; no schema_migrations row is added. Repeating it is cheap: folded rows
// have left usage_ledger, and on an empty ledger both statements change nothing. A ledger row
// whose copy was ignored, for example because usage_records already holds its id for a record from
// another source, stays in the ledger and is tried again on the next call. Both tables must exist.
void fold_usage_ledger(Connection& conn) {
  try {
    // Copy and delete share one transaction, so other connections see a folded row in one table or
    // the other, not in both, and sums over the two don't count it twice. The write lock is taken
    // even when the ledger is empty, so a busy database can fail this step although the schema is
    // up to date.
    conn.execute_batch("BEGIN IMMEDIATE;");
    // A ledger row with id a1, 120 prompt and 30 completion tokens, no cost and created_at
    // 1970-01-02T00:00:00Z becomes a record with request_id legacy-ledger:a1, both times 86400000
    // ms, cost_source none and a generated total of 150. A date strftime can't read gives 0. The
    // subqueries turn a session or run that no longer exists into NULL, because OR IGNORE doesn't
    // cover foreign key errors. The delete finds the copy by request_id, provider and source, so
    // changing the prefix or source name in one statement alone would break the match.
    conn.execute_batch(kMigration11);
    // Until this succeeds the ledger keeps its rows, so a failure earlier in the step loses no
    // usage and the next call starts the fold over.
    conn.execute_batch("COMMIT;");
  } catch (Error& e) {
    // Brings back ledger rows the script had already deleted and gives up the write lock. The
    // migrations were committed in their own transactions before this and are not touched.
    rollback_quietly(conn);
    // A failed fold also fails apply_migrations, which doesn't catch it, even though the schema
    // version is already recorded. A retry skips the recorded scripts and comes straight back to
    // the fold.
    throw std::move(e).context("fold rollback usage rows");
  }
}

}  // namespace

// The span points into kMigrations, which has static storage, so it stays valid for the whole run
// and no text is copied. Index 0 is version 1. The scripts don't record their own numbers: code
// that runs them directly must also fill schema_migrations, or a later apply_migrations starts
// again at script 1 and fails at the ADD COLUMN of script 2.
std::span<const std::string_view> migration_scripts() { return kMigrations; }

// Gives the highest recorded version, or 0 when none is recorded. The schema_migrations table must
// exist, since the query fails on a missing table. Within apply_one the result holds until COMMIT
// because of the write lock; in apply_migrations no lock is held, and another connection may raise
// the version right after the read.
std::int64_t schema_version(Connection& conn) {
  try {
    // MAX over an empty table gives one row holding NULL, not zero rows, and COALESCE turns that
    // into 0. MAX doesn't notice gaps: with rows 1 to 10 and 12 it gives 12, and the loop in
    // apply_migrations would pass over script 11. Versions must therefore be recorded without
    // holes.
    return conn.query_value<std::int64_t>("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
  } catch (Error& e) {
    // Tells a failed version read from a failed script. Coming from apply_one, the error then gets
    // the migration's context as well; the first read in apply_migrations drops it.
    throw std::move(e).context("read schema version");
  }
}

// Leaves the database at kLatestSchemaVersion or above and returns the version it finds there, or
// throws at the first script or fold that fails. Scripts committed before a failure stay, so a new
// call goes on from that point. The connection must not be inside a transaction, because apply_one
// and fold_usage_ledger start with BEGIN IMMEDIATE, which SQLite refuses within an open one. On an
// up-to-date database the scripts are skipped, but the fold still runs and takes the write lock.
std::int64_t apply_migrations(Connection& conn) {
  // Has to come first: the version reads need the table, and without it apply_one would fail in
  // its check for version 1. It runs outside the transactions below and commits by itself, so the
  // table stays even if script 1 fails.
  conn.execute_batch(kCreateSchemaMigrations);
  std::int64_t version = 0;
  try {
    // This read holds no lock and only picks where the loop starts. If another connection upgrades
    // the database in the meantime, the number is too low, which costs a few empty transactions in
    // apply_one but applies nothing twice.
    version = schema_version(conn);
  } catch (const Error&) {
    // A read that keeps failing still comes to light, since apply_one repeats it for version 1 and
    // passes the error on. After a passing failure on a database at version 20, the loop makes 20
    // empty transactions and changes nothing.
    version = 0;  // every migration is tried; each re-checks under the write lock
  }
  // With the 20 scripts above, a database at 17 gets 18, 19 and 20, each in its own transaction,
  // and one at 20 or higher gets none. Since recorded versions start at 1, v stays within
  // 1..kLatestSchemaVersion, which keeps the unchecked index v - 1 in apply_one inside the array.
  // Rising order is required: scripts build on each other, and because schema_version takes the
  // maximum, a high number recorded first would make apply_one skip the lower ones.
  for (std::int64_t v = version + 1; v <= kLatestSchemaVersion; ++v) apply_one(conn, v);
  version = schema_version(conn);
  // A finished loop leaves the version at kLatestSchemaVersion or above, so this singles out a
  // database that code with more scripts has upgraded, such as 22 against the 20 known here.
  if (version > kLatestSchemaVersion) {
    // Nothing is rolled back to the older schema; there are no scripts for going down. The call
    // goes on to the fold, which throws if the newer schema no longer has the tables or columns
    // that script 11 names.
    report("warning: the database schema version " + std::to_string(version) + " is newer than this build knows (" +
           std::to_string(kLatestSchemaVersion) + "); opening it anyway");
  }
  // The fold needs usage_records, created by script 8, and usage_ledger, which script 12 creates
  // if it is missing, so 12 is the first version that ensures both. It must come after the loop
  // for the same reason. Running it on each call picks up ledger rows added since the last one,
  // for example by a program that still writes to usage_ledger.
  if (version >= 12) fold_usage_ledger(conn);
  // This can be higher than kLatestSchemaVersion, so a caller can compare the two to notice a
  // newer database. The fold doesn't change the number.
  return version;
}

}  // namespace orvex::storage
