// Class, entity-relationship, requirement and block diagrams for the sweep: their sources, the
// texts each drawing must show, and what a class or entity-relationship drawing must mean (each
// multiplicity at its own end of its relation; no line through another's end mark). The texts are read from a source with the renderers' own parsers, which
// the kinds' parser tests hold to what is written; the check is that the drawing shows them.
#include <variant>

#include "../relation_lines.h"
#include "diagram/structural/block_diagram.h"
#include "diagram/structural/class_diagram.h"
#include "diagram/structural/er_diagram.h"
#include "diagram/structural/requirement_diagram.h"
#include "user_sources.h"

namespace orvex::diagram::test::sweep {
namespace {

// The words hold no digits, so the number keeps identifiers apart even when one word is picked
// twice: Order1 and Order11 come from different numbers. Callers pass the element's index, unique
// within a source.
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
    // A class skipped here has no body but still appears, because the tree of relations below
    // names every id.
    if (!r.chance(0.6)) continue;
    out += "class " + ids[i] + " {\n";
    // k is part of the name, so members stay distinct even if word() repeats: three attributes end
    // in 3, 2 and 1.
    for (int k = r.between(1, 4); k > 0; --k) out += "  +String " + r.word() + std::to_string(k) + "\n";
    for (int k = r.between(0, 3); k > 0; --k) out += "  +" + r.word() + std::to_string(k) + "(id) bool\n";
    out += "}\n";
  }
  static const std::vector<std::string> kRelations = {"<|--", "*--", "o--", "-->", "..>", "..|>", "--", ".."};
  static const std::vector<std::string> kMultiplicities = {"1", "*", "0..1", "1..*", "0..*", "many"};
  auto relation = [&](int from, int to) {
    std::string line = ids[from];
    // One draw decides for both ends, so a relation made here has two multiplicities or none, each
    // written beside its own class.
    const bool counted = r.chance(0.4);
    if (counted) line += " \"" + r.pick(kMultiplicities) + "\"";
    line += " " + r.pick(kRelations) + " ";
    if (counted) line += "\"" + r.pick(kMultiplicities) + "\" ";
    line += ids[to];
    if (r.chance(0.4)) line += " : " + (shape.long_texts ? r.phrase(2, 4) : r.word());
    out += line + "\n";
  };
  // Joins each class to one of smaller index, which gives a connected tree of n - 1 relations;
  // class 1 always hangs on class 0, since below(1) is 0.
  for (int i = 1; i < n; ++i) relation(r.below(i), i);
  // These are attempts, since equal indices are dropped: n = 12 gives 12 / 5 + 1 = 3 of them, and
  // one may repeat a pair already joined.
  for (int k = 0; k < n / 5 + 1; ++k) {
    const int a = r.below(n), b = r.below(n);
    if (a != b) relation(a, b);
  }
  // Several relations between the same two classes, either way, each with its multiplicities,
  // as a model of who owns, manages and works at what has them.
  for (int k = 0; k < n / 6 + 1; ++k) {
    const int a = r.below(n), b = r.below(n);
    if (a == b) continue;
    // Unlike the lambda above, this writes both multiplicities and a label every time, so each of
    // the two or three parallel lines carries three texts.
    for (int m = r.between(2, 3); m > 0; --m) {
      const bool back = r.chance(0.3);
      out += ids[back ? b : a] + " \"" + r.pick(kMultiplicities) + "\" " + r.pick(kRelations) + " \"" +
             r.pick(kMultiplicities) + "\" " + ids[back ? a : b] + " : " + (shape.long_texts ? r.phrase(2, 4) : r.word()) +
             "\n";
    }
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
    // Without the cast a negative char would be undefined behaviour in toupper. Digits pass
    // through unchanged, so Order3 becomes ORDER3 and stays unique.
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ids.push_back(id);
  }
  static const std::vector<std::string> kEnds = {"||--o{", "||--|{", "}o--o{", "|o--||", "}|..|{", "||--||"};
  auto relation = [&](int from, int to) {
    std::string label = shape.long_texts ? "\"" + r.phrase(2, 4) + "\"" : r.word();
    if (label.find(' ') != std::string::npos && label[0] != '"') label = "\"" + label + "\"";
    // A word such as sign-in needs quotes for its hyphen; the test of the first character keeps a
    // phrase that is already quoted from being quoted twice.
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
      // k starts at 1 or more and ends at 1, so only the last attribute can be the key and an
      // entity has at most one. er_texts asks for an attribute's type and name, not for this mark
      // or the comment after it.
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
    // Indices 2, 5, 8 and so on become elements: five nodes are r0, r1, e2, r3, r4. count() gives
    // at least three nodes, so both sorts appear in every source.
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
  // Each node after the first is the target of one relation from a node declared before it, so no
  // relation joins a node to itself or closes a loop.
  for (int i = 1; i < n; ++i) out += ids[r.below(i)] + " - " + r.pick(kRelations) + " -> " + ids[i] + "\n";
  return out;
}

// ---- block diagram -----------------------------------------------------------------------------

std::string block_source(SourceRandom& r, const SourceShape& shape) {
  const int n = r.count(shape.scale);
  const int columns = r.between(2, 5);
  std::string out = "block-beta\ncolumns " + std::to_string(columns) + "\n";
  std::vector<std::string> ids;
  // Cells taken in the current row, a wide block counting as two; the row's text is held back
  // until the row is full.
  int filled = 0;
  std::string row;
  for (int i = 0; i < n; ++i) {
    ids.push_back("b" + std::to_string(i));
    std::string block = ids.back() + "[\"" + r.label(shape) + "\"]";
    int span = 1;
    // The chance is drawn before the room is checked, so a block uses the same number of draws
    // whether or not the wide form fits. With 3 columns and 2 filled, 2 + 2 > 3 keeps it at one
    // cell, so a row never overruns its columns.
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
  // Seven single blocks in 3 columns leave one block in an unfinished row, which would be lost
  // without this.
  if (!row.empty()) out += row + "\n";
  // There is no tree here as in the other generators of this file, so a block may have no edge at
  // all.
  for (int k = 0; k < n / 2; ++k) {
    const int a = r.below(n), b = r.below(n);
    if (a != b) out += ids[a] + " --> " + ids[b] + "\n";
  }
  return out;
}

// ---- the texts each drawing must show -----------------------------------------------------------

std::vector<std::string> class_texts(const std::string& source) {
  const class_diagram::ClassDiagram d = class_diagram::parse_class_diagram(source);
  std::vector<std::string> out;
  for (const auto& [name, info] : d.classes) {
    out.push_back(name);
    for (const auto* members : {&info.attributes, &info.methods}) out.insert(out.end(), members->begin(), members->end());
    if (info.annotation) out.push_back(class_diagram::annotation_display(*info.annotation));
  }
  for (const class_diagram::ClassRelation& r : d.relations) {
    // A multiplicity or label that is absent adds no text. Repeats are kept: two ends marked 1 put
    // it in the list twice.
    for (const auto* text : {&r.from_cardinality, &r.label, &r.to_cardinality}) {
      if (*text) out.push_back(**text);
    }
  }
  return out;
}

std::vector<std::string> er_texts(const std::string& source) {
  const er_diagram::ErDiagram d = er_diagram::parse_er_diagram(source);
  std::vector<std::string> out;
  for (const auto& [name, entity] : d.entities) {
    out.push_back(name);
    for (const er_diagram::Attribute& a : entity.attributes) {
      out.push_back(a.type);
      out.push_back(a.name);
    }
  }
  // A quoted label is drawn without its quotes.
  for (const er_diagram::Relationship& r : d.relationships) {
    // The size is tested first because front() and back() need a non-empty string, and so that a
    // lone quote mark is not taken for a pair. A quoted sign-in has 9 characters, and substr(1, 7)
    // gives the bare word.
    const bool quoted = r.label.size() >= 2 && r.label.front() == '"' && r.label.back() == '"';
    out.push_back(quoted ? r.label.substr(1, r.label.size() - 2) : r.label);
  }
  return out;
}

std::vector<std::string> requirement_texts(const std::string& source) {
  const requirement_diagram::RequirementDiagram d = requirement_diagram::parse_requirement_diagram(source);
  std::vector<std::string> out;
  for (const auto& [name, node] : d.nodes) {
    out.push_back(name);
    // get_if gives null when the node holds another type, and std::get below throws unless that
    // type is ElementNode, so a further node type would need its own branch.
    if (const auto* r = std::get_if<requirement_diagram::RequirementNode>(&node)) {
      for (const std::string* value : {&r->id, &r->text, &r->risk, &r->verify_method}) out.push_back(*value);
    } else {
      const auto& e = std::get<requirement_diagram::ElementNode>(node);
      out.push_back(e.type);
      out.push_back(e.doc_ref);
    }
  }
  for (const requirement_diagram::Relation& r : d.relations) out.push_back(r.relation_type);
  return out;
}

std::vector<std::string> block_texts(const std::string& source) {
  const block_diagram::BlockDiagram d = block_diagram::parse_block_beta(source);
  std::vector<std::string> out;
  // A block without a label is expected to show its id. count() is asked first because at() throws
  // on a missing key.
  for (const std::string& id : d.order) out.push_back(d.labels.count(id) ? d.labels.at(id) : id);
  return out;
}

// ---- what a class drawing must mean ----------------------------------------------------------------

std::vector<DrawingFault> class_meaning(const std::string& source, const std::string& svg) {
  std::vector<DrawingFault> out;
  for (std::string& what : class_end_text_faults(source, svg)) out.push_back({FaultSort::WrongMeaning, std::move(what)});
  return out;
}

// An entity-relationship drawing's cardinalities are its end marks: no other relation's line may
// run through one, which would hide what it says.
std::vector<DrawingFault> er_meaning(const std::string&, const std::string& svg) {
  std::vector<DrawingFault> out;
  // The marks are judged from the drawing alone; the unnamed source parameter is there to fit the
  // signature of KindSweep::meaning.
  for (std::string& what : er_marks_crossed(svg)) out.push_back({FaultSort::WrongMeaning, std::move(what)});
  return out;
}

}  // namespace

std::vector<KindSweep> structural_sweeps() {
  // Relation paths are the lines that join boxes.
  DrawingReading relations;
  relations.role = [](const DrawnShape& s) -> std::optional<Role> {
    // A line element counts only if it carries a mark, while the next test takes an unfilled,
    // stroked path with or without one. Shapes that match neither get no role from here.
    if ((s.name == "path" || s.name == "line") && !s.filled && s.stroked && s.marked) return Role::Line;
    if (s.name == "path" && !s.filled && s.stroked) return Role::Line;
    return std::nullopt;
  };
  // The name also feeds sweep_seed, so renaming a kind changes its sources. The requirement and
  // block kinds leave meaning empty, and calling an empty std::function throws, so a caller has to
  // test it first.
  return {
      {"class", class_source, relations, true, class_texts, class_meaning},
      {"er", er_source, relations, true, er_texts, er_meaning},
      {"requirement", requirement_source, relations, true, requirement_texts},
      {"block", block_source, relations, true, block_texts},
  };
}

}  // namespace orvex::diagram::test::sweep
