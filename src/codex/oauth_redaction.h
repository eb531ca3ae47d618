// Masking of sign-in secrets (authorization codes, access, refresh and id tokens, bearer
// values) in text and in JSON, before agent output, agent error texts or sign-in failures reach
// the journal, the page or a message. The mask is "<redacted>". Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvex::codex {

inline constexpr std::string_view kRedacted = "<redacted>";

/// A copy of `text` in which the value after every "code=", "access_token=", "refresh_token="
/// and "id_token=" (also inside a longer word; up to a space, '"', '#', '&', an apostrophe or
/// the end) and after every "Bearer " (up to Unicode white space, '"', an apostrophe or the
/// end) is replaced by the mask, also when that value is empty. A value in quotes is masked
/// whole, between its quotes (id_token='q' becomes id_token='<redacted>'). Time linear in the
/// text's length.
std::string redact_text(std::string_view text);

/// Masks `value` in place: strings through redact_text; the value of a member whose key,
/// ASCII-lowercased, names a token, a code verifier or an authorization header becomes the
/// string "<redacted>" whatever it was; arrays and other members are walked.
void redact_event_value(nlohmann::json& value);

}  // namespace orvex::codex
