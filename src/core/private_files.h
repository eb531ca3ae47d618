// Keeping the application's files its owner's alone: the data root and the agent homes are
// folders of mode 0700, and whatever the process and its children create afterwards gets no
// bits for the group or others whatever umask the application was launched with.
//
// Thread safety: make_private_folder is safe from any thread; keep_new_files_private changes the
// process-wide umask and belongs to start-up, before other threads and children start.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace orvex {

/// create_private_folders, then narrows the folder at `path` to 0700 when it already existed with
/// a wider mode and is empty or holds one of `owned` (entries only this application makes
/// there); with no names given, an existing folder is narrowed whatever it holds. A wider folder
/// holding other things and none of the names is somebody else's and keeps its mode. Throws
/// Error "{reason} (os error {n})", or std::filesystem::filesystem_error from the emptiness check.
void make_private_folder(const std::filesystem::path& path, std::initializer_list<std::string_view> owned = {});

/// Takes every permission bit of the group and others from `root` and from each folder and file
/// below it; symbolic links are neither followed nor changed. For trees this application writes
/// (and the children it starts fill) whatever the umask was. A missing root is nothing; an entry
/// that vanishes meanwhile is skipped. Throws Error "{reason} (os error {n})" when a folder cannot
/// be listed or an entry cannot be changed.
void narrow_tree_to_owner(const std::filesystem::path& root);

/// Adds 077 to the process's umask, so that what this process and the children it starts from
/// now on create (the agent's own files, the web view's storage) is readable by its owner only.
/// Every executable of ours calls it first thing in main.
void keep_new_files_private();

}  // namespace orvex
