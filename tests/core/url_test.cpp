#include "core/url.h"

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex {
namespace {

struct ParseCase {
  const char* input;
  const char* text;
  const char* scheme;
  const char* host;
  std::optional<std::uint16_t> port;
  const char* path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(Url, ParsesIntoParts) {
  const ParseCase cases[] = {
      {"  http://127.0.0.1:8000  ", "http://127.0.0.1:8000/", "http", "127.0.0.1", 8000, "/", {}, {}},
      {"HTTPS://User:pw@Example.COM:443/a/b?x=1#top", "https://User:pw@example.com/a/b?x=1#top",
       "https", "example.com", {}, "/a/b", "x=1", "top"},
      {"http://[::1]:8000", "http://[::1]:8000/", "http", "[::1]", 8000, "/", {}, {}},
      {"http://127.1/", "http://127.0.0.1/", "http", "127.0.0.1", {}, "/", {}, {}},
      {"http:example.com/x", "http://example.com/x", "http", "example.com", {}, "/x", {}, {}},
      {"http://e.com/a b?c d#e f", "http://e.com/a%20b?c%20d#e%20f", "http", "e.com", {}, "/a%20b",
       "c%20d", "e%20f"},
      {"ht\ntp://e.com/\tx", "http://e.com/x", "http", "e.com", {}, "/x", {}, {}},
      {"http://e.com/p?#", "http://e.com/p?#", "http", "e.com", {}, "/p", "", ""},
      {"data:text/plain,hi", "data:text/plain,hi", "data", "", {}, "text/plain,hi", {}, {}},
      {"file:///etc/hosts", "file:///etc/hosts", "file", "", {}, "/etc/hosts", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Url url = Url::parse(c.input);
    EXPECT_EQ(url.str(), c.text);
    EXPECT_EQ(url.scheme(), c.scheme);
    EXPECT_EQ(url.host(), c.host);
    EXPECT_EQ(url.port(), c.port);
    EXPECT_EQ(url.path(), c.path);
    EXPECT_EQ(url.query(), c.query);
    EXPECT_EQ(url.fragment(), c.fragment);
  }
}

TEST(Url, RejectsWhatIsNotAnAbsoluteUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "invalid URL: relative URL without a base"},
      {"", "invalid URL: relative URL without a base"},
      {"http://", "invalid URL: empty host"},
      {"https://e.com:99999", "invalid URL: invalid port number"},
      {"http://a b.com/", "invalid URL: invalid domain character"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    try {
      Url::parse(input);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), message);
    }
    EXPECT_FALSE(Url::try_parse(input));
  }
}

TEST(Url, SettingsChecksSeeCredentialsHostsAndLoopback) {
  struct Case {
    const char* input;
    bool is_http, has_host, has_credentials, loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8000", true, true, false, true},
      {"http://LOCALHOST:3000", true, true, false, true},
      {"http://127.255.1.2", true, true, false, true},
      {"http://128.0.0.1", true, true, false, false},
      {"http://[::1]:8000", true, true, false, false},
      {"http://localhost.example.com", true, true, false, false},
      {"https://user@e.com", true, true, true, false},
      {"https://:pw@e.com", true, true, true, false},
      {"https://:@e.com", true, true, false, false},
      {"ftp://127.0.0.1", false, true, false, true},
      {"data:text/plain,x", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Url url = Url::parse(c.input);
    EXPECT_EQ(url.is_http(), c.is_http);
    EXPECT_EQ(url.has_host(), c.has_host);
    EXPECT_EQ(url.has_credentials(), c.has_credentials);
    EXPECT_EQ(url.is_loopback_host(), c.loopback);
  }
}

TEST(Url, OriginsCompareSchemeHostAndEffectivePort) {
  EXPECT_EQ(Url::parse("https://E.com:443/x?y#z").origin(), "https://e.com");
  EXPECT_EQ(Url::parse("http://e.com:8080/x").origin(), "http://e.com:8080");
  EXPECT_EQ(Url::parse("data:,x").origin(), "null");
  EXPECT_EQ(Url::parse("https://e.com").port_or_default(), 443);

  Url backend = Url::parse("https://api.example.com");
  EXPECT_TRUE(backend.same_origin(Url::parse("https://API.example.com:443/reports/v1")));
  EXPECT_FALSE(backend.same_origin(Url::parse("http://api.example.com/reports")));
  EXPECT_FALSE(backend.same_origin(Url::parse("https://api.example.com:8443/")));
  EXPECT_FALSE(backend.same_origin(Url::parse("https://example.com/")));
}

// The reference resolution examples of RFC 3986 section 5.4, written as browsers serialize.
TEST(Url, JoinResolvesReferencesAgainstABase) {
  const Url base = Url::parse("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http://a/b/c/g"},
      {"https://other.example:8443/x", "https://other.example:8443/x"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(base.join(reference).str(), expected);
  }
  EXPECT_EQ(Url::parse("http://127.0.0.1:8100").join("/streams/r1/events").str(),
            "http://127.0.0.1:8100/streams/r1/events");
  EXPECT_THROW(Url::parse("data:,x").join("g"), Error);
}

TEST(Url, EditsKeepTheUrlValid) {
  Url url = Url::parse("https://u:p@e.com/a?k=secret#f");
  EXPECT_EQ(url.redacted(), "https://e.com/a");

  url.set_path("/x y/z?#").set_query("a=1#2").set_fragment(std::nullopt);
  EXPECT_EQ(url.str(), "https://u:p@e.com/x%20y/z%3F%23?a=1%232");
  url.append_query("q", "a b&c");
  EXPECT_EQ(url.query(), "a=1%232&q=a+b%26c");
  EXPECT_EQ(url.query_pairs(), (QueryPairs{{"a", "1#2"}, {"q", "a b&c"}}));
  EXPECT_EQ(Url::parse("http://e.com").append_query("k", "v").str(), "http://e.com/?k=v");
}

TEST(Url, PercentAndFormEncoding) {
  EXPECT_EQ(percent_encode("a b/\xC3\xBC~-._"), "a%20b%2F%C3%BC~-._");
  EXPECT_EQ(percent_encode("a b/c", true), "a%20b/c");
  EXPECT_EQ(percent_decode("a%20b%2f%zz%4"), "a b/%zz%4");
  EXPECT_EQ(form_encode("a b&c=d*~"), "a+b%26c%3Dd*%7E");
  EXPECT_EQ(form_decode("a+b%2B"), "a b+");

  QueryPairs token_exchange = {{"grant_type", "authorization_code"},
                               {"redirect_uri", "http://localhost:1455/auth/callback"}};
  std::string body = build_query(token_exchange);
  EXPECT_EQ(body, "grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback");
  EXPECT_EQ(parse_query(body), token_exchange);
  EXPECT_EQ(parse_query("code=a%2Bb&state=x+y&&flag"),
            (QueryPairs{{"code", "a+b"}, {"state", "x y"}, {"flag", ""}}));
}

}  // namespace
}  // namespace orvex
