// The folders of src/optimizers depend on each other one way only: the includes of every source,
// mapped to the folders they name, form no cycle. The top of the area (the files beside the
// folders) counts as a folder of its own, "(top)".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"

namespace orvex::optimizers {
namespace {

namespace fs = std::filesystem;

const std::string kTop = "(top)";

// The folder a path below the area names: its first component, or the top for a file beside
// the folders.
std::string folder_of(const fs::path& relative) {
  return std::distance(relative.begin(), relative.end()) > 1 ? relative.begin()->string() : kTop;
}

// For every edge between two folders, the first include that makes it ("runs/a.cpp includes
// optimizers/recipes/b.h").
using FolderGraph = std::map<std::string, std::map<std::string, std::string>>;

FolderGraph read_folder_graph(const fs::path& area) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"optimizers/([^"]+)\")");
  FolderGraph graph;
  std::vector<fs::path> sources;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(area)) {
    const std::string extension = entry.path().extension().string();
    if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp")) sources.push_back(entry.path());
  }
  std::sort(sources.begin(), sources.end());
  for (const fs::path& source : sources) {
    const fs::path relative = source.lexically_relative(area);
    const std::string from = folder_of(relative);
    graph[from];
    std::ifstream in(source);
    std::string line;
    std::smatch match;
    while (std::getline(in, line)) {
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::string to = folder_of(fs::path(match[1].str()));
      if (to == from) continue;
      graph[from].try_emplace(to, relative.generic_string() + " includes optimizers/" + match[1].str());
    }
  }
  return graph;
}

// A cycle between folders as "a -> b -> a" with, on the following lines, the include behind
// each step; none when the folders depend one way only.
std::optional<std::string> find_cycle(const FolderGraph& graph) {
  enum class Mark { unseen, open, done };
  std::map<std::string, Mark> marks;
  std::vector<std::string> path;
  std::optional<std::string> cycle;
  auto visit = [&](auto& self, const std::string& folder) -> void {
    marks[folder] = Mark::open;
    path.push_back(folder);
    const auto edges = graph.find(folder);
    if (edges != graph.end()) {
      for (const auto& [to, witness] : edges->second) {
        if (cycle) break;
        if (marks[to] == Mark::open) {
          auto start = std::find(path.begin(), path.end(), to);
          std::string names;
          std::string witnesses;
          for (auto at = start; at != path.end(); ++at) {
            const std::string& next = (at + 1 == path.end()) ? to : *(at + 1);
            names += *at + " -> ";
            witnesses += "\n  " + graph.at(*at).at(next);
          }
          cycle = names + to + witnesses;
        } else if (marks[to] == Mark::unseen) {
          self(self, to);
        }
      }
    }
    path.pop_back();
    marks[folder] = Mark::done;
  };
  for (const auto& [folder, edges] : graph) {
    if (!cycle && marks[folder] == Mark::unseen) visit(visit, folder);
  }
  return cycle;
}

TEST(FolderDependencies, TheAreaFoldersFormNoCycle) {
  const FolderGraph graph = read_folder_graph(ORVEX_OPTIMIZERS_SOURCE);
  // The walk found the area: a tree read from the wrong place would pass with nothing in it.
  for (const char* folder : {"runs", "manager", "cloud", "local", "recipes", "hosted_vask", "hosted_sft",
                             "sft_recipes", "eval_recipes", "eval_candidates"}) {
    EXPECT_TRUE(graph.contains(folder)) << folder;
  }
  ASSERT_TRUE(graph.contains("recipes"));
  EXPECT_TRUE(graph.at("recipes").contains("runs"));
  const std::optional<std::string> cycle = find_cycle(graph);
  EXPECT_FALSE(cycle) << "the optimizer folders include each other in a cycle: " << cycle.value_or("");
}

TEST(FolderDependencies, ACycleIsFoundAndNamed) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // path below the area, contents
    std::optional<std::string> cycle;
  };
  const std::vector<Case> cases = {
      {"layers",
       {{"runs/store.h", "#include \"core/error.h\"\n#include <string>\n"},
        {"runs/store.cpp", "#include \"optimizers/runs/store.h\"\n#include \"optimizers/cloud/client.h\"\n"},
        {"cloud/client.h", "#pragma once\n"},
        {"recipes/start.cpp", "#include \"optimizers/runs/store.h\"\n#include \"optimizers/cloud/client.h\"\n"},
        {"entry.cpp", "#include \"optimizers/recipes/start.h\"\n#include \"optimizers/runs/store.h\"\n"}},
       std::nullopt},
      {"two folders",
       {{"runs/child_output.cpp", "#include \"optimizers/recipes/catalog.h\"\n"},
        {"recipes/events.cpp", "  #  include \"optimizers/runs/child_output.h\"\n"}},
       "recipes -> runs -> recipes\n  recipes/events.cpp includes optimizers/runs/child_output.h"
       "\n  runs/child_output.cpp includes optimizers/recipes/catalog.h"},
      {"through the top",
       {{"runs/families.h", "#include \"optimizers/families_table.h\"\n"},
        {"families_table.cpp", "#include \"optimizers/sft_recipes/start.h\"\n"},
        {"sft_recipes/start.h", "#include \"optimizers/runs/families.h\"\n"}},
       "(top) -> sft_recipes -> runs -> (top)\n  families_table.cpp includes optimizers/sft_recipes/start.h"
       "\n  sft_recipes/start.h includes optimizers/runs/families.h"
       "\n  runs/families.h includes optimizers/families_table.h"},
      {"commented out and other areas",
       {{"runs/a.cpp", "// #include \"optimizers/manager/pins.h\"\n#include \"manager/pins.h\"\n"},
        {"manager/pins.cpp", "#include \"optimizers/runs/a.h\"\n"}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    test::TempDir area;
    for (const auto& [path, contents] : c.files) test::spit(area / path, contents);
    EXPECT_EQ(find_cycle(read_folder_graph(area.path())), c.cycle) << c.name;
  }
}

}  // namespace
}  // namespace orvex::optimizers
