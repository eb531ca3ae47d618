// The run-record reader: a stored text either reads or is refused with the JSON error (with its
// position); what reads is written back to a text that reads equal and writes identically, and
// reads the same from its parsed value.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "fuzz_check.h"
#include "optimizers/runs/models.h"

namespace {
namespace opt = orvex::optimizers;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<opt::OptimizerRunRecord> record;
  try {
    record = opt::OptimizerRunRecord::deserialize(text);
  } catch (const orvex::Error& e) {
    const orvex::json::JsonError* marker = e.find<orvex::json::JsonError>();
    FUZZ_CHECK(marker != nullptr && marker->position.has_value(), e.chain());
    return 0;
  }
  const std::string written = record->serialize();
  try {
    opt::OptimizerRunRecord back = opt::OptimizerRunRecord::deserialize(written);
    FUZZ_CHECK(back == *record, written);
    FUZZ_CHECK(back.serialize() == written, written);
    FUZZ_CHECK(opt::run_record_spec().read(orvex::json::parse_value(text)) == *record, written);
  } catch (const orvex::Error& e) {
    FUZZ_CHECK(false, "a written record did not read back: " + e.chain() + "\n  " + written);
  }
  return 0;
}
