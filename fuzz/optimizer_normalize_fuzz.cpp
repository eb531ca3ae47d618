// The optimizer event normalizer on hostile lines: it never throws, and every envelope it gives
// is complete (schema, derived or given id) and reads back equal from its own compact text.
// The first byte picks the fallback algorithm id, so every shape meets the exploration mapping.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "optimizers/runs/models.h"
#include "optimizers/runs/normalize.h"

namespace {
namespace opt = orvex::optimizers;
constexpr const char* kAlgorithms[] = {"gepa", "ro-ro", " VASK ", "sft", ""};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Parts parts(data, size);
  const std::string algorithm = kAlgorithms[parts.byte() % 5];
  std::optional<nlohmann::json> line = orvex::json::try_parse_value(parts.rest());
  if (!line) return 0;
  std::optional<opt::OptimizerEventEnvelope> e;
  try {
    e = opt::normalize_event(*line, "run", algorithm);
    (void)opt::normalize_events({*line, *line}, "run", algorithm);
    (void)opt::cloud_run_to_mirror(*line);
  } catch (...) {
    FUZZ_CHECK(false, "the normalizer threw");
  }
  if (!e) return 0;
  FUZZ_CHECK(e->schema_version == "optimizer_event.v1", e->schema_version);
  FUZZ_CHECK(e->event_id.has_value(), "an envelope without an event id");
  FUZZ_CHECK(e->delta.is_object(), e->serialize());
  FUZZ_CHECK(!e->snapshot || e->snapshot->is_object(), e->serialize());
  FUZZ_CHECK(!e->usage_delta || e->usage_delta->is_object(), e->serialize());
  const std::string text = e->serialize();
  try {
    opt::OptimizerEventEnvelope back = opt::OptimizerEventEnvelope::deserialize(text);
    FUZZ_CHECK(back == *e, text);
    FUZZ_CHECK(back.serialize() == text, text);
  } catch (const orvex::Error& failure) {
    FUZZ_CHECK(false, "a normalized envelope did not read back: " + failure.chain() + "\n  " + text);
  }
  return 0;
}
