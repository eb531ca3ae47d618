/*
 * Normalises SHA-256 digest texts to one spelling and extracts the consumer kind from projection
 * schema names, with functions that share no state.
 */
#include "data/digests.h"

#include "core/error.h"
#include "core/text.h"

namespace orvex::data {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string qualified_sha256(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  std::string_view digits = text;
  if (text.size() > kPrefix.size() - 1 && text.starts_with(kPrefix)) digits = text.substr(kPrefix.size());
  // An uppercase "SHA256:" is not stripped above, so such a text still has 71 characters here and
  // is refused.
  bool ok = digits.size() == 64;
  for (char c : digits) ok = ok && is_hex(c);
  if (!ok) throw Error("invalid sha256 digest: " + std::string(text));
  return std::string(kPrefix) + ascii_lower(digits);
}

std::string projection_consumer_kind(std::string_view schema) {
  constexpr std::string_view kPrefix = "orvex.trace-projection.";
  constexpr std::string_view kSuffix = ".v1";
  if (schema.starts_with(kPrefix)) {
    std::string_view rest = schema.substr(kPrefix.size());
    // For "orvex.trace-projection.v1" the rest is "v1", shorter than the suffix, so the whole
    // schema is returned.
    if (rest.size() >= kSuffix.size() && rest.ends_with(kSuffix)) {
      return std::string(rest.substr(0, rest.size() - kSuffix.size()));
    }
  }
  return std::string(schema);
}

}  // namespace orvex::data
