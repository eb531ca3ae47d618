// The files the user picked in the window's open dialog during this run of the application. An
// area that otherwise acts only inside its own folders may take a file the user chose there
// (an image attached to a prompt from anywhere on disk) without the page being able to name any
// other file. Paths are kept canonical; process-wide, forgotten at exit; safe from any thread.
#pragma once

#include <filesystem>

namespace orvex {

/// Remembers the file at `path` (links resolved); a path that does not resolve is ignored.
void remember_chosen_file(const std::filesystem::path& path);

/// Whether the canonical `path` names a file remembered by remember_chosen_file.
bool was_chosen_file(const std::filesystem::path& canonical);

}  // namespace orvex
