// The page compiled into orvex-desktop, as the build generated it from web/.
#include <gtest/gtest.h>

#include <set>

#include "app/page_assets.h"
#include "page_fixture.h"
#include "shell/asset_service.h"
#include "shell/content_policy.h"

namespace orvex::shell {
namespace {

TEST(EmbeddedPage, EveryFileDecodesAndEveryScriptIsHashed) {
  const PageAssetTable& page = app::embedded_page();
  ASSERT_TRUE(page.get("/index.html").has_value());
  std::set<std::string> hashes;
  for (const CspHash& hash : page.script_hashes()) {
    EXPECT_EQ(hash.kind, CspHash::Kind::Script);
    // The opening quote and sha256- take 8 characters, the Base64 of a 32-byte digest 44 and the
    // closing quote 1, which makes 53.
    EXPECT_EQ(hash.value.size(), 53u) << hash.value;
    hashes.emplace(hash.value);
  }
  std::size_t scripts = 0;
  for (const PageFile& file : page.files()) {
    EXPECT_TRUE(file.key.starts_with("/")) << file.key;
    std::optional<std::string> bytes = page.get(file.key);
    ASSERT_TRUE(bytes.has_value()) << file.key;
    if (file.key.ends_with(".js")) {
      ++scripts;
      // The hash is taken over the decoded bytes, since those are what the browser runs.
      EXPECT_TRUE(hashes.contains(test::csp_hash(*bytes))) << file.key;
    }
  }
  // Without this, a page with no scripts at all would pass the loop above.
  EXPECT_GT(scripts, 0u);
  // Each script's hash was found in the set, so equal counts mean that no hash is left without a
  // script. Two scripts with the same bytes would share one entry and upset the count.
  EXPECT_EQ(scripts, hashes.size());
}

TEST(EmbeddedPage, TheDocumentLoadsItsScriptUnderThePolicy) {
  const PageAssetTable& page = app::embedded_page();
  ServedAsset document = serve_asset(page, kContentSecurityPolicy, "orvex://app/");
  EXPECT_EQ(document.mime_type, "text/html");
  ASSERT_TRUE(document.content_security_policy);
  for (const CspHash& hash : page.script_hashes()) {
    EXPECT_NE(document.content_security_policy->find(hash.value), std::string::npos);
  }
  EXPECT_NE(document.body.find("<div id=\"root\"></div>"), std::string::npos);
  // The search ends at the folder, so the test does not depend on the script's file name.
  EXPECT_NE(document.body.find("<script type=\"module\" crossorigin src=\"/assets/"), std::string::npos)
      << document.body;
}

}  // namespace
}  // namespace orvex::shell
