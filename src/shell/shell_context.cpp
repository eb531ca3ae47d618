#include "shell/shell_context.h"

#include <algorithm>

#include "shell/content_policy.h"

namespace orvex::shell {

bool ShellGrant::allows(std::string_view operation) const {
  return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

std::string acl_refusal(std::string_view operation) {
  return "Command " + std::string(operation) + " not allowed by ACL";
}

ShellContext build_shell_context(const PageAssetTable& assets) {
  ShellContext context;
  context.identity = {
      .product_name = "Orvex Desktop",
      .version = "0.4.0",
      .identifier = "com.orvex.desktop",
      .package_name = "orvex-desktop",
      .description = "Orvex Desktop: the window host of the Orvex workbench page",
  };
  context.window = {
      .label = "main",
      .document = "index.html",
      .title = "Orvex Desktop",
      .width = 1280,
      .height = 840,
      .min_width = 960,
      .min_height = 640,
      .visible = false,
      .maximized = true,
      .resizable = true,
      .decorations = true,
      .focus = true,
      .background = {243, 245, 248, 255},
      .incognito = false,
  };
  context.content_security_policy = std::string(kContentSecurityPolicy);
  // The operations this shell implements for the page: its name, version and identifier,
  // listening to events, the open dialog, and moving or maximizing the window from a drag region.
  context.grant = {
      .window = "main",
      .operations =
          {
              "plugin:app|name",
              "plugin:app|version",
              "plugin:app|identifier",
              "plugin:event|listen",
              "plugin:event|unlisten",
              "plugin:dialog|open",
              "plugin:window|start_dragging",
              "plugin:window|internal_toggle_maximize",
          },
  };
  context.assets = &assets;
  return context;
}

}  // namespace orvex::shell
