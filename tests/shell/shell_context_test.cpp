/*
 * Checks the settings the shell starts with and the rules it applies to URLs and page operations.
 * build_shell_context produces the context; page_document_url, is_page_url and allows_navigation
 * then take it to tell which document is loaded and which URLs count as the page. opens_outside
 * decides on the URL alone, and the context's grant says which page operations are allowed.
 */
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
  // The context keeps the address of the table, so the table has to outlive it.
  EXPECT_EQ(context.assets, &page);
}

TEST(ShellContext, ThePageComesFromTheDevelopmentServerOnlyInADevelopmentBuild) {
  // Only the icon's address is compared, so it needs no pixel data.
  WindowIcon icon{512, 512, nullptr, 0};
  ShellContext built = build_shell_context(PageAssetTable{}, &icon);
  EXPECT_EQ(built.icon, &icon);
  EXPECT_TRUE(built.file_drop);
  EXPECT_EQ(built.dev_server.has_value(), development_build());

  ShellContext shipped = build_shell_context(PageAssetTable{});
  // Clearing and setting dev_server by hand gives both variants, whichever kind of build runs the
  // test.
  shipped.dev_server.reset();
  ShellContext dev = shipped;
  dev.dev_server = std::string(kDevServerUrl);
  EXPECT_EQ(page_document_url(shipped), "orvex://app/index.html");
  EXPECT_EQ(page_document_url(dev), "http://127.0.0.1:1420/");
  struct Case {
    const char* url;
    bool shipped_page;
    bool dev_page;
  };
  for (const Case& c : {Case{"orvex://app/index.html", true, false}, Case{"orvex://app", true, false},
                        Case{"orvex://appx/index.html", false, false}, Case{"http://127.0.0.1:1420/", false, true},
                        Case{"http://127.0.0.1:1420/src/main.tsx?t=1", false, true},
                        Case{"http://127.0.0.1:14200/", false, false}, Case{"http://localhost:1420/", false, false},
                        Case{"file:///etc/passwd", false, false}}) {
    EXPECT_EQ(is_page_url(shipped, c.url), c.shipped_page) << c.url;
    EXPECT_EQ(is_page_url(dev, c.url), c.dev_page) << c.url;
  }
}

TEST(ShellContext, TheWindowFollowsOnlyTheShellsOwnLoadOfThePage) {
  ShellContext shipped = build_shell_context(PageAssetTable{});
  shipped.dev_server.reset();
  ShellContext dev = shipped;
  dev.dev_server = std::string(kDevServerUrl);
  // The last argument tells whether the shell itself started the load. With true the page's
  // document is let through; with false even that same URL is refused.
  EXPECT_TRUE(allows_navigation(shipped, "orvex://app/index.html", true));
  EXPECT_TRUE(allows_navigation(dev, "http://127.0.0.1:1420/", true));
  // A link of the page resolves against its own origin: each would be a new document.
  for (const char* target : {"orvex://app/index.html", "orvex://app/src/main.cpp", "orvex://app/", "orvex://app/index.html?x=1",
                             "orvex://app/index.html#top", "about:blank", "https://example.com/", "file:///etc/hosts"}) {
    EXPECT_FALSE(allows_navigation(shipped, target, false)) << target;
  }
  // A load by the shell is still held to the exact document URL: an added ?x=1 is enough for a
  // refusal.
  for (const char* target : {"orvex://app/src/main.cpp", "orvex://app/index.html?x=1", "about:blank", "https://example.com/"}) {
    EXPECT_FALSE(allows_navigation(shipped, target, true)) << target;
  }
  // In development the server's root URL is the document, so another path on the same server is
  // refused.
  EXPECT_FALSE(allows_navigation(dev, "http://127.0.0.1:1420/src/main.cpp", true));
}

TEST(ShellContext, OnlyWebAndMailLinksOpenOutside) {
  // The scheme is matched without regard to case, as the last entry shows.
  for (const char* url : {"https://example.com/a?b#c", "http://127.0.0.1:8080/", "mailto:someone@example.com",
                          "HTTPS://EXAMPLE.COM"}) {
    EXPECT_TRUE(opens_outside(url)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:", "https://", "ftp://example.com/",
                          "orvex://app/index.html", "src/main.cpp", "/", "ssh://host", "vscode://file/x", ""}) {
    EXPECT_FALSE(opens_outside(url)) << url;
  }
}

TEST(ShellGrant, AllowsThePageOperationsAndRefusesTheRest) {
  ShellContext context = build_shell_context(PageAssetTable{});
  EXPECT_EQ(context.grant.window, "main");
  for (const char* allowed : {"plugin:event|listen", "plugin:event|unlisten", "plugin:dialog|open",
                              "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
                              "plugin:opener|open_url"}) {
    EXPECT_TRUE(context.grant.allows(allowed)) << allowed;
  }
  // Names must match exactly: a trailing space or a capital E is enough for a refusal.
  // core_diagnostics is refused as well, so the grant does not cover commands outside its own
  // list.
  for (const char* refused : {"plugin:window|set_title", "plugin:window|close", "plugin:opener|reveal_item_in_dir",
                              "plugin:event|listen ", "plugin:Event|listen", "core_diagnostics"}) {
    EXPECT_FALSE(context.grant.allows(refused)) << refused;
  }
  EXPECT_EQ(acl_refusal("plugin:window|set_title"), "Command plugin:window|set_title not allowed by ACL");
}

}  // namespace
}  // namespace orvex::shell
