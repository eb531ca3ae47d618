// Digest texts of the trace store. Every digest is brought into one form, "sha256:" followed by
// 64 lowercase hex digits, before it is stored, looked up or compared; and a projection's
// schema identifier names the consumer kind under which the projection is filed.
#pragma once

#include <string>
#include <string_view>

namespace orvex::data {

/// "sha256:" plus the lowercase digits, from 64 hex digits of either case with or without a
/// lowercase "sha256:" prefix. Anything else fails with "invalid sha256 digest: {text}".
std::string qualified_sha256(std::string_view text);

/// The consumer kind of a projection schema: the text between "orvex.trace-projection." and a
/// final ".v1" ("orvex.trace-projection.rollout-inspector.v1" gives "rollout-inspector"), or
/// the whole schema when it has not that shape. Never fails.
std::string projection_consumer_kind(std::string_view schema);

}  // namespace orvex::data
