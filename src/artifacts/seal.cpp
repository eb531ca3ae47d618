#include "artifacts/seal.h"

#include <algorithm>

#include "artifacts/bundle.h"
#include "artifacts/seal_rows.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "storage/journal.h"

namespace orvex::artifacts {

SealOutcome seal_revision(const storage::Database& database, const storage::ContentStore& store,
                          const visuals::VisualRecord& record, const std::vector<visuals::VisualRevision>& revisions,
                          const std::vector<visuals::VisualAnnotation>& annotations, std::int64_t revision) {
  if (!passes_quality_gate(record.metadata, revision)) {
    throw Error("visual revision has not passed the E1 quality gate");
  }
  const auto target = std::find_if(revisions.begin(), revisions.end(),
                                   [&](const visuals::VisualRevision& r) { return r.revision == revision; });
  if (target == revisions.end()) throw Error("visual seal target revision does not exist");

  const BundleFiles files = build_visual_bundle(record, *target, annotations);
  const bool stored = store.put_bytes(kBundleStoreKind, files.index_html) == files.index_digest &&
                      store.put_bytes(kBundleStoreKind, files.data_json) == files.data_digest &&
                      store.put_bytes(kBundleStoreKind, files.receipt_json) == files.receipt_digest;
  if (!stored) throw Error("local artifact CAS digest verification failed");

  visuals::VisualSeal seal;
  seal.receipt_digest = files.receipt_digest;
  seal.visual_id = record.id;
  seal.visual_revision = revision;
  seal.artifact_id = files.data.at("artifact_id").get<std::string>();
  seal.schema_version = std::string(kBundleSchema);
  seal.compiler_name = std::string(kCompilerName);
  seal.compiler_version = std::string(kCompilerVersion);
  seal.runtime_digest = files.runtime_digest;
  seal.index_digest = files.index_digest;
  seal.data_digest = files.data_digest;
  seal.receipt_size_bytes = static_cast<std::int64_t>(files.receipt_json.size());
  seal.total_size_bytes =
      static_cast<std::int64_t>(files.index_html.size() + files.data_json.size() + files.receipt_json.size());
  seal.created_at = time::now_rfc3339();

  storage::EventAppend append;
  append.source = storage::EventSource::Visual;
  append.kind = "visual.sealed";
  append.payload = {{"visualId", seal.visual_id}, {"revision", revision}, {"receiptDigest", seal.receipt_digest}};
  storage::AppEvent event = database.run_transaction([&](storage::Connection& conn) {
    insert_seal(conn, seal);
    return storage::append_event(conn, append);
  });
  return SealOutcome{std::move(seal), std::move(event)};
}

visuals::VisualSealBundle load_seal_bundle(const storage::Database& database, const storage::ContentStore& store,
                                           std::string_view receipt_digest) {
  visuals::VisualSealBundle bundle;
  bundle.seal = database.run([&](storage::Connection& conn) { return load_seal(conn, receipt_digest); });
  bundle.index_html = store.get_bytes(kBundleStoreKind, bundle.seal.index_digest);
  if (!is_valid_utf8(bundle.index_html)) throw Error("sealed index.html must be UTF-8");
  bundle.data = json::parse_value(store.get_bytes(kBundleStoreKind, bundle.seal.data_digest));
  bundle.receipt = json::parse_value(store.get_bytes(kBundleStoreKind, bundle.seal.receipt_digest));
  return bundle;
}

}  // namespace orvex::artifacts
