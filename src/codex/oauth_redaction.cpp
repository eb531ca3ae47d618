#include "codex/oauth_redaction.h"

#include <array>

#include "core/text.h"

namespace orvex::codex {

namespace {

constexpr std::array<std::string_view, 4> kQueryNames = {"code=", "access_token=", "refresh_token=", "id_token="};
constexpr std::string_view kBearer = "Bearer ";

constexpr std::array<std::string_view, 9> kSecretKeys = {
    "idtoken",      "id_token",      "accesstoken",   "access_token", "refreshtoken",
    "refresh_token", "codeverifier", "code_verifier", "authorization",
};

std::size_t query_value_end(std::string_view text, std::size_t from) {
  const std::size_t end = text.find_first_of(" \"#&'", from);
  return end == std::string_view::npos ? text.size() : end;
}

std::size_t bearer_value_end(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == '"' || c == '\'') break;
    const Utf8Unit unit = decode_utf8(text, pos);
    if (unit.valid && is_white_space(unit.scalar)) break;
    pos += unit.length;
  }
  return pos;
}

/// Replaces the value after every occurrence of `name` with the mask.
template <class End>
void mask_after(std::string& text, std::string_view name, End value_end) {
  std::size_t pos = 0;
  while ((pos = text.find(name, pos)) != std::string::npos) {
    const std::size_t start = pos + name.size();
    const std::size_t end = value_end(text, start);
    text.replace(start, end - start, kRedacted);
    pos = start + kRedacted.size();
  }
}

}  // namespace

std::string redact_text(std::string_view text) {
  std::string out(text);
  for (std::string_view name : kQueryNames) mask_after(out, name, query_value_end);
  // Every bearer value, not only the first: a text may carry several headers.
  mask_after(out, kBearer, bearer_value_end);
  return out;
}

void redact_event_value(nlohmann::json& value) {
  if (value.is_string()) {
    value = redact_text(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) redact_event_value(element);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string key = ascii_lower(it.key());
      bool secret = false;
      for (std::string_view name : kSecretKeys) secret = secret || key == name;
      if (secret) {
        it.value() = std::string(kRedacted);
      } else {
        redact_event_value(it.value());
      }
    }
  }
}

}  // namespace orvex::codex
