/*
 * Builds a run's result document once and keeps it in the run's summary, from where later calls
 * return it. On the first call the run directory is confined to the roots the recipe families
 * declare, and its two result files are read, redacted and put in the content store. The prompt
 * and ids of the selected candidate are then taken from the redacted text. The finished document
 * is written in a transaction that loads the run again, because the file work happens outside it.
 */
#include "optimizers/runs/result.h"

#include "core/digest.h"
#include "core/error.h"
#include "core/files.h"
#include "core/text.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/service.h"
#include "optimizers/runs/store.h"
#include "visual_registry/visual_registry.h"

namespace orvex::optimizers {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> canonical_or_none(const fs::path& path) {
  std::error_code error;
  // Canonical resolution needs the path to exist, so a missing file or folder comes back as an
  // error and reads as none.
  fs::path resolved = fs::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

// The file's bytes when it is a regular file inside `directory` after resolving links, and not
// too large. The runtime writes these files; what the opened descriptor is decides, so nothing
// put in a file's place can hold the reader.
std::optional<std::string> read_result_file(const fs::path& directory, std::string_view name) {
  // `directory` must already be canonical, as confined_run_directory returns it, because the
  // resolved file is compared with it.
  std::optional<fs::path> file = canonical_or_none(directory / name);
  if (!file || !path_is_within(directory, *file)) return std::nullopt;
  try {
    return read_outside_file(*file, kMaxResultFileBytes);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The first of the lookups that finds a value; a pointer lookup needs its parents to be objects.
const json* first_found(const json& document, std::initializer_list<std::string_view> lookups) {
  // Lookups are tried in order and presence alone decides: a member that exists with null or a
  // number is returned, and later names are not tried.
  for (std::string_view lookup : lookups) {
    const json* at = &document;
    std::string_view rest = lookup;
    // A lookup without a leading slash is a plain top-level member name.
    if (!rest.starts_with('/')) {
      auto found = document.is_object() ? document.find(std::string(rest)) : document.end();
      if (document.is_object() && found != document.end()) return &*found;
      continue;
    }
    bool ok = true;
    while (ok && !rest.empty()) {
      // Each pass drops the slash and takes one key. For "/values/prompt" the first pass takes
      // "values" and leaves "/prompt"; the second takes "prompt" and leaves nothing, which ends
      // the walk.
      rest.remove_prefix(1);
      const std::size_t slash = rest.find('/');
      const std::string key(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      if (!at->is_object()) {
        ok = false;
        break;
      }
      auto found = at->find(key);
      if (found == at->end()) {
        ok = false;
        break;
      }
      at = &*found;
    }
    if (ok) return at;
  }
  return nullptr;
}

// Accepts the null pointer of a failed lookup, so the two helpers can be chained without a check
// between them.
std::optional<std::string> text_of(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

bool is_result_document(const json& value) {
  if (!value.is_object()) return false;
  auto schema = value.find("schemaVersion");
  // The type is tested before get_ref, which throws when the value is not a string.
  return schema != value.end() && schema->is_string() && schema->get_ref<const std::string&>() == kResultSchema;
}

std::optional<fs::path> confined_run_directory(const OptimizerRunRecord& run, const std::vector<fs::path>& roots) {
  if (!run.summary.is_object()) return std::nullopt;
  auto named = run.summary.find("runDirectory");
  if (named == run.summary.end() || !named->is_string()) return std::nullopt;
  // Both the directory and each root are resolved before they are compared, so links and ".."
  // count by where they lead. A root that does not exist is passed over.
  std::optional<fs::path> directory = canonical_or_none(fs::path(named->get<std::string>()));
  if (!directory) return std::nullopt;
  for (const fs::path& root : roots) {
    std::optional<fs::path> resolved = canonical_or_none(root);
    if (resolved && path_is_within(*resolved, *directory)) return directory;
  }
  return std::nullopt;
}

json materialize_optimizer_result(const storage::ContentStore& store, const OptimizerRunRecord& run,
                                  const std::optional<fs::path>& directory) {
  // Without a directory both stay empty, and the document is built from the run record alone.
  std::optional<std::string> best;
  std::optional<std::string> manifest;
  if (directory) {
    // The run's process wrote them: no key of ours goes on into the store or the document.
    const ChildRedaction redaction;
    best = read_result_file(*directory, "best_candidate.json");
    manifest = read_result_file(*directory, "result_manifest.json");
    if (best) best = redaction.text(std::move(*best));
    if (manifest) manifest = redaction.text(std::move(*manifest));
  }
  json artifacts = json::array();
  auto keep = [&](const std::optional<std::string>& bytes, const char* role) {
    if (!bytes) return;
    try {
      // The stored bytes are the redacted ones, so an artifact can differ from the file in the run
      // directory.
      artifacts.push_back({{"kind", "content"}, {"id", store.put_bytes("blobs", *bytes)}, {"role", role}});
    } catch (const std::exception&) {
      // The document goes on without this reference.
    }
  };
  keep(best, "best_candidate");
  keep(manifest, "result_manifest");

  std::optional<std::string> prompt;
  std::optional<std::string> candidate_id;
  std::optional<std::string> parent_id;
  if (best) {
    // A candidate file that is not JSON is still kept as an artifact, but gives no prompt or ids.
    json document = json::parse(*best, nullptr, false);
    if (!document.is_discarded()) {
      prompt = text_of(first_found(
          document, {"prompt", "/values/prompt", "/payload/prompt", "/lever_bundle/values/prompt", "stage2_system",
                     "/values/stage2_system", "/payload/stage2_system", "/lever_bundle/values/stage2_system",
                     "react_system_prompt", "/values/react_system_prompt", "/payload/react_system_prompt",
                     "/lever_bundle/values/react_system_prompt"}));
      candidate_id = text_of(first_found(document, {"id", "candidate_id"}));
      parent_id = text_of(first_found(document, {"parent_id", "parentId"}));
    }
  }
  // Only a completed run must have a prompt; in another status the document simply lacks the
  // materialized values. Artifacts were stored before this point, so they remain when it throws.
  if (run.status == "completed" && (!prompt || trim(*prompt).empty())) {
    throw Error("completed GEPA result omitted a materialized prompt");
  }
  json selected = json::object();
  if (candidate_id) selected["id"] = *candidate_id;
  if (parent_id) selected["parentId"] = *parent_id;
  if (prompt) {
    selected["materializedValues"] = {{"prompt", *prompt}};
    // The digest covers the prompt exactly as placed in the document, after redaction and without
    // trimming.
    selected["materializedDigest"] = std::string(kSha256Prefix) + sha256_hex(*prompt);
  }
  selected["frontierMember"] = true;

  // A missing member gives JSON null, so both metrics are present in the document even when the
  // run recorded neither.
  auto summary_value = [&](const char* key) {
    if (!run.summary.is_object()) return json();
    auto found = run.summary.find(key);
    return found == run.summary.end() ? json() : *found;
  };
  json usage;
  to_json(usage, run.usage);
  return json{{"schemaVersion", kResultSchema},
              {"optimizerRunId", run.id},
              {"algorithmId", run.algorithm_id},
              {"status", run.status},
              {"finalCursor", run.cursor_seq},
              {"selectedCandidate", std::move(selected)},
              {"metrics", {{"selection", summary_value("selection")}, {"heldoutMeasurement", summary_value("heldout")}}},
              {"usage", std::move(usage)},
              {"artifactRefs", std::move(artifacts)},
              {"completionReceiptId", "optimizer_completion_" + run.id}};
}

json OptimizerService::get_result(const std::string& run_id) const {
  const OptimizerRunRecord run = get_run(run_id);
  if (run.summary.is_object()) {
    // A stored value counts only if it carries the expected schema version; anything else under
    // this name is rebuilt and replaced.
    auto stored = run.summary.find("optimizerResult");
    if (stored != run.summary.end() && is_result_document(*stored)) return *stored;
  }
  if (visuals() == nullptr) throw Error("the content store is not available");
  // Families that declare no run roots are skipped. With no root at all the directory cannot be
  // confirmed, so the result files are not read.
  std::vector<fs::path> roots;
  for (const RecipeFamily& family : *families()) {
    if (!family.run_roots) continue;
    for (fs::path& root : family.run_roots()) roots.push_back(std::move(root));
  }
  json document = materialize_optimizer_result(visuals()->content_store(), run, confined_run_directory(run, roots));
  // Only the summary member is written, on the run as stored now, so an append committed since
  // the read above is kept; a document stored meanwhile by another call wins.
  return database().run_transaction([&](storage::Connection& conn) {
    OptimizerRunRecord current = load_run(conn, run_id);
    if (!current.summary.is_object()) current.summary = json::object();
    auto stored = current.summary.find("optimizerResult");
    // Returning the stored document gives concurrent callers the same answer, the one that was
    // committed first.
    if (stored != current.summary.end() && is_result_document(*stored)) return json(*stored);
    current.summary["optimizerResult"] = document;
    upsert_run(conn, current);
    return document;
  });
}

}  // namespace orvex::optimizers
