#include "shell/shell_context.h"

#include <gtest/gtest.h>

#include "shell/content_policy.h"

namespace orvex::shell {
namespace {

TEST(ShellContext, DescribesTheApplicationAndItsWindow) {
  PageAssetTable page;
  ShellContext context = build_shell_context(page);
  EXPECT_EQ(context.identity.product_name, "Orvex Desktop");
  EXPECT_EQ(context.identity.version, "0.4.0");
  EXPECT_EQ(context.identity.identifier, "com.orvex.desktop");
  const WindowConfig& window = context.window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.document, "index.html");
  EXPECT_EQ(window.title, "Orvex Desktop");
  EXPECT_EQ(std::make_pair(window.width, window.height), std::make_pair(1280, 840));
  EXPECT_EQ(std::make_pair(window.min_width, window.min_height), std::make_pair(960, 640));
  EXPECT_FALSE(window.visible);
  EXPECT_TRUE(window.maximized);
  EXPECT_FALSE(window.incognito);
  EXPECT_EQ(window.background.red, 0xF3);
  EXPECT_EQ(window.background.green, 0xF5);
  EXPECT_EQ(window.background.blue, 0xF8);
  EXPECT_EQ(window.background.alpha, 0xFF);
  EXPECT_EQ(context.content_security_policy, kContentSecurityPolicy);
  EXPECT_EQ(context.assets, &page);
}

TEST(ShellGrant, AllowsThePageOperationsAndRefusesTheRest) {
  ShellContext context = build_shell_context(PageAssetTable{});
  EXPECT_EQ(context.grant.window, "main");
  for (const char* allowed : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                              "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"}) {
    EXPECT_TRUE(context.grant.allows(allowed)) << allowed;
  }
  for (const char* refused : {"plugin:window|set_title", "plugin:window|close", "plugin:opener|reveal_item_in_dir",
                              "plugin:event|listen ", "plugin:Event|listen", "core_diagnostics"}) {
    EXPECT_FALSE(context.grant.allows(refused)) << refused;
  }
  EXPECT_EQ(acl_refusal("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

}  // namespace
}  // namespace orvex::shell
