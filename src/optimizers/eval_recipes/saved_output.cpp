#include "optimizers/eval_recipes/saved_output.h"

#include <sys/stat.h>

#include <charconv>
#include <limits>
#include <unordered_set>

#include "core/files.h"
#include "core/json.h"
#include "core/line_reader.h"
#include "core/text.h"
#include "optimizers/eval_recipes/mapping.h"

namespace orvex::optimizers::eval_recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A saved line is one line of the worker (at most 16 MiB) with its keys taken out.
constexpr std::size_t kMaxLine = 32u << 20;
constexpr std::string_view kWorkerSchema = "eval.worker-event.v1";

// Calls `visit` with the worker number of each stored line event of the run and the event, in
// the order they were stored.
template <class Visit>
void stored_lines(const OptimizerService& service, const std::string& run_id, Visit&& visit) {
  const std::string prefix = run_id + ":eval:";
  for (std::uint64_t after = 0;;) {
    const std::vector<OptimizerEventEnvelope> page = service.events_after(run_id, after, 2000);
    if (page.empty()) return;
    for (const OptimizerEventEnvelope& event : page) {
      if (event.event_id && event.event_id->starts_with(prefix)) visit(event);
    }
    after = page.back().sequence_number;
  }
}

}  // namespace

bool saved_output_matches_store(const OptimizerService& service, const std::string& run_id, const fs::path& saved) {
  std::unordered_set<std::uint64_t> seen;
  try {
    std::optional<OpenedFile> opened =
        open_outside_file_if_exists(saved, std::numeric_limits<std::uint64_t>::max(), Links::refuse);
    struct stat info {};
    // Only the single-named regular file the worker made is read.
    if (opened && ::fstat(opened->fd.get(), &info) == 0 && !not_a_file_of_ours(info)) {
      LineReader lines(std::move(opened->fd), kMaxLine);
      for (;;) {
        std::optional<std::string> line;
        try {
          line = lines.next();
        } catch (const Error& failure) {
          if (error_is<LineTooLong>(failure)) continue;
          throw;
        }
        if (!line) break;
        const std::optional<json> event = orvex::json::try_parse_value(utf8_lossy(*line));
        if (!event || !event->is_object() || event->value("schema_version", json()) != json(kWorkerSchema)) continue;
        // A line twice (a number of 0 is no number: lines without one may share it).
        const std::uint64_t number = worker_seq(*event);
        if (!seen.insert(number).second && number != 0) return false;
      }
    }
  } catch (const Error&) {
    seen.clear();
  }
  bool whole = true;
  const std::string prefix = run_id + ":eval:";
  stored_lines(service, run_id, [&](const OptimizerEventEnvelope& event) {
    const std::string_view text = std::string_view(*event.event_id).substr(prefix.size());
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    whole = whole && error == std::errc() && end == text.data() + text.size() && seen.contains(number);
  });
  return whole;
}

void save_stored_output(const OptimizerService& service, const std::string& run_id, const fs::path& saved) {
  write_file_atomic_streamed(saved, [&](const FileSink& sink) {
    stored_lines(service, run_id, [&](const OptimizerEventEnvelope& event) { sink(event.raw.dump() + "\n"); });
  });
}

}  // namespace orvex::optimizers::eval_recipes
