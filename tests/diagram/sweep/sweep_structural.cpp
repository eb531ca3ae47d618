// Class, entity-relationship, requirement and block diagrams for the sweep.
#include "user_sources.h"

namespace orvex::diagram::test::sweep {
namespace {

std::string identifier(SourceRandom& r, int number) {
  std::string w = r.pick(std::vector<std::string>{"Account", "Order", "Payment", "Invoice", "Report", "Queue", "Worker",
                                                   "Cache", "Session", "Token", "Review", "Release", "Customer",
                                                   "Supplier", "Ledger", "Sensor", "Gateway", "Schedule"});
  return w + std::to_string(number);
}

// ---- class diagram -----------------------------------------------------------------------------

std::string class_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  std::string out = "classDiagram\n";
  if (r.chance(0.3)) out += "direction LR\n";
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) ids.push_back(identifier(r, i));
  for (int i = 0; i < n; ++i) {
    if (!r.chance(0.6)) continue;
    out += "class " + ids[i] + " {\n";
    for (int k = r.between(1, 4); k > 0; --k) out += "  +String " + r.word() + std::to_string(k) + "\n";
    for (int k = r.between(0, 3); k > 0; --k) out += "  +" + r.word() + std::to_string(k) + "(id) bool\n";
    out += "}\n";
  }
  static const std::vector<std::string> kRelations = {"<|--", "*--", "o--", "-->", "..>", "..|>", "--", ".."};
  static const std::vector<std::string> kMultiplicities = {"1", "*", "0..1", "1..*", "0..*", "many"};
  auto relation = [&](int from, int to) {
    std::string line = ids[from];
    const bool counted = r.chance(0.4);
    if (counted) line += " \"" + r.pick(kMultiplicities) + "\"";
    line += " " + r.pick(kRelations) + " ";
    if (counted) line += "\"" + r.pick(kMultiplicities) + "\" ";
    line += ids[to];
    if (r.chance(0.4)) line += " : " + (shape.long_texts ? r.phrase(2, 4) : r.word());
    out += line + "\n";
  };
  for (int i = 1; i < n; ++i) relation(r.below(i), i);
  for (int k = 0; k < n / 5 + 1; ++k) {
    const int a = r.below(n), b = r.below(n);
    if (a != b) relation(a, b);
  }
  return out;
}

// ---- entity-relationship diagram ---------------------------------------------------------------

std::string er_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  std::string out = "erDiagram\n";
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    std::string id = identifier(r, i);
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ids.push_back(id);
  }
  static const std::vector<std::string> kEnds = {"||--o{", "||--|{", "}o--o{", "|o--||", "}|..|{", "||--||"};
  auto relation = [&](int from, int to) {
    std::string label = shape.long_texts ? "\"" + r.phrase(2, 4) + "\"" : r.word();
    if (label.find(' ') != std::string::npos && label[0] != '"') label = "\"" + label + "\"";
    if (label.find_first_of("-") != std::string::npos && label[0] != '"') label = "\"" + label + "\"";
    out += ids[from] + " " + r.pick(kEnds) + " " + ids[to] + " : " + label + "\n";
  };
  for (int i = 1; i < n; ++i) relation(r.below(i), i);
  for (int k = 0; k < n / 6; ++k) {
    const int a = r.below(n), b = r.below(n);
    if (a != b) relation(a, b);
  }
  for (int i = 0; i < n; ++i) {
    if (!r.chance(0.5)) continue;
    out += ids[i] + " {\n";
    for (int k = r.between(1, 5); k > 0; --k) {
      out += "  string " + r.pick(std::vector<std::string>{"name", "id", "total", "created", "status"}) +
             std::to_string(k);
      if (k == 1 && r.chance(0.5)) out += " PK";
      if (shape.long_texts && r.chance(0.4)) out += " \"" + r.phrase(2, 5) + "\"";
      out += "\n";
    }
    out += "}\n";
  }
  return out;
}

// ---- requirement diagram -----------------------------------------------------------------------

std::string requirement_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  std::string out = "requirementDiagram\n";
  static const std::vector<std::string> kRisks = {"low", "medium", "high"};
  static const std::vector<std::string> kMethods = {"analysis", "inspection", "test", "demonstration"};
  static const std::vector<std::string> kRelations = {"satisfies", "verifies", "traces", "contains", "derives",
                                                      "refines", "copies"};
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    const bool element = i % 3 == 2;
    ids.push_back((element ? "e" : "r") + std::to_string(i));
    if (element) {
      out += "element " + ids.back() + " {\ntype: " + (shape.long_texts ? r.phrase(2, 4) : r.word()) + "\n}\n";
    } else {
      out += "requirement " + ids.back() + " {\nid: " + std::to_string(i + 1) + "\ntext: " +
             (shape.long_texts ? r.phrase(6, 14) : r.phrase(1, 3)) + "\nrisk: " + r.pick(kRisks) +
             "\nverifymethod: " + r.pick(kMethods) + "\n}\n";
    }
  }
  for (int i = 1; i < n; ++i) out += ids[r.below(i)] + " - " + r.pick(kRelations) + " -> " + ids[i] + "\n";
  return out;
}

// ---- block diagram -----------------------------------------------------------------------------

std::string block_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  const int columns = r.between(2, 5);
  std::string out = "block-beta\ncolumns " + std::to_string(columns) + "\n";
  std::vector<std::string> ids;
  int filled = 0;
  std::string row;
  for (int i = 0; i < n; ++i) {
    ids.push_back("b" + std::to_string(i));
    std::string block = ids.back() + "[\"" + r.label(shape) + "\"]";
    int span = 1;
    if (r.chance(0.15) && filled + 2 <= columns) span = 2;
    if (span > 1) block += ":" + std::to_string(span);
    row += (row.empty() ? "" : " ") + block;
    filled += span;
    if (filled >= columns) {
      out += row + "\n";
      row.clear();
      filled = 0;
    }
  }
  if (!row.empty()) out += row + "\n";
  for (int k = 0; k < n / 2; ++k) {
    const int a = r.below(n), b = r.below(n);
    if (a != b) out += ids[a] + " --> " + ids[b] + "\n";
  }
  return out;
}

}  // namespace

std::vector<KindSweep> structural_sweeps() {
  // Relation paths are the lines that join boxes.
  DrawingReading relations;
  relations.role = [](const DrawnShape& s) -> std::optional<Role> {
    if ((s.name == "path" || s.name == "line") && !s.filled && s.stroked && s.marked) return Role::Line;
    if (s.name == "path" && !s.filled && s.stroked) return Role::Line;
    return std::nullopt;
  };
  return {
      {"class", class_source, relations},
      {"er", er_source, relations},
      {"requirement", requirement_source, relations},
      {"block", block_source, relations},
  };
}

}  // namespace orvex::diagram::test::sweep
