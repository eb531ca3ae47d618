// Internals shared by the JSON parser, writer and reader. SourceNode holds the positions of the
// values of a parsed text, kept beside the parsed value as a tree of the same shape; only the
// parser builds it and only the record reader reads it, other code sees it as an opaque type.
#pragma once

#include <string_view>
#include <vector>

#include "core/json.h"

namespace orvex::json {

struct SourceNode {
  Position start;                    // the value's first byte
  Position end;                      // the value's last byte (the closing bracket of a container)
  std::vector<SourceNode> children;  // array elements, or object member values in document order
  std::vector<Position> keys;        // object member keys (their opening quote), same order
};

/// Length of the valid UTF-8 sequence that starts at text[i] (a byte >= 0x80), or 0 when the
/// bytes there are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_sequence_length(std::string_view text, size_t i);

}  // namespace orvex::json
