/*
 * Turns loosely shaped JSON events into uniform envelopes. normalize_event() tests the shape in a
 * fixed order and hands the event to one mapper: canonical(), wrapped() (which delegates to
 * canonical()), stream_record() or log_event(). Each mapper reads the sequence number first and
 * gives up without one, then fills the envelope by trying alternative key spellings, falling back
 * to the caller's run and algorithm ids. The source is copied to raw, while delta is a separate
 * copy that gets reshaped, for instance by lift_child_resource_ref(). cloud_run_to_mirror() stands
 * apart from the event path but reads its keys with the same helpers.
 */
#include "optimizers/runs/normalize.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"

namespace orvex::optimizers {

namespace {

using nlohmann::json;

// Lets a reference bind to a real object when "fields" or "payload" is missing or not an object,
// so the lookups that follow need no null checks. It is shared by the mappers and only read.
const json kEmptyObject = json::object();

// The member under `key` of an object, else nullptr.
using orvex::json::member;

// The first of the keys that the object has, whatever its value: a later key is never
// consulted once an earlier one is present.
const json* first_present(const json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const json* value = member(object, key)) return value;
  }
  return nullptr;
}

// Text only: a number, null or any other kind counts as no text and is never converted. Combined
// with first_present(), a non-text value under an earlier key hides a good text under a later one,
// and the caller's fallback applies.
std::optional<std::string> text_of(const json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

// Tests presence, not content: a key holding null still counts.
bool has(const json& object, std::string_view key) { return member(object, key) != nullptr; }

bool has_any(const json& object, std::initializer_list<std::string_view> keys) {
  return first_present(object, keys) != nullptr;
}

// Matches by prefix, so any text that begins with "optimizer_event" passes, whatever follows it.
// The string test must come first because get_ref throws on another kind.
bool is_event_schema(const json* value) {
  return value && value->is_string() && value->get_ref<const std::string&>().starts_with("optimizer_event");
}

bool is_nonempty_text(const json* value) {
  return value && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// Run "r1" with sequence 42 gives "r1:42", so reading the same event again yields the same id.
// Callers must settle the run id before calling this.
std::string derived_event_id(std::string_view run_id, std::uint64_t sequence) {
  return std::string(run_id) + ":" + std::to_string(sequence);
}

// The envelope is stamped with this program's own schema name whatever schema the event declared;
// the declared one stays visible in raw.
OptimizerEventEnvelope new_envelope(std::uint64_t sequence) {
  OptimizerEventEnvelope e;
  e.schema_version = std::string(kEventSchema);
  e.sequence_number = sequence;
  return e;
}

// An absent or null value is no value (the envelope reads null as absent too).
std::optional<json> any_value(const json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return *value;
}

// --- wall seconds ---------------------------------------------------------------------------

// Seconds times 1000, cut toward zero and held to the unsigned range (NaN and negatives are 0).
std::uint64_t seconds_to_millis(const json& value) {
  // Tested before is_number_integer(), which is also true for unsigned values; reading a large one
  // as int64 would lose it.
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    // Dividing the limit avoids overflowing in the test itself: 18446744073709551 seconds still
    // fits once multiplied, one more second is held to the maximum.
    return v > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max() : v * 1000;
  }
  if (value.is_number_integer()) {
    std::int64_t v = value.get<std::int64_t>();
    if (v <= 0) return 0;
    return seconds_to_millis(json(static_cast<std::uint64_t>(v)));
  }
  double ms = value.get<double>() * 1000.0;
  // Written as a negated comparison so that NaN, for which every ordering test is false, ends up
  // here with the negatives.
  if (!(ms > 0)) return 0;
  // The literal is 2^64, the first double that does not fit. Converting such a value to uint64 is
  // undefined, so it has to be caught before the cast. Below it the cast truncates: 1.2345 seconds
  // is 1234.5 ms and becomes 1234.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

// --- canonical and wrapped events -------------------------------------------------------------

std::optional<OptimizerEventEnvelope> canonical(const json& event, std::string_view run_id,
                                                std::string_view algorithm_id) {
  if (!event.is_object() || event.empty()) return std::nullopt;
  // The first key present decides alone: with "sequence_number" null and "seq" 4 the event gives
  // nothing, because "seq" is not consulted.
  auto sequence = as_u64(first_present(event, {"sequence_number", "sequenceNumber", "seq", "_seq"}));
  if (!sequence) return std::nullopt;
  OptimizerEventEnvelope e = new_envelope(*sequence);
  e.event_type = text_of(first_present(event, {"type", "event_type"})).value_or("optimizer.event");
  e.optimizer_run_id =
      text_of(first_present(event, {"optimizer_run_id", "optimizerRunId", "run_id"})).value_or(std::string(run_id));
  // An id named by the event is normalized; the caller's fallback is taken exactly as given.
  if (auto algorithm = text_of(first_present(event, {"algorithm_id", "algorithmId", "algorithm"}))) {
    e.algorithm_id = normalize_algorithm_id(*algorithm);
  } else {
    e.algorithm_id = std::string(algorithm_id);
  }
  e.occurred_at = text_of(first_present(event, {"occurred_at", "occurredAt", "created_at", "createdAt"})).value_or("");
  if (const json* delta = member(event, "delta"); delta && delta->is_object()) e.delta = *delta;
  // Set only when the event carries a usage object. A usage key holding something else leaves it
  // false, so a completed job can still have its usage read from delta below.
  bool usage_found = false;
  if (const json* usage = first_present(event, {"usage_delta", "usageDelta"}); usage && usage->is_object()) {
    e.usage_delta = *usage;
    usage_found = true;
  }
  // Uses the envelope's run id, not the parameter, so this has to follow the assignment of
  // optimizer_run_id.
  e.event_id = text_of(first_present(event, {"event_id", "eventId"})).value_or(derived_event_id(e.optimizer_run_id, *sequence));
  e.level = text_of(member(event, "level"));
  e.item = any_value(member(event, "item"));
  if (const json* snapshot = member(event, "snapshot"); snapshot && snapshot->is_object()) e.snapshot = *snapshot;
  if (const json* refs = first_present(event, {"artifact_refs", "artifactRefs"}); refs && refs->is_array()) {
    e.artifact_refs.assign(refs->begin(), refs->end());
  }
  e.error = any_value(member(event, "error"));
  e.raw = event;

  lift_child_resource_ref(e.delta);
  // A transition names its new state in "to"; it is mirrored under "status", and "to" stays. A
  // status already in the delta wins here, unlike in stream_record().
  if (e.event_type == "optimizer.state.transitioned" && has(e.delta, "to") && !has(e.delta, "status")) {
    json to = e.delta["to"];
    e.delta["status"] = std::move(to);
  }
  if (!usage_found && e.event_type == "runtime.job.completed") e.usage_delta = extract_usage(e.delta);
  return e;
}

std::optional<OptimizerEventEnvelope> wrapped(const json& event, std::string_view run_id,
                                              std::string_view algorithm_id) {
  // The dereference relies on normalize_event() having found an object payload before calling. The
  // envelope's sequence number comes from the payload, not from the wrapper.
  auto e = canonical(*member(event, "payload"), run_id, algorithm_id);
  if (!e) return std::nullopt;
  // Keeps the wrapper's own number in raw: an outer "seq" of 12 around a payload numbered 3 gives
  // an envelope numbered 3 whose raw has sourceSequenceNumber 12.
  if (auto source = as_u64(first_present(event, {"seq", "_seq"})); source && e->raw.is_object()) {
    e->raw["sourceSequenceNumber"] = *source;
  }
  return e;
}

// --- stream records ---------------------------------------------------------------------------

json frontier_cells(const json& fields) {
  // A missing or non-array frontier gives an empty array, not nothing, so a frontier.updated
  // snapshot has "cells" in every case.
  json cells = json::array();
  const json* frontier = member(fields, "frontier");
  if (!frontier || !frontier->is_array()) return cells;
  std::optional<std::string> best = text_of(member(fields, "best_candidate_id"));
  // A missing measurement becomes an explicit null, which gives every cell the same set of keys.
  auto value_or_null = [](const json& entry, std::string_view key) {
    const json* v = member(entry, key);
    return v ? *v : json(nullptr);
  };
  for (const json& entry : *frontier) {
    std::optional<std::string> id = text_of(member(entry, "candidate_id"));
    // An entry without a text id is skipped, so there can be fewer cells than frontier entries.
    if (!id) continue;
    json cell = json::object();
    cell["candidateId"] = *id;
    cell["quality"] = value_or_null(entry, "train_reward");
    cell["heldoutQuality"] = value_or_null(entry, "heldout_reward");
    cell["costUsd"] = value_or_null(entry, "cost_usd");
    // Marks the cell whose id equals best_candidate_id; without a text best id, every cell gets
    // false.
    cell["accent"] = best && *best == *id;
    cells.push_back(std::move(cell));
  }
  return cells;
}

json artifact_ref(std::string_view kind, const std::string& path, std::string_view title) {
  return json{{"kind", kind}, {"id", path}, {"path", path}, {"title", title}};
}

std::optional<OptimizerEventEnvelope> stream_record(const json& record, std::string_view run_id,
                                                    std::string_view algorithm_id) {
  // When both short spellings are present, "_seq" beats "seq" here, the reverse of canonical().
  auto sequence = as_u64(first_present(record, {"sequence_number", "sequenceNumber", "_seq", "seq"}));
  if (!sequence) return std::nullopt;
  const json* fields_member = member(record, "fields");
  // Both branches are const lvalues, so this binds to the existing object without copying it.
  const json& fields = fields_member && fields_member->is_object() ? *fields_member : kEmptyObject;

  OptimizerEventEnvelope e = new_envelope(*sequence);
  e.event_type = text_of(first_present(record, {"event_type", "type"})).value_or("optimizer.event");
  e.optimizer_run_id = text_of(member(fields, "run_id")).value_or(std::string(run_id));
  e.algorithm_id = normalize_algorithm_id(
      text_of(first_present(fields, {"algorithm_id", "algorithm"})).value_or(std::string(algorithm_id)));
  e.delta = fields;
  e.event_id = text_of(member(record, "event_id")).value_or(derived_event_id(e.optimizer_run_id, *sequence));
  e.occurred_at = text_of(first_present(record, {"timestamp", "ts", "occurred_at"})).value_or("");
  e.level = "info";
  e.error = any_value(member(record, "error"));
  e.raw = record;

  lift_child_resource_ref(e.delta);
  // Applied after the fields were copied, so a text message on the record replaces a "message"
  // among the fields.
  if (auto message = text_of(member(record, "message"))) e.delta["message"] = *message;
  if (e.event_type == "optimizer.state.transitioned") {
    // Overwrites any status that came with the fields: for this event type "to" is decisive.
    if (const json* to = member(fields, "to")) e.delta["status"] = *to;
  }
  // The order runs from most to least specific. A frontier.updated record that names only
  // best_candidate_id therefore still yields an item, for that best candidate, with status
  // "evaluated".
  if (auto candidate = text_of(first_present(fields, {"candidate_id", "changed_candidate_id", "best_candidate_id"}))) {
    // The outcome is read from the event type by substring: "candidate.accepted" gives "accepted",
    // and a type with neither word gives "evaluated".
    std::string status = e.event_type.find("accepted") != std::string::npos   ? "accepted"
                         : e.event_type.find("rejected") != std::string::npos ? "rejected"
                                                                              : "evaluated";
    // The item's raw holds the fields as received, without the message, status or lifted reference
    // added to delta above.
    e.item = json{{"kind", "candidate"}, {"type", "candidate"}, {"id", *candidate}, {"status", status}, {"raw", fields}};
  }
  if (e.event_type == "frontier.updated") {
    json snapshot = json::object();
    snapshot["cells"] = frontier_cells(fields);
    if (const json* best = member(fields, "best_train_reward")) snapshot["bestScore"] = *best;
    e.snapshot = std::move(snapshot);
  } else if (e.event_type == "score_chart.written") {
    if (auto path = text_of(member(fields, "chart_path"))) {
      e.artifact_refs.push_back(artifact_ref("chart", *path, "GEPA score chart"));
    }
  } else if (e.event_type == "workspace.persisted") {
    if (auto path = text_of(member(fields, "workspace_db_path"))) {
      e.artifact_refs.push_back(artifact_ref("workspace", *path, "Optimizer workspace"));
    }
  } else if (e.event_type == "runtime.job.completed") {
    e.usage_delta = extract_usage(fields);
  }
  return e;
}

// --- log events -------------------------------------------------------------------------------

std::string exploration_type(const std::string& type) {
  // The exact names must be tested before the prefixes: "optimizer.run.started" would otherwise
  // match "optimizer." and leave unchanged. A type with no known prefix gains one, so
  // "scout.found" becomes "ro-ro.scout.found".
  if (type == "run.started" || type == "optimizer.run.started") return "optimizer.run.created";
  if (type == "run.completed" || type == "optimizer.run.completed") return "optimizer.run.completed";
  if (type == "theme.updated" || type == "themes.updated") return "ro-ro.theme.updated";
  if (type == "board.updated" || type == "tick.updated") return "ro-ro.board.updated";
  if (type.starts_with("ro-ro.") || type.starts_with("goex.") || type.starts_with("optimizer.")) return type;
  return "ro-ro." + type;
}

// The first present of two sources: the event's own key, else the payload's.
const json* event_or_payload(const json& event, std::initializer_list<std::string_view> event_keys, const json& payload,
                             std::string_view payload_key) {
  // Presence at the top level settles it: a non-text "run_id" on the event hides the one in the
  // payload, and the caller's fallback is used.
  if (const json* v = first_present(event, event_keys)) return v;
  return member(payload, payload_key);
}

std::optional<OptimizerEventEnvelope> log_event(const json& event, std::string_view run_id,
                                                std::string_view algorithm_id) {
  auto sequence = as_u64(first_present(event, {"_seq", "seq", "sequence_number"}));
  if (!sequence) return std::nullopt;
  const json* payload_member = member(event, "payload");
  const json& payload = payload_member && payload_member->is_object() ? *payload_member : kEmptyObject;

  OptimizerEventEnvelope e = new_envelope(*sequence);
  // Kept as it arrived, because the snapshot and checkpoint tests below work on the source type,
  // while the envelope may get a renamed one.
  const std::string type = text_of(first_present(event, {"event_type", "event_kind", "type"})).value_or("optimizer.event");
  e.optimizer_run_id = text_of(event_or_payload(event, {"run_id"}, payload, "run_id")).value_or(std::string(run_id));
  e.algorithm_id = normalize_algorithm_id(text_of(event_or_payload(event, {"algorithm", "algorithm_id"}, payload, "algorithm"))
                                              .value_or(std::string(algorithm_id)));
  e.delta = payload;
  e.event_id = derived_event_id(e.optimizer_run_id, *sequence);
  e.occurred_at = text_of(first_present(event, {"created_at", "ts", "timestamp", "occurred_at"})).value_or("");
  e.level = "info";
  e.usage_delta = extract_usage(payload);
  e.error = any_value(event_or_payload(event, {"error"}, payload, "error"));
  e.raw = event;

  lift_child_resource_ref(e.delta);
  // Events without a payload key carry their details at the top level, so the known ones are
  // gathered into delta. This must come before the snapshot is taken, which copies delta.
  if (!payload_member) {
    for (std::string_view key : {"theme", "saturation", "phase", "tick", "status", "message"}) {
      if (const json* v = member(event, key)) e.delta[std::string(key)] = *v;
    }
  }
  static constexpr std::string_view kSnapshotTypes[] = {"board.updated", "frontier.updated", "frontier.snapshot",
                                                        "goex.board.updated", "ro-ro.board.updated"};
  // Compares the type before renaming: "board.updated" matches here and, for algorithm "ro-ro",
  // leaves as "ro-ro.board.updated".
  if (std::find(std::begin(kSnapshotTypes), std::end(kSnapshotTypes), type) != std::end(kSnapshotTypes)) {
    e.snapshot = e.delta;
  }
  // Only "ro-ro" events are renamed. The comparison works for aliases such as "goex" because
  // algorithm_id was normalized above.
  e.event_type = e.algorithm_id == "ro-ro" ? exploration_type(type) : type;

  if (auto candidate = text_of(first_present(payload, {"candidate_id", "candidateId"}))) {
    // The payload's status is passed on whatever its kind; "updated" is used only when the key is
    // absent.
    const json* status = member(payload, "status");
    e.item = json{{"kind", "candidate"},
                  {"type", "candidate"},
                  {"id", *candidate},
                  {"status", status ? *status : json("updated")},
                  {"raw", payload}};
  } else if (type.find("checkpoint") != std::string::npos) {
    if (auto checkpoint = text_of(first_present(payload, {"checkpoint_id", "id"}))) {
      e.item = json{{"kind", "checkpoint"}, {"type", "checkpoint"}, {"id", *checkpoint}, {"status", "created"}, {"raw", payload}};
    }
  }
  return e;
}

}  // namespace

// --- public -----------------------------------------------------------------------------------

std::vector<OptimizerEventEnvelope> normalize_events(const std::vector<nlohmann::json>& events, std::string_view run_id,
                                                     std::string_view algorithm_id) {
  std::vector<OptimizerEventEnvelope> out;
  out.reserve(events.size());
  for (const auto& event : events) {
    if (auto e = normalize_event(event, run_id, algorithm_id)) out.push_back(std::move(*e));
  }
  // Sorting waits until all events are mapped, since the number sits under different keys in
  // different shapes and is only comparable once in the envelope.
  std::stable_sort(out.begin(), out.end(), [](const OptimizerEventEnvelope& a, const OptimizerEventEnvelope& b) {
    return a.sequence_number < b.sequence_number;
  });
  return out;
}

std::optional<OptimizerEventEnvelope> normalize_event(const nlohmann::json& event, std::string_view run_id,
                                                      std::string_view algorithm_id) {
  try {
    if (!event.is_object() || event.empty()) return std::nullopt;
    const json* payload = member(event, "payload");
    // Must be tested first: a wrapper usually has "_seq" or "event_type" of its own and would
    // otherwise be taken for a log event, leaving the canonical event buried in delta.
    if (payload && payload->is_object() && is_event_schema(member(*payload, "schema_version"))) {
      return wrapped(event, run_id, algorithm_id);
    }
    const json* schema = member(event, "schema_version");
    if (is_event_schema(schema)) return canonical(event, run_id, algorithm_id);
    // Recognises canonical events that carry no matching schema_version by their pair of run id
    // and sequence keys.
    if (has(event, "optimizer_run_id") && has_any(event, {"sequence_number", "sequenceNumber"})) {
      return canonical(event, run_id, algorithm_id);
    }
    if (schema && schema->is_string() && *schema == "event_stream_record.v1") {
      return stream_record(event, run_id, algorithm_id);
    }
    // Has to precede the log test, which also accepts "event_type". With "fields" present,
    // {"_seq": 7, "event_type": "x"} is a stream record; without it, a log event.
    if (has(event, "fields") && has_any(event, {"event_type", "type"})) return stream_record(event, run_id, algorithm_id);
    if (has_any(event, {"_seq", "event_type", "event_kind"})) return log_event(event, run_id, algorithm_id);
    return std::nullopt;
  } catch (...) {
    // Only an allocation failure can land here; a line that cannot be read gives nothing.
    return std::nullopt;
  }
}

std::optional<OptimizerEventEnvelope> normalize_canonical(const nlohmann::json& event, std::string_view run_id,
                                                          std::string_view algorithm_id) {
  try {
    return canonical(event, run_id, algorithm_id);
  } catch (...) {
    return std::nullopt;
  }
}

std::string normalize_algorithm_id(std::string_view value) {
  // Trimming and lowering come before the comparisons, so " GoEx " becomes "ro-ro". Normalizing a
  // result again changes nothing.
  std::string id = ascii_lower(trim(value));
  if (id.empty()) return "unknown";
  if (id == "ro-ro" || id == "go_ex" || id == "goex" || id == "vask") return "ro-ro";
  return id;
}

std::optional<nlohmann::json> extract_usage(const nlohmann::json& source) {
  if (!source.is_object()) return std::nullopt;
  json usage = json::object();
  // Order matters where two sources share a target: "rollout_count" comes after "rollouts" and
  // overwrites it, so 4 and 6 give 6.
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"cost_usd", "cost_usd"}, {"prompt_tokens", "prompt_tokens"}, {"completion_tokens", "completion_tokens"},
      {"rollouts", "rollouts"}, {"rollout_count", "rollouts"},       {"wall_time_ms", "wall_time_ms"}};
  for (const auto& [from, to] : kPairs) {
    // Values are copied without a type check, so a null or a text passes through as it is.
    if (const json* v = member(source, from)) usage[std::string(to)] = *v;
  }
  // Seconds replace a wall_time_ms copied above: wall_seconds 2 gives 2000. The number test is
  // needed because seconds_to_millis() reads its argument as a number.
  if (const json* seconds = member(source, "wall_seconds"); seconds && seconds->is_number()) {
    usage["wall_time_ms"] = seconds_to_millis(*seconds);
  }
  // The nested token counts are applied last and win over the flat ones; cost, rollouts and time
  // are not looked for in the nested object.
  if (const json* inner = member(source, "usage"); inner && inner->is_object()) {
    for (std::string_view key : {"prompt_tokens", "completion_tokens"}) {
      if (const json* v = member(*inner, key)) usage[std::string(key)] = *v;
    }
  }
  if (usage.empty()) return std::nullopt;
  return usage;
}

void lift_child_resource_ref(nlohmann::json& delta) {
  if (!delta.is_object()) return;
  const json* current = member(delta, "child_resource_ref");
  // Only a complete reference is kept. A partial or malformed one is replaced below if
  // child_eval_ref is complete, and otherwise stays as it was.
  if (current && is_container_resource_ref(*current)) return;
  const json* eval_ref = member(delta, "child_eval_ref");
  if (eval_ref && is_container_resource_ref(*eval_ref)) {
    // Works on a copy, so the reference remains under child_eval_ref as well.
    json copy = *eval_ref;
    delta["child_resource_ref"] = std::move(copy);
  }
}

bool is_container_resource_ref(const nlohmann::json& value) {
  if (!value.is_object()) return false;
  const json* schema = member(value, "schema");
  const json* kind = member(value, "kind");
  // Comparing JSON with a text is simply false for other kinds, so no separate string test is
  // needed.
  if (!schema || *schema != "orvex.resource-ref.v1") return false;
  if (!kind || *kind != "container_rollout") return false;
  if (!is_nonempty_text(member(value, "id"))) return false;
  // The slash paths are JSON pointers into the nested "attributes" object; both entries must be
  // non-empty texts for the reference to count as complete.
  return is_nonempty_text(orvex::json::lookup(value, "/attributes/stream_id")) &&
         is_nonempty_text(orvex::json::lookup(value, "/attributes/reward_url"));
}

std::optional<std::uint64_t> as_u64(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    std::int64_t v = value->get<std::int64_t>();
    // A negative number is clamped to 0, whereas the text "-3" is refused by the digit loop below.
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  if (!value->is_string()) return std::nullopt;
  std::string_view text = value->get_ref<const std::string&>();
  // Drops a single plus sign: "+5" reads as 5, while "++5" fails at the second sign and a lone "+"
  // is empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying, so out never wraps. At the last digit of 18446744073709551615 the
    // limit is (max - 5) / 10 = 1844674407370955161, equal to out, and it passes; with a final 6
    // the limit is one lower and the text is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

std::optional<CloudRunMirror> cloud_run_to_mirror(const nlohmann::json& run) {
  if (!run.is_object() || run.empty()) return std::nullopt;
  auto id = text_of(first_present(run, {"run_id", "id"}));
  if (!id) return std::nullopt;
  CloudRunMirror m;
  m.id = *id;
  auto algorithm = text_of(first_present(run, {"algorithm", "algorithm_id"}));
  // An absent or non-text algorithm means "gepa", but a blank text is still normalized and gives
  // "unknown".
  m.algorithm_id = algorithm ? normalize_algorithm_id(*algorithm) : "gepa";
  m.status = text_of(member(run, "status")).value_or("unknown");
  // A missing or unreadable cursor starts at 0, the same value a negative one is clamped to.
  m.cursor_seq = as_u64(member(run, "cursor_seq")).value_or(0);
  m.objective = text_of(first_present(run, {"objective", "project_id"}));
  return m;
}

}  // namespace orvex::optimizers
