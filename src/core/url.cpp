#include "core/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <new>

#include "core/error.h"
#include "core/text.h"

namespace orvex {
namespace {

using CurlUrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

CurlUrlPtr new_handle() {
  CURLU* h = curl_url();
  if (!h) throw std::bad_alloc();
  return CurlUrlPtr(h, &curl_url_cleanup);
}

[[noreturn]] void fail(std::string_view reason) {
  throw Error("invalid URL: " + std::string(reason));
}

std::string reason_for(CURLUcode code) {
  switch (code) {
    case CURLUE_BAD_SCHEME: return "invalid scheme";
    case CURLUE_NO_HOST: return "empty host";
    case CURLUE_BAD_PORT_NUMBER: return "invalid port number";
    case CURLUE_BAD_HOSTNAME: return "invalid domain character";
    case CURLUE_BAD_IPV6: return "invalid IPv6 address";
    case CURLUE_BAD_LOGIN:
    case CURLUE_BAD_USER:
    case CURLUE_BAD_PASSWORD: return "invalid user information";
    case CURLUE_BAD_PATH: return "invalid path";
    case CURLUE_BAD_QUERY: return "invalid query";
    case CURLUE_BAD_FRAGMENT: return "invalid fragment";
    case CURLUE_BAD_SLASHES: return "invalid slashes after the scheme";
    default: break;
  }
  std::string text = curl_url_strerror(code);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void check(CURLUcode code) {
  if (code == CURLUE_OK) return;
  if (code == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  fail(reason_for(code));
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Drops leading and trailing controls and spaces, and every tab and line break inside, as a
// browser does before parsing.
std::string clean_input(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  }
  return out;
}

// Splits "scheme:rest"; nothing when the text does not start with a scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return std::make_pair(ascii_lower(text.substr(0, i)), text.substr(i + 1));
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Schemes whose URLs always have an authority and treat '\' like '/'.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp";
}

void append_hex(std::string& out, unsigned char byte) {
  static const char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

// Percent-encodes the bytes that may not appear raw after the authority: controls, space,
// non-ASCII bytes and a few delimiters, each set as browsers use for path, query and fragment.
std::string encode_tail(std::string_view tail, bool special) {
  enum class Part { path, query, fragment } part = Part::path;
  std::string out;
  out.reserve(tail.size());
  for (char ch : tail) {
    auto byte = static_cast<unsigned char>(ch);
    if (part == Part::path && ch == '?') part = Part::query;
    if (part != Part::fragment && ch == '#') part = Part::fragment;
    if (part == Part::path && special && ch == '\\') ch = '/';
    bool encode = byte <= 0x20 || byte >= 0x7F || ch == '"' || ch == '<' || ch == '>';
    if (part == Part::path) encode = encode || ch == '`' || ch == '{' || ch == '}';
    if (part == Part::fragment) encode = encode || ch == '`';
    if (encode) {
      append_hex(out, byte);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Encodes the part of `text` after its authority ("//host" when it starts with one).
std::string encode_after_authority(std::string_view text, bool special) {
  size_t start = 0;
  if (text.substr(0, 2) == "//") {
    start = text.find_first_of("/?#", 2);
    if (start == std::string_view::npos) return std::string(text);
  }
  return std::string(text.substr(0, start)) + encode_tail(text.substr(start), special);
}

std::optional<std::string> get_part(CURLU* h, CURLUPart part) {
  char* value = nullptr;
  CURLUcode rc = curl_url_get(h, part, &value, 0);
  if (rc == CURLUE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (rc != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

std::string replace_all(std::string text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from) {
      out += to;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Url Url::parse(std::string_view input) {
  std::string text = clean_input(input);
  auto scheme = split_scheme(text);
  if (!scheme) fail("relative URL without a base");
  auto& [name, rest] = *scheme;
  if (is_special(name)) {
    // Any run of slashes (or none) introduces the authority of a special URL.
    size_t skip = rest.find_first_not_of("/\\");
    std::string_view after = skip == std::string_view::npos ? std::string_view() : rest.substr(skip);
    return from_curl_text(name + ":" + encode_after_authority("//" + std::string(after), true));
  }
  if (name != "file" && rest.substr(0, 2) != "//") return opaque(name, rest);
  return from_curl_text(name + ":" + encode_after_authority(rest, false));
}

std::optional<Url> Url::try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

Url Url::from_curl_text(const std::string& normalized) {
  auto h = new_handle();
  check(curl_url_set(h.get(), CURLUPART_URL, normalized.c_str(), CURLU_NON_SUPPORT_SCHEME));
  Url url;
  url.scheme_ = ascii_lower(get_part(h.get(), CURLUPART_SCHEME).value_or(""));
  url.username_ = get_part(h.get(), CURLUPART_USER).value_or("");
  url.password_ = get_part(h.get(), CURLUPART_PASSWORD);
  if (url.password_ && url.password_->empty()) url.password_.reset();  // "user:@" has none
  url.host_ = ascii_lower(get_part(h.get(), CURLUPART_HOST).value_or(""));
  if (auto port = get_part(h.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    std::from_chars(port->data(), port->data() + port->size(), value);
    if (value != default_port(url.scheme_)) url.port_ = static_cast<std::uint16_t>(value);
  }
  url.path_ = get_part(h.get(), CURLUPART_PATH).value_or("/");
  url.query_ = get_part(h.get(), CURLUPART_QUERY);
  url.fragment_ = get_part(h.get(), CURLUPART_FRAGMENT);
  // curl reports an empty query or fragment ("x?" or "x#") as absent; keep what was written.
  size_t hash = normalized.find('#');
  if (!url.fragment_ && hash != std::string::npos) url.fragment_ = "";
  if (!url.query_ && normalized.find('?') < hash) url.query_ = "";
  url.rebuild_text();
  return url;
}

Url Url::opaque(std::string_view scheme, std::string_view rest) {
  std::string encoded = encode_tail(rest, false);
  Url url;
  url.opaque_ = true;
  url.scheme_ = std::string(scheme);
  std::string_view view = encoded;
  size_t hash = view.find('#');
  if (hash != std::string_view::npos) {
    url.fragment_ = std::string(view.substr(hash + 1));
    view = view.substr(0, hash);
  }
  size_t question = view.find('?');
  if (question != std::string_view::npos) {
    url.query_ = std::string(view.substr(question + 1));
    view = view.substr(0, question);
  }
  url.path_ = std::string(view);
  url.rebuild_text();
  return url;
}

void Url::rebuild_text() {
  std::string out = scheme_ + ":";
  if (!opaque_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (password_) out += ":" + *password_;
      out += "@";
    }
    out += host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  out += path_;
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  text_ = std::move(out);
}

Url Url::join(std::string_view input) const {
  std::string reference = clean_input(input);
  if (reference.empty()) return Url(*this).set_fragment(std::nullopt);
  if (reference[0] == '#') {
    Url out(*this);
    out.fragment_ = encode_tail(reference, false).substr(1);
    out.rebuild_text();
    return out;
  }
  if (auto scheme = split_scheme(reference)) {
    bool same_special = scheme->first == scheme_ && is_special(scheme_);
    if (!same_special || scheme->second.substr(0, 2) == "//") return parse(reference);
    reference = std::string(scheme->second);  // "http:g" against an http base is relative
  }
  if (opaque_) fail("relative URL with a base that cannot hold paths");
  if (is_special(scheme_) && (reference.substr(0, 2) == "\\\\" || reference.substr(0, 2) == "/\\" ||
                              reference.substr(0, 2) == "\\/")) {
    reference = "//" + reference.substr(2);
  }
  auto h = new_handle();
  check(curl_url_set(h.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME));
  std::string encoded = encode_after_authority(reference, is_special(scheme_));
  check(curl_url_set(h.get(), CURLUPART_URL, encoded.c_str(), CURLU_NON_SUPPORT_SCHEME));
  char* joined = nullptr;
  check(curl_url_get(h.get(), CURLUPART_URL, &joined, 0));
  std::string text(joined);
  curl_free(joined);
  return from_curl_text(text);
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::optional<std::array<std::uint8_t, 4>> Url::ipv4() const {
  std::array<std::uint8_t, 4> out{};
  std::string_view rest = host_;
  for (size_t i = 0; i < 4; ++i) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    if (piece.empty() || piece.size() > 3) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc() || end != piece.data() + piece.size() || value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return out;
}

bool Url::is_loopback_host() const {
  if (host_ == "localhost") return true;
  auto address = ipv4();
  return address && (*address)[0] == 127;
}

std::string Url::origin() const {
  if (opaque_ || host_.empty()) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

bool Url::same_origin(const Url& other) const {
  return !opaque_ && !other.opaque_ && scheme_ == other.scheme_ && host_ == other.host_ &&
         port_or_default() == other.port_or_default();
}

std::string Url::redacted() const {
  if (opaque_) return scheme_ + ":";
  return origin() + path_;
}

Url& Url::set_path(std::string_view path) {
  std::string value = replace_all(replace_all(std::string(path), '?', "%3F"), '#', "%23");
  if (!opaque_ && (value.empty() || value[0] != '/')) value.insert(0, "/");
  Url copy(*this);
  copy.path_ = value;
  copy.rebuild_text();
  return *this = parse(copy.text_);
}

Url& Url::set_query(std::optional<std::string_view> query) {
  Url copy(*this);
  copy.query_ = query ? std::optional(replace_all(std::string(*query), '#', "%23")) : std::nullopt;
  copy.rebuild_text();
  return *this = parse(copy.text_);
}

Url& Url::set_fragment(std::optional<std::string_view> fragment) {
  fragment_ = fragment ? std::optional(encode_tail("#" + std::string(*fragment), false).substr(1))
                       : std::nullopt;
  rebuild_text();
  return *this;
}

Url& Url::append_query(std::string_view name, std::string_view value) {
  std::string pair = form_encode(name) + "=" + form_encode(value);
  std::string query = query_ && !query_->empty() ? *query_ + "&" + pair : pair;
  return set_query(query);
}

QueryPairs Url::query_pairs() const { return query_ ? parse_query(*query_) : QueryPairs{}; }

std::string percent_encode(std::string_view raw, bool keep_slash) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(c);
    } else {
      append_hex(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string percent_decode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && is_hex(encoded[i + 1]) &&
        is_hex(encoded[i + 2])) {
      out.push_back(static_cast<char>(hex_value(encoded[i + 1]) * 16 + hex_value(encoded[i + 2])));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

std::string form_encode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    if (c == ' ') {
      out.push_back('+');
    } else if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else {
      append_hex(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string form_decode(std::string_view encoded) {
  std::string spaced(encoded);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return percent_decode(spaced);
}

std::string build_query(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

QueryPairs parse_query(std::string_view query) {
  QueryPairs out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(form_decode(piece), "");
    } else {
      out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace orvex
