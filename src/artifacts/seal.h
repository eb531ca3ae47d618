// Sealing one revision of a visual and reading a seal back. seal_revision is the whole seal once
// the registry has loaded the visual, its revisions and its annotations: the quality gate, the
// bundle (bundle.h), the three files in the content store, and in one immediate transaction the
// seal row (kept when it exists) with the journal event "visual.sealed". The caller publishes
// the returned event after the commit. load_seal_bundle reads a seal row and its three files.
//
// Both block on the content store and the database (run them on a worker); thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "storage/app_event.h"
#include "storage/content_store.h"
#include "storage/database.h"
#include "visuals/annotation.h"
#include "visuals/seal_records.h"
#include "visuals/visual_record.h"

namespace orvex::artifacts {

struct SealOutcome {
  /// The seal as built now (its created_at is this call's, also when the row already existed).
  visuals::VisualSeal seal;
  /// The journaled "visual.sealed" event, to publish after the commit.
  storage::AppEvent event;
};

/// Seals `revision` of the visual. `revisions` are the visual's revisions and `annotations` its
/// annotations in the registry's order (creation time, then id). Throws orvex::Error:
/// "visual revision has not passed the E1 quality gate", "visual seal target revision does not
/// exist", the bundle's refusals, "local artifact CAS digest verification failed", or a content
/// store or database error. Files already stored when a later step fails stay in the store.
SealOutcome seal_revision(const storage::Database& database, const storage::ContentStore& store,
                          const visuals::VisualRecord& record, const std::vector<visuals::VisualRevision>& revisions,
                          const std::vector<visuals::VisualAnnotation>& annotations, std::int64_t revision);

/// The seal with that receipt digest and its three files. Throws "visual seal does not exist",
/// "sealed index.html must be UTF-8", the content store's error, or the JSON reader's.
visuals::VisualSealBundle load_seal_bundle(const storage::Database& database, const storage::ContentStore& store,
                                           std::string_view receipt_digest);

}  // namespace orvex::artifacts
