// Git graphs: a history of commits on named branches, made by commit, branch, checkout and merge
// commands, drawn with one horizontal lane per branch and the commits left to right in the order
// they were made. A commit (or merge) may give its id, message, tag and type (id: "...", msg:
// "...", tag: "...", type: NORMAL, REVERSE or HIGHLIGHT in any letter case) and a branch its
// lane's place (order: N); any other option or word after a command is passed over. A commit's
// label is its id (else a number and a hash made from its place), then its message, with its tag
// on a tag shape beside it; merges without an id, message or tag have none. Labels
// hang turned below their lane, and a lane stands far enough below the one above to clear its
// longest label. Commit labels are drawn after every line, each on an opaque box, so that no
// line shows through their letters. A link that would run along a lane through another commit
// goes the other way round or between the lanes, at a level clear of the commits' labels. The
// renderer entry calls it for the keyword "gitGraph".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::gitgraph_diagram {

/// How a commit is marked: a plain bullet, a reverting commit's crossed one, or a highlighted
/// square.
enum class GitCommitType { Normal, Reverse, Highlight };

struct GitCommit {
  std::string branch;                ///< the branch that was checked out
  std::vector<std::string> parents;  ///< commit ids, first parent first, at most two
  std::size_t seq = 0;               ///< position in GitGraph::commits; the id is its decimal text
  bool is_merge = false;
  std::optional<std::string> id;       ///< the id its source gives, drawn as its label
  std::optional<std::string> message;  ///< drawn after the label
  std::optional<std::string> tag;      ///< drawn beside the label, on a tag of its own
  GitCommitType type = GitCommitType::Normal;
};

struct GitGraph {
  /// Lane order: the order of first appearance, but for branches given an `order:` (a branch
  /// without one counts as its place in that order), sorted by it, ties in appearance order.
  std::vector<std::string> branches{"main"};
  std::vector<GitCommit> commits;
  std::map<std::string, std::size_t> commit_index;  ///< id to position in `commits`
};

/// The label of commit `seq`: "{seq}-{hash}" with a seven-digit lower-case hexadecimal hash.
std::string git_commit_label(std::size_t seq);

/// Parses a git graph. Throws a MermaidError parse error at the first bad line.
GitGraph parse_gitgraph(std::string_view text);

/// Parses and draws a git graph.
std::string render_gitgraph_diagram_to_svg(std::string_view text, const MermaidTheme& theme);

}  // namespace orvex::diagram::gitgraph_diagram
