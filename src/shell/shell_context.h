// The constant description of the application that the window shell needs before it can open a
// window: identity, the window "main", the page's content security policy, the grant of shell
// operations and the compiled-in page. Built once at start-up from constants and read-only after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

/// The window icon: `width` x `height` pixels of 8-bit RGBA, row by row, not premultiplied.
struct WindowIcon {
  int width = 0;
  int height = 0;
  const unsigned char* rgba = nullptr;  ///< width * height * 4 bytes, living for the process
  std::size_t size = 0;
};

struct ShellContext {
  AppIdentity identity;
  WindowConfig window;
  std::string content_security_policy;
  ShellGrant grant;
  const PageAssetTable* assets = nullptr;  ///< owned by the caller, lives for the process
  const WindowIcon* icon = nullptr;        ///< the default window icon; none when null
  /// A development build loads the page from the front-end development server at this address
  /// instead of the compiled-in files.
  std::optional<std::string> dev_server;
  /// Whether the shell handles files dragged onto the window (the page then hears of the drop
  /// as the events in drop_events.h, and the web view never opens a dropped file itself).
  bool file_drop = true;
};

/// The scheme under which the page is served, and the page's origin.
inline constexpr std::string_view kPageScheme = "orvex";
inline constexpr std::string_view kPageOrigin = "orvex://app";
/// The front-end development server of a development build.
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420/";

/// Whether this program was built to load the page from the development server (the build
/// option ORVEX_DEV_PAGE).
bool development_build();

/// Fills the context from the application's constants and attaches the page and the icon. In a
/// development build the page comes from kDevServerUrl.
ShellContext build_shell_context(const PageAssetTable& assets, const WindowIcon* icon = nullptr);

/// The address the window loads: the development server's when one is set, else the page's
/// document under the page origin.
std::string page_document_url(const ShellContext& context);

/// Whether `url` is one of the page's own documents: under the page origin, or under the
/// development server's origin when the page comes from there. A prefix alone does not count
/// ("orvex://appx/" is another origin).
bool is_page_url(const ShellContext& context, std::string_view url);

/// Whether the window follows a navigation to `target`: only to the page's document, and only
/// when the shell loads it itself (`own_load`: at start and after the page's process ended).
/// Every other navigation, of the page's origin or another, would replace the document and
/// with it every text typed there.
bool allows_navigation(const ShellContext& context, std::string_view target, bool own_load);

/// Whether the page may have `url` opened outside the window by the system's handler: an http
/// or https URL with a host, or a mailto: URL with an address.
bool opens_outside(std::string_view url);

}  // namespace orvex::shell
