#include "runtime/trace_import.h"

#include <sys/stat.h>

#include <optional>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "data/ingest.h"
#include "runtime/core_runtime.h"

namespace orvex::runtime {

namespace {

// The request as the command line gives it. The path is passed with its exact bytes so that
// a file whose name is not UTF-8 is still the file that gets read; in that case the recorded
// source is the path's readable form, as it would be for any other name.
data::TraceBundleIngestRequest build_request(const std::string& path, std::optional<std::string> title) {
  data::TraceBundleIngestRequest request;
  request.source_path = path;
  request.source_kind = std::string(kTraceImportSourceKind);
  request.title = std::move(title);
  if (!is_valid_utf8(path)) request.source_uri = utf8_lossy(path);
  return request;
}

}  // namespace

std::string import_trace_bundle(const std::vector<std::string>& args) {
  if (args.empty()) throw Error(std::string(kTraceImportUsage));
  const std::string& path = args[0];
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw Error("trace input does not exist: " + utf8_lossy(path));
  std::optional<std::string> title;
  if (args.size() > 1) title = utf8_lossy(args[1]);

  std::shared_ptr<CoreRuntime> runtime =
      with_context("open Orvex Desktop store", [] {
        // No window: the optimizer manager is made, but nothing relays its statuses. The desktop
        // may be running beside it, so what the desktop sweeps at its start stays.
        return CoreRuntime::open_default(nullptr, Opener::tool);
      });
  data::TraceBundleIngestRequest request = build_request(path, std::move(title));
  data::IngestOutcome outcome =
      with_context("import Rirur V5 bundle", [&] { return runtime->data.ingest_trace_bundle(request); });
  // Committed: tell any listener in this process, as every writer does (none listens here).
  runtime->broadcast_committed(outcome.event);
  return json::dump_pretty(nlohmann::ordered_json(outcome.result)) + "\n";
}

int run_trace_import(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string text;
  try {
    text = import_trace_bundle(args);
  } catch (...) {
    err << "Error: " << to_error(std::current_exception()).debug() << "\n";
    err.flush();
    return 1;
  }
  out << text;
  out.flush();
  if (out) return 0;
  err << "Error: write the import result to standard output\n";
  return 1;
}

}  // namespace orvex::runtime
