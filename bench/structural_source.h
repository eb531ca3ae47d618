// Crowded requirement, class and entity-relationship diagrams for the renderer's benchmark: n
// boxes and m relations between random pairs, from a fixed seed, so that a size always gives the
// same text. Boxes carry a few lines each, relations labels (and class relations multiplicities),
// as users write them; every box has at least one relation, and a pair may be joined twice.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orvex::bench {

namespace structural_detail {

// Raw numbers only: the standard engine is the same everywhere, its distributions are not.
class Pick {
 public:
  explicit Pick(std::uint32_t seed) : engine_(seed) {}
  int below(int n) { return n <= 1 ? 0 : static_cast<int>(engine_() % static_cast<std::uint32_t>(n)); }
  template <class T>
  const T& of(const std::vector<T>& from) { return from[static_cast<std::size_t>(below(static_cast<int>(from.size())))]; }

 private:
  std::mt19937 engine_;
};

// m pairs over n boxes: first a tree (each box joined to an earlier one), then random pairs.
inline std::vector<std::pair<int, int>> pairs(Pick& pick, int n, int m) {
  std::vector<std::pair<int, int>> out;
  for (int i = 1; i < n && static_cast<int>(out.size()) < m; ++i) out.emplace_back(pick.below(i), i);
  while (static_cast<int>(out.size()) < m) {
    const int a = pick.below(n), b = pick.below(n);
    if (a != b) out.emplace_back(a, b);
  }
  return out;
}

inline const std::vector<std::string>& words() {
  static const std::vector<std::string> w = {"order", "payment", "account", "report", "queue", "session", "token",
                                             "review", "release", "ledger", "sensor", "gateway", "schedule", "audit"};
  return w;
}

}  // namespace structural_detail

/// A requirement diagram of `nodes` blocks (two requirements to one element) and `relations`
/// relations.
inline std::string requirement_source(int nodes, int relations, std::uint32_t seed = 135) {
  structural_detail::Pick pick(seed);
  static const std::vector<std::string> kTypes = {"satisfies", "verifies", "traces", "contains", "derives", "refines",
                                                  "copies"};
  static const std::vector<std::string> kRisks = {"low", "medium", "high"};
  static const std::vector<std::string> kMethods = {"analysis", "inspection", "test", "demonstration"};
  const auto& w = structural_detail::words();
  std::string text = "requirementDiagram\n";
  auto id = [](int i) { return (i % 3 == 2 ? "e" : "r") + std::to_string(i); };
  for (int i = 0; i < nodes; ++i) {
    if (i % 3 == 2) {
      text += "element " + id(i) + " {\n  type: " + pick.of(w) + " service\n}\n";
    } else {
      text += "requirement " + id(i) + " {\n  id: " + std::to_string(i + 1) + "\n  text: the " + pick.of(w) +
              " keeps its " + pick.of(w) + "\n  risk: " + pick.of(kRisks) + "\n  verifymethod: " + pick.of(kMethods) +
              "\n}\n";
    }
  }
  for (const auto& [a, b] : structural_detail::pairs(pick, nodes, relations)) {
    text += id(a) + " - " + pick.of(kTypes) + " -> " + id(b) + "\n";
  }
  return text;
}

/// A class diagram of `classes` classes (each with a few members) and `relations` relations, two
/// in five with multiplicities at both ends and one in three labelled.
inline std::string class_source(int classes, int relations, std::uint32_t seed = 135) {
  structural_detail::Pick pick(seed);
  static const std::vector<std::string> kOperators = {"<|--", "*--", "o--", "-->", "..>", "..|>", "--", ".."};
  static const std::vector<std::string> kMultiplicities = {"1", "*", "0..1", "1..*", "0..*"};
  const auto& w = structural_detail::words();
  std::string text = "classDiagram\n";
  auto id = [](int i) { return "Class" + std::to_string(i); };
  for (int i = 0; i < classes; ++i) {
    text += "class " + id(i) + " {\n  +String " + pick.of(w) + "\n  -int " + pick.of(w) + "Count\n  +" + pick.of(w) +
            "(id) bool\n}\n";
  }
  for (const auto& [a, b] : structural_detail::pairs(pick, classes, relations)) {
    const bool counted = pick.below(5) < 2;
    std::string line = id(a);
    if (counted) line += " \"" + pick.of(kMultiplicities) + "\"";
    line += " " + pick.of(kOperators) + " ";
    if (counted) line += "\"" + pick.of(kMultiplicities) + "\" ";
    line += id(b);
    if (pick.below(3) == 0) line += " : " + pick.of(w);
    text += line + "\n";
  }
  return text;
}

/// An entity-relationship diagram of `entities` entities (each with a few attributes) and
/// `relations` labelled relationships.
inline std::string er_source(int entities, int relations, std::uint32_t seed = 135) {
  structural_detail::Pick pick(seed);
  static const std::vector<std::string> kEnds = {"||--o{", "||--|{", "}o--o{", "|o--||", "}|..|{", "||--||"};
  const auto& w = structural_detail::words();
  std::string text = "erDiagram\n";
  auto id = [](int i) { return "ENTITY" + std::to_string(i); };
  for (int i = 0; i < entities; ++i) {
    text += id(i) + " {\n  string id PK\n  string " + pick.of(w) + "\n  int " + pick.of(w) + "_count\n}\n";
  }
  for (const auto& [a, b] : structural_detail::pairs(pick, entities, relations)) {
    text += id(a) + " " + pick.of(kEnds) + " " + id(b) + " : " + pick.of(w) + "\n";
  }
  return text;
}

}  // namespace orvex::bench
