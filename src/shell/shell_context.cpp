/*
 * Builds a ShellContext from fixed values and answers questions about addresses and operations
 * from it. build_shell_context() fills the context first; the address checks then branch on
 * dev_server, so the document the window loads and the origin that counts as the page's switch
 * together. page_document_url() supplies the loaded address, and allows_navigation() compares
 * against its exact text. opens_outside() needs no context and judges a link by its parsed form
 * alone.
 */
#include "shell/shell_context.h"

#include <algorithm>

#include "core/url.h"
#include "shell/content_policy.h"

namespace orvex::shell {

bool ShellGrant::allows(std::string_view operation) const {
  // Compares the whole name, case included, and looks at the operation alone; the grant's window
  // is not checked here.
  return std::find(operations.begin(), operations.end(), operation) != operations.end();
}

std::string acl_refusal(std::string_view operation) {
  return "Command " + std::string(operation) + " not allowed by ACL";
}

namespace {

// The origin part of an http URL ("http://127.0.0.1:1420"), without the path.
std::string_view origin_of(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  std::size_t path = url.find('/', scheme + 3);
  return path == std::string_view::npos ? url : url.substr(0, path);
}

bool within_origin(std::string_view origin, std::string_view url) {
  if (url == origin) return true;
  // The size test comes first so that reading the character after the origin stays in range. An
  // origin ending in port 1420 does not match port 14200, whose next character is '0'.
  return url.size() > origin.size() && url.starts_with(origin) &&
         (url[origin.size()] == '/' || url[origin.size()] == '?' || url[origin.size()] == '#');
}

}  // namespace

bool development_build() {
#ifdef ORVEX_DEV_PAGE
  return true;
#else
  return false;
#endif
}

std::string page_document_url(const ShellContext& context) {
  if (context.dev_server) return *context.dev_server;
  return std::string(kPageOrigin) + "/" + context.window.document;
}

bool is_page_url(const ShellContext& context, std::string_view url) {
  if (context.dev_server) return within_origin(origin_of(*context.dev_server), url);
  return within_origin(kPageOrigin, url);
}

bool allows_navigation(const ShellContext& context, std::string_view target, bool own_load) {
  // An exact text match: the document's address with a query or fragment added is refused even
  // during the shell's own load.
  return own_load && target == page_document_url(context);
}

bool opens_outside(std::string_view url) {
  std::optional<Url> parsed = Url::try_parse(url);
  if (!parsed) return false;
  if (parsed->scheme() == "http" || parsed->scheme() == "https") return !parsed->host().empty();
  // A mailto: URL has no host; its address sits in the path, so that is the part that must not be
  // empty.
  return parsed->scheme() == "mailto" && !parsed->path().empty();
}

ShellContext build_shell_context(const PageAssetTable& assets, const WindowIcon* icon) {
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
  // listening to events, the open dialog, moving or maximizing the window from a drag region,
  // what closing the window would lose, and opening a web or mail link outside the window.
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
              "plugin:window|unsaved_texts",
              "plugin:opener|open_url",
          },
  };
  // The context keeps these pointers without copying what they point to, so both objects must
  // outlive it.
  context.assets = &assets;
  context.icon = icon;
  // Otherwise dev_server stays unset, and that absence is what selects the compiled-in page in
  // page_document_url() and is_page_url().
  if (development_build()) context.dev_server = std::string(kDevServerUrl);
  context.file_drop = true;
  return context;
}

}  // namespace orvex::shell
