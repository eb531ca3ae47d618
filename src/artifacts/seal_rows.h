// The rows that sealing, sharing and annotating leave behind: visual_seals (one row per sealed
// bundle), visual_uploads (the hosted upload state of a seal) and visual_annotations. Readers map
// a row to its record strictly (a value of the wrong storage type is the row's error), except
// that an unreadable stored selector or metadata text reads as null or an empty object. Every
// function runs on a connection the caller hands in, inside the caller's transaction when it
// has one. Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"
#include "visuals/annotation.h"
#include "visuals/seal_records.h"

namespace orvex::artifacts {

/// The thirteen seal columns in table order, as every seal read selects them.
inline constexpr std::string_view kSealColumns =
    "receipt_digest,visual_id,visual_revision,artifact_id,schema_version,compiler_name,compiler_version,"
    "runtime_digest,index_digest,data_digest,receipt_size_bytes,total_size_bytes,created_at";
/// The upload columns every upload read selects.
inline constexpr std::string_view kUploadColumns =
    "receipt_digest,collection_id,publication_id,publication_revision,state,committed_url,error,updated_at";
/// The thirteen annotation columns in table order.
inline constexpr std::string_view kAnnotationColumns =
    "id,visual_id,visual_revision,source_digest,selector_json,kind,body,metadata_json,author_id,supersedes_id,"
    "tombstoned,created_at,updated_at";

visuals::VisualSeal seal_from_row(const storage::Statement& row);
visuals::VisualUpload upload_from_row(const storage::Statement& row);
visuals::VisualAnnotation annotation_from_row(const storage::Statement& row);

/// INSERT OR IGNORE of the seal: an existing row with the same receipt digest stays unchanged.
/// Returns whether a row was written.
bool insert_seal(storage::Connection& conn, const visuals::VisualSeal& seal);
/// The seal with that receipt digest; throws orvex::Error "visual seal does not exist".
visuals::VisualSeal load_seal(storage::Connection& conn, std::string_view receipt_digest);
/// A visual's seals, highest revision first and newest first within one; every seal, newest
/// first, without a visual id.
std::vector<visuals::VisualSeal> list_seals(storage::Connection& conn, const std::optional<std::string>& visual_id);

/// Inserts the upload row or replaces its state columns (absent values clear stored ones);
/// prepare_expires_at and completed_members_json keep their first values. A "committed" row is
/// final: writing over it changes nothing, so a late or concurrent attempt cannot turn a
/// published share back into "failed". The table's checks refuse a "committed" row without a
/// URL, with the database's error.
void upsert_upload(storage::Connection& conn, const visuals::VisualUpload& upload);
/// The seal's upload row, or nothing.
std::optional<visuals::VisualUpload> load_upload(storage::Connection& conn, std::string_view receipt_digest);

/// A visual's annotations, by creation time and then id.
std::vector<visuals::VisualAnnotation> list_annotations(storage::Connection& conn, std::string_view visual_id);

/// Checks, in this order: the kind ("bug", "note", "reward", "highlight", "acceptance"), the
/// selector's text "type", that type ("span", "frame", "trial", "candidate", "chart_mark"), and
/// a body of at most 4096 bytes. Throws orvex::Error with the first failure's message.
void validate_annotation_request(const visuals::VisualAnnotationCreate& request);

}  // namespace orvex::artifacts
