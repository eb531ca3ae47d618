/*
 * Decodes the trace inspection document from JSON into its structs, using one field table per
 * record type. decode_inspection hands the value to the outermost table, which reads the nested
 * traces, assets and projections through the other three. Each table is a function-local static,
 * built on first use and shared by later calls. The validation report is carried along as plain
 * JSON, and validation_is_valid judges it separately.
 */
#include "data/inspection.h"

#include "core/json_reader.h"

namespace orvex::data {

namespace {

// The order of the entries is also the order of the elements in the positional form, so an entry
// inserted in the middle would shift the meaning of every later element. An alias belongs to the
// entry just before it: {"id": "t1", "digest": "d1"} fills trace_id and trace_digest and leaves
// the optional members empty.
const json::RecordSpec<InspectedTrace>& trace_spec() {
  using R = InspectedTrace;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("InspectedTrace")
      .field("trace_id", &R::trace_id).alias("id")
      .field("trace_digest", &R::trace_digest).alias("digest").alias("content_digest")
      .defaulted("schema_version", &R::schema_version)
      .defaulted("trace_kind", &R::trace_kind).alias("kind")
      .defaulted("capture_id", &R::capture_id)
      .defaulted("binding_digest", &R::binding_digest)
      .defaulted("sealed_path", &R::sealed_path)
      .defaulted("source_format", &R::source_format)
      .defaulted("producer", &R::producer)
      .defaulted("model", &R::model)
      .defaulted("provider", &R::provider)
      .defaulted("harness", &R::harness)
      .defaulted("benchmark", &R::benchmark)
      .defaulted("task_id", &R::task_id)
      .defaulted("seed", &R::seed)
      .defaulted("terminal_reason", &R::terminal_reason)
      .defaulted("lifecycle_status", &R::lifecycle_status)
      .defaulted("capture_status", &R::capture_status)
      .defaulted("reward", &R::reward)
      .defaulted("cost_usd", &R::cost_usd)
      .defaulted("prompt_tokens", &R::prompt_tokens)
      .defaulted("completion_tokens", &R::completion_tokens)
      .defaulted("span_count", &R::span_count)
      .defaulted("event_count", &R::event_count)
      .defaulted("tool_call_count", &R::tool_call_count)
      .defaulted("error_count", &R::error_count)
      .defaulted("started_at", &R::started_at)
      .defaulted("ended_at", &R::ended_at)
      .defaulted("duration_ms", &R::duration_ms);
  // clang-format on
  return spec;
}

// In the positional form "role" and "semantic_digest" may run off the end while "bytes_digest"
// and "byte_size" need their element (null is fine).
const json::RecordSpec<InspectedAsset>& asset_spec() {
  using R = InspectedAsset;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("InspectedAsset")
      .field("relative_path", &R::relative_path).alias("path")
      .field("kind", &R::kind)
      .defaulted("role", &R::role)
      .field("bytes_digest", &R::bytes_digest)
      .defaulted("semantic_digest", &R::semantic_digest)
      .field("media_type", &R::media_type)
      .field("byte_size", &R::byte_size).alias("size")
      .defaulted("available", &R::available)
      .defaulted("verified", &R::verified);
  // clang-format on
  return spec;
}

// As with assets, digest, format and source_trace_digest need their element in the positional form
// although null will do, while the last three entries may be left off: ["p.json", null, null,
// null] decodes with available and verified both false.
const json::RecordSpec<InspectedProjection>& projection_spec() {
  using R = InspectedProjection;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("InspectedProjection")
      .field("path", &R::path)
      .field("digest", &R::digest).alias("payload_digest").alias("projection_digest")
      .field("format", &R::format)
      .field("source_trace_digest", &R::source_trace_digest)
      .defaulted("schema_version", &R::schema_version)
      .defaulted("available", &R::available)
      .defaulted("verified", &R::verified);
  // clang-format on
  return spec;
}

// An absent "trusted" stays false, so a producer that gives no verdict is never read as vouching
// for its bundle. An absent "self_contained" stays empty, which keeps "not stated" apart from an
// explicit false.
const json::RecordSpec<TraceBundleInspection>& inspection_spec() {
  using R = TraceBundleInspection;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("TraceBundleInspection")
      .field("schema_version", &R::schema_version)
      .field("input_kind", &R::input_kind)
      .field("compatibility", &R::compatibility).alias("compatibility_level")
      .field("source_bytes_digest", &R::source_bytes_digest)
      .field("bundle_digest", &R::bundle_digest)
      .defaulted("archive_digest", &R::archive_digest)
      .defaulted("self_contained", &R::self_contained)
      .defaulted("trusted", &R::trusted)
      .defaulted("validation", &R::validation)
      .defaulted("traces", &R::traces, trace_spec())
      .defaulted("assets", &R::assets, asset_spec())
      .defaulted("projections", &R::projections, projection_spec());
  // clang-format on
  return spec;
}

}  // namespace

// Checks the shape only; the schema_version text comes back as given, whatever it says.
TraceBundleInspection decode_inspection(const nlohmann::json& value) { return inspection_spec().read(value); }

bool validation_is_valid(const nlohmann::json& validation) {
  if (!validation.is_object()) return false;
  auto it = validation.find("valid");
  // The type test must come before get<bool>(), which throws on a non-boolean. With it, {"valid":
  // 1} and {"valid": "true"} count as not valid instead of raising an error.
  return it != validation.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace orvex::data
