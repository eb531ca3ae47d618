// URLs as the rest of Orvex sees them: parsing into parts, resolving a reference against a
// base, origins, and the percent- and form-encoding of components. Parsing follows the browser
// URL rules: surrounding blanks and embedded tabs and line breaks are dropped, "http", "https",
// "ws", "wss", "ftp" and "file" URLs get their host normalized (international names through
// IDNA to "xn--" labels, numeric forms such as "0x7f.1" to dotted IPv4, IPv6 to its shortest
// form), dot segments are removed, a scheme's default port is not kept, and every part is
// percent-encoded as a browser would send it. Whatever text a Url holds parses back to the same
// Url, so the HTTP client hands libcurl only text this layer wrote. International names are
// mapped by libidn2, whose IDNA2008 code point rules are stricter than a browser's: names of
// symbols and emoji ("\u2603.net") are refused.
//
// Url is a plain value: cheap to copy and safe to share between threads once built.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex {

/// Name/value pairs of a query or a form body, in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  /// Parses an absolute URL. Throws orvex::Error "invalid URL: <reason>" when the text is not
  /// one (for example "invalid URL: relative URL without a base" for "/").
  static Url parse(std::string_view text);

  /// Like parse, but returns nothing instead of throwing.
  static std::optional<Url> try_parse(std::string_view text);

  /// Resolves `reference` against this URL the way a browser resolves a link: an absolute URL
  /// stays as it is, "//host/x" keeps only the scheme, "/x" keeps scheme and authority, a
  /// relative path replaces the last path segment, "?q" and "#f" replace query and fragment
  /// (this URL's own fragment never carries over). Throws orvex::Error "invalid URL: <reason>"
  /// when the result is not a URL, and for any reference but "#f" against a URL whose path is
  /// not hierarchical ("data:", "mailto:").
  Url join(std::string_view reference) const;

  /// The whole URL as text.
  const std::string& str() const { return text_; }

  /// The scheme in lower case, without ':' ("https").
  const std::string& scheme() const { return scheme_; }
  /// The user name, percent-encoded; empty when there is none.
  const std::string& username() const { return username_; }
  /// The password, percent-encoded; nothing when there is none (an empty one counts as none).
  const std::optional<std::string>& password() const { return password_; }
  /// The host as serialized: an ASCII lower-case name for the schemes above ("xn--" labels
  /// for international names), dotted for IPv4, in brackets for IPv6 ("[::1]"), percent-encoded
  /// as written for other schemes; empty for a URL without an authority and for "file:///".
  const std::string& host() const { return host_; }
  /// The port when one is written and it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  /// The written port, else the scheme's default port (80 for http, 443 for https, ...).
  std::optional<std::uint16_t> port_or_default() const;
  /// The path, percent-encoded ("/" for an http URL without a path; "text/plain,hi" for the
  /// non-hierarchical "data:text/plain,hi").
  const std::string& path() const { return path_; }
  /// The query without '?'; nothing when the URL has no '?'.
  const std::optional<std::string>& query() const { return query_; }
  /// The fragment without '#'; nothing when the URL has no '#'.
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool has_host() const { return !host_.empty(); }
  /// True for the schemes "http" and "https".
  bool is_http() const { return scheme_ == "http" || scheme_ == "https"; }
  /// True when the URL carries a non-empty user name or any password.
  bool has_credentials() const { return !username_.empty() || password_.has_value(); }
  /// The host as an IPv4 address when it is one (any host of an http, https, ws, wss, ftp or
  /// file URL whose last label is a number).
  std::optional<std::array<std::uint8_t, 4>> ipv4() const;
  /// True for the host "localhost" in any letter case and for IPv4 hosts in 127.0.0.0/8.
  /// Bracketed IPv6 hosts are never counted.
  bool is_loopback_host() const;

  /// "scheme://host[:port]" (the port only when it is not the default) for http, https, ws,
  /// wss and ftp URLs, and for a "blob:" URL that wraps an http or https one; "null" for every
  /// other URL, as browsers write an opaque origin.
  std::string origin() const;
  /// True when both have the same scheme, host and port and neither origin is "null".
  bool same_origin(const Url& other) const;

  /// The URL with its user information, query and fragment removed: safe to show in messages.
  std::string redacted() const;

  /// Replace a part. `path` and `query` are taken as already encoded (use percent_encode or
  /// build_query for raw values): only the bytes a URL cannot hold there are percent-encoded,
  /// '?' and '#' included, and dot segments of the path are resolved. set_path throws
  /// orvex::Error for a URL whose path is not hierarchical.
  Url& set_path(std::string_view path);
  Url& set_query(std::optional<std::string_view> query);
  Url& set_fragment(std::optional<std::string_view> fragment);
  /// Appends "name=value" (form-encoded) to the query.
  Url& append_query(std::string_view name, std::string_view value);

  /// The query's pairs, form-decoded; empty when there is no query.
  QueryPairs query_pairs() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  friend class UrlParser;
  enum class HostKind : std::uint8_t { none, empty, domain, ipv4, ipv6, opaque };

  Url() = default;
  static Url parse_with_base(std::string_view text, const Url* base);
  bool is_special() const;
  std::string serialize(bool with_credentials, bool with_query_and_fragment) const;
  void rebuild_text() { text_ = serialize(true, true); }

  std::string text_;
  std::string scheme_;
  std::string username_;
  std::optional<std::string> password_;
  std::string host_;  // serialized; empty for no host and for the empty host
  HostKind host_kind_ = HostKind::none;
  std::uint32_t ipv4_ = 0;
  std::optional<std::uint16_t> port_;
  // A hierarchical path is held serialized ("/a/b", "" for no segment); its segments never
  // hold '/'. An opaque path (a "data:" or "mailto:" URL) is the text after the scheme.
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

/// `text` without the '/' characters at its end: a base URL ready for a path to be appended
/// ("https://h/api//" gives "https://h/api", "/" gives "").
std::string_view without_trailing_slashes(std::string_view text);

/// Percent-encodes every byte except ASCII letters, digits and "-._~" (RFC 3986 unreserved),
/// as %XX with upper-case hex. With keep_slash, '/' is kept too (for whole paths).
std::string percent_encode(std::string_view raw, bool keep_slash = false);

/// Decodes every %XX sequence; a '%' not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view encoded);

/// The application/x-www-form-urlencoded form of one name or value: ' ' becomes '+', ASCII
/// letters, digits and "*-._" stay, everything else is %XX.
std::string form_encode(std::string_view raw);

/// Decodes a form-encoded name or value ('+' is a space).
std::string form_decode(std::string_view encoded);

/// "a=1&b=x+y": the pairs form-encoded and joined with '&' (the body of a form request).
std::string build_query(const QueryPairs& pairs);

/// Splits a query or form body on '&' and the first '=' of each piece, form-decoding both
/// sides; empty pieces are skipped and a piece without '=' has an empty value.
QueryPairs parse_query(std::string_view query);

}  // namespace orvex
