// Redaction of diagnostics: what keeps credentials and user content out of every diagnostic
// before it is queued, journaled, indexed, queried or bundled. Validation applies it to exactly
// two things: the message (redact_text) and the details map (redact_details).
//
// In text, bearer tokens, vendor-prefixed keys (the application's own included), passwords in
// URLs and PEM blocks become "<redacted>". In details, values under credential-named keys become
// "<redacted>", prompt-like content becomes a digest object, environment snapshots are replaced,
// and depth, array length, entry count and total size are bounded. Pure functions: no state, no
// locks, no failures; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::diagnostics {

inline constexpr std::string_view kRedacted = "<redacted>";
inline constexpr std::string_view kDepthLimited = "<depth-limited>";

/// Bounds of value and details redaction.
inline constexpr std::size_t kMaxDepth = 6;             ///< a value this deep or deeper is replaced
inline constexpr std::size_t kMaxArrayItems = 64;       ///< items kept per array
inline constexpr std::size_t kMaxObjectEntries = 32;    ///< entries kept per nested object
inline constexpr std::size_t kMaxDetailsKeys = 32;      ///< keys kept in the details map
inline constexpr std::size_t kMaxDetailsBytes = 8192;   ///< compact JSON size of the details map
inline constexpr std::size_t kMaxStringChars = 2000;    ///< characters kept per string

/// `text` with every recognised credential replaced by "<redacted>": the token after "Bearer "
/// (any letter case; the word stays), tokens with a known vendor prefix (the prefix goes too),
/// the password of a URL (user name, "@" and host stay) and PEM blocks. The earliest match is
/// replaced first, then the text after it is searched again.
std::string redact_text(std::string_view text);

/// The redacted form of `value` standing under `key` at `depth` (0 for a value directly in the
/// details map): "<depth-limited>" at depth 6 or more; {"redacted": "environment_snapshot"}
/// under an environment key; "<redacted>" under a credential key; the content digest under a
/// content key; otherwise strings are redacted and cut to 2000 characters, arrays keep 64
/// items, objects keep 32 entries (or are replaced when they look like an environment
/// snapshot), and other values stay.
nlohmann::json redact_value(std::string_view key, nlohmann::json value, std::size_t depth);

/// The redacted details map: its first 32 keys (ascending), each value through redact_value at
/// depth 0, "details_dropped_keys" counting the keys left out; when the result's compact JSON
/// exceeds 8192 bytes, the summary {"details_omitted": "oversized", "details_bytes": n,
/// "details_keys": [...]} instead. A value that is not an object counts as an empty map.
nlohmann::json redact_details(nlohmann::json details);

/// {"digest": "sha256:" + the first 16 hex digits of the text's SHA-256, "length": its
/// character count, "redacted": "prompt_content"}.
nlohmann::json digest_metadata(std::string_view text);

/// The key with everything but ASCII letters and digits removed, letters lowered: "Api-Key"
/// and "api_key" both give "apikey".
std::string normalize_key(std::string_view key);

}  // namespace orvex::diagnostics
