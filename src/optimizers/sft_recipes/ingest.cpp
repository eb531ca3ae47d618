// The bridge script's output log as run events: its own event vocabulary mapped to events of the
// fine-tuning family, optimizer events passed on as an event page, each line recorded once.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "optimizers/runs/ingest.h"
#include "optimizers/runs/service.h"
#include "optimizers/sft_recipes/ingest.h"

namespace orvex::optimizers::sft_recipes {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A page shorter than this tells learn_stored that it has reached the end of the stored events.
constexpr std::int64_t kStoredEventPage = 2000;
// The most the log may gain between two reads; the script writes a few kilobytes in all.
constexpr std::uint64_t kMaxGainedBytes = 64u << 20;

/// A member as JSON text: 101, "101" with its quotes, null when missing.
std::string text_of(const json& event, const char* key) {
  // A string keeps its quotes because the value is dumped as JSON: a seed of 101 gives 101, while
  // "101" gives "101" with quotes. Ids and messages built from it therefore differ between the
  // two.
  auto found = event.find(key);
  return found == event.end() ? std::string("null") : found->dump();
}

json member(const json& event, const char* key) {
  auto found = event.find(key);
  return found == event.end() ? json(nullptr) : *found;
}

// Expects an object. The prefix match accepts every version suffix, and the type check has to come
// before get_ref, which throws on a value that is not a string.
bool is_passthrough(const json& line) {
  auto schema = line.find("schema_version");
  return schema != line.end() && schema->is_string() &&
         schema->get_ref<const std::string&>().starts_with("optimizer_event");
}

/// "sequence_number", else "sequenceNumber", when a non-negative integer.
std::optional<std::uint64_t> passthrough_sequence(const json& event) {
  auto found = event.find("sequence_number");
  // The second spelling is tried only when the first is absent; a "sequence_number" of the wrong
  // type or below zero gives none without looking further.
  if (found == event.end()) found = event.find("sequenceNumber");
  if (found == event.end()) return std::nullopt;
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and one
  // above the signed 64-bit maximum would not survive the signed read below.
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint64_t> source_sequence(const json& raw) {
  // `raw` comes from a stored event of any origin, so it may not be an object.
  if (!raw.is_object()) return std::nullopt;
  auto found = raw.find("sourceSequenceNumber");
  if (found == raw.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return std::nullopt;
}

// The id depends on nothing but the run and the line's number, so reading the same line again
// gives the same id. That is what lets poll recognise a line it has already recorded.
std::string line_event_id(const std::string& run_id, std::uint64_t line) {
  return run_id + ":sft-stdout:" + std::to_string(line);
}

}  // namespace

std::optional<CanonicalEvent> canonicalize(const json& event) {
  if (!event.is_object()) return std::nullopt;
  auto name_member = event.find("event");
  if (name_member == event.end() || !name_member->is_string()) return std::nullopt;
  const std::string& name = name_member->get_ref<const std::string&>();

  // Each branch fills just the members its event needs; the others stay none, and delta stays an
  // empty object.
  CanonicalEvent mapped;
  if (name == "dataset") {
    mapped.type = "sft.dataset.validated";
    // The training count is taken from the line and is null when "n_rows" is missing; the held-out
    // count is fixed here.
    mapped.snapshot = json{{"splits", {{"train", {{"count", member(event, "n_rows")}}}, {"heldout", {{"count", 2}}}}},
                           {"rejected", 0}};
  } else if (name == "collected") {
    mapped.type = "sft.teacher_rollout.completed";
    mapped.item = json{{"kind", "example"}, {"id", "seed-" + text_of(event, "seed")}, {"raw", event}};
    mapped.delta = {{"message", "Collected teacher rollout for seed " + text_of(event, "seed")}};
    // One rollout is counted per collected line and, further down, per evaluated seed; the other
    // events add no usage.
    mapped.usage_delta = json{{"rollouts", 1}};
  } else if (name == "train_step") {
    mapped.type = "sft.step.metrics";
    // The rate the script was started with, whatever the line says.
    mapped.delta = {{"step", member(event, "step")},
                    {"learning_rate", 0.001},
                    {"message", "Completed training step " + text_of(event, "step")}};
  } else if (name == "eval_seed") {
    mapped.type = "sft.checkpoint_eval.completed";
    mapped.delta = {{"role", "heldout"},
                    {"measurementOnly", true},
                    {"split", text_of(event, "label") + "-seed-" + text_of(event, "seed")},
                    {"metric", "craftax_reward"},
                    {"score", member(event, "reward")},
                    {"label", member(event, "label")},
                    {"seed", member(event, "seed")}};
    mapped.usage_delta = json{{"rollouts", 1}};
  } else if (name == "summary") {
    mapped.type = "sft.heldout_eval.completed";
    mapped.delta = {{"role", "heldout"},
                    {"measurementOnly", true},
                    {"metric", "reward_uplift"},
                    {"score", member(event, "uplift")},
                    {"baseMean", member(event, "base_mean")},
                    {"sftMean", member(event, "sft_mean")},
                    {"message", "SFT uplift: " + text_of(event, "uplift")}};
  } else if (name == "row_skip" || name == "collect_failed" || name == "tls_patch_skipped") {
    mapped.type = "optimizer.recipe.warning";
    auto error = event.find("error");
    // "error" is copied with whatever JSON type it has; without it the event's own name becomes
    // the message.
    mapped.delta = {{"message", error != event.end() ? *error : json(name)}};
  } else {
    // An unknown name yields no run event, but poll has already counted its line, so the ids of
    // later lines do not shift.
    return std::nullopt;
  }
  return mapped;
}

// Rebuilds known_ and passthrough_cursor_ from the store, replacing what they held. learned_ is
// set last, so a failure part way makes the next poll start over.
void StdoutIngest::learn_stored(OptimizerService& service) {
  known_.clear();
  passthrough_cursor_ = 0;
  std::uint64_t after = 0;
  for (;;) {
    const std::vector<OptimizerEventEnvelope> page = service.events_after(run_id_, after, kStoredEventPage);
    for (const OptimizerEventEnvelope& stored : page) {
      if (stored.event_id) known_.insert(*stored.event_id);
      // The maximum is taken because stored order need not follow the source's numbering.
      if (auto number = source_sequence(stored.raw)) passthrough_cursor_ = std::max(passthrough_cursor_, *number);
    }
    // A full page may be the last one: with exactly 2000 stored events a second, empty page ends
    // the loop. Past this check the page is full, so back() is valid.
    if (page.size() < static_cast<std::size_t>(kStoredEventPage)) break;
    after = page.back().sequence_number;
  }
  learned_ = true;
}

void StdoutIngest::poll(OptimizerService& service) {
  std::error_code code;
  if (!fs::is_regular_file(log_, code)) return;
  // The run folder lies beside the script, where anything may stand in the log's place: the log
  // is opened without waiting and only as a regular file, and only what it gained is read.
  std::optional<OpenedFile> file = open_outside_file_if_exists(log_, std::numeric_limits<std::uint64_t>::max());
  if (!file) return;
  if (file->size < offset_) {
    // The log was replaced by a shorter one: read it from the start against the stored events.
    offset_ = 0;
    lines_ = 0;
    learned_ = false;
  }
  // The file is opened anew on each poll, so the position has to be restored from offset_.
  if (::lseek(file->fd.get(), static_cast<off_t>(offset_), SEEK_SET) < 0) {
    throw Error("read " + log_.string()).caused_by(os_error(errno));
  }
  const std::string gained = read_opened_file(*file, log_, kMaxGainedBytes);
  if (!learned_) learn_stored(service);
  // Splits after the last line break: for "a\nbc" complete_end is 2, complete is "a\n" and tail is
  // "bc". Without any break it is 0 and everything is tail.
  const std::size_t complete_end = gained.rfind('\n') == std::string::npos ? 0 : gained.rfind('\n') + 1;
  const std::string_view complete = std::string_view(gained).substr(0, complete_end);
  const std::string_view tail = std::string_view(gained).substr(complete_end);
  // Thrown before offset_ moves, so the next poll meets the same bytes again.
  if (!is_valid_utf8(complete)) throw Error("read " + log_.string() + ": stream did not contain valid UTF-8");

  struct Mapped {
    std::string event_id;
    CanonicalEvent event;
    json line;
  };
  std::vector<Mapped> mapped;
  std::vector<json> passthrough;
  // Counting goes on in a local; offset_ and lines_ change at the very end, so a poll that throws
  // leaves them in place and its lines are read again.
  std::uint64_t number = lines_;
  auto take = [&](std::string_view line) {
    // Counted before any check, so that blank, malformed and unknown lines keep their place in the
    // numbering.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::optional<json> parsed = orvex::json::try_parse_value(line);
    if (!parsed || !parsed->is_object()) return;
    if (is_passthrough(*parsed)) {
      passthrough.push_back(std::move(*parsed));
      return;
    }
    std::string id = line_event_id(run_id_, number);
    if (known_.contains(id)) return;
    if (std::optional<CanonicalEvent> event = canonicalize(*parsed)) {
      mapped.push_back({std::move(id), std::move(*event), std::move(*parsed)});
    }
  };
  std::string_view rest = complete;
  while (!rest.empty()) {
    // `complete` is empty or ends with a line break, so find succeeds each time. With npos, end +
    // 1 would wrap to 0 and the loop would not end.
    const std::size_t end = rest.find('\n');
    take(rest.substr(0, end));
    rest = rest.substr(end + 1);
  }
  // Taken before the tail is counted, so the unfinished line gets number complete_lines + 1 now
  // and again when it is read complete.
  const std::uint64_t complete_lines = number;
  // A last line still being written counts when it already parses; a cut character does not.
  if (!tail.empty() && is_valid_utf8(tail)) take(tail);

  if (!passthrough.empty()) {
    // Lines without a usable sequence sort as 0 and are dropped below. With the cursor at 7, lines
    // numbered 9, 7, 8 and one unnumbered leave 8 and 9, giving a page with after_sequence 7 and
    // next_sequence 9.
    std::stable_sort(passthrough.begin(), passthrough.end(), [](const json& a, const json& b) {
      return passthrough_sequence(a).value_or(0) < passthrough_sequence(b).value_or(0);
    });
    std::vector<json> fresh;
    for (json& event : passthrough) {
      std::optional<std::uint64_t> sequence = passthrough_sequence(event);
      if (sequence && *sequence > passthrough_cursor_) fresh.push_back(std::move(event));
    }
    if (!fresh.empty()) {
      const std::uint64_t after = passthrough_cursor_;
      json page = {{"schema_version", "optimizer_event_page.v1"},
                   {"run_id", run_id_},
                   {"after_sequence", after},
                   {"next_sequence", passthrough_sequence(fresh.back()).value_or(after)},
                   {"terminal", false},
                   {"events", fresh}};
      WorkerOwnedAppender owned(service);
      // The cast gives both arms of the conditional the common base type; `owned` is declared in
      // this block so that it outlives the reference.
      EventAppender& store = worker_owns_ ? static_cast<EventAppender&>(owned) : service;
      ingest_event_page(store, run_id_, page, "sft", passthrough_cursor_);
    }
  }

  // Read after the event page was ingested, since that may have advanced the run's cursor. From a
  // cursor of 40, three mapped lines become 41, 42 and 43.
  const std::uint64_t cursor = service.get(run_id_).cursor_seq;
  if (!mapped.empty()) {
    const std::string now = time::now_rfc3339();
    std::vector<OptimizerEventEnvelope> envelopes;
    envelopes.reserve(mapped.size());
    std::uint64_t sequence = cursor;
    for (Mapped& line : mapped) {
      OptimizerEventEnvelope envelope = OptimizerEventEnvelope::make(run_id_, ++sequence, "sft", now);
      // Copied, unlike the members moved below, because the search for the pending id still
      // compares line.event_id.
      envelope.event_id = line.event_id;
      envelope.event_type = std::move(line.event.type);
      envelope.level = "info";
      envelope.item = std::move(line.event.item);
      envelope.delta = std::move(line.event.delta);
      envelope.snapshot = std::move(line.event.snapshot);
      envelope.usage_delta = std::move(line.event.usage_delta);
      envelope.raw = std::move(line.line);
      envelopes.push_back(std::move(envelope));
    }
    service.append_events(run_id_, envelopes);
  }

  // Complete lines are never read again; only the id of a recorded unfinished line is kept.
  const std::string pending = line_event_id(run_id_, complete_lines + 1);
  const bool pending_recorded =
      known_.contains(pending) ||
      std::any_of(mapped.begin(), mapped.end(), [&](const Mapped& line) { return line.event_id == pending; });
  known_.clear();
  if (pending_recorded) known_.insert(pending);
  // Advances past the complete lines alone, so the tail's bytes are read again next time.
  offset_ += complete_end;
  lines_ = complete_lines;
}

void ingest_stdout(OptimizerService& service, const std::string& run_id, const fs::path& stdout_log) {
  // A fresh object has learned nothing, so it loads the stored ids before mapping any line;
  // worker_owns stays false, and event pages go straight to the service.
  StdoutIngest(run_id, stdout_log).poll(service);
}

}  // namespace orvex::optimizers::sft_recipes
