// Traces and visuals of the legacy runtime, with the content files their rows point to.
#include <cstdint>
#include <limits>
#include <system_error>

#include "core/digest.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "migration/helpers.h"
#include "migration/import_rows.h"
#include "migration/importers.h"
#include "migration/receipt.h"
#include "storage/content_store.h"

namespace orvex::migration {

namespace {

// The error_code overload does not throw for a path that is missing or can't be examined; both
// simply give false. Links are followed, so a link to a regular file passes here and is judged by
// its target in inside().
bool names_regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The real location of `file` when it lies inside the real location of `root`.
std::optional<std::filesystem::path> inside(const std::filesystem::path& root, const std::filesystem::path& file) {
  std::error_code ec;
  // Both paths are resolved before they are compared, so neither a link nor a .. step can hide
  // where the file lies: with root /old, the file /old/../etc/x resolves to /etc/x and is refused.
  // A root that can't be resolved refuses the file as well.
  std::filesystem::path real_root = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  std::filesystem::path real_file = std::filesystem::canonical(file, ec);
  if (ec || !path_is_within(real_root, real_file)) return std::nullopt;
  return real_file;
}

// Wraps the text as a JSON string without parsing it. An absent text stays absent, so
// augment_metadata adds no key for it instead of storing a null.
std::optional<nlohmann::json> as_json_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return nlohmann::json(*text);
}

}  // namespace

// Copies one legacy file into the content store and returns the stored path. Nothing is returned
// when the row names no file, or when the file is missing or outside the legacy folder; the last
// two also leave a warning, and the caller still imports the row without content.
std::optional<std::string> copy_legacy_content(const std::optional<std::string>& legacy_path,
                                               std::string_view kind,
                                               const std::optional<std::string>& recorded_digest,
                                               std::string_view owner_id, ImportState& state) {
  if (!legacy_path || is_blank(*legacy_path)) return std::nullopt;
  std::filesystem::path given(*legacy_path);
  // A relative path is taken from the legacy folder, not from the working directory of this
  // process.
  std::filesystem::path resolved = given.is_absolute() ? given : state.legacy_root / given;
  // Tested before the location check, because inside() also gives nothing for a file that doesn't
  // exist, and the warning would then name the wrong cause.
  if (!names_regular_file(resolved)) {
    state.warnings.push_back(std::string(owner_id) + " content file is missing: " + resolved.string());
    return std::nullopt;
  }
  // A legacy row may name any file on the machine; only what lies beside the legacy database
  // (links resolved) belonged to the legacy runtime and is taken.
  std::optional<std::filesystem::path> real = inside(state.legacy_root, resolved);
  if (!real) {
    state.warnings.push_back(std::string(owner_id) + " content file is outside the legacy folder: " +
                             resolved.string());
    return std::nullopt;
  }
  storage::ContentStore store(state.content_root);
  // The limit is the largest 64-bit value, so a legacy file is not turned away for its size. The
  // resolved path is read, not the one the row gave.
  std::string digest =
      store.put_file(kind, *real, std::numeric_limits<std::uint64_t>::max(), "legacy content file is too large")
          .digest;
  // A mismatch leaves a warning but doesn't stop the import: the file is kept under the digest of
  // its actual bytes. Letter case is ignored because hexadecimal digests may be written either
  // way.
  if (recorded_digest && !equals_ignore_ascii_case(*recorded_digest, digest)) {
    state.warnings.push_back(std::string(owner_id) + " content digest mismatch: recorded " + *recorded_digest +
                             ", actual " + digest);
  }
  return store.path_for(kind, digest).string();
}

// Containers, sessions and runs have to be imported before this, since the three references are
// looked up in the destination and become null when their row isn't there.
void import_traces(storage::Connection& source, storage::Connection& destination, ImportState& state) {
  storage::Statement insert = destination.prepare(
      "INSERT OR IGNORE INTO traces(id,digest,title,source,container_id,session_id,run_id,reward,metrics_json,path,"
      "metadata_json,created_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  rows::for_each_row(
      source, "traces",
      "SELECT id,digest,title,source,container_id,session_id,run_id,reward,metrics_json,path,metadata_json,created_at "
      "FROM traces ORDER BY created_at,id",
      state, [&](const storage::Statement& row) {
        std::string id = rows::text(row, 0);
        std::string digest = rows::text(row, 1);
        std::string title = rows::text(row, 2);
        std::string trace_source = rows::text(row, 3);
        std::optional<std::string> container_id = rows::optional_text(row, 4);
        std::optional<std::string> session_id = rows::optional_text(row, 5);
        std::optional<std::string> run_id = rows::optional_text(row, 6);
        std::optional<double> reward = rows::optional_real(row, 7);
        std::string metrics = rows::text(row, 8);
        std::optional<std::string> path = rows::optional_text(row, 9);
        std::string metadata = rows::text(row, 10);
        std::string created_at = rows::text(row, 11);
        container_id = valid_fk(destination, "containers", container_id, "traces", id, "container_id", state);
        session_id = valid_fk(destination, "sessions", session_id, "traces", id, "session_id", state);
        run_id = valid_fk(destination, "runs", run_id, "traces", id, "run_id", state);
        // Runs before the insert because the row needs the stored path. A trace that is already in
        // the destination therefore still has its file copied, and can still add warnings.
        std::optional<std::string> stored = copy_legacy_content(path, "traces", digest, id, state);
        // The path as the legacy row gave it is kept in the metadata under legacyPath, also when
        // no content was taken, so the origin stays known while the path column is null.
        insert.bind_all(id, digest, title, trace_source, container_id, session_id, run_id, reward,
                        valid_json(metrics, "[]"), stored, augment_metadata(metadata, "legacyPath", as_json_text(path)),
                        created_at);
        rows::insert_counted(insert, state, "traces", id);
      });
}

// Writes two rows for a visual: the visual itself with current revision 1, and that revision with
// the same template, renderer, bindings and content digest.
void import_visuals(storage::Connection& source, storage::Connection& destination, ImportState& state) {
  storage::Statement insert = destination.prepare(
      "INSERT OR IGNORE INTO visuals(id,current_revision,title,template_id,status,renderer_kind,bindings_json,"
      "content_digest,metadata_json,created_at,updated_at) VALUES (?1,1,?2,?3,'saved',?4,?5,?6,?7,?8,?9)");
  // Has no OR IGNORE, unlike the insert above: it runs just after a new visual row went in, so a
  // conflict here is an error and not a repeated import.
  storage::Statement revision = destination.prepare(
      "INSERT INTO visual_revisions(visual_id,revision,template_id,renderer_kind,content_digest,bindings_digest,"
      "bindings_json,created_at) VALUES (?1,1,?2,?3,?4,?5,?6,?7)");
  rows::for_each_row(
      source, "visuals",
      "SELECT id,template_id,title,bindings_json,tsx_path,metadata_json,created_at,updated_at FROM visuals "
      "ORDER BY created_at,id",
      state, [&](const storage::Statement& row) {
        std::string id = rows::text(row, 0);
        std::string template_id = rows::text(row, 1);
        std::string title = rows::text(row, 2);
        std::string bindings_text = rows::text(row, 3);
        std::optional<std::string> tsx_path = rows::optional_text(row, 4);
        std::string metadata = rows::text(row, 5);
        std::string created_at = rows::text(row, 6);
        std::string updated_at = rows::text(row, 7);
        // The columns read here include no digest, so there is nothing to compare the file with.
        std::optional<std::string> stored = copy_legacy_content(tsx_path, "blobs", std::nullopt, id, state);
        std::optional<std::string> content_digest;
        // Takes the last part of the stored path as the digest, which holds as long as the content
        // store names a file by its digest alone.
        if (stored) content_digest = std::filesystem::path(*stored).filename().string();
        // Follows the file that was really stored: a visual whose tsx file is missing or refused
        // is imported as a template one.
        std::string renderer = stored ? "tsx" : "template";
        std::string bindings = valid_json(bindings_text, "{}");
        insert.bind_all(id, title, template_id, renderer, bindings, content_digest,
                        augment_metadata(metadata, "legacyTsxPath", as_json_text(tsx_path)), created_at, updated_at);
        std::int64_t changed = insert.run();
        // Comes before the early return so that the statement is ready for the next row on both
        // paths.
        insert.reset();
        // The visual was there before, so it keeps its own data and gets no revision from the
        // legacy row.
        if (changed == 0) {
          state.count("visuals").existing += 1;
          return;
        }
        // The digest is taken over the canonical form; the stored text stays as the legacy wrote it.
        std::optional<nlohmann::json> parsed = json::try_parse_value(bindings_text);
        // Bindings that don't parse are digested as an empty object, in step with the {} stored
        // for them.
        std::string bindings_digest = sha256_hex(json::canonical(parsed ? *parsed : nlohmann::json::object(), false));
        revision.bind_all(id, template_id, renderer, content_digest, bindings_digest, bindings, created_at);
        revision.run();
        revision.reset();
        state.imported("visuals", id);
      });
}

}  // namespace orvex::migration
