/*
 * Turns a link target into a path in two steps: linked_path decodes the text, and linked_file
 * anchors, canonicalizes and checks it. Containment is tested before existence, so a path outside
 * the folders gets the same refusal whether or not it exists.
 */
#include "scope/linked_file.h"

#include <system_error>

#include "core/error.h"
#include "core/url.h"
#include "scope/paths.h"

namespace orvex::scope {

namespace {

/// The path a link names, decoded; relative paths as written.
std::string linked_path(std::string_view target) {
  if (target.starts_with("file:")) {
    std::optional<Url> url = Url::try_parse(target);
    if (!url || (!url->host().empty() && url->host() != "localhost")) {
      throw Error("only files on this computer open from a link");
    }
    return percent_decode(url->path());
  }
  // The cut comes before decoding, so an encoded "#" stays in the name: "a%23b.cpp#L10" becomes
  // "a%23b.cpp", then "a#b.cpp".
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  return percent_decode(path);
}

}  // namespace

std::filesystem::path linked_file(const ConversationWorkspaceScope& scope, std::string_view target) {
  const std::string named = linked_path(target);
  if (named.empty()) throw Error("the link names no file");
  std::filesystem::path path(named);
  if (path.is_relative()) path = std::filesystem::path(scope.workspace) / path;
  std::error_code failed;
  // weakly_canonical accepts a missing tail, so a missing file inside the workspace reaches the
  // "does not exist" refusal below.
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, failed);
  if (failed) canonical = path.lexically_normal();
  const std::string text = path_text(canonical);
  bool readable = within(text, scope.workspace);
  // Read-only and read-write attachments count alike here, since opening a link only reads.
  for (const WorkspaceAttachment& attachment : scope.attachments) readable = readable || within(text, attachment.path);
  if (!readable) throw Error(text + " lies outside the folders this conversation may read");
  std::filesystem::file_status status = std::filesystem::status(canonical, failed);
  if (!std::filesystem::exists(status)) throw Error(text + " does not exist");
  if (!std::filesystem::is_regular_file(status)) throw Error(text + " is not a file");
  return canonical;
}

}  // namespace orvex::scope
