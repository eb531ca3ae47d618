/*
 * Checks a trace input on disk, obtains its inspection and holds the rule that decides whether the
 * result is trusted. inspect_input refuses unsuitable paths first, then tries
 * harbor_lite_inspection on a file, and runs the external trace tool for a folder or when that
 * attempt yields nothing. After a tool run the InspectedInput also carries the raw document and
 * the staging folder around the archive. The JSON forms of the ingest request and result are
 * defined here as well.
 */
#include "data/ingest.h"

#include <fmt/format.h>

#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "data/digests.h"
#include "data/seal_inspection.h"
#include "data/staging.h"

namespace orvex::data {

namespace {

// 16 << 20 is 16777216, the number spelled out in the error text below, so the two must change
// together.
constexpr std::size_t kMaxInspectionBytes = 16u << 20;

// Whether the input is a regular file (else it is a folder); anything else is refused, and so
// is a file larger than an import takes. The input's own metadata is read: a link is refused,
// not followed.
bool input_is_file(const std::filesystem::path& input, std::uint64_t max_bytes) {
  std::error_code ec;
  std::filesystem::file_status status = std::filesystem::symlink_status(input, ec);
  // A missing path can be reported through the status type alone, so it is turned into an error
  // code to share the throw below.
  if (!ec && status.type() == std::filesystem::file_type::not_found)
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
  if (ec) throw Error(ec.message()).context("inspect trace input " + input.string());
  if (std::filesystem::is_symlink(status)) throw Error("trace input may not be a symlink");
  if (std::filesystem::is_regular_file(status)) {
    std::uintmax_t size = std::filesystem::file_size(input, ec);
    if (ec) throw Error(ec.message()).context("inspect trace input " + input.string());
    // A file of exactly max_bytes passes. A folder's size is not checked here.
    if (size > max_bytes) throw Error(input_too_large("trace input " + input.string(), max_bytes));
    return true;
  }
  if (!std::filesystem::is_directory(status)) throw Error("trace input must be a regular file or directory");
  return false;
}

InspectedInput run_inspection_tool(const std::filesystem::path& input, bool is_file,
                                   std::shared_ptr<const StagingFolder> staging, const TraceToolSettings& tool) {
  std::filesystem::path program = resolve_trace_cli(tool.search);
  std::filesystem::path archive = staging->path() / "bundle.zip";
  RunOutput run =
      with_context("run orvex-trace inspect-input from registered orvex-containers " + orvex_containers_version(), [&] {
        return run_trace_tool(
            {program.string(), "inspect-input", tool_argument(input), "--archive-output", archive.string()}, tool);
      });
  if (run.out.size() > kMaxInspectionBytes) throw Error("trace inspection exceeded 16777216 bytes");
  // The exit status and stderr go into the context because output that is not JSON says little
  // about why the run went wrong.
  nlohmann::json document = with_context(
      "decode orvex-trace inspection (status " + run.status.to_string() + "; stderr: " + utf8_lossy(run.err) + ")",
      [&] { return json::parse_value(run.out); });
  InspectedInput out;
  out.inspection = with_context("decode orvex.trace-inspection.v1", [&] { return decode_inspection(document); });
  if (out.inspection.schema_version != kInspectionSchema) {
    throw Error("unsupported trace inspection schema: " + out.inspection.schema_version);
  }
  std::error_code ec;
  // When the tool wrote no archive, archive_file stays empty, and is_trusted then refuses the
  // input.
  if (std::filesystem::exists(std::filesystem::symlink_status(archive, ec))) out.archive_file = archive;
  if (is_file) out.source_file = input;
  out.document = std::move(document);
  // Shared ownership moves into the result, since archive_file points inside this folder and is
  // read after this function returns.
  out.staging = std::move(staging);
  return out;
}

}  // namespace

const json::RecordSpec<TraceBundleIngestRequest>& ingest_request_spec() {
  using R = TraceBundleIngestRequest;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("TraceBundleIngestRequest")
      .field("sourcePath", &R::source_path)
      .field("sourceKind", &R::source_kind)
      .field("title", &R::title)
      .field("sourceUri", &R::source_uri);
  // clang-format on
  return spec;
}

void from_json(const nlohmann::json& j, TraceBundleIngestRequest& r) { r = ingest_request_spec().read(j); }

void to_json(nlohmann::ordered_json& j, const TraceBundleIngestResult& r) {
  j = nlohmann::ordered_json::object();
  j["compatibilityLevel"] = r.compatibility_level;
  j["trusted"] = r.trusted;
  j["duplicate"] = r.duplicate;
  j["inputDigest"] = r.input_digest;
  // An absent digest is written as null, so the key is present either way.
  j["bundleDigest"] = json::or_null(r.bundle_digest);
  j["archiveDigest"] = json::or_null(r.archive_digest);
  j["traces"] = nlohmann::ordered_json::array();
  for (const TraceRecord& t : r.traces) j["traces"].push_back(t);
  j["validation"] = json::to_document(r.validation);
}

std::string input_too_large(std::string_view what, std::uint64_t max_bytes) {
  return fmt::format("{} is larger than the {} bytes a trace import takes", what, max_bytes);
}

InspectedInput inspect_input(const std::filesystem::path& input, const std::filesystem::path& staging_root,
                             const TraceToolSettings& tool) {
  bool is_file = input_is_file(input, tool.max_input_bytes);
  auto staging = std::make_shared<const StagingFolder>(staging_root, "inspect-");
  if (is_file) {
    // A recognised file returns here without running the tool; the staging folder made above is
    // not passed on.
    if (std::optional<InspectedInput> seal = harbor_lite_inspection(input)) return std::move(*seal);
  }
  return run_inspection_tool(input, is_file, std::move(staging), tool);
}

bool is_trusted(const InspectedInput& input) {
  // The tool's own trusted flag is not enough: one failed condition refuses trust. A valid
  // "migrated" bundle without an archive digest, for example, is untrusted.
  const TraceBundleInspection& i = input.inspection;
  const std::string& level = i.compatibility;
  return i.trusted && validation_is_valid(i.validation) && i.self_contained == true &&
         (level == "native" || level == "legacy_native" || level == "migrated") && i.bundle_digest &&
         i.archive_digest && input.archive_file;
}

}  // namespace orvex::data
