/*
 * Turns image paths named by the page into canonical paths the agent may read, then into items of
 * the turn's input. checked_images does the checking; turn_input copies the paths it is given
 * without looking at them, so the check has to come first.
 */
#include "codex/turn_images.h"

#include <algorithm>
#include <system_error>

#include "core/chosen_files.h"
#include "core/error.h"
#include "core/text.h"
#include "scope/paths.h"

namespace orvex::codex {

namespace fs = std::filesystem;

bool is_image_extension(const fs::path& path) {
  // Lower-casing makes "Photo.PNG" match ".png"; a name without an extension gives an empty string
  // and matches nothing.
  const std::string extension = ascii_lower(path.extension().string());
  for (const char* known : {".png", ".jpg", ".jpeg", ".webp", ".gif"}) {
    if (extension == known) return true;
  }
  return false;
}

std::vector<std::string> checked_images(const std::vector<std::string>& images, const std::vector<fs::path>& roots) {
  std::vector<std::string> allowed;
  for (const fs::path& root : roots) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    // Roots are made canonical like the images, so both sides of the later comparison have their
    // links resolved. A skipped root only narrows what is accepted.
    if (!ec && fs::is_directory(canonical, ec)) allowed.push_back(scope::path_text(canonical));
  }
  std::vector<std::string> out;
  for (const std::string& image : images) {
    const fs::path path(image);
    const std::string unsupported = "Image " + image + " is not a png, jpg, jpeg, webp or gif file";
    if (!path.is_absolute()) throw Error("Image paths must be absolute: " + image);
    if (!is_image_extension(path)) throw Error(unsupported);
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(canonical, ec)) throw Error("Image " + image + " is not a readable file");
    // The name the file is finally reached by counts too: a link named .png to another kind of
    // file is refused.
    if (!is_image_extension(canonical)) throw Error(unsupported);
    // The containment test uses the resolved path, so ".." parts or a link inside a root do not
    // count as lying within it when they lead out.
    const std::string text = scope::path_text(canonical);
    // Outside the conversation's folders only a file the user picked in the open dialog is taken.
    if (!was_chosen_file(canonical) &&
        std::none_of(allowed.begin(), allowed.end(), [&](const std::string& root) { return scope::within(text, root); })) {
      throw Error("Image " + image + " lies outside this conversation's folders; attach its folder to the conversation first");
    }
    // Two spellings or links that reach one file give the same text here; the first keeps its
    // place and the second is dropped.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

nlohmann::json turn_input(const std::string& prompt, const std::vector<std::string>& images) {
  nlohmann::json input = nlohmann::json::array({{{"type", "text"}, {"text", prompt}, {"textElements", nlohmann::json::array()}}});
  for (const std::string& image : images) input.push_back({{"type", "localImage"}, {"path", image}});
  return input;
}

}  // namespace orvex::codex
