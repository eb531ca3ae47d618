// The digest the visual tables record for a JSON value (bindings digests, overlay digests):
// SHA-256 over the value's canonical compact JSON (keys sorted at every depth, no final line
// feed), as 64 lower-case hex digits without a prefix. Equal values give equal digests whatever
// the member order of the text they came from. Pure and thread-safe.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace orvex::visuals {

/// The digest of `value`; {} gives the SHA-256 of the two bytes "{}". Cannot fail.
std::string digest_json(const nlohmann::json& value);

}  // namespace orvex::visuals
