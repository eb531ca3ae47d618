#include "core/url.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include "core/error.h"
#include "core/text.h"

namespace orvex {
namespace {

[[noreturn]] void fail(std::string_view reason) {
  throw Error("invalid URL: " + std::string(reason));
}

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// --- percent-encode sets ------------------------------------------------------------------
// Each set holds the bytes that are percent-encoded in one part of a URL. Every set holds the
// C0 controls and every byte above '~' (so each byte of a non-ASCII character is encoded).

enum EncodeSet : std::uint8_t {
  kC0 = 1 << 0,
  kFragment = 1 << 1,
  kQuery = 1 << 2,
  kSpecialQuery = 1 << 3,
  kPath = 1 << 4,
  kUserinfo = 1 << 5,
};

struct EncodeTable {
  std::uint8_t masks[256] = {};

  constexpr EncodeTable() {
    for (int b = 0; b < 256; ++b) {
      if (b < 0x20 || b > 0x7E) masks[b] = 0xFF;
    }
    add(" \"<>`", kFragment);
    add(" \"#<>", kQuery);
    add(" \"#<>'", kSpecialQuery);
    add(" \"#<>?^`{}", kPath);
    add(" \"#<>?^`{}/:;=@[\\]|", kUserinfo);
  }
  constexpr void add(const char* bytes, std::uint8_t set) {
    for (const char* p = bytes; *p; ++p) masks[static_cast<unsigned char>(*p)] |= set;
  }
};

constexpr EncodeTable kEncodeTable;

void append_hex(std::string& out, unsigned char byte) {
  static const char digits[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0F]);
}

void append_encoded(std::string& out, char c, EncodeSet set) {
  auto byte = static_cast<unsigned char>(c);
  if (kEncodeTable.masks[byte] & set) {
    append_hex(out, byte);
  } else {
    out.push_back(c);
  }
}

// --- schemes ------------------------------------------------------------------------------

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// --- path segments ------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_ascii_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_ascii_case(s, ".%2e") || equals_ignore_ascii_case(s, "%2e.") ||
         equals_ignore_ascii_case(s, "%2e%2e");
}

// "C:" or "C|"; normalized only with ':'.
bool is_drive_letter(std::string_view s, bool normalized = false) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// --- hosts --------------------------------------------------------------------------------

bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_byte(unsigned char c) {
  return forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// A number of an IPv4 host in decimal, octal ("0" prefix) or hex ("0x" prefix). Values above
// 2^32 are held as 2^32 + 1: too big for any place in an address.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  constexpr std::uint64_t kTooBig = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = std::min<std::uint64_t>(value * radix + digit, kTooBig);
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// True when the last label (a trailing empty one aside) is a number, so that the host must be
// read as IPv4: "1.2.3.4", "0x7f.1", "example.0x", but not "example.com" or "1.2.3.4x".
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') {
    if (host.size() == 1) return false;
    host.remove_suffix(1);
  }
  std::string_view last = host.substr(host.rfind('.') + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::uint32_t parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) fail("invalid IPv4 address");
  }
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

using Ipv6 = std::array<std::uint16_t, 8>;

Ipv6 parse_ipv6(std::string_view in) {
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') fail("invalid IPv6 address");
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) fail("invalid IPv6 address");
    if (at(p) == ':') {
      if (compress) fail("invalid IPv6 address");
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces: "::ffff:127.0.0.1".
      if (length == 0) fail("invalid IPv6 address");
      p -= length;
      if (piece > 6) fail("invalid IPv6 address");
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            fail("invalid IPv6 address");
          }
        }
        if (!is_digit(at(p))) fail("invalid IPv6 address");
        while (is_digit(at(p))) {
          unsigned number = at(p) - '0';
          if (!v4) {
            v4 = number;
          } else if (*v4 == 0) {
            fail("invalid IPv6 address");
          } else {
            v4 = *v4 * 10 + number;
          }
          if (*v4 > 255) fail("invalid IPv6 address");
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) fail("invalid IPv6 address");
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) fail("invalid IPv6 address");
    } else if (at(p) != kEof) {
      fail("invalid IPv6 address");
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    fail("invalid IPv6 address");
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<size_t> compress;
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static const char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out.push_back(digits[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

std::string idna_lookup(const std::string& label) {
  char* out = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()), reinterpret_cast<std::uint8_t**>(&out),
                          IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT | IDN2_NO_ALABEL_ROUNDTRIP);
  if (rc == IDN2_MALLOC) throw std::bad_alloc();
  std::unique_ptr<char, FreeDeleter> owned(out);
  if (rc != IDN2_OK) fail("invalid international domain name");
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// An "xn--" label stands only when it decodes to a name that encodes back to the same label, so
// that every host this layer writes reads back as itself.
void check_a_label(const std::string& label) {
  char* decoded = nullptr;
  int rc = idn2_to_unicode_8z8z(label.c_str(), &decoded, 0);
  if (rc == IDN2_MALLOC) throw std::bad_alloc();
  std::unique_ptr<char, FreeDeleter> owned(decoded);
  if (rc != IDN2_OK || is_ascii(decoded) || idna_lookup(decoded) != label) {
    fail("invalid international domain name");
  }
}

// One label to ASCII by IDNA (UTS 46 mapping, non-transitional). Pure ASCII labels only need
// lower-casing, which keeps the DNS length and hyphen rules, which browsers do not apply to
// host names, out of the way.
std::string label_to_ascii(std::string_view label) {
  if (is_ascii(label)) {
    std::string lowered = ascii_lower(label);
    if (lowered.rfind("xn--", 0) == 0) check_a_label(lowered);
    return lowered;
  }
  // A NUL would end the text that libidn2 reads and cut the label short.
  if (label.find('\0') != std::string_view::npos) fail("invalid domain character");
  std::string ascii = idna_lookup(std::string(label));
  for (std::string_view part : split_dots(ascii)) {
    if (part.rfind("xn--", 0) == 0) check_a_label(std::string(part));
  }
  return ascii;
}

// Splits a domain at '.' and at the three other full stops that IDNA maps to it (U+3002,
// U+FF0E, U+FF61), converting each label.
std::string domain_to_ascii(std::string_view domain) {
  // The common case: ASCII without any "xn--" label only needs lower-casing.
  if (is_ascii(domain) && !domain.empty()) {
    std::string lowered = ascii_lower(domain);
    if (lowered.find("xn--") == std::string::npos) return lowered;
  }
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= domain.size();) {
    size_t sep = 0;
    if (i == domain.size() || domain[i] == '.') {
      sep = 1;
    } else if (domain.substr(i, 3) == "\xE3\x80\x82" || domain.substr(i, 3) == "\xEF\xBC\x8E" ||
               domain.substr(i, 3) == "\xEF\xBD\xA1") {
      sep = 3;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    out += label_to_ascii(domain.substr(start, i - start));
    if (i == domain.size()) break;
    out.push_back('.');
    i += sep;
    start = i;
  }
  if (out.empty()) fail("invalid international domain name");
  return out;
}

}  // namespace

// The basic URL parser: a state machine over the input bytes that fills a Url, optionally
// against a base URL, or that replaces one part of an existing URL (the setters).
class UrlParser {
 public:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host,
    port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
  };

  UrlParser(std::string_view input, Url& url, const Url* base, std::optional<State> override)
      : in_(input), url_(url), base_(base), override_(override.has_value()),
        special_(url.is_special()), state_(override.value_or(State::scheme_start)) {}

  void run() {
    std::ptrdiff_t n = static_cast<std::ptrdiff_t>(in_.size());
    while (true) {
      int c = p_ < n ? static_cast<unsigned char>(in_[p_]) : kEof;
      step(c);
      if (p_ >= n) break;
      ++p_;
    }
  }

 private:
  bool special() const { return special_; }
  // '/' ends a path segment; so does '\\' in the special schemes.
  bool slash(int c) const { return c == '/' || (c == '\\' && special_); }
  // The end of the input, a slash, '?' or '#' ends the user information, host and port.
  bool ends_authority(int c) const { return c == kEof || slash(c) || c == '?' || c == '#'; }

  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = url_.is_special();
  }

  // The input after the current byte.
  std::string_view remaining() const {
    size_t next = static_cast<size_t>(p_ + 1);
    return next < in_.size() ? in_.substr(next) : std::string_view();
  }

  void set_host(std::string_view input, bool is_opaque) {
    if (!input.empty() && input.front() == '[') {
      if (input.back() != ']' || input.size() < 2) fail("invalid IPv6 address");
      url_.host_ = serialize_ipv6(parse_ipv6(input.substr(1, input.size() - 2)));
      url_.host_kind_ = Url::HostKind::ipv6;
      return;
    }
    if (is_opaque) {
      std::string out;
      for (char c : input) {
        if (c != '%' && forbidden_host_byte(static_cast<unsigned char>(c))) fail("invalid host character");
        append_encoded(out, c, kC0);
      }
      url_.host_ = std::move(out);
      url_.host_kind_ = Url::HostKind::opaque;
      return;
    }
    std::string ascii = input.find('%') == std::string_view::npos && is_ascii(input)
                            ? domain_to_ascii(input)
                            : domain_to_ascii(utf8_lossy(percent_decode(input)));
    for (char c : ascii) {
      if (forbidden_domain_byte(static_cast<unsigned char>(c))) fail("invalid domain character");
    }
    if (ends_in_number(ascii)) {
      url_.ipv4_ = parse_ipv4(ascii);
      url_.host_ = serialize_ipv4(url_.ipv4_);
      url_.host_kind_ = Url::HostKind::ipv4;
      return;
    }
    url_.host_ = std::move(ascii);
    url_.host_kind_ = Url::HostKind::domain;
  }

  void set_empty_host() {
    url_.host_.clear();
    url_.host_kind_ = Url::HostKind::empty;
  }

  void copy_host(const Url& from) {
    url_.host_ = from.host_;
    url_.host_kind_ = from.host_kind_;
    url_.ipv4_ = from.ipv4_;
  }

  void copy_authority(const Url& from) {
    url_.username_ = from.username_;
    url_.password_ = from.password_;
    copy_host(from);
    url_.port_ = from.port_;
  }

  // '?' starts the query and '#' the fragment; false for any other byte.
  bool start_query_or_fragment(int c) {
    if (c == '?') {
      url_.query_.emplace();
      state_ = State::query;
    } else if (c == '#') {
      url_.fragment_.emplace();
      state_ = State::fragment;
    } else {
      return false;
    }
    return true;
  }

  void shorten_path() {
    std::string& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 3 && is_drive_letter(std::string_view(path).substr(1), true)) {
      return;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) path.erase(slash);
  }

  // Moves to `state`, which reads the current byte again.
  void reconsume(State state) {
    state_ = state;
    --p_;
  }

  void append_segment(std::string_view segment) {
    url_.path_.push_back('/');
    url_.path_ += segment;
  }

  void step(int c);

  std::string_view in_;
  Url& url_;
  const Url* base_;
  bool override_;
  bool special_;
  State state_;
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
};

void UrlParser::step(int c) {
  switch (state_) {
    case State::scheme_start:
      if (is_alpha(c)) {
        buffer_.push_back(lower(static_cast<char>(c)));
        state_ = State::scheme;
      } else {
        reconsume(State::no_scheme);
      }
      return;

    case State::scheme:
      if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer_.push_back(lower(static_cast<char>(c)));
      } else if (c == ':') {
        set_scheme(std::move(buffer_));
        buffer_.clear();
        if (url_.scheme_ == "file") {
          state_ = State::file;
        } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
          state_ = State::special_relative_or_authority;
        } else if (special()) {
          state_ = State::special_authority_slashes;
        } else if (!remaining().empty() && remaining().front() == '/') {
          state_ = State::path_or_authority;
          ++p_;
        } else {
          url_.opaque_path_ = true;
          state_ = State::opaque_path;
        }
      } else {
        // Not a scheme after all ("1http:", "a b:", "/x"): read the text again as relative.
        buffer_.clear();
        state_ = State::no_scheme;
        p_ = -1;
      }
      return;

    case State::no_scheme:
      if (!base_) fail("relative URL without a base");
      if (base_->opaque_path_) {
        if (c != '#') fail("relative URL with a base that cannot hold paths");
        set_scheme(base_->scheme_);
        url_.path_ = base_->path_;
        url_.opaque_path_ = true;
        url_.query_ = base_->query_;
        url_.fragment_ = "";
        state_ = State::fragment;
      } else if (base_->scheme_ != "file") {
        reconsume(State::relative);
      } else {
        reconsume(State::file);
      }
      return;

    case State::special_relative_or_authority:
      if (c == '/' && !remaining().empty() && remaining().front() == '/') {
        state_ = State::special_authority_ignore_slashes;
        ++p_;
      } else {
        reconsume(State::relative);
      }
      return;

    case State::path_or_authority:
      if (c == '/') {
        state_ = State::authority;
      } else {
        reconsume(State::path);
      }
      return;

    case State::relative:
      set_scheme(base_->scheme_);
      if (slash(c)) {
        state_ = State::relative_slash;
        return;
      }
      copy_authority(*base_);
      url_.path_ = base_->path_;
      url_.query_ = base_->query_;
      if (start_query_or_fragment(c)) {
        return;
      } else if (c != kEof) {
        url_.query_.reset();
        shorten_path();
        reconsume(State::path);
      }
      return;

    case State::relative_slash:
      if (special() && (c == '/' || c == '\\')) {
        state_ = State::special_authority_ignore_slashes;
      } else if (c == '/') {
        state_ = State::authority;
      } else {
        copy_authority(*base_);
        reconsume(State::path);
      }
      return;

    case State::special_authority_slashes:
      state_ = State::special_authority_ignore_slashes;
      if (c == '/' && !remaining().empty() && remaining().front() == '/') {
        ++p_;
      } else {
        --p_;
      }
      return;

    case State::special_authority_ignore_slashes:
      if (c != '/' && c != '\\') {
        reconsume(State::authority);
      }
      return;

    case State::authority:
      if (c == '@') {
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
          if (b == ':' && !password_token_seen_) {
            password_token_seen_ = true;
            continue;
          }
          if (password_token_seen_) {
            if (!url_.password_) url_.password_ = "";
            append_encoded(*url_.password_, b, kUserinfo);
          } else {
            append_encoded(url_.username_, b, kUserinfo);
          }
        }
        buffer_.clear();
      } else if (ends_authority(c)) {
        if (at_sign_seen_ && buffer_.empty()) fail("empty host");
        p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
        buffer_.clear();
        state_ = State::host;
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return;

    case State::host:
      if (c == ':' && !inside_brackets_) {
        if (buffer_.empty()) fail("empty host");
        set_host(buffer_, !special());
        buffer_.clear();
        state_ = State::port;
      } else if (ends_authority(c)) {
        --p_;
        if (special() && buffer_.empty()) fail("empty host");
        if (buffer_.empty()) {
          set_empty_host();
        } else {
          set_host(buffer_, !special());
        }
        buffer_.clear();
        state_ = State::path_start;
      } else {
        if (c == '[') inside_brackets_ = true;
        if (c == ']') inside_brackets_ = false;
        buffer_.push_back(static_cast<char>(c));
      }
      return;

    case State::port:
      if (is_digit(c)) {
        buffer_.push_back(static_cast<char>(c));
      } else if (ends_authority(c)) {
        if (!buffer_.empty()) {
          unsigned value = 0;
          for (char d : buffer_) {
            value = value * 10 + static_cast<unsigned>(d - '0');
            if (value > 65535) fail("invalid port number");
          }
          if (default_port(url_.scheme_) == value) {
            url_.port_.reset();
          } else {
            url_.port_ = static_cast<std::uint16_t>(value);
          }
          buffer_.clear();
        }
        reconsume(State::path_start);
      } else {
        fail("invalid port number");
      }
      return;

    case State::file:
      set_scheme("file");
      set_empty_host();
      if (c == '/' || c == '\\') {
        state_ = State::file_slash;
      } else if (base_ && base_->scheme_ == "file") {
        copy_host(*base_);
        url_.path_ = base_->path_;
        url_.query_ = base_->query_;
        if (start_query_or_fragment(c)) {
          return;
        } else if (c != kEof) {
          url_.query_.reset();
          if (!starts_with_drive_letter(in_.substr(static_cast<size_t>(p_)))) {
            shorten_path();
          } else {
            url_.path_.clear();
          }
          reconsume(State::path);
        }
      } else {
        reconsume(State::path);
      }
      return;

    case State::file_slash:
      if (c == '/' || c == '\\') {
        state_ = State::file_host;
      } else {
        if (base_ && base_->scheme_ == "file") {
          copy_host(*base_);
          std::string_view base_path = base_->path_;
          std::string_view rest = c == kEof ? std::string_view() : in_.substr(static_cast<size_t>(p_));
          if (!starts_with_drive_letter(rest) && base_path.size() >= 3 &&
              is_drive_letter(base_path.substr(1, 2), true) && (base_path.size() == 3 || base_path[3] == '/')) {
            url_.path_ = std::string(base_path.substr(0, 3));
          }
        }
        reconsume(State::path);
      }
      return;

    case State::file_host:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p_;
        if (!override_ && is_drive_letter(buffer_)) {
          state_ = State::path;  // "file://C:/x": the drive letter starts the path
        } else if (buffer_.empty()) {
          set_empty_host();
          state_ = State::path_start;
        } else {
          set_host(buffer_, false);
          if (url_.host_ == "localhost") set_empty_host();
          buffer_.clear();
          state_ = State::path_start;
        }
      } else {
        buffer_.push_back(static_cast<char>(c));
      }
      return;

    case State::path_start:
      if (special()) {
        state_ = State::path;
        if (c != '/' && c != '\\') --p_;
      } else if (!override_ && start_query_or_fragment(c)) {
        return;
      } else if (c != kEof) {
        state_ = State::path;
        if (c != '/') --p_;
      } else if (override_ && url_.host_kind_ == Url::HostKind::none) {
        append_segment("");
      }
      return;

    case State::path:
      if (c == kEof || slash(c) || (!override_ && (c == '?' || c == '#'))) {
        if (is_double_dot(buffer_)) {
          shorten_path();
          if (!slash(c)) append_segment("");
        } else if (is_single_dot(buffer_) && !slash(c)) {
          append_segment("");
        } else if (!is_single_dot(buffer_)) {
          if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer_)) buffer_[1] = ':';
          append_segment(buffer_);
        }
        buffer_.clear();
        start_query_or_fragment(c);
      } else {
        append_encoded(buffer_, static_cast<char>(c), kPath);
      }
      return;

    case State::opaque_path:
      if (!override_ && start_query_or_fragment(c)) {
        return;
      } else if (c == ' ') {
        // A space just before the query or fragment is encoded, so that it is not lost as
        // trailing white space when the text is read again without them.
        std::string_view rest = remaining();
        if (!rest.empty() && (rest.front() == '?' || rest.front() == '#')) {
          url_.path_ += "%20";
        } else {
          url_.path_.push_back(' ');
        }
      } else if (c != kEof) {
        append_encoded(url_.path_, static_cast<char>(c), kC0);
      }
      return;

    case State::query:
      if (c == '#' && !override_) {
        url_.fragment_ = "";
        state_ = State::fragment;
      } else if (c != kEof) {
        append_encoded(*url_.query_, static_cast<char>(c), special() ? kSpecialQuery : kQuery);
      }
      return;

    case State::fragment:
      if (c != kEof) append_encoded(*url_.fragment_, static_cast<char>(c), kFragment);
      return;
  }
}

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Drops every tab and line break; with `trim_ends`, also leading and trailing C0 controls and
// spaces. Bytes that are not UTF-8 become U+FFFD, as they would in a browser's string.
std::string clean_input(std::string_view text, bool trim_ends) {
  if (trim_ends) {
    while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  if (!is_valid_utf8(out)) out = utf8_lossy(out);
  return out;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme_); }

Url Url::parse_with_base(std::string_view text, const Url* base) {
  std::string input = clean_input(text, true);
  Url url;
  UrlParser(input, url, base, std::nullopt).run();
  url.rebuild_text();
  return url;
}

Url Url::parse(std::string_view text) { return parse_with_base(text, nullptr); }

std::optional<Url> Url::try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

Url Url::join(std::string_view reference) const { return parse_with_base(reference, this); }

std::string Url::serialize(bool with_credentials, bool with_query_and_fragment) const {
  std::string out = scheme_;
  out.push_back(':');
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (with_credentials && has_credentials()) {
      out += username_;
      if (password_ && !password_->empty()) {
        out.push_back(':');
        out += *password_;
      }
      out.push_back('@');
    }
    out += host_;
    if (port_) {
      out.push_back(':');
      out += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
    // Without a host, a path starting with an empty segment would read back as a host.
    out += "/.";
  }
  out += path_;
  if (with_query_and_fragment) {
    if (query_) out += "?" + *query_;
    if (fragment_) out += "#" + *fragment_;
  }
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::optional<std::array<std::uint8_t, 4>> Url::ipv4() const {
  if (host_kind_ != HostKind::ipv4) return std::nullopt;
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(ipv4_ >> 24), static_cast<std::uint8_t>(ipv4_ >> 16),
                                     static_cast<std::uint8_t>(ipv4_ >> 8), static_cast<std::uint8_t>(ipv4_)};
}

bool Url::is_loopback_host() const {
  if (equals_ignore_ascii_case(host_, "localhost")) return true;
  return host_kind_ == HostKind::ipv4 && (ipv4_ >> 24) == 127;
}

namespace {

// The URL whose scheme, host and port make up `url`'s origin; nothing for an opaque origin.
std::optional<Url> origin_source(const Url& url) {
  const std::string& scheme = url.scheme();
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    return url;
  }
  if (scheme == "blob") {
    std::optional<Url> inner = Url::try_parse(url.path());
    if (inner && inner->is_http()) return inner;
  }
  return std::nullopt;
}

}  // namespace

std::string Url::origin() const {
  std::optional<Url> source = origin_source(*this);
  if (!source) return "null";
  std::string out = source->scheme_ + "://" + source->host_;
  if (source->port_) out += ":" + std::to_string(*source->port_);
  return out;
}

bool Url::same_origin(const Url& other) const {
  std::optional<Url> a = origin_source(*this);
  std::optional<Url> b = origin_source(other);
  return a && b && a->scheme_ == b->scheme_ && a->host_ == b->host_ && a->port_ == b->port_;
}

std::string Url::redacted() const {
  if (opaque_path_) return scheme_ + ":";
  return serialize(false, false);
}

Url& Url::set_path(std::string_view path) {
  if (opaque_path_) fail("a URL without a hierarchical path cannot take a path");
  std::string input = clean_input(path, false);
  Url copy(*this);
  copy.path_.clear();
  UrlParser(input, copy, nullptr, UrlParser::State::path_start).run();
  copy.rebuild_text();
  return *this = std::move(copy);
}

namespace {

std::optional<std::string> encoded_part(std::optional<std::string_view> raw, EncodeSet set) {
  if (!raw) return std::nullopt;
  std::string out;
  for (char c : clean_input(*raw, false)) append_encoded(out, c, set);
  return out;
}

}  // namespace

Url& Url::set_query(std::optional<std::string_view> query) {
  query_ = encoded_part(query, is_special() ? kSpecialQuery : kQuery);
  rebuild_text();
  return *this;
}

Url& Url::set_fragment(std::optional<std::string_view> fragment) {
  fragment_ = encoded_part(fragment, kFragment);
  rebuild_text();
  return *this;
}

Url& Url::append_query(std::string_view name, std::string_view value) {
  std::string pair = form_encode(name) + "=" + form_encode(value);
  std::string query = query_ && !query_->empty() ? *query_ + "&" + pair : pair;
  return set_query(query);
}

QueryPairs Url::query_pairs() const { return query_ ? parse_query(*query_) : QueryPairs{}; }

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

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
