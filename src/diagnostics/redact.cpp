#include "diagnostics/redact.h"

#include <array>
#include <optional>
#include <utility>

#include "core/digest.h"
#include "core/json.h"
#include "core/text.h"
#include "diagnostics/event.h"

namespace orvex::diagnostics {

namespace {

// Key prefixes of credentials that vendors issue, tried in this order (it decides ties): OpenAI
// secret keys; Stripe secret, restricted and live publishable keys; GitHub personal access,
// OAuth, user-to-server, server-to-server and refresh tokens; Slack bot, user, workspace and
// app-level tokens; AWS long-term and temporary access key ids; the API keys of Orvex's own
// cloud; JSON Web Tokens (every Base64url-encoded JSON header starts with "eyJ").
constexpr std::string_view kTokenPrefixes[] = {
    "sk-",   "sk_",   "rk_",   "pk_live_", "ghp_", "gho_", "ghu_",   "ghs_", "ghr_",
    "xoxb-", "xoxp-", "xoxa-", "xapp-",    "AKIA", "ASIA", "orvex_", "eyJ",
};
// A prefixed token counts only when it is at least this much longer than its prefix.
constexpr std::size_t kTokenMinTail = 8;

constexpr std::string_view kBearer = "bearer ";
constexpr std::string_view kPemBegin = "-----BEGIN";
constexpr std::string_view kPemEnd = "-----END";
constexpr std::string_view kPemArmourLineEnd = "-----\n";

bool is_token_delimiter(char32_t c) {
  switch (c) {
    case U'"':
    case U'\'':
    case U')':
    case U',':
    case U';':
    case U']':
    case U'}': return true;
    default: return is_white_space(c);
  }
}

// The position of the first token delimiter at or after `from`, or the end of the text.
std::size_t token_end(std::string_view text, std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (is_token_delimiter(byte)) return pos;
      ++pos;
      continue;
    }
    const Utf8Unit unit = decode_utf8(text, pos);
    if (unit.valid && is_white_space(unit.scalar)) return pos;
    pos += unit.length;
  }
  return pos;
}

struct Span {
  std::size_t start;
  std::size_t end;
};

// A match of one detector: where the detector found it and the span it replaces.
struct Match {
  std::size_t at;
  Span span;
};

// One detector over the whole text, remembering its next match. The text is processed from the
// front and the unprocessed rest only ever shrinks, so a match found for an earlier rest is
// still the detector's first match for a later one as long as it lies inside it. Each detector
// therefore scans every part of the text about once, however many credentials are replaced.
template <class Search>
class Detector {
 public:
  explicit Detector(Search search) : search_(std::move(search)) {}

  /// The detector's first match at or after `rest`, or nullopt.
  std::optional<Span> next(std::size_t rest) {
    if (exhausted_) return std::nullopt;
    if (!found_ || match_.at < rest) {
      std::optional<Match> match = search_(rest);
      if (!match) {
        exhausted_ = true;
        return std::nullopt;
      }
      match_ = *match;
      found_ = true;
    }
    return match_.span;
  }

 private:
  Search search_;
  Match match_{0, Span{0, 0}};
  bool found_ = false;
  bool exhausted_ = false;
};

// The password of a URL. Each "@" of the rest is looked at in turn: the last "://" after the
// previous "@" (or the rest's start) and before this one, followed by a colon before the "@",
// makes the span from after that colon to the "@", so that scheme, user name, "@" and host stay.
// Looking past the first "@" keeps a password after an e-mail address from slipping through.
class UrlPasswordDetector {
 public:
  explicit UrlPasswordDetector(std::string_view text) : text_(text) {}

  std::optional<Span> next(std::size_t rest) {
    if (exhausted_) return std::nullopt;
    // The remembered match stands while its "://" is still inside the rest.
    if (found_ && scheme_ >= rest) return span_;
    std::size_t lower = rest;
    for (std::size_t at = text_.find('@', rest); at != std::string_view::npos;
         lower = at + 1, at = text_.find('@', at + 1)) {
      std::size_t scheme = text_.substr(lower, at - lower).rfind("://");
      if (scheme == std::string_view::npos) continue;
      scheme += lower;
      const std::size_t after = scheme + 3;
      const std::size_t colon = text_.substr(after, at - after).find(':');
      if (colon == std::string_view::npos || after + colon + 1 == at) continue;  // no password
      found_ = true;
      scheme_ = scheme;
      span_ = Span{after + colon + 1, at};
      return span_;
    }
    exhausted_ = true;
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t scheme_ = 0;
  Span span_{0, 0};
  bool found_ = false;
  bool exhausted_ = false;
};

// The detector of tokens that start with `prefix`: the span runs from the prefix to the first
// delimiter and counts only when the token is long enough.
auto prefix_detector(std::string_view text, std::string_view prefix) {
  return Detector([text, prefix](std::size_t from) -> std::optional<Match> {
    for (std::size_t at = text.find(prefix, from); at != std::string_view::npos;
         at = text.find(prefix, at + prefix.size())) {
      const std::size_t end = token_end(text, at);
      if (end - at >= prefix.size() + kTokenMinTail) return Match{at, Span{at, end}};
    }
    return std::nullopt;
  });
}

// One detector per vendor prefix, in the prefixes' order.
template <std::size_t... I>
auto vendor_detectors(std::string_view text, std::index_sequence<I...>) {
  return std::array{prefix_detector(text, kTokenPrefixes[I])...};
}

enum class KeyClass { plain, environment, credential, content };

bool is_environment_style(std::string_view key) {
  if (key.size() < 3) return false;
  bool letter = false;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      letter = true;
    } else if (!(c >= '0' && c <= '9') && c != '_') {
      return false;
    }
  }
  return letter;
}

template <std::size_t N>
bool is_one_of(std::string_view text, const std::string_view (&words)[N]) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::string_view kEnvironmentKeys[] = {"env", "environ", "envvars", "processenv", "environment"};
constexpr std::string_view kCredentialKeys[] = {"key", "auth", "token", "secret", "session", "sessionkey"};
constexpr std::string_view kCredentialParts[] = {
    "apikey",      "authorization", "accesstoken", "refreshtoken", "idtoken",  "sessiontoken",
    "bearertoken", "clientsecret",  "privatekey",  "secretkey",    "password", "passphrase",
    "cookie",      "credential",    "signature",
};
constexpr std::string_view kCredentialUpperParts[] = {"KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIAL", "AUTH"};
constexpr std::string_view kContentKeys[] = {
    "input",      "prompt",     "output",       "content",      "messages",     "prompttext",
    "completion", "transcript", "systemprompt", "instructions", "responsetext",
};

KeyClass classify_key(std::string_view key) {
  const std::string normalized = normalize_key(key);
  if (is_one_of(normalized, kEnvironmentKeys)) return KeyClass::environment;
  if (is_one_of(normalized, kCredentialKeys) || contains_any(normalized, kCredentialParts) ||
      (is_environment_style(key) && contains_any(key, kCredentialUpperParts))) {
    return KeyClass::credential;
  }
  if (is_one_of(normalized, kContentKeys)) return KeyClass::content;
  return KeyClass::plain;
}

nlohmann::json environment_snapshot() { return nlohmann::json{{"redacted", "environment_snapshot"}}; }

// At least 8 entries, at least half of them under environment-style keys.
bool looks_like_environment(const nlohmann::json& object) {
  if (object.size() < 8) return false;
  std::size_t environment_keys = 0;
  for (const auto& [key, value] : object.items()) {
    if (is_environment_style(key)) ++environment_keys;
  }
  return 2 * environment_keys >= object.size();
}

}  // namespace

std::string redact_text(std::string_view text) {
  const std::string lower = ascii_lower(text);

  auto bearer = Detector([&](std::size_t from) -> std::optional<Match> {
    for (std::size_t at = lower.find(kBearer, from); at != std::string::npos; at = lower.find(kBearer, from)) {
      const std::size_t start = at + kBearer.size();
      const std::size_t end = token_end(text, start);
      if (end > start) return Match{at, Span{start, end}};
      from = start;
    }
    return std::nullopt;
  });
  auto vendors = vendor_detectors(text, std::make_index_sequence<std::size(kTokenPrefixes)>());
  UrlPasswordDetector url(text);
  auto pem = Detector([text](std::size_t from) -> std::optional<Match> {
    const std::size_t begin = text.find(kPemBegin, from);
    if (begin == std::string_view::npos) return std::nullopt;
    std::size_t end = text.size();
    const std::size_t close = text.find(kPemEnd, begin + kPemBegin.size());
    if (close != std::string_view::npos) {
      const std::size_t armour = text.find(kPemArmourLineEnd, close);
      if (armour != std::string_view::npos) end = armour + kPemArmourLineEnd.size();
    }
    return Match{begin, Span{begin, end}};
  });

  std::string out;
  out.reserve(text.size());
  std::size_t rest = 0;
  while (rest < text.size()) {
    // The earliest span wins; on equal starts the detector asked first.
    std::optional<Span> best;
    auto offer = [&best](std::optional<Span> candidate) {
      if (candidate && candidate->end > candidate->start && (!best || candidate->start < best->start)) {
        best = candidate;
      }
    };
    offer(bearer.next(rest));
    for (auto& vendor : vendors) offer(vendor.next(rest));
    offer(url.next(rest));
    offer(pem.next(rest));
    if (!best) {
      out.append(text.substr(rest));
      break;
    }
    out.append(text.substr(rest, best->start - rest));
    out.append(kRedacted);
    rest = best->end;
  }
  return out;
}

nlohmann::json redact_value(std::string_view key, nlohmann::json value, std::size_t depth) {
  if (depth >= kMaxDepth) return kDepthLimited;
  switch (classify_key(key)) {
    case KeyClass::environment: return environment_snapshot();
    case KeyClass::credential: return kRedacted;
    case KeyClass::content:
      return digest_metadata(value.is_string() ? value.get_ref<const std::string&>() : json::dump_compact(value));
    case KeyClass::plain: break;
  }
  if (value.is_string()) return truncate_chars(redact_text(value.get_ref<const std::string&>()), kMaxStringChars);
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    const std::size_t kept = std::min(value.size(), kMaxArrayItems);
    for (std::size_t i = 0; i < kept; ++i) out.push_back(redact_value(key, std::move(value[i]), depth + 1));
    return out;
  }
  if (value.is_object()) {
    if (looks_like_environment(value)) return environment_snapshot();
    nlohmann::json out = nlohmann::json::object();
    std::size_t kept = 0;
    for (auto it = value.begin(); it != value.end() && kept < kMaxObjectEntries; ++it, ++kept) {
      out[it.key()] = redact_value(it.key(), std::move(it.value()), depth + 1);
    }
    return out;
  }
  return value;
}

nlohmann::json redact_details(nlohmann::json details) {
  nlohmann::json out = nlohmann::json::object();
  std::size_t dropped = 0;
  if (details.is_object()) {
    std::size_t kept = 0;
    for (auto it = details.begin(); it != details.end(); ++it) {
      if (kept < kMaxDetailsKeys) {
        out[it.key()] = redact_value(it.key(), std::move(it.value()), 0);
        ++kept;
      } else {
        ++dropped;
      }
    }
  }
  if (dropped > 0) out["details_dropped_keys"] = dropped;

  const std::size_t bytes = json::dump_compact(out).size();
  if (bytes <= kMaxDetailsBytes) return out;
  nlohmann::json keys = nlohmann::json::array();
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  return nlohmann::json{{"details_omitted", "oversized"}, {"details_bytes", bytes}, {"details_keys", std::move(keys)}};
}

nlohmann::json digest_metadata(std::string_view text) {
  return nlohmann::json{{"digest", std::string(kSha256Prefix) + sha256_hex(text).substr(0, 16)},
                        {"length", scalar_count(text)},
                        {"redacted", "prompt_content"}};
}

std::string normalize_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }
  }
  return out;
}

}  // namespace orvex::diagnostics
