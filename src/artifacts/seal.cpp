/*
 * Builds a visual's bundle, puts its three files in the content store and only then writes the
 * seal row with its journal event, so a committed row has its files behind it. Loading runs the
 * other way: the row is read first, because its digests are the keys the files are fetched by. The
 * quality gate and the search for the revision come before anything is stored, so a refusal there
 * leaves no trace.
 */
#include "artifacts/seal.h"

#include <algorithm>

#include "artifacts/bundle.h"
#include "artifacts/seal_files.h"
#include "artifacts/seal_rows.h"
#include "core/error.h"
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
  visuals::VisualSeal seal;
  // The cast assigns just the SealFacts part of seal. The three fields that tie it to this visual
  // are set below, before insert_seal binds them.
  static_cast<visuals::SealFacts&>(seal) =
      store_bundle(store, kBundleStoreKind, files, kBundleSchema, "local artifact CAS digest verification failed");
  seal.visual_id = record.id;
  seal.visual_revision = revision;
  seal.artifact_id = files.data.at("artifact_id").get<std::string>();

  storage::EventAppend append;
  append.source = storage::EventSource::Visual;
  append.kind = "visual.sealed";
  append.payload = {{"visualId", seal.visual_id}, {"revision", revision}, {"receiptDigest", seal.receipt_digest}};
  // The row and the event share one transaction, so neither is kept without the other. The result
  // of insert_seal is not looked at: sealing into an existing row still appends an event.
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
  SealedDocuments documents = load_bundle(store, kBundleStoreKind, bundle.seal, "sealed index.html must be UTF-8");
  bundle.index_html = std::move(documents.index_html);
  bundle.data = std::move(documents.data);
  bundle.receipt = std::move(documents.receipt);
  return bundle;
}

}  // namespace orvex::artifacts
