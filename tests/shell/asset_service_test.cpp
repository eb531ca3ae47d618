/*
 * Serves requests against a small in-memory page and checks which stored file answers each URL,
 * with what MIME type and with which content security policy. The fixture fills a FixturePage in
 * its constructor, and serve() passes that page's table and the stored policy to serve_asset. The
 * later tests work without the fixture: one serves from a page that has no index.html, the other
 * calls request_path alone, which turns a URL into a path.
 */
#include "shell/asset_service.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "page_fixture.h"
#include "shell/content_policy.h"

namespace orvex::shell {
namespace {

const std::string kIndex = "<!doctype html><script type=\"module\" src=\"/assets/index-D5f1c-lO.js\"></script>";
const std::string kScript = "console.log('page');";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of the image";

class AssetServiceTest : public ::testing::Test {
 protected:
  AssetServiceTest() {
    // add() returns the page, so the calls chain. The icon's text is built with an explicit length
    // of 4 because its first byte is zero, and a plain C string would come out empty.
    page.add("/index.html", kIndex)
        .add("/assets/index-D5f1c-lO.js", kScript)
        .add("/assets/shell-CYSmUxra.css", "body{}")
        .add("/assets/orvex-logo-tab-Bu_uyvCj.png", kPng)
        .add("/assets/logo.bin", kPng)
        .add("/favicon.ico", std::string("\x00\x00\x01\x00", 4) + "icon")
        .add("/docs/index.html", "<p>docs</p>")
        .add("/guide.html", "<p>guide</p>")
        .add("/a b.weird", "spaced")
        .add_corrupt("/assets/broken.js");
  }

  ServedAsset serve(std::string_view url) {
    return serve_asset(page.table(), kContentSecurityPolicy, url);
  }

  test::FixturePage page;
};

TEST_F(AssetServiceTest, ResolvesPathsWithFallbacks) {
  struct Case {
    std::string url;
    std::string key;
    std::string mime;
  };
  const Case cases[] = {
      {"orvex://app/", "/index.html", "text/html"},
      {"orvex://app", "/index.html", "text/html"},
      {"orvex://app/index.html", "/index.html", "text/html"},
      {"orvex://app/settings", "/index.html", "text/html"},  // the page has no routes of its own
      {"orvex://app/settings/", "/index.html", "text/html"},
      {"orvex://app/assets/index-D5f1c-lO.js", "/assets/index-D5f1c-lO.js", "text/javascript"},
      {"orvex://app/assets/index-D5f1c-lO.js?v=3#top", "/assets/index-D5f1c-lO.js", "text/javascript"},
      {"orvex://app/assets/shell-CYSmUxra.css", "/assets/shell-CYSmUxra.css", "text/css"},
      {"orvex://app/assets/orvex-logo-tab-Bu_uyvCj.png", "/assets/orvex-logo-tab-Bu_uyvCj.png", "image/png"},
      {"orvex://app/assets/logo.bin", "/assets/logo.bin", "image/png"},  // typed by its leading bytes
      {"orvex://app/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"orvex://app/guide", "/guide.html", "text/html"},
      {"orvex://app/docs", "/docs/index.html", "text/html"},
      {"orvex://app/a%20b.weird", "/a b.weird", "text/html"},  // unknown extension
      {"orvex://app/assets/broken.js", "/index.html", "text/html"},  // undecodable counts as absent
      {"orvex://app/assets/missing.js", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    ServedAsset asset = serve(c.url);
    EXPECT_EQ(asset.key, c.key) << c.url;
    EXPECT_EQ(asset.mime_type, c.mime) << c.url;
    // The policy goes by the key, not by the MIME type: "/a b.weird" is served as text/html but
    // carries no policy.
    EXPECT_EQ(asset.content_security_policy.has_value(), c.key.ends_with(".html")) << c.url;
  }
  EXPECT_EQ(serve("orvex://app/assets/index-D5f1c-lO.js").body, kScript);
}

TEST_F(AssetServiceTest, DocumentCarriesThePolicyWithTheScriptHashes) {
  ServedAsset asset = serve("orvex://app/");
  EXPECT_EQ(asset.body, kIndex);
  ASSERT_TRUE(asset.content_security_policy);
  const std::string& policy = *asset.content_security_policy;
  // broken.js was added without a hash, so the one hash of index-D5f1c-lO.js comes right after
  // 'self'.
  EXPECT_NE(policy.find("; script-src 'self' " + test::csp_hash(kScript)), std::string::npos) << policy;
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos) << policy;
  EXPECT_TRUE(policy.starts_with("default-src 'self'; img-src 'self' asset: data: blob:")) << policy;
}

TEST(AssetService, MissingEverythingIsNotFound) {
  test::FixturePage page;
  // Without /index.html the last fallback fails as well, and the error names the path without its
  // leading slash.
  page.add("/assets/app.js", "1");
  try {
    serve_asset(page.table(), kContentSecurityPolicy, "orvex://app/nothing/here");
    FAIL() << "expected not found";
  } catch (const Error& error) {
    EXPECT_EQ(error.message(), "asset not found: nothing/here");
  }
}

TEST(RequestPath, CutsDecodesAndDefaults) {
  EXPECT_EQ(request_path("orvex://app/"), "index.html");
  // The query is cut first, which leaves a/b/, and then the trailing slash goes.
  EXPECT_EQ(request_path("orvex://app/a/b/?q=1"), "a/b");
  EXPECT_EQ(request_path("orvex://app/%E2%9C%93"), "\xE2\x9C\x93");
  EXPECT_EQ(request_path("orvex://app/%FF"), "\xEF\xBF\xBD");  // invalid UTF-8 replaced
  EXPECT_EQ(request_path("orvex://app//double"), "/double");  // only one leading "/" is dropped
}

}  // namespace
}  // namespace orvex::shell
