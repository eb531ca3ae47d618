// The path rules of workspace scopes. Folders are compared as the text of their canonical form
// (symbolic links, "." and ".." resolved; bytes that are not UTF-8 replaced by U+FFFD), and
// containment is judged by whole path components, so /a/bc is not inside /a/b.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvex::scope {

/// The canonical form of an existing folder. Throws Error "workspace paths must be absolute"
/// (before the file system is asked), "workspace folder does not exist: {path}" over the file
/// system's error (with `path` as given), or "workspace path is not a directory".
std::filesystem::path canonical_directory(const std::string& path);

/// The text under which a path is stored and compared: its bytes, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

/// canonical_directory as text.
std::string canonical_text(const std::string& path);

/// True when `path` is `root` or lies inside it, component by component ("/a/b/" equals
/// "/a/b").
bool within(std::string_view path, std::string_view root);

}  // namespace orvex::scope
