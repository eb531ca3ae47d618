// Seals of visual revisions and their hosted sharing. The bundle, its files and the upload
// protocol are the artifacts area's; the registry loads what they are made from and keeps the
// answers consistent with its rows.
#include "artifacts/bundle.h"
#include "artifacts/seal.h"
#include "artifacts/seal_rows.h"
#include "artifacts/shared_bundle.h"
#include "artifacts/upload.h"
#include "visual_registry/visual_registry.h"

namespace orvex::visual_registry {

SealChange VisualRegistry::seal(std::string_view visual_id, std::int64_t revision) const {
  const visuals::VisualRecord visual = get(visual_id);
  artifacts::SealOutcome outcome =
      artifacts::seal_revision(database_, store_, visual, revisions(visual_id), annotations(visual_id), revision);
  // Equal inputs give the same receipt, whose row is kept as first sealed: answer with that row,
  // so the seal a caller sees is the one every later read gives.
  visuals::VisualSeal stored = database_.run(
      [&](storage::Connection& conn) { return artifacts::load_seal(conn, outcome.seal.receipt_digest); });
  return SealChange{std::move(stored), std::move(outcome.event)};
}

visuals::VisualSealBundle VisualRegistry::get_seal(std::string_view receipt_digest) const {
  return artifacts::load_seal_bundle(database_, store_, receipt_digest);
}

std::vector<visuals::VisualSeal> VisualRegistry::list_seals(const std::optional<std::string>& visual_id) const {
  return database_.run([&](storage::Connection& conn) { return artifacts::list_seals(conn, visual_id); });
}

std::string VisualRegistry::overlay_digest(std::string_view visual_id, std::int64_t revision) const {
  return artifacts::overlay_digest(annotations(visual_id), revision);
}

ShareChange VisualRegistry::share_seal(std::string_view receipt_digest, std::string_view backend_url,
                                       const std::optional<std::string>& api_key) const {
  artifacts::ShareOutcome outcome = artifacts::share_seal(database_, store_, receipt_digest, backend_url, api_key);
  return ShareChange{std::move(outcome.upload), std::move(outcome.event)};
}

std::optional<visuals::VisualUpload> VisualRegistry::upload_status(std::string_view receipt_digest) const {
  return artifacts::upload_status(database_, receipt_digest);
}

void VisualRegistry::write_upload(const visuals::VisualUpload& upload) const {
  artifacts::write_upload(database_, upload);
}

visuals::VisualSealBundle VisualRegistry::open_shared_url(std::string_view publication_url,
                                                          std::string_view backend_url,
                                                          std::string_view api_key) const {
  return artifacts::open_shared_url(publication_url, backend_url, api_key);
}

}  // namespace orvex::visual_registry
