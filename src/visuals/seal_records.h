// What becomes of a visual revision once it is sealed into a self-contained artifact bundle and,
// optionally, shared to the hosted artifact service: VisualSeal (the receipt of one seal),
// VisualSealBundle (a seal with the three documents of its bundle; SealBundle serves reports
// too) and VisualUpload (the state of the hosted upload of one seal). The visual registry builds them from its seal and upload
// tables; they are only written (to the page and in loopback replies), never read back.
// Every member is always written, an absent one as null. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_record_writer.h"

namespace orvex::contract {
class CommandRegistry;
class NamedTypeBuilder;
}  // namespace orvex::contract

namespace orvex::visuals {

/// What every seal records of its bundle, whatever was sealed (a visual revision here, a report
/// revision in the reports area): the seal's identity, the bundle's schema and compiler, and the
/// digests and sizes of its files.
struct SealFacts {
  /// Digest of the seal's receipt; identifies the seal.
  std::string receipt_digest;
  /// Schema id of the sealed bundle.
  std::string schema_version;
  std::string compiler_name;
  std::string compiler_version;
  /// Digest of the viewer script inside index.html.
  std::string runtime_digest;
  std::string index_digest;
  std::string data_digest;
  std::int64_t receipt_size_bytes = 0;
  /// Sum of the lengths of index.html, data.json and receipt.json.
  std::int64_t total_size_bytes = 0;
  std::string created_at;
};

/// One row of the seal table.
struct VisualSeal : SealFacts {
  std::string visual_id;
  std::int64_t visual_revision = 0;
  /// Identity of the sealed artifact bundle.
  std::string artifact_id;
};

/// A seal with its bundle's documents, whatever was sealed (`Seal` is VisualSeal here, the
/// report seal in the reports area).
template <class Seal>
struct SealBundle {
  Seal seal;
  /// Full text of the bundle's index page.
  std::string index_html;
  /// The bundle's data document.
  nlohmann::json data;
  /// The bundle's receipt document.
  nlohmann::json receipt;
};

using VisualSealBundle = SealBundle<VisualSeal>;

/// One row of the upload table: the hosted upload of one seal.
struct VisualUpload {
  std::string receipt_digest;
  std::optional<std::string> collection_id;
  std::optional<std::string> publication_id;
  std::optional<std::int64_t> publication_revision;
  /// "prepared", "uploading", "finalizing", "committed" or "failed", as stored.
  std::string state;
  /// Set exactly when the state is "committed".
  std::optional<std::string> committed_url;
  /// Text of the last failure.
  std::optional<std::string> error;
  std::string updated_at;
};

/// Writes what every seal says of its bundle, from "schemaVersion" to "createdAt", after the
/// members that name what was sealed. Serves the seals of other areas too.
template <class J>
void write_seal_bundle_facts(J& j, const SealFacts& s) {
  j["schemaVersion"] = s.schema_version;
  j["compilerName"] = s.compiler_name;
  j["compilerVersion"] = s.compiler_version;
  j["runtimeDigest"] = s.runtime_digest;
  j["indexDigest"] = s.index_digest;
  j["dataDigest"] = s.data_digest;
  j["receiptSizeBytes"] = s.receipt_size_bytes;
  j["totalSizeBytes"] = s.total_size_bytes;
  j["createdAt"] = s.created_at;
}

/// Writes a seal with its bundle's documents: `Bundle` has seal, index_html, data and receipt,
/// and its seal has a to_json of its own.
template <class J, class Bundle>
void write_seal_bundle(J& j, const Bundle& b) {
  j = J::object();
  j["seal"] = J(b.seal);
  j["indexHtml"] = b.index_html;
  j["data"] = json::embed<J>(b.data);
  j["receipt"] = json::embed<J>(b.receipt);
}

/// camelCase members in declaration order (ordered_json) or sorted (json).
void to_json(nlohmann::ordered_json& j, const VisualSeal& seal);
void to_json(nlohmann::json& j, const VisualSeal& seal);
void to_json(nlohmann::ordered_json& j, const VisualSealBundle& bundle);
void to_json(nlohmann::json& j, const VisualSealBundle& bundle);
void to_json(nlohmann::ordered_json& j, const VisualUpload& upload);
void to_json(nlohmann::json& j, const VisualUpload& upload);

/// Describes the members write_seal_bundle_facts writes, for a seal type being described.
contract::NamedTypeBuilder& describe_seal_bundle_facts(contract::NamedTypeBuilder& seal);

/// Describes the three records for the page.
void describe_seal_records(contract::CommandRegistry& registry);

}  // namespace orvex::visuals
