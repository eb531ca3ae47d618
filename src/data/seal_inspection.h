// In-process inspection of a zorozi-vudu seal: a JSON file recording one event stream whose
// events lack the identity fields of a native trace. Such a file is recognized here, without the
// trace tool, and recorded as an untrusted "harbor_lite" import with no traces: the missing
// identity is never made up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "data/inspection.h"

namespace orvex::data {

/// The largest file looked at as a seal: a seal is parsed in memory.
inline constexpr std::uint64_t kMaxSealBytes = 32u << 20;

/// Returns the inspection when the file is a zorozi-vudu seal, nullopt when it is anything else
/// (not a JSON object by its first bytes, larger than `max_bytes`, another schema, no complete
/// stream, no events array, a native v5 seal), so that the trace tool decides. Only a file that
/// may be a seal is read whole. Throws Error when the file cannot be read.
std::optional<InspectedInput> harbor_lite_inspection(const std::filesystem::path& path,
                                                     std::uint64_t max_bytes = kMaxSealBytes);

}  // namespace orvex::data
