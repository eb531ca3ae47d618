// Serving the compiled-in page: turns the URL of a request under the shell's own scheme into
// the file's bytes, its media type and, for an HTML document, the completed content security
// policy. The page is one document, so a path that names no file falls back to "/index.html".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/page_assets.h"

namespace orvex::shell {

/// What answers one request.
struct ServedAsset {
  std::string key;  ///< the table key that was served
  std::string body;
  std::string mime_type;
  std::optional<std::string> content_security_policy;  ///< set for HTML documents
};

/// The request path of a URL under the shell's scheme: the part after the authority, cut before
/// "?" or "#", one trailing "/" dropped, percent-decoded (invalid UTF-8 replaced), one leading
/// "/" dropped; "index.html" when nothing is left.
std::string request_path(std::string_view url);

/// The media type of a file: a known image signature in its leading bytes wins, else the
/// extension of its key; "text/html" when the extension is unknown or missing.
std::string mime_type_for(std::string_view key, std::string_view bytes);

/// Answers the request for `url`. Throws orvex::Error "asset not found: {path}" when neither the
/// path nor any fallback is in the table.
ServedAsset serve_asset(const PageAssetTable& table, std::string_view policy, std::string_view url);

}  // namespace orvex::shell
