/*
 * Reads the server's inference record from JSON text, writes it back as JSON, and cuts the event
 * stream into payloads. The record specs drive reading and the to_json overloads drive writing, so
 * the two list the same keys separately and must be changed together. TelemetryFrames only frames:
 * it does not parse the payloads it returns, which are plain text that parse_inference can take.
 * Its parser and byte count carry over between calls, so the chunks of one stream must go to one
 * object, in order.
 */
#include "devure/telemetry.h"

#include "core/json.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace orvex::devure {

namespace {

// Maps each JSON key to the member that receives it. The member's type decides which numbers fit:
// a time such as queuedAt is a double and may have a fraction, while promptTokens is a count and
// may not.
const json::RecordSpec<DevureGeneration>& generation_spec() {
  using G = DevureGeneration;
  // Built on the first call and kept for the life of the program; C++ makes this initialisation
  // thread-safe. Returning a reference is sound for the same reason.
  static const json::RecordSpec<G> spec = json::RecordSpec<G>("DevureGeneration")
                                              .field("generationId", &G::generation_id)
                                              .field("phase", &G::phase)
                                              .field("queuedAt", &G::queued_at)
                                              .field("startedAt", &G::started_at)
                                              .field("firstTokenAt", &G::first_token_at)
                                              .field("lastTokenAt", &G::last_token_at)
                                              .field("promptTokens", &G::prompt_tokens)
                                              .field("cachedTokens", &G::cached_tokens)
                                              .field("outputTokens", &G::output_tokens)
                                              .field("cacheHitRatio", &G::cache_hit_ratio)
                                              .field("prefillTokensPerSecond", &G::prefill_tokens_per_second)
                                              .field("decodeTokensPerSecond", &G::decode_tokens_per_second)
                                              .field("elapsedMs", &G::elapsed_ms);
  return spec;
}

const json::RecordSpec<DevureRollingStats>& rolling_spec() {
  using R = DevureRollingStats;
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("DevureRollingStats")
                                              .field("requestsCompleted", &R::requests_completed)
                                              .field("requestsFailed", &R::requests_failed)
                                              .field("requestsCancelled", &R::requests_cancelled)
                                              .field("inputTokens", &R::input_tokens)
                                              .field("outputTokens", &R::output_tokens)
                                              .field("cachedTokens", &R::cached_tokens)
                                              .field("ttftP50Ms", &R::ttft_p50_ms)
                                              .field("ttftP95Ms", &R::ttft_p95_ms)
                                              .field("decodeTpsP50", &R::decode_tps_p50)
                                              .field("decodeTpsP95", &R::decode_tps_p95)
                                              .field("latencyP50Ms", &R::latency_p50_ms)
                                              .field("latencyP95Ms", &R::latency_p95_ms);
  return spec;
}

// Calls the two specs above for the nested records, so they are built on demand and no order of
// static initialisation matters. `resident` and `rolling` are not optional members, hence
// `defaulted`: for {"model":"m"} the result has resident false, an empty rolling record and no
// active generation.
const json::RecordSpec<DevureInference>& inference_spec() {
  using I = DevureInference;
  static const json::RecordSpec<I> spec = json::RecordSpec<I>("DevureInference")
                                              .field("model", &I::model)
                                              .defaulted("resident", &I::resident)
                                              .field("residentBytes", &I::resident_bytes)
                                              .field("queueDepth", &I::queue_depth)
                                              .field("queueCapacity", &I::queue_capacity)
                                              .field("active", &I::active, generation_spec())
                                              .defaulted("rolling", &I::rolling, rolling_spec());
  return spec;
}

}  // namespace

// ordered_json keeps keys in the order they are inserted, so the order of these lines is the order
// in the output. A key added to generation_spec but not here would be read and then lost on the
// way to the page.
void to_json(nlohmann::ordered_json& j, const DevureGeneration& g) {
  j = nlohmann::ordered_json::object();
  j["generationId"] = json::or_null(g.generation_id);
  j["phase"] = json::or_null(g.phase);
  j["queuedAt"] = json::or_null(g.queued_at);
  j["startedAt"] = json::or_null(g.started_at);
  j["firstTokenAt"] = json::or_null(g.first_token_at);
  j["lastTokenAt"] = json::or_null(g.last_token_at);
  j["promptTokens"] = json::or_null(g.prompt_tokens);
  j["cachedTokens"] = json::or_null(g.cached_tokens);
  j["outputTokens"] = json::or_null(g.output_tokens);
  j["cacheHitRatio"] = json::or_null(g.cache_hit_ratio);
  j["prefillTokensPerSecond"] = json::or_null(g.prefill_tokens_per_second);
  j["decodeTokensPerSecond"] = json::or_null(g.decode_tokens_per_second);
  j["elapsedMs"] = json::or_null(g.elapsed_ms);
}

void to_json(nlohmann::ordered_json& j, const DevureRollingStats& r) {
  // Replaces whatever `j` held, including the null that j["rolling"] creates when the inference
  // record is written.
  j = nlohmann::ordered_json::object();
  j["requestsCompleted"] = json::or_null(r.requests_completed);
  j["requestsFailed"] = json::or_null(r.requests_failed);
  j["requestsCancelled"] = json::or_null(r.requests_cancelled);
  j["inputTokens"] = json::or_null(r.input_tokens);
  j["outputTokens"] = json::or_null(r.output_tokens);
  j["cachedTokens"] = json::or_null(r.cached_tokens);
  j["ttftP50Ms"] = json::or_null(r.ttft_p50_ms);
  j["ttftP95Ms"] = json::or_null(r.ttft_p95_ms);
  j["decodeTpsP50"] = json::or_null(r.decode_tps_p50);
  j["decodeTpsP95"] = json::or_null(r.decode_tps_p95);
  j["latencyP50Ms"] = json::or_null(r.latency_p50_ms);
  j["latencyP95Ms"] = json::or_null(r.latency_p95_ms);
}

void to_json(nlohmann::ordered_json& j, const DevureInference& i) {
  j = nlohmann::ordered_json::object();
  j["model"] = json::or_null(i.model);
  // The one scalar here that cannot be absent, so it is written without or_null.
  j["resident"] = i.resident;
  j["residentBytes"] = json::or_null(i.resident_bytes);
  j["queueDepth"] = json::or_null(i.queue_depth);
  j["queueCapacity"] = json::or_null(i.queue_capacity);
  if (i.active) {
    // j["active"] inserts the key and the overload fills it in place. The reference is used at
    // once and not kept: ordered_json stores its members in a vector, so inserting a later key can
    // invalidate it.
    to_json(j["active"], *i.active);
  } else {
    // Written as null rather than left out, so the key is present whether or not a generation is
    // running.
    j["active"] = nullptr;
  }
  to_json(j["rolling"], i.rolling);
}

DevureInference parse_inference(std::string_view text) { return inference_spec().read_text(text); }

std::vector<std::string> TelemetryFrames::feed(std::string_view chunk) {
  std::vector<std::string> payloads;
  std::vector<SseEvent> events = parser_.feed(chunk);
  // Counts the bytes fed since the last chunk that completed an event. A completing chunk sets the
  // count to 0 even if it also carries the start of the next event.
  pending_ = events.empty() ? pending_ + chunk.size() : 0;
  // With a limit of 10, chunks of 6 and 4 bytes without an event are kept, while 6 and 5 make 11
  // and are dropped. This branch runs only when `events` is empty, so no finished event is lost
  // with the parser. What follows is read as if the stream began there.
  if (pending_ > limit_) {
    parser_ = SseParser();
    pending_ = 0;
  }
  for (SseEvent& event : events) {
    if (is_blank(event.data)) continue;
    // Repaired only once the event is whole: doing it chunk by chunk would replace the halves of a
    // character split between two chunks.
    payloads.push_back(utf8_lossy(event.data));
  }
  return payloads;
}

}  // namespace orvex::devure
