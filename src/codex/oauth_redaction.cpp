#include "codex/oauth_redaction.h"

#include <string.h>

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

// The next quote of each kind at or after a position. Positions asked for only grow during one
// pass, so each stretch of the text is searched once however many values open with a quote.
class NextQuote {
 public:
  explicit NextQuote(std::string_view text) : text_(text) {}
  std::size_t at_or_after(char quote, std::size_t from) {
    std::size_t& found = quote == '"' ? double_ : single_;
    if (found == kUnknown || (found != std::string_view::npos && found < from)) found = text_.find(quote, from);
    return found;
  }

 private:
  static constexpr std::size_t kUnknown = std::string_view::npos - 1;
  std::string_view text_;
  std::size_t double_ = kUnknown;
  std::size_t single_ = kUnknown;
};

// The first occurrence of `name` at or after `from` (memmem: a search that stays linear).
std::size_t find_from(std::string_view text, std::string_view name, std::size_t from) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, name.data(), name.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

// Writes into `out` a copy of `text` with the value after every occurrence of `name` replaced
// by the mask, in one pass; false (and `out` untouched) when `name` does not occur. A value that
// opens with a quote is the whole quoted text: what lies between that quote and its closing one
// is masked and the quotes stay; an unclosed quote masks what follows it up to where
// `value_end` ends a value.
template <class End>
bool mask_after(std::string_view text, std::string_view name, End value_end, std::string& out) {
  std::size_t found = find_from(text, name, 0);
  if (found == std::string_view::npos) return false;
  out.clear();
  out.reserve(2 * text.size());
  NextQuote quotes(text);
  std::size_t copied = 0;
  for (; found != std::string_view::npos; found = find_from(text, name, copied)) {
    std::size_t start = found + name.size();
    std::size_t end = std::string_view::npos;
    if (start < text.size() && (text[start] == '"' || text[start] == '\'')) {
      end = quotes.at_or_after(text[start], start + 1);
      ++start;
    }
    if (end == std::string_view::npos) end = value_end(text, start);
    out.append(text.substr(copied, start - copied));
    out.append(kRedacted);
    copied = end;
  }
  out.append(text.substr(copied));
  return true;
}

}  // namespace

std::string redact_text(std::string_view text) {
  // Each pass reads the text as the passes before left it; two buffers serve every pass, so a
  // large text costs two copies' memory however many names match.
  std::string buffers[2];
  int filled = -1;
  auto current = [&]() -> std::string_view { return filled < 0 ? text : std::string_view(buffers[filled]); };
  auto pass = [&](std::string_view name, auto value_end) {
    const int next = filled == 0 ? 1 : 0;
    if (mask_after(current(), name, value_end, buffers[next])) filled = next;
  };
  for (std::string_view name : kQueryNames) pass(name, query_value_end);
  // Every bearer value, not only the first: a text may carry several headers.
  pass(kBearer, bearer_value_end);
  return filled < 0 ? std::string(text) : std::move(buffers[filled]);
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
