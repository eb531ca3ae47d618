// The constant description of the application that the window shell needs before it can open a
// window: identity, the window "main", the page's content security policy, the grant of shell
// operations and the compiled-in page. Built once at start-up from constants and read-only after.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_assets.h"

namespace orvex::shell {

struct AppIdentity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string package_name;
  std::string description;
};

struct Rgba {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

/// How the window is created. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string document;  ///< the page's document, relative to the page origin
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool visible = false;    ///< created hidden; the page-load hook shows it
  bool maximized = false;  ///< maximized when first shown
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  Rgba background;
  bool incognito = false;  ///< false: web storage persists between runs
};

/// The shell operations the page may call, by their full name ("plugin:event|listen"), and the
/// window they are granted to. Everything else is refused with acl_refusal().
struct ShellGrant {
  std::string window;
  std::vector<std::string> operations;

  bool allows(std::string_view operation) const;
};

/// "Command {operation} not allowed by ACL".
std::string acl_refusal(std::string_view operation);

struct ShellContext {
  AppIdentity identity;
  WindowConfig window;
  std::string content_security_policy;
  ShellGrant grant;
  const PageAssetTable* assets = nullptr;  ///< owned by the caller, lives for the process
};

/// The scheme under which the page is served, and the page's origin.
inline constexpr std::string_view kPageScheme = "orvex";
inline constexpr std::string_view kPageOrigin = "orvex://app";

/// Fills the context from the application's constants and attaches the page.
ShellContext build_shell_context(const PageAssetTable& assets);

}  // namespace orvex::shell
