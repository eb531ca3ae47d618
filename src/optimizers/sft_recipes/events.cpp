// The events a smoke run's worker writes itself: status changes, the one ending with its failure
// diagnostic, and the files a completed run produced with the checkpoint its receipt names.
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "optimizers/runs/child_output.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/service.h"
#include "optimizers/sft_recipes/events.h"

namespace orvex::optimizers::sft_recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kTailChars = 4000;
// The training receipt names a checkpoint in a few lines of JSON.
constexpr std::uint64_t kMaxReceiptBytes = 1u << 20;

OptimizerEventEnvelope host_event(const std::string& run_id, std::uint64_t sequence) {
  return OptimizerEventEnvelope::make(run_id, sequence, "sft", time::now_rfc3339());
}

/// The last 4000 characters of a UTF-8 text file (an empty file gives ""); none when unreadable.
std::optional<std::string> stderr_tail(const fs::path& path) {
  std::optional<std::string> text;
  try {
    // Only the end of the log is read: a character takes at most 4 bytes.
    text = read_file_tail(path, kTailChars * 4);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // The whole log is redacted before it is cut, so no part of a key survives at the cut.
  *text = redact_child_output(std::move(*text));
  const std::size_t count = scalar_count(*text);
  if (count <= kTailChars) return text;
  return text->substr(take_scalars(*text, count - kTailChars).size());
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

namespace {

// "{run}:host:{n}" with delta {"status"}, numbered after `run`'s cursor.
OptimizerEventEnvelope status_event(const OptimizerRunRecord& run, const std::string& type, const std::string& status) {
  const std::uint64_t sequence = run.cursor_seq + 1;
  OptimizerEventEnvelope envelope = host_event(run.id, sequence);
  envelope.event_id = run.id + ":host:" + std::to_string(sequence);
  envelope.event_type = type;
  envelope.delta = json{{"status", status}};
  envelope.raw = json{{"source", "craftax_sft_recipe"}};
  return envelope;
}

// The failure diagnostic "{run}:diagnostic" of `message` for `run`, with the tail of the run
// folder's error log beside it; numbered by the caller.
OptimizerEventEnvelope failure_diagnostic(const OptimizerRunRecord& run, const std::string& message) {
  std::optional<fs::path> log;
  std::optional<std::string> tail;
  if (run.summary.is_object()) {
    auto directory = run.summary.find("runDirectory");
    if (directory != run.summary.end() && directory->is_string()) {
      log = fs::path(directory->get<std::string>()) / "forgeway.stderr.log";
      tail = stderr_tail(*log);
    }
  }
  OptimizerEventEnvelope diagnostic = host_event(run.id, 0);
  diagnostic.event_id = run.id + ":diagnostic";
  diagnostic.event_type = "optimizer.recipe.diagnostic";
  diagnostic.level = "error";
  diagnostic.delta = json{{"status", "failed"}};
  // The failure's own message is the reason; the error log's tail stands beside it ("failure"
  // repeats the message for readers of the earlier form).
  diagnostic.error = json{{"message", message},
                          {"stderrTail", tail ? json(*tail) : json()},
                          {"logPath", log ? json(path_text(*log)) : json()},
                          {"failure", message}};
  // The failure may quote what the process printed too.
  redact_child_output(*diagnostic.error);
  diagnostic.raw = json::object();
  return diagnostic;
}

}  // namespace

void append_status(OptimizerService& service, const std::string& run_id, const std::string& type,
                   const std::string& status) {
  // The id names the number, so both are taken from the run as the append finds it.
  service.append_after_cursor(run_id, [&](const OptimizerRunRecord& run) {
    return std::vector<OptimizerEventEnvelope>{status_event(run, type, status)};
  });
}

void append_terminal(OptimizerService& service, const std::string& run_id, const std::string& message, bool failed) {
  const OptimizerRunRecord before = service.get(run_id);
  if (is_finished_status(before.status)) return;
  // The error log is read before the append, which only numbers what it holds.
  std::optional<OptimizerEventEnvelope> diagnostic;
  if (failed) diagnostic = failure_diagnostic(before, message);
  // The ending and its diagnostic are one append, decided on the run as the append finds it:
  // nobody ever sees the run failed without its reason, and an ending that came first stays.
  service.append_ending(run_id, [&](const OptimizerRunRecord& run) {
    std::vector<OptimizerEventEnvelope> events{
        status_event(run, failed ? "optimizer.run.failed" : "optimizer.run.completed", failed ? "failed" : "completed")};
    if (diagnostic) {
      events.push_back(*diagnostic);
      events.back().sequence_number = run.cursor_seq + 2;
    }
    return events;
  });
}

std::optional<json> training_receipt(const fs::path& run_folder) {
  try {
    // The script wrote it: read without waiting, and only a regular file of a receipt's size.
    if (std::optional<std::string> text = read_outside_file_if_exists(run_folder / "train_result.json", kMaxReceiptBytes)) {
      return orvex::json::try_parse_value(*text);
    }
  } catch (const Error&) {
    // An unreadable receipt (a FIFO, a device or an oversized file in its place) names no
    // checkpoint.
  }
  return std::nullopt;
}

void append_artifacts(OptimizerService& service, const std::string& run_id, const fs::path& run_folder) {
  struct Artifact {
    const char* kind;
    const char* file;
    const char* title;
  };
  static constexpr Artifact kArtifacts[] = {
      {"dataset", "train.jsonl", "Training dataset"},
      {"checkpoint", "train_result.json", "Tinker training receipt"},
      {"evaluation", "eval_summary.json", "Base vs SFT evaluation"},
      {"log", "forgeway.stdout.log", "Process stdout"},
      {"log", "forgeway.stderr.log", "Process stderr"},
      {"log", "craftax.stdout.log", "Craftax stdout"},
      {"log", "craftax.stderr.log", "Craftax stderr"},
  };
  std::vector<json> refs;
  for (const Artifact& artifact : kArtifacts) {
    const fs::path path = run_folder / artifact.file;
    std::error_code code;
    if (!fs::is_regular_file(path, code)) continue;
    refs.push_back(
        {{"kind", artifact.kind}, {"id", path_text(path)}, {"path", path_text(path)}, {"title", artifact.title}});
  }

  const std::uint64_t cursor = service.get(run_id).cursor_seq;
  std::vector<OptimizerEventEnvelope> events;
  OptimizerEventEnvelope artifacts = host_event(run_id, cursor + 1);
  artifacts.event_id = run_id + ":artifacts";
  artifacts.event_type = "optimizer.recipe.artifacts";
  artifacts.level = "info";
  artifacts.delta = json{{"message", "Persisted " + std::to_string(refs.size()) + " SFT artifacts"}};
  artifacts.artifact_refs = std::move(refs);
  artifacts.raw = json{{"source", "craftax_sft_recipe"}};
  events.push_back(std::move(artifacts));

  const fs::path receipt_path = run_folder / "train_result.json";
  if (std::optional<json> receipt = training_receipt(run_folder)) {
    json id = "adapter";
    if (receipt->is_object()) {
      if (auto sampler = receipt->find("sampler_path"); sampler != receipt->end()) id = *sampler;
    }
    OptimizerEventEnvelope checkpoint = host_event(run_id, cursor + 2);
    checkpoint.event_id = run_id + ":checkpoint";
    checkpoint.event_type = "sft.checkpoint.created";
    checkpoint.level = "info";
    checkpoint.item = json{{"kind", "checkpoint"}, {"id", id}, {"step", 4}, {"status", "selected"}, {"raw", *receipt}};
    checkpoint.artifact_refs.push_back(json{{"kind", "checkpoint"},
                                            {"id", path_text(receipt_path)},
                                            {"path", path_text(receipt_path)},
                                            {"title", "Tinker training receipt"}});
    checkpoint.raw = json::object();
    events.push_back(std::move(checkpoint));
  }
  service.append_events(run_id, events);
}

}  // namespace orvex::optimizers::sft_recipes
