// The one seal builder behind every sealed bundle, whatever was sealed (a visual revision, a
// report revision). The subject shapes its data document, its page and its receipt; this file
// writes the canonical files, lists the data and the page with their digests and sizes in the
// receipt's "members", stores the three files in the content store with each digest checked,
// names what every seal records of its bundle, and reads a seal's files back.
// Pure functions and content-store calls; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "artifacts/bundle.h"
#include "storage/content_store.h"
#include "visuals/seal_records.h"

namespace orvex::artifacts {

/// What a subject brings to its bundle.
struct BundleParts {
  /// The data document, already scanned by the subject's policy.
  nlohmann::json data;
  /// The page, with the data embedded, already checked for network access.
  std::string index_html;
  /// The digest of the viewer script inside the page.
  std::string runtime_digest;
  /// The media type the receipt gives data.json.
  std::string_view data_media_type;
  /// The receipt's own members; "members" (data.json, then index.html) is added here.
  nlohmann::json receipt;
};

/// The three files of the bundle as canonical bytes, with their digests.
BundleFiles assemble_bundle(BundleParts parts);

/// Stores the page, the data and the receipt under `kind` and checks that the store named each
/// by the digest the bundle computed, then returns what the seal records of its bundle, created
/// now. Throws Error(`mismatch`) when a digest differs, or the content store's error. Files
/// stored before a failure stay in the store.
visuals::SealFacts store_bundle(const storage::ContentStore& store, std::string_view kind, const BundleFiles& files,
                                std::string_view schema, std::string_view mismatch);

/// The files of a stored seal.
struct SealedDocuments {
  std::string index_html;
  nlohmann::json data;
  nlohmann::json receipt;
};

/// Reads the seal's page, data and receipt back from `kind`. Throws Error(`not_utf8`) when the
/// page is not UTF-8, the content store's error, or the JSON reader's.
SealedDocuments load_bundle(const storage::ContentStore& store, std::string_view kind, const visuals::SealFacts& seal,
                            std::string_view not_utf8);

}  // namespace orvex::artifacts
