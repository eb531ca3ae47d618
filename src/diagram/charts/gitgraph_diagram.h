// Git graphs: a history of commits on named branches, made by commit, branch, checkout and merge
// commands, drawn with one horizontal lane per branch and the commits left to right in the order
// they were made. Commit labels are drawn after every line, each on an opaque box, so that no
// line shows through their letters. A link that would run along a lane through another commit
// goes the other way round or between the lanes. The renderer entry calls it for the keyword "gitGraph".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "diagram/theme.h"

namespace orvex::diagram::gitgraph_diagram {

struct GitCommit {
  std::string branch;                ///< the branch that was checked out
  std::vector<std::string> parents;  ///< commit ids, first parent first, at most two
  std::size_t seq = 0;               ///< position in GitGraph::commits; the id is its decimal text
  bool is_merge = false;
};

struct GitGraph {
  std::vector<std::string> branches{"main"};  ///< order of first appearance = lane order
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
