// URLs parsed per second: the URL layer's own parser against the layer it replaced, which handed
// parsing to libcurl's URL interface after a little clean-up of its own. That older parse is kept
// here, and only here, so that both run in the same process on the same inputs. Both produce
// the parts and the serialized text. Run: build/bench/orvex_core_url_bench
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "core/url.h"

namespace {

// The kinds of URL the application parses: backend and gateway endpoints, loopback servers,
// container routes with queries, sign-in links with encoded parameters, and a few that need
// normalizing.
const std::vector<std::string> kInputs = {
    "https://api.example.com/v1/responses",
    "http://127.0.0.1:8123/streams/r1/events?after=0",
    "https://gateway.example.com/api/v1/",
    "http://localhost:7333/v1/models",
    "https://auth.example.com/oauth/authorize?response_type=code&client_id=desk&redirect_uri="
    "http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback&scope=openid%20profile&state=abc123",
    "http://10.0.0.5:8080/api/v1/poll?x=1#frag",
    "HTTPS://User:pw@Example.COM:443/a/./b/../c?q=1",
    "https://billing.example.com/portal/session/cs_live_a1B2c3D4e5F6",
    "http://[::1]:9000/health",
    "https://example.com/a b/c?d e#f g",
};

// --- the replaced layer's parsing, on libcurl ------------------------------------------------

struct LegacyUrl {
  std::string text, scheme, username, host, path;
  // An absent password, query or fragment stays nullopt, which keeps it apart from one that is
  // present but empty. A missing username has no such distinction and becomes an empty string.
  std::optional<std::string> password, query, fragment;
  std::optional<unsigned> port;
};

using CurlUrlPtr = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Trims spaces and control bytes at both ends, then drops tabs and line breaks anywhere inside.
// Inner spaces survive, so "/a b" still holds its space when legacy_encode_tail runs. Blank input
// gives an empty string, which legacy_scheme refuses.
std::string legacy_clean(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  }
  return out;
}

std::optional<std::pair<std::string, std::string_view>> legacy_scheme(std::string_view text) {
  if (text.empty() || !alpha(text[0])) return std::nullopt;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return std::make_pair(orvex::ascii_lower(text.substr(0, i)), text.substr(i + 1));
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Percent-encodes everything from the path on. The part only moves forward, path to query to
// fragment, so a '?' inside a fragment changes nothing. '%' is not encoded, which leaves existing
// escapes such as "%3A" as they are. "/a b/c?d e#f g" becomes "/a%20b/c?d%20e#f%20g".
std::string legacy_encode_tail(std::string_view tail) {
  static const char hex[] = "0123456789ABCDEF";
  enum class Part { path, query, fragment } part = Part::path;
  std::string out;
  for (char ch : tail) {
    // Unsigned, so that bytes from 0x80 up compare as large values and index `hex` within its
    // bounds.
    auto byte = static_cast<unsigned char>(ch);
    if (part == Part::path && ch == '?') part = Part::query;
    if (part != Part::fragment && ch == '#') part = Part::fragment;
    // Only a path's backslash turns into a slash; in a query or fragment it is copied unchanged.
    if (part == Part::path && ch == '\\') ch = '/';
    bool encode = byte <= 0x20 || byte >= 0x7F || ch == '"' || ch == '<' || ch == '>';
    if (part == Part::path) encode = encode || ch == '`' || ch == '{' || ch == '}';
    if (part == Part::fragment) encode = encode || ch == '`';
    if (encode) {
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Copies one part out of the handle and frees curl's own allocation. A part the URL lacks is
// reported by curl as an error, so it comes back as nullopt like any other failure.
std::optional<std::string> legacy_part(CURLU* h, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(h, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::optional<LegacyUrl> legacy_parse(std::string_view input) {
  // Must stay a named local: `scheme->second` and `rest` point into it.
  std::string text = legacy_clean(input);
  auto scheme = legacy_scheme(text);
  if (!scheme) return std::nullopt;
  std::string_view rest = scheme->second;
  // Any run of slashes and backslashes after the scheme, even none, is replaced by exactly "//".
  size_t skip = rest.find_first_not_of("/\\");
  std::string after = "//" + std::string(skip == std::string_view::npos ? std::string_view() : rest.substr(skip));
  // The search starts at 2 to pass the "//" just added. For "//example.com/a b" it finds 13, so
  // the host part is left unencoded and only "/a b" is rewritten.
  size_t start = after.find_first_of("/?#", 2);
  if (start != std::string::npos) after = after.substr(0, start) + legacy_encode_tail(after.substr(start));
  std::string normalized = scheme->first + ":" + after;

  CurlUrlPtr h(curl_url(), &curl_url_cleanup);
  // The flag lets schemes through that libcurl has no support for; without it they would be
  // refused here.
  if (curl_url_set(h.get(), CURLUPART_URL, normalized.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  LegacyUrl url;
  url.scheme = orvex::ascii_lower(legacy_part(h.get(), CURLUPART_SCHEME).value_or(""));
  url.username = legacy_part(h.get(), CURLUPART_USER).value_or("");
  url.password = legacy_part(h.get(), CURLUPART_PASSWORD);
  url.host = orvex::ascii_lower(legacy_part(h.get(), CURLUPART_HOST).value_or(""));
  if (auto port = legacy_part(h.get(), CURLUPART_PORT)) url.port = static_cast<unsigned>(std::stoul(*port));
  url.path = legacy_part(h.get(), CURLUPART_PATH).value_or("/");
  url.query = legacy_part(h.get(), CURLUPART_QUERY);
  url.fragment = legacy_part(h.get(), CURLUPART_FRAGMENT);
  url.text = url.scheme + "://" + url.host + url.path;
  if (url.query) url.text += "?" + *url.query;
  if (url.fragment) url.text += "#" + *url.fragment;
  return url;
}

// --- the two measured -------------------------------------------------------------------------

void BM_ParseUrl(benchmark::State& state) {
  // Summing the text sizes makes the serialized form part of the measured work.
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& input : kInputs) {
      orvex::Url url = orvex::Url::parse(input);
      bytes += url.str().size();
      benchmark::DoNotOptimize(url);
    }
  }
  // One iteration parses the whole list, so the item rate counts single URLs, not passes.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kInputs.size()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ParseUrl);

// Same loop and item count as BM_ParseUrl, so the two rates compare directly.
void BM_ParseUrlReplacedCurlLayer(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& input : kInputs) {
      std::optional<LegacyUrl> url = legacy_parse(input);
      if (!url) state.SkipWithError("the replaced layer refused an input");
      bytes += url->text.size();
      benchmark::DoNotOptimize(url);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kInputs.size()));
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ParseUrlReplacedCurlLayer);

// Resolving a declared route against a container's base, as the stream handshake does.
void BM_JoinUrl(benchmark::State& state) {
  // Parsed outside the loop, so only the join is timed. The trailing slash matters: "../" then
  // removes "v1" and the path becomes "/api/streams/r1/events"; without it, "api" would go too.
  const orvex::Url base = orvex::Url::parse("http://10.0.0.5:8080/api/v1/");
  for (auto _ : state) {
    benchmark::DoNotOptimize(base.join("../streams/r1/events?after=0"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JoinUrl);

// A host that needs IDNA, which goes to libidn2.
void BM_ParseInternationalHost(benchmark::State& state) {
  for (auto _ : state) {
    // The host's escaped bytes are non-ASCII UTF-8. It is parsed from text on every pass, so the
    // figure includes the conversion each time.
    benchmark::DoNotOptimize(orvex::Url::parse("https://fa\xC3\x9F.\xE6\x97\xA5\xE6\x9C\xAC.example/x"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseInternationalHost);

}  // namespace

BENCHMARK_MAIN();
