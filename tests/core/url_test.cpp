/*
 * Feeds the URL parser tables of inputs with the text, parts or error they must give, then
 * exercises what works on a parsed URL: host and origin checks, reference resolution, edits, and
 * the percent and form encoders. The serialized text is the common measure, since normalization
 * happens during parsing and the checks then work on the normalized host, port and path. A result
 * must also survive being parsed again, so the serializer may not write a text that reads as a
 * different URL. Failures are expected as thrown errors with fixed messages.
 */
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

// Outer spaces are trimmed, and tabs and newlines are removed even inside the scheme. Scheme and
// host are lowered but the user name keeps its case. In 127.1 the last number fills the remaining
// bytes, giving 127.0.0.1. Where a path without a host starts with two slashes, the text gets "/."
// in front, or the path would read back as a host.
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
      {"foo://", "foo://", "foo", "", {}, "", {}, {}},
      {"sc://H%41st:9/a?b#c", "sc://H%41st:9/a?b#c", "sc", "H%41st", 9, "/a", "b", "c"},
      {"web+demo:/..//not-a-host/", "web+demo:/.//not-a-host/", "web+demo", "", {}, "//not-a-host/", {}, {}},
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

// Each family of the browser rules, as input and the text it serializes to. Every result must
// also parse back to itself.
TEST(Url, NormalizesEachPartAsBrowsersDo) {
  // Some rows need arithmetic: 2130706433 is 127 * 2^24 + 1, and 0300.0250 is octal for 192.168.
  // In IPv6 the longest run of zero groups is shortened, so 1:0:0:2:0:0:0:3 becomes 1:0:0:2::3.
  // Port 080 is 80, the http default, and disappears, while 0443 stays as 443 because it is not
  // the default for http. A single quote in a query is encoded for http but kept for sc.
  const std::pair<const char*, const char*> cases[] = {
      // Slashes: any run of '/' and '\\' after a special scheme, backslashes in special paths.
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http:////h/x", "http://h/x"},
      {"https:\\\\\\h/x", "https://h/x"},
      {"http:h/x", "http://h/x"},
      {"sc:\\\\h\\a", "sc:\\\\h\\a"},
      // file: forms.
      {"file:c:\\foo\\bar.html", "file:///c:/foo/bar.html"},
      {"file:///C|/foo/../..", "file:///C:/"},
      {"file://localhost/x", "file:///x"},
      {"file://LocalHost/x", "file:///x"},
      {"file://host/share/x", "file://host/share/x"},
      {"file:", "file:///"},
      {"file://C:/x", "file:///C:/x"},
      // Non-special schemes keep what they are given.
      {"foo://", "foo://"},
      {"foo://h/a/./b/../c", "foo://h/a/c"},
      {"sc:a b #c", "sc:a b%20#c"},
      // International and look-alike names.
      {"https://fa\xC3\x9F.ExAmPlE/", "https://xn--fa-hia.example/"},
      {"http://\xEF\xBC\xA7\xEF\xBC\xAF.com/", "http://go.com/"},                          // full-width "GO"
      {"http://a\xE3\x80\x82" "b\xEF\xBC\x8E" "c\xEF\xBD\xA1" "d/", "http://a.b.c.d/"},      // ideographic dots
      {"http://\xE6\x97\xA5\xE6\x9C\xAC.jp/", "http://xn--wgv71a.jp/"},
      {"http://ab--c.-x-.a_b/", "http://ab--c.-x-.a_b/"},
      {"http://%65xample.com/", "http://example.com/"},
      {"http://XN--FA-HIA.example/", "http://xn--fa-hia.example/"},
      // IPv4 in every form browsers read, IPv6 with and without an embedded IPv4 address.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://%30x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0300.0250.0.1/", "http://192.168.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://0xffffffff/", "http://255.255.255.255/"},
      {"http://1.2.3.4.5.com/", "http://1.2.3.4.5.com/"},
      {"http://[0:0:0:0:0:ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[::1.2.3.4]/", "http://[::102:304]/"},
      {"http://[0:1:0:1:0:1:0:1]/", "http://[0:1:0:1:0:1:0:1]/"},
      // Dot segments, also percent-encoded.
      {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
      {"http://h/a/.%2E/b/", "http://h/b/"},
      {"http://h/./../x/.", "http://h/x/"},
      {"http://h/a/..?q", "http://h/?q"},
      // Percent-encoding per part; what is already encoded stays.
      {"http://us er:p@ss@h/", "http://us%20er:p%40ss@h/"},
      {"http://a:b:c@h/", "http://a:b%3Ac@h/"},
      {"http://h/a b/\"{^}`|?q 'x\"#f `g", "http://h/a%20b/%22%7B%5E%7D%60|?q%20%27x%22#f%20%60g"},
      {"sc://h/?q 'x", "sc://h/?q%20'x"},
      {"http://h/\xC3\xA9?\xC3\xA9#\xC3\xA9", "http://h/%C3%A9?%C3%A9#%C3%A9"},
      {"http://h/%zz%2F", "http://h/%zz%2F"},
      // Ports.
      {"http://h:080/", "http://h/"},
      {"http://h:/", "http://h/"},
      {"wss://h:443/", "wss://h/"},
      {"http://h:0443/", "http://h:443/"},
  };
  for (const auto& [input, text] : cases) {
    SCOPED_TRACE(input);
    Url url = Url::parse(input);
    EXPECT_EQ(url.str(), text);
    // The host and path are compared as well as the text, because two URLs can have equal text and
    // still divide it differently between host and path.
    Url again = Url::parse(url.str());
    EXPECT_EQ(again.str(), url.str());
    EXPECT_EQ(again.host(), url.host());
    EXPECT_EQ(again.path(), url.path());
  }
}

TEST(Url, RejectsWhatIsNotAnAbsoluteUrl) {
  // Several rows sit just past a limit: 99999 exceeds 65535, 4294967296 is 2^32, and 256 does not
  // fit a part that is not the last. A host whose last label looks numeric is judged as IPv4 as a
  // whole, so example.0x and 1.2.3.4.5 are refused, while 1.2.3.4.5.com is accepted above.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "invalid URL: relative URL without a base"},
      {"", "invalid URL: relative URL without a base"},
      {"1http://evil.com/", "invalid URL: relative URL without a base"},
      {"http://", "invalid URL: empty host"},
      {"http://user@/x", "invalid URL: empty host"},
      {"http://:80/", "invalid URL: empty host"},
      {"https://e.com:99999", "invalid URL: invalid port number"},
      {"https://e.com:8a/", "invalid URL: invalid port number"},
      {"http://a b.com/", "invalid URL: invalid domain character"},
      {"http://%zz%66%a.com", "invalid URL: invalid domain character"},
      {"http://\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91.com", "invalid URL: invalid domain character"},  // full-width "%41"
      {"http://a%00b/", "invalid URL: invalid domain character"},
      {"http://xn--/", "invalid URL: invalid international domain name"},
      // An "xn--" label must be what its own name encodes to, or it would not read back.
      {"http://xn--zz/", "invalid URL: invalid international domain name"},
      {"http://\xC3\x8D,7/", "invalid URL: invalid international domain name"},
      {"http://\xC2\xAD/", "invalid URL: invalid international domain name"},  // a soft hyphen maps to nothing
      {"sc://a b/", "invalid URL: invalid host character"},
      {"sc://a<b/", "invalid URL: invalid host character"},
      {"http://192.168.0.257", "invalid URL: invalid IPv4 address"},
      {"http://1.2.3.4.5/", "invalid URL: invalid IPv4 address"},
      {"http://4294967296/", "invalid URL: invalid IPv4 address"},
      {"http://256.0.0/", "invalid URL: invalid IPv4 address"},
      {"http://example.0x/", "invalid URL: invalid IPv4 address"},
      {"http://[::1", "invalid URL: invalid IPv6 address"},
      {"http://[1::1.2.3.]/", "invalid URL: invalid IPv6 address"},
      {"http://[:1]/", "invalid URL: invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", "invalid URL: invalid IPv6 address"},
      {"http://[::01.2.3.4]/", "invalid URL: invalid IPv6 address"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    try {
      Url::parse(input);
      // This records the failure without leaving the loop, so the remaining inputs are still
      // checked.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), message);
    }
    // The non-throwing entry point must refuse the same inputs with an empty result; an exception
    // escaping from it would fail the test.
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
      // Look-alikes: what decides is the host the URL names, not how it is written.
      {"http://0x7f.1/", true, true, false, true},
      {"http://%31%32%37.0.0.1/", true, true, false, true},
      {"http://\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97.0.0.1/", true, true, false, true},  // full-width "127"
      {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C"
       "\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94/", true, true, false, true},  // full-width "localhost"
      {"http://localhost./", true, true, false, false},
      {"http://127.0.0.1.evil.com/", true, true, false, false},
      {"http://localhost%2eevil.com/", true, true, false, false},
      {"http://evil.com\\@127.0.0.1/", true, true, false, false},
      {"http://evil.com#@127.0.0.1/", true, true, false, false},
      {"http://[::ffff:127.0.0.1]/", true, true, false, false},
      {"sc://127.0.0.1/", false, true, false, false},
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

// An origin leaves out a default port and keeps any other. Schemes without a usable origin give
// the text "null".
TEST(Url, OriginsCompareSchemeHostAndEffectivePort) {
  EXPECT_EQ(Url::parse("https://E.com:443/x?y#z").origin(), "https://e.com");
  EXPECT_EQ(Url::parse("http://e.com:8080/x").origin(), "http://e.com:8080");
  EXPECT_EQ(Url::parse("data:,x").origin(), "null");
  EXPECT_EQ(Url::parse("https://e.com").port_or_default(), 443);

  // A blob URL takes its origin from the URL inside its path, normalized in the same way, so the
  // 443 disappears here too.
  EXPECT_EQ(Url::parse("blob:https://e.com:443/id").origin(), "https://e.com");
  EXPECT_EQ(Url::parse("sc://e.com/x").origin(), "null");
  EXPECT_EQ(Url::parse("file:///x").origin(), "null");

  Url backend = Url::parse("https://api.example.com");
  const std::pair<const char*, bool> others[] = {
      {"https://API.example.com:443/reports/v1", true},
      {"https://\xEF\xBD\x81pi.example.com/", true},    // full-width "a"
      {"https://api\xE3\x80\x82" "example.com/", true},  // ideographic full stop
      {"https://api%2Eexample.com/", true},
      {"http://api.example.com/reports", false},
      {"https://api.example.com:8443/", false},
      {"https://example.com/", false},
      {"https://api.example.com./", false},
      {"https://api.example.com.evil.com/", false},
      {"https://api.example.com@evil.com/", false},
      {"wss://api.example.com/", false},
  };
  for (const auto& [other, same] : others) {
    EXPECT_EQ(backend.same_origin(Url::parse(other)), same) << other;
  }
  // A URL whose origin is "null" does not match even an identical URL, so comparing the two origin
  // texts would not be a substitute for this call.
  EXPECT_FALSE(Url::parse("sc://h/").same_origin(Url::parse("sc://h/")));
}

// The reference resolution examples of RFC 3986 section 5.4, written as browsers serialize.
TEST(Url, JoinResolvesReferencesAgainstABase) {
  // The last segment of the base, "d;p", is dropped before a relative path is added, so "g" gives
  // /b/c/g. The query of the base survives only when the reference has neither a path nor a query
  // of its own.
  const Url base = Url::parse("http://a/b/c/d;p?q");
  // Surplus ".." segments stop at the root, as in ../../../g. Dots after ? or # are plain text and
  // are not resolved. "http:g" repeats the scheme of the base and is read as relative, while "g:h"
  // names another scheme and stands alone.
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
      // Backslashes and runs of slashes in a special URL.
      {"\\\\g\\x", "http://g/x"},
      {"/\\g", "http://g/"},
      {"///g/x", "http://g/x"},
      {"\\\\\\g", "http://g/"},
      {"http:////g", "http://g/"},
      // A scheme must start with a letter: this is a relative path.
      {"1http://evil.com/", "http://a/b/c/1http://evil.com/"},
      {"%2e%2E/g", "http://a/b/g"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE(reference);
    EXPECT_EQ(base.join(reference).str(), expected);
  }
  EXPECT_EQ(Url::parse("http://127.0.0.1:8100").join("/streams/r1/events").str(),
            "http://127.0.0.1:8100/streams/r1/events");
  // The base's fragment never takes part.
  const Url page = Url::parse("http://h/dir/page#sec/x");
  // The slash inside #sec/x would shift the cut for the last segment if the fragment were still
  // attached. Even the empty reference returns the page without its fragment.
  EXPECT_EQ(page.join("other").str(), "http://h/dir/other");
  EXPECT_EQ(page.join("").str(), "http://h/dir/page");
  EXPECT_EQ(page.join("?q").str(), "http://h/dir/page?q");
  EXPECT_EQ(page.join("#y").str(), "http://h/dir/page#y");
  // file: bases keep their drive letter; opaque bases take only a fragment.
  EXPECT_EQ(Url::parse("file:///C:/a/b").join("/x").str(), "file:///C:/x");
  // From /C:/a/b the name b is dropped as the last segment and ".." removes a, which leaves the
  // drive as the root.
  EXPECT_EQ(Url::parse("file:///C:/a/b").join("..").str(), "file:///C:/");
  EXPECT_EQ(Url::parse("sc:opaque?q").join("#f").str(), "sc:opaque?q#f");
  EXPECT_THROW(Url::parse("data:,x").join("g"), Error);
  EXPECT_THROW(Url::parse("data:,x").join("?q"), Error);
}

TEST(Url, EditsKeepTheUrlValid) {
  Url url = Url::parse("https://u:p@e.com/a?k=secret#f");
  // The redacted form leaves out the credentials, the query and the fragment, the parts where this
  // URL carries its password and its key.
  EXPECT_EQ(url.redacted(), "https://e.com/a");

  // The setters return the URL, so calls can be chained. A ? or # given to set_path is encoded, as
  // is a # given to set_query, because a raw one would start the next part. Passing nullopt
  // removes the fragment together with its mark.
  url.set_path("/x y/z?#").set_query("a=1#2").set_fragment(std::nullopt);
  EXPECT_EQ(url.str(), "https://u:p@e.com/x%20y/z%3F%23?a=1%232");
  // The pair is form-encoded and joined to the existing query with &, so its own & becomes %26 and
  // its space becomes +. What was there before is not encoded a second time.
  url.append_query("q", "a b&c");
  EXPECT_EQ(url.query(), "a=1%232&q=a+b%26c");
  // Reading the pairs reverses both encodings: %23 is a # again and + is a space.
  EXPECT_EQ(url.query_pairs(), (QueryPairs{{"a", "1#2"}, {"q", "a b&c"}}));
  EXPECT_EQ(Url::parse("http://e.com").append_query("k", "v").str(), "http://e.com/?k=v");
  // A path given without a leading slash gets one, and its dot segments are resolved before it is
  // stored: b/../c d becomes /c%20d.
  EXPECT_EQ(Url::parse("http://e.com/a").set_path("b/../c d").str(), "http://e.com/c%20d");
  // The edit needs the same guard as parsing: without the "/." the new path //x would read back as
  // the host x.
  EXPECT_EQ(Url::parse("sc:/a").set_path("//x").str(), "sc:/.//x");
  // A mailto URL has an opaque path with no segments to replace, so the setter throws.
  EXPECT_THROW(Url::parse("mailto:a@b").set_path("/x"), Error);
}

TEST(Url, PercentAndFormEncoding) {
  EXPECT_EQ(percent_encode("a b/\xC3\xBC~-._"), "a%20b%2F%C3%BC~-._");
  // The second argument keeps slashes, which suits a whole path; without it a slash is encoded as
  // part of a single segment.
  EXPECT_EQ(percent_encode("a b/c", true), "a%20b/c");
  // Malformed escapes such as %zz and a cut-off %4 are copied as they stand and raise no error.
  EXPECT_EQ(percent_decode("a%20b%2f%zz%4"), "a b/%zz%4");
  // Decoding makes a single pass: %252F becomes %2F and stays there, so text that was encoded
  // twice is not turned into a slash.
  EXPECT_EQ(percent_decode("a+b%252F%0D%0A%"), "a+b%2F\r\n%");  // "+" stays, decoded once
  EXPECT_EQ(percent_encode("a/b?c d\r\n%"), "a%2Fb%3Fc%20d%0D%0A%25");
  // The form encoding has a different set of plain characters from percent_encode: * stays and ~
  // becomes %7E, while percent_encode keeps ~. The two are not interchangeable.
  EXPECT_EQ(form_encode("a b&c=d*~"), "a+b%26c%3Dd*%7E");
  EXPECT_EQ(form_decode("a+b%2B"), "a b+");

  QueryPairs token_exchange = {{"grant_type", "authorization_code"},
                               {"redirect_uri", "http://localhost:1455/auth/callback"}};
  std::string body = build_query(token_exchange);
  EXPECT_EQ(body, "grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback");
  // Parsing the built body must return the same pairs in the same order, since the colons and
  // slashes in the redirect address are escaped.
  EXPECT_EQ(parse_query(body), token_exchange);
  // The empty piece between two & signs is skipped, and a name without = gets an empty value. An
  // encoded plus, %2B, stays a plus, while a bare + becomes a space.
  EXPECT_EQ(parse_query("code=a%2Bb&state=x+y&&flag"),
            (QueryPairs{{"code", "a+b"}, {"state", "x y"}, {"flag", ""}}));
}

}  // namespace
}  // namespace orvex
