/*
 * Turns a subject's parts into three byte strings chained by digest: the receipt lists the digests
 * of the data and the page, so the receipt's own digest stands for the whole bundle. store_bundle
 * puts those same bytes in the content store and returns the SealFacts whose digests load_bundle
 * later uses as keys.
 */
#include "artifacts/seal_files.h"

#include "core/digest.h"
#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"

namespace orvex::artifacts {

namespace {

nlohmann::json member_entry(std::string_view path, std::string_view digest, std::size_t size,
                            std::string_view media_type) {
  return {{"logical_path", path}, {"digest_sha256", digest}, {"size_bytes", size}, {"media_type", media_type}};
}

}  // namespace

BundleFiles assemble_bundle(BundleParts parts) {
  BundleFiles files;
  files.data = std::move(parts.data);
  files.data_json = canonical_json(files.data);
  files.index_html = std::move(parts.index_html);
  files.runtime_digest = std::move(parts.runtime_digest);
  files.data_digest = sha256_hex(files.data_json);
  files.index_digest = sha256_hex(files.index_html);
  files.receipt = std::move(parts.receipt);
  // Digests and sizes are taken from the serialized bytes, not from the JSON value, so the entries
  // describe what store_bundle writes. The receipt must be serialized after this assignment, or
  // receipt_digest would not cover the members.
  files.receipt["members"] = nlohmann::json::array(
      {member_entry(kDataPath, files.data_digest, files.data_json.size(), parts.data_media_type),
       member_entry(kIndexPath, files.index_digest, files.index_html.size(), kIndexMediaType)});
  files.receipt_json = canonical_json(files.receipt);
  files.receipt_digest = sha256_hex(files.receipt_json);
  return files;
}

visuals::SealFacts store_bundle(const storage::ContentStore& store, std::string_view kind, const BundleFiles& files,
                                std::string_view schema, std::string_view mismatch) {
  // The && chain stops at the first digest that differs. The receipt goes last, so it is stored
  // only after the two files it names were stored under their expected digests.
  const bool stored = store.put_bytes(kind, files.index_html) == files.index_digest &&
                      store.put_bytes(kind, files.data_json) == files.data_digest &&
                      store.put_bytes(kind, files.receipt_json) == files.receipt_digest;
  if (!stored) throw Error(std::string(mismatch));

  visuals::SealFacts seal;
  seal.receipt_digest = files.receipt_digest;
  seal.schema_version = std::string(schema);
  seal.compiler_name = std::string(kCompilerName);
  seal.compiler_version = std::string(kCompilerVersion);
  seal.runtime_digest = files.runtime_digest;
  seal.index_digest = files.index_digest;
  seal.data_digest = files.data_digest;
  seal.receipt_size_bytes = static_cast<std::int64_t>(files.receipt_json.size());
  // The total counts the receipt too: a page of 1000 bytes, data of 200 and a receipt of 300 give
  // receipt_size_bytes 300 and total_size_bytes 1500.
  seal.total_size_bytes =
      static_cast<std::int64_t>(files.index_html.size() + files.data_json.size() + files.receipt_json.size());
  seal.created_at = time::now_rfc3339();
  return seal;
}

SealedDocuments load_bundle(const storage::ContentStore& store, std::string_view kind, const visuals::SealFacts& seal,
                            std::string_view not_utf8) {
  SealedDocuments documents;
  documents.index_html = store.get_bytes(kind, seal.index_digest);
  if (!is_valid_utf8(documents.index_html)) throw Error(std::string(not_utf8));
  documents.data = json::parse_value(store.get_bytes(kind, seal.data_digest));
  documents.receipt = json::parse_value(store.get_bytes(kind, seal.receipt_digest));
  return documents;
}

}  // namespace orvex::artifacts
