// On-demand derivation of a projection by the trace tool: "extract" unpacks a trusted archive
// into a bundle folder inside a staging folder of our own, "project" writes projection files
// there and prints a receipt naming them. The receipt's file for the requested trace is read
// (capped), checked to lie inside the bundle folder and to be bound to the trace, and returned.
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/text.h"
#include "data/digests.h"
#include "data/projection.h"
#include "data/staging.h"

namespace orvex::data {

namespace {

// Keeps two failures apart: an error thrown while running the tool gets start_context, while a run
// that ends without success is reported with its status and error output. That output can be any
// bytes, hence the lossy conversion.
void run_checked(const std::vector<std::string>& argv, const TraceToolSettings& tool, const std::string& start_context,
                 const std::string& failure, RunOutput& out) {
  out = with_context(start_context, [&] { return run_trace_tool(argv, tool); });
  if (!out.status.success()) {
    throw Error(failure + " (status " + out.status.to_string() + "): " + utf8_lossy(out.err));
  }
}

// The first receipt entry whose manifest names the trace.
const nlohmann::json& receipt_entry(const nlohmann::json& receipt, const std::string& digest) {
  // The digest is compared as text, so the caller must pass the canonical form. Entries whose
  // manifest lacks the digest or holds a non-string are skipped, and an empty receipt ends in the
  // error below. The result refers into the receipt, which must outlive it.
  for (const nlohmann::json& entry : receipt) {
    const nlohmann::json* source = json::lookup(entry, "/manifest/source_trace_digest");
    if (source && source->is_string() && source->get_ref<const std::string&>() == digest) return entry;
  }
  throw Error("projection omitted sealed trace " + digest);
}

const std::string& string_member(const nlohmann::json& object, const char* key, const char* missing) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) throw Error(missing);
  return it->get_ref<const std::string&>();
}

// Resolves symbolic links and requires the path to exist, so a missing output file already fails
// here with its path in the message.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::canonical(path, ec);
  if (ec) throw Error(ec.message() + ": " + path.string());
  return out;
}

// Runs the tool twice in a fixed order, because "project" works on the folder that "extract"
// fills. Everything returned is held in memory, since the caller's staging folder goes away right
// afterwards.
DerivedTraceProjection derive(const StagingFolder& staging, const std::filesystem::path& program,
                              const std::filesystem::path& archive_path, const std::string& digest,
                              const TraceToolSettings& tool) {
  std::filesystem::path bundle = staging.path() / "bundle";
  RunOutput extract{};
  run_checked({program.string(), "extract", tool_argument(archive_path), bundle.string()}, tool,
              "extract trusted Rirur V5 archive for projection", "Rirur V5 extraction failed", extract);
  RunOutput project{};
  run_checked({program.string(), "project", bundle.string(), "--format", std::string(kOnDemandProjectionKind)}, tool,
              "derive projection from sealed Rirur V5", "Rirur V5 projection failed", project);
  if (project.out.size() > kMaxToolOutputBytes) throw Error("Rirur V5 projection receipt exceeded 16777216 bytes");

  nlohmann::json receipt = with_context("decode Rirur V5 projection receipt", [&] {
    nlohmann::json value = json::parse_value(project.out);
    // Iterating a JSON object would walk its member values, so without this test an object could
    // pass for a list of entries in receipt_entry.
    if (!value.is_array()) json::Input(value).invalid_type("a sequence");
    return value;
  });
  const nlohmann::json& entry = receipt_entry(receipt, digest);
  auto manifest = entry.find("manifest");
  if (manifest == entry.end() || !manifest->is_object())
    throw Error("Rirur V5 projection receipt omitted its manifest");
  DerivedTraceProjection out;
  out.projection_schema = string_member(*manifest, "format", "Rirur V5 projection manifest omitted format");
  out.payload_digest =
      qualified_sha256(string_member(*manifest, "target_digest", "Rirur V5 projection manifest omitted target digest"));
  const std::string& output = string_member(entry, "path", "Rirur V5 projection receipt omitted output path");

  // Both sides are resolved before they are compared. If the staging root is reached through a
  // symbolic link, the unresolved bundle path would not be a prefix of the resolved file.
  std::filesystem::path bundle_root = resolved(bundle);
  std::filesystem::path file = resolved(output);
  if (!path_is_within(bundle_root, file)) throw Error("Rirur V5 projector returned a path outside its isolated bundle");
  // The containment check makes the root a prefix, so cutting by length is valid. For root
  // /s/bundle and file /s/bundle/views/a.json, rest is "/views/a.json", first is 1 and the result
  // is "views/a.json".
  std::string rest = file.native().substr(bundle_root.native().size());
  std::size_t first = rest.find_first_not_of('/');
  out.relative_path = utf8_lossy(first == std::string::npos ? std::string() : rest.substr(first));

  // Written by the projector, a program of its own: read without waiting and within the bound.
  OpenedFile opened = open_outside_file(file, std::numeric_limits<std::uint64_t>::max());
  // The open above is given the largest possible limit, so an oversized file is refused here with
  // this message. The read is bounded by the same cap.
  if (opened.size > kMaxProjectionBytes) throw Error("projection payload exceeds 67108864 bytes");
  std::string bytes = read_opened_file(opened, file, kMaxProjectionBytes);
  nlohmann::json document =
      with_context("decode derived Rirur V5 projection JSON", [&] { return json::parse_value(bytes); });
  out.payload = projection_payload(std::move(document));

  // The receipt's manifest is only a claim about the file, so the payload itself must name the
  // trace too. This runs after unwrapping because the digest is looked for inside the payload; a
  // payload that is not an object is refused.
  const nlohmann::json* bound = out.payload.is_object() ? json::lookup(out.payload, "/trace_digest") : nullptr;
  if (!bound || !bound->is_string() || bound->get_ref<const std::string&>() != digest) {
    throw Error("derived projection is not bound to requested trace " + digest);
  }
  return out;
}

}  // namespace

DerivedTraceProjection project_trace_archive(const std::filesystem::path& staging_root,
                                             const std::filesystem::path& archive_path, std::string_view trace_digest,
                                             std::string_view projection_kind, const TraceToolSettings& tool) {
  // An unsupported kind is refused before a folder is made or a program started.
  if (projection_kind != kOnDemandProjectionKind) {
    throw Error("unsupported on-demand Rirur V5 projection: " + std::string(projection_kind));
  }
  // Canonical form is needed because derive compares this text directly with the digests in the
  // receipt and the payload.
  std::string digest = qualified_sha256(trace_digest);
  // Owned by this function so that the folder outlasts both tool runs and the reading of the file,
  // and is removed on return as well as when a later step throws.
  StagingFolder staging(staging_root, "project-");
  std::filesystem::path program = resolve_trace_cli(tool.search);
  return derive(staging, program, archive_path, digest, tool);
}

}  // namespace orvex::data
