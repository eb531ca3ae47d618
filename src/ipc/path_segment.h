// Identifiers in route paths. The tool servers write an id as one path segment with every byte
// outside A-Z, a-z, 0-9 and "-._~" percent-encoded, so an id can hold "/", "?" or blanks
// without reaching another route; a route decodes the segment back into the id before it
// looks the id up.
#pragma once

#include <string>
#include <string_view>

namespace orvex::ipc {

/// `segment` with every "%" followed by two hexadecimal digits replaced by that byte; any other
/// "%" stays as it is. Nothing else is changed ("+" is not a blank in a path).
std::string decode_path_segment(std::string_view segment);

}  // namespace orvex::ipc
