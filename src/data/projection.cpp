/*
 * Finds imported projections in the database and reads their payloads out of ZIP archives.
 * find_cached_projection yields the archive path and entry name that read_archived_payload takes,
 * while find_trusted_archive yields just an archive that holds the trace. Both queries consider
 * valid, self-contained bundles and take the newest. Archive and entry handles sit in unique_ptrs
 * with libzip closers, so a throw midway still releases them.
 */
#include "data/projection.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/error.h"
#include "core/json.h"
#include "data/columns.h"

namespace orvex::data {

namespace {

// The archive is only read, so it is discarded rather than closed: zip_close can fail and then
// leaves the handle open, which a destructor could not handle.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::unique_ptr<zip_t, ZipCloser> open_archive(const std::filesystem::path& archive_path) {
  int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(std::strerror(errno)).context("open trusted trace archive " + archive_path.string());
  int code = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  // libzip takes over the descriptor only on success. On failure it is still ours and would leak
  // without the close; after a success, closing it here would be wrong.
  if (!archive) {
    ::close(fd);
    throw Error(zip_error_text(code)).context("open trusted trace ZIP");
  }
  return std::unique_ptr<zip_t, ZipCloser>(archive);
}

// The entry's bytes, refusing a declared size above the cap and any byte beyond the declared
// size, so that a damaged or hostile archive cannot make us read more than it announced.
std::string read_entry(zip_t* archive, const std::string& name) {
  // zip_name_locate takes a C string, so a name with an embedded NUL would be cut short and could
  // match a different entry. Such a name is treated as not found.
  zip_int64_t index = name.find('\0') == std::string::npos ? zip_name_locate(archive, name.c_str(), 0) : -1;
  if (index < 0) {
    throw Error(zip_error_strerror(zip_get_error(archive)))
        .context("projection asset missing from trusted archive: " + name);
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  // The size field means something only when its valid bit is set, and both the cap and the buffer
  // below depend on it.
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
    throw Error(zip_error_strerror(zip_get_error(archive))).context("read projection asset " + name);
  }
  // Tested before the buffer is allocated, since the declared size decides how much memory is
  // taken. Exactly 67108864 bytes still passes.
  if (stat.size > kMaxProjectionBytes) throw Error("projection payload exceeds 64 MiB");
  std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
  if (!file) throw Error(zip_error_strerror(zip_get_error(archive))).context("read projection asset " + name);

  std::string bytes(static_cast<std::size_t>(stat.size), '\0');
  std::size_t filled = 0;
  // One zip_fread may return less than asked for. With 10 bytes declared and 6 read first, the
  // next call asks for 4 at offset 6; a 0 before the buffer is full means the data ended early.
  while (filled < bytes.size()) {
    zip_int64_t n = zip_fread(file.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) throw Error(zip_error_strerror(zip_file_get_error(file.get()))).context("read projection asset " + name);
    if (n == 0) throw Error("projection asset " + name + " is shorter than its declared size");
    filled += static_cast<std::size_t>(n);
  }
  // The loop stops once the buffer is full, so an entry with more data would be cut off unnoticed.
  // Asking for one more byte must give 0; an empty entry skips the loop and still gets this check.
  char extra = 0;
  zip_int64_t more = zip_fread(file.get(), &extra, 1);
  if (more < 0)
    throw Error(zip_error_strerror(zip_file_get_error(file.get()))).context("read projection asset " + name);
  if (more > 0) throw Error("projection asset " + name + " is longer than its declared size");
  return bytes;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ResolvedTraceProjection& p) {
  j = nlohmann::ordered_json::object();
  j["traceDigest"] = p.trace_digest;
  j["projectionKind"] = p.projection_kind;
  j["projectionSchema"] = p.projection_schema;
  j["payloadDigest"] = p.payload_digest;
  j["relativePath"] = p.relative_path;
  j["payload"] = json::to_document(p.payload);
}

std::optional<CachedProjection> find_cached_projection(storage::Connection& conn, std::string_view digest,
                                                       std::string_view kind) {
  // The joins filter before the ordering, so a newer bundle without a projection asset of this
  // role is passed over for an older one that has it. Schema and payload digest come from the
  // cache row, archive and entry path from the chosen bundle.
  storage::Statement stmt = conn.prepare(
      "SELECT c.projection_schema, c.payload_digest, b.archive_path, a.relative_path "
      "FROM trace_projection_cache c "
      "JOIN trace_bundle_members m ON m.trace_digest = c.trace_digest "
      "JOIN trace_bundles b ON b.bundle_digest = m.bundle_digest "
      "JOIN trace_assets a ON a.bundle_digest = b.bundle_digest AND a.kind = 'projection' "
      "AND a.role = c.projection_kind "
      "WHERE c.trace_digest = ?1 AND c.projection_kind = ?2 AND b.validation_status = 'valid' "
      "AND b.self_contained = 1 "
      "ORDER BY b.imported_at DESC LIMIT 1");
  stmt.bind_all(digest, kind);
  if (!stmt.step()) return std::nullopt;
  return CachedProjection{text_column(stmt, 0), text_column(stmt, 1), text_column(stmt, 2), text_column(stmt, 3)};
}

// Needs neither a cache row nor a projection asset, so it can pick another bundle than the query
// above: if the older of two bundles has the asset and the newer does not, this one returns the
// newer.
std::optional<std::string> find_trusted_archive(storage::Connection& conn, std::string_view digest) {
  storage::Statement stmt = conn.prepare(
      "SELECT b.archive_path FROM trace_bundles b "
      "JOIN trace_bundle_members m ON m.bundle_digest = b.bundle_digest "
      "WHERE m.trace_digest = ?1 AND b.validation_status = 'valid' AND b.self_contained = 1 "
      "ORDER BY b.imported_at DESC LIMIT 1");
  stmt.bind(1, digest);
  if (!stmt.step()) return std::nullopt;
  return text_column(stmt, 0);
}

nlohmann::json projection_payload(nlohmann::json document) {
  if (document.is_object()) {
    auto it = document.find("payload");
    // The document is our own by-value copy, so the member can be moved out instead of duplicating
    // a payload that may be tens of megabytes.
    if (it != document.end()) return std::move(*it);
  }
  return document;
}

nlohmann::json read_archived_payload(const std::filesystem::path& archive_path, const std::string& relative_path) {
  auto archive = open_archive(archive_path);
  std::string bytes = read_entry(archive.get(), relative_path);
  nlohmann::json document = with_context("decode projection JSON", [&] { return json::parse_value(bytes); });
  return projection_payload(std::move(document));
}

}  // namespace orvex::data
