// The images a prompt carries to the agent. The page names image files by path; the agent reads
// each one itself and hands it to the model as a picture. A path is accepted only when it names
// an image file inside one of the conversation's folders (its workspace and the folders attached
// to it), inside the application's own attachment folder, or that the user picked in the open
// dialog, so a page cannot have the agent send any other file of the user's to the model. Pure functions over the file system; safe
// from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::codex {

/// The file name extensions (lowercase) taken as images: png, jpg, jpeg, webp and gif.
bool is_image_extension(const std::filesystem::path& path);

/// The canonical paths of `images`, in order, each once. Throws Error, for the first path that
/// fails, checked in this order: "Image paths must be absolute: {path}"; "Image {path} is not a
/// png, jpg, jpeg, webp or gif file" (by its name, then by the name its links resolve to);
/// "Image {path} is not a readable file" (missing, or not a regular file once links are
/// resolved); "Image {path} lies outside this conversation's folders; attach its folder to the
/// conversation first" (unless the user picked it in the open dialog). `roots` are folders; those that do not resolve are skipped.
std::vector<std::string> checked_images(const std::vector<std::string>& images,
                                        const std::vector<std::filesystem::path>& roots);

/// The agent's turn input: the prompt's text item, then one {"type": "localImage", "path"} item
/// per image.
nlohmann::json turn_input(const std::string& prompt, const std::vector<std::string>& images);

}  // namespace orvex::codex
