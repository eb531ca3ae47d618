// The file a link in a conversation names, when the conversation may read it. Links come from
// the agent's answers (outside input): a path relative to the conversation's workspace, an
// absolute path or a file: URL, percent-encoded as a link's address holds it, perhaps with a
// query or a fragment ("src/main.cpp#L10"), which name no part of the file and are dropped. The
// file is judged by its canonical path (symbolic links resolved), inside the workspace or a
// folder attached to the conversation.
#pragma once

#include <filesystem>
#include <string_view>

#include "scope/records.h"

namespace orvex::scope {

/// The canonical path of the regular file `target` names. Throws Error "the link names no
/// file", "only files on this computer open from a link", "{path} lies outside the folders this
/// conversation may read", "{path} does not exist" or "{path} is not a file".
std::filesystem::path linked_file(const ConversationWorkspaceScope& scope, std::string_view target);

}  // namespace orvex::scope
