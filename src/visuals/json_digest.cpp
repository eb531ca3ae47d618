/*
 * Chains canonical serialisation into SHA-256; changing either would invalidate digests already
 * recorded.
 */
#include "visuals/json_digest.h"

#include "core/digest.h"
#include "core/json.h"

namespace orvex::visuals {

std::string digest_json(const nlohmann::json& value) { return sha256_hex(json::canonical(value, false)); }

}  // namespace orvex::visuals
