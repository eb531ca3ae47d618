// Reading and writing whole files in tests, without the kit's checks: a test sets up a state
// on disk and looks at what the code under test left there.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::test {

/// Every byte of `file`; "" when it cannot be read.
std::string slurp(const std::filesystem::path& file);

/// Replaces `file` with `bytes`, creating its missing parent folders.
void spit(const std::filesystem::path& file, std::string_view bytes);

/// The names of the entries of `folder`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

/// The permission bits (07777) of `path` itself, not of a link's target. Fails the test when
/// there is no such entry.
unsigned mode_of(const std::filesystem::path& path);

/// The entries of `root` (itself included, as ".") that the group or others have any permission
/// on, relative to `root`; links are not followed and do not count.
std::vector<std::string> open_to_others(const std::filesystem::path& root);

/// The regular files below `root` whose bytes hold `text` (the folders and files in `skipped`
/// left out), as paths; links are not followed.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::string& text,
                                       const std::vector<std::filesystem::path>& skipped = {});

}  // namespace orvex::test
