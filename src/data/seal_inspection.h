// In-process inspection of a zorozi-vudu seal: a JSON file recording one event stream whose
// events lack the identity fields of a native trace. Such a file is recognized here, without the
// trace tool, and recorded as an untrusted "harbor_lite" import with no traces: the missing
// identity is never made up.
#pragma once

#include <filesystem>
#include <optional>

#include "data/inspection.h"

namespace orvex::data {

/// Reads the file once. Returns the inspection when the file is a zorozi-vudu seal, nullopt when
/// it is anything else (not JSON, another schema, no complete stream, no events array, a native
/// v5 seal), so that the trace tool decides. Throws Error when the file cannot be read.
std::optional<InspectedInput> harbor_lite_inspection(const std::filesystem::path& path);

}  // namespace orvex::data
