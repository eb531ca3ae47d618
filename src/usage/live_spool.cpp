/*
 * Turns a rollout's event log into one stored document without repeated envelopes.
 * envelopes_from_event_log yields the list, and persist_live_envelopes gives each entry an
 * identity text, keeps the first of each, has the caller's check approve the result and only then
 * writes it. The returned LiveSpool holds the kept envelopes and the digest of the stored bytes.
 */
#include "usage/live_spool.h"

#include <initializer_list>
#include <unordered_set>

#include "core/error.h"
#include "core/json.h"

namespace orvex::usage {
namespace {

// The value of the first of `names` that the envelope has, whatever its type.
const nlohmann::json* first_present(const nlohmann::json& envelope, std::initializer_list<const char*> names) {
  // Presence counts, not usefulness: in {"event_id": null, "id": "a"} the null is returned and
  // "id" is not looked at. The pointer refers into the envelope and is valid only as long as that
  // is.
  if (!envelope.is_object()) return nullptr;
  for (const char* name : names) {
    auto it = envelope.find(name);
    if (it != envelope.end()) return &*it;
  }
  return nullptr;
}

std::string string_or(const nlohmann::json* value, std::string_view fallback) {
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

}  // namespace

std::vector<nlohmann::json> envelopes_from_event_log(const nlohmann::json& log) {
  if (log.is_array()) return std::vector<nlohmann::json>(log.begin(), log.end());
  if (log.is_object()) {
    auto events = log.find("events");
    if (events != log.end() && events->is_array()) return std::vector<nlohmann::json>(events->begin(), events->end());
    if (!log.empty()) return {log};
  }
  return {};
}

std::string envelope_identity(const nlohmann::json& envelope, std::uint64_t position) {
  const nlohmann::json* id = first_present(envelope, {"event_id", "id"});
  if (id && id->is_string() && !id->get_ref<const std::string&>().empty()) return id->get<std::string>();

  std::string run = string_or(first_present(envelope, {"run_id", "rollout_id"}), "run");
  const nlohmann::json* sequence = first_present(envelope, {"sequence_number", "sequence", "seq"});
  // With run "r1", lane "a" and sequence 7 the identity is "r1:a:7"; without a lane it is "r1::7".
  // The number is dumped as JSON, so the string "7" keeps its quotes and counts as a different
  // sequence.
  if (sequence && !sequence->is_null()) {
    std::string lane = string_or(first_present(envelope, {"lane"}), "");
    return run + ":" + lane + ":" + json::dump_compact(*sequence);
  }
  std::string kind = string_or(first_present(envelope, {"kind", "type"}), "event");
  std::string occurred = string_or(first_present(envelope, {"occurred_at", "ts"}), "");
  // The position keeps envelopes without id and sequence apart: two empty objects at 0 and 1
  // become "run:event::0" and "run:event::1", and both are kept.
  return run + ":" + kind + ":" + occurred + ":" + std::to_string(position);
}

LiveSpool persist_live_envelopes(const storage::ContentStore& store, std::optional<std::string> stream_id,
                                 std::optional<std::string> rollout_id, const std::vector<nlohmann::json>& envelopes,
                                 const SpoolSecretCheck& check) {
  LiveSpool spool;
  std::unordered_set<std::string> seen;
  for (std::uint64_t i = 0; i < envelopes.size(); ++i) {
    if (seen.insert(envelope_identity(envelopes[i], i)).second) spool.envelopes.push_back(envelopes[i]);
  }
  // A copy, because the array is moved into the document below while the envelopes in spool go
  // back to the caller.
  nlohmann::json kept = spool.envelopes;
  // Has to run before put_bytes: a throw here leaves the store untouched.
  check(nlohmann::json{{"envelopes", kept}});

  nlohmann::json document = {{"envelopes", std::move(kept)},
                             {"rollout_id", json::or_null(rollout_id)},
                             {"schema", kLiveSpoolSchema},
                             {"stream_id", json::or_null(stream_id)}};
  std::string bytes = with_context("serialize live eval spool", [&] { return json::dump_compact(document); });
  spool.digest = store.put_bytes("traces", bytes);
  // Moved only now, since the document above still needed both values.
  spool.stream_id = std::move(stream_id);
  spool.rollout_id = std::move(rollout_id);
  return spool;
}

}  // namespace orvex::usage
