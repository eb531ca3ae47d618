/*
 * Describes the TariffCard type to the command registry, then adds a synchronous command without
 * parameters that reads the clock and answers with the cards for that moment.
 */
#include "pricing/commands.h"

#include "contract/registry.h"
#include "core/time.h"
#include "pricing/tariffs.h"

namespace orvex::pricing {

void register_commands(contract::CommandRegistry& registry) {
  using namespace contract;

  // These entries are written by hand, as are the keys in to_json, so a field added to TariffCard
  // has to be added in both places.
  registry.structure("TariffCard", "orvex::pricing")
      .docs(" One catalogue entry as the page's renderer receives it, with the same numbers\n"
            " the estimator prices with.")
      .field("provider", "text")
      .field("model_id", "text")
      .field("input_usd_per_m", "f64")
      .field("output_usd_per_m", "f64")
      .field("cached_input_usd_per_m", "f64?")
      .field("cache_write_usd_per_m", "f64?");

  // The clock is read inside the handler, so a row whose start passes while the program runs
  // appears on the next call.
  registry.add({.name = "tariff_catalog", .mode = Mode::sync, .result = "[TariffCard]", .error = ErrorKind::none},
               params(), [] { return cards_in_force(time::now_millis()); });
}

}  // namespace orvex::pricing
