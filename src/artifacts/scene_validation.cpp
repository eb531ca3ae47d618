/*
 * Checks scene text and either returns the parsed Scene or throws at the first broken rule.
 * parse_and_validate bounds the raw text, reads it, then checks the canvas, groups, nodes, edges
 * and notes, gathering their ids in one set; a dynamic scene goes on to check_dynamic, which uses
 * that set to resolve timeline targets. The order matters, since later steps rely on limits and
 * values that earlier ones have established. authoring_findings runs the same gate first and then
 * only reports, using rough estimates of how much text fits a box.
 */
#include "artifacts/scene_validation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/error.h"
#include "core/text.h"

namespace orvex::artifacts::systems {
namespace {

constexpr std::array<std::string_view, 8> kStyles = {"solid",   "muted",   "dashed",  "accent",
                                                     "warning", "success", "missing", "unproven"};
constexpr std::array<std::string_view, 6> kEasings = {"linear",      "ease-in",    "ease-out",
                                                      "ease-in-out", "step-start", "step-end"};
// Kept in lower case because safe_text compares them with a lowered copy of the text.
constexpr std::array<std::string_view, 6> kUnsafeMarkers = {"javascript:", "http://", "https://",
                                                            "data:",       "file:",   "@import"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

void opacity_rule(double value) {
  // The finite test is needed for NaN, which is neither below 0 nor above 1 and would pass the two
  // comparisons.
  if (!std::isfinite(value) || value < 0 || value > 1) throw Error("opacity must be between 0 and 1");
}

void optional_text(const std::optional<std::string>& text) {
  if (text) safe_text(*text);
}

// The note's box as the gate sees it: its top edge on the canvas and a height of 1, so the drawn
// 38-pixel box may reach below the canvas.
void note_rect(std::string_view name, double x, double y, double width, double canvas_width, double canvas_height) {
  finite_axis("x", x);
  finite_axis("y", y);
  finite_axis("width", width);
  if (y + 1 > canvas_height || x < 0 || y < 0 || width <= 0 || x + width > canvas_width) {
    throw Error(std::string(name) + " rectangle falls outside canvas");
  }
}

// Stops at the largest value instead of wrapping, so a huge sum still compares as too late: 5
// below the maximum plus 10 gives the maximum, not 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Expects duration_ms to be present, which check_dynamic has made sure of. item_ids holds groups
// and nodes, plus the edges and notes that carry an id, so an item without one cannot be a target.
void check_timeline(const Scene& scene, const std::unordered_set<std::string>& item_ids) {
  const std::uint64_t duration = *scene.duration_ms;
  const TimelineItem* previous = nullptr;
  for (const TimelineItem& item : scene.timeline) {
    // Equal start times are allowed and keep their list order, which is the order the poster frame
    // applies them in.
    if (item.at_ms > duration || (previous && item.at_ms < previous->at_ms)) {
      throw Error("timeline must be ordered within durationMs");
    }
    // Ending exactly at the scene's end is allowed: in a scene of 5000, a change at 4500 may last
    // 500 but not 501.
    if (item.duration_ms > kMaxTransitionMs || saturating_add(item.at_ms, item.duration_ms) > duration) {
      throw Error("timeline transition must end within durationMs and be at most 60000ms");
    }
    if (!one_of(kEasings, item.easing)) throw Error("unsupported timeline easing " + in_quotes(item.easing));
    if (!item_ids.contains(item.target)) throw Error("timeline references missing target " + item.target);
    if (item.changes.opacity) opacity_rule(*item.changes.opacity);
    if (item.changes.x) finite_axis("timeline x", *item.changes.x);
    if (item.changes.y) finite_axis("timeline y", *item.changes.y);
    valid_style(item.changes.style);
    // Runs after the finite checks, so a bad number is reported as a timeline axis and not as a
    // rectangle.
    validate_timeline_geometry(scene, item);
    previous = &item;
  }
}

// The duration is settled first because the poster, beat and timeline checks all compare against
// it.
void check_dynamic(const Scene& scene, const std::unordered_set<std::string>& item_ids) {
  if (!scene.duration_ms) throw Error("dynamic systems scene requires durationMs");
  if (*scene.duration_ms < kMinDurationMs || *scene.duration_ms > kMaxDurationMs) {
    throw Error("durationMs must be between 100 and 600000");
  }
  if (!scene.poster_time_ms) throw Error("dynamic systems scene requires posterTimeMs");
  if (*scene.poster_time_ms > *scene.duration_ms) throw Error("posterTimeMs exceeds durationMs");
  if (scene.beats.empty()) throw Error("dynamic systems scene requires at least one beat");

  // Beats have their own id set, so a beat may share its id with a scene item but not with another
  // beat.
  std::unordered_set<std::string> beat_ids;
  const Beat* previous = nullptr;
  for (const Beat& beat : scene.beats) {
    valid_id(beat.id);
    unique(beat_ids, beat.id);
    safe_text(beat.caption);
    optional_text(beat.description);
    if (beat.at_ms > *scene.duration_ms || (previous && beat.at_ms < previous->at_ms)) {
      throw Error("beats must be ordered within durationMs");
    }
    previous = &beat;
  }

  if (!scene.reduced_motion || (*scene.reduced_motion != "poster" && *scene.reduced_motion != "final")) {
    throw Error("dynamic systems scene requires reducedMotion poster or final");
  }
  check_timeline(scene, item_ids);
  if (scene.design_rules) {
    optional_text(scene.design_rules->font_family);
    optional_text(scene.design_rules->easing);
    if (scene.design_rules->spacing) finite_axis("spacing", *scene.design_rules->spacing);
  }
}

// Strict comparisons let nodes touch: with one spanning x 0 to 100 and the next starting at 100,
// 100 < 100 fails and there is no overlap.
bool overlaps(const Node& a, const Node& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

std::string finding_count(std::size_t n) { return std::to_string(n); }

// Estimates how many units fit along a length after the margin, and never answers less than 1. A
// width of 120 with margin 24 and 8.68 per unit gives 96 / 8.68, so 11. The floor keeps a box
// smaller than its margin from giving a negative length.
std::size_t fitting(double length, double margin, double floor, double per_unit) {
  const double units = std::floor(std::max(length - margin, floor) / per_unit);
  return units < 1 ? 1 : static_cast<std::size_t>(units);
}

}  // namespace

void valid_id(std::string_view id) {
  // Compares plain ASCII ranges, so the result does not depend on the locale and bytes of
  // multi-byte characters are refused.
  const bool ok = !id.empty() && id.size() <= kMaxIdBytes && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
  if (!ok) throw Error("invalid systems item id " + in_quotes(id));
}

void unique(std::unordered_set<std::string>& ids, const std::string& id) {
  // insert reports false when the id was already present, so one lookup both tests and records it.
  if (!ids.insert(id).second) throw Error("duplicate systems item id " + in_quotes(id));
}

void valid_style(const std::optional<std::string>& style) {
  if (style && !one_of(kStyles, *style)) throw Error("unsupported systems style " + in_quotes(*style));
}

void finite_axis(std::string_view name, double value) {
  // NaN would slip past the magnitude test, since comparisons with it are false, so finiteness is
  // tested separately.
  if (!std::isfinite(value) || std::fabs(value) > kCoordinateBound) {
    throw Error(std::string(name) + " must be finite and within 16384");
  }
}

void rect(std::string_view id, double x, double y, double width, double height, double canvas_width,
          double canvas_height) {
  // The axes are checked before the sums below, so x + width is computed from finite, bounded
  // numbers.
  finite_axis("x", x);
  finite_axis("y", y);
  finite_axis("width", width);
  finite_axis("height", height);
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > canvas_width || y + height > canvas_height) {
    throw Error(std::string(id) + " rectangle falls outside canvas");
  }
}

void safe_text(std::string_view text) {
  const bool unsafe = [&] {
    // Tested first so that the lowered copy made below stays within the size limit.
    if (text.size() > kMaxTextBytes) return true;
    // The explicit length 3 is required: without it the view would end at the leading NUL and
    // search for nothing.
    if (text.find_first_of(std::string_view("\0<>", 3)) != std::string_view::npos) return true;
    const std::string lower = ascii_lower(text);
    // A marker counts anywhere in the text, even inside a longer word: "Metadata: v2" contains
    // "data:" and is refused.
    return std::any_of(kUnsafeMarkers.begin(), kUnsafeMarkers.end(),
                       [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
  }();
  if (unsafe) throw Error("systems text contains unsafe markup, URL, or excessive content");
}

// Tests the place a change moves its target to, with an axis the change leaves out taken from the
// scene as written. Earlier moves need no replay, because the canvas test treats x and y
// separately and sizes do not change. Positions on the way lie between two accepted ones and so
// fit as well.
void validate_timeline_geometry(const Scene& scene, const TimelineItem& item) {
  const Changes& c = item.changes;
  if (!c.x && !c.y) return;
  const auto moved = [&](double x, double y) { return std::pair(c.x.value_or(x), c.y.value_or(y)); };
  const double cw = scene.canvas.width;
  const double ch = scene.canvas.height;
  for (const Node& node : scene.nodes) {
    if (node.id != item.target) continue;
    const auto [x, y] = moved(node.x, node.y);
    return rect(item.target, x, y, node.width, node.height, cw, ch);
  }
  for (const Group& group : scene.groups) {
    if (group.id != item.target) continue;
    const auto [x, y] = moved(group.x, group.y);
    return rect(item.target, x, y, group.width, group.height, cw, ch);
  }
  for (const Note& note : scene.notes) {
    if (note.id != item.target) continue;
    const auto [x, y] = moved(note.x, note.y);
    return note_rect(item.target, x, y, note.width, cw, ch);
  }
  // Reached when the target is an edge, since check_timeline has already refused unknown targets.
  throw Error("timeline target " + item.target + " does not support geometry changes");
}

std::unordered_set<std::string> node_ids(const Scene& scene) {
  std::unordered_set<std::string> ids;
  for (const Node& node : scene.nodes) ids.insert(node.id);
  return ids;
}

// The pointers refer into the given vector, so the index is valid only while that vector lives and
// is not resized.
std::unordered_map<std::string, const Node*> node_index(const std::vector<Node>& nodes) {
  std::unordered_map<std::string, const Node*> index;
  for (const Node& node : nodes) index.emplace(node.id, &node);
  return index;
}

Scene parse_and_validate(std::string_view text, bool dynamic) {
  // Both raw text checks come before reading, so the reader gets input of bounded size.
  if (text.size() > kMaxSceneBytes) throw Error("systems scene exceeds 131072 bytes");
  if (text.find('\0') != std::string_view::npos) throw Error("systems scene must not contain NUL");
  Scene scene;
  try {
    scene = Scene::deserialize(text);
  } catch (const Error& e) {
    // Replaces the reader's message with one fixed sentence and attaches the original error as its
    // cause.
    throw Error("systems scene must be valid bounded JSON").caused_by(e);
  }
  if (scene.version != 1) throw Error("systems scene version must be 1");

  const double cw = scene.canvas.width;
  const double ch = scene.canvas.height;
  finite_axis("width", cw);
  finite_axis("height", ch);
  if (cw <= 0 || ch <= 0) throw Error("canvas rectangle falls outside canvas");
  // The sides are bounded one by one above, but 16384 by 16384 would still be far too large an
  // area. 8000 by 4000 is exactly 32,000,000 and passes.
  if (cw * ch > kMaxCanvasArea) throw Error("systems canvas exceeds 32 megapixels");
  if (scene.theme != "light" && scene.theme != "technical-dark") throw Error("theme must be light or technical-dark");
  const std::size_t items = scene.groups.size() + scene.nodes.size() + scene.edges.size() + scene.notes.size();
  // This limit also bounds the pairwise overlap test below: 512 nodes make 130,816 pairs.
  if (items > kMaxItems) throw Error("systems scene exceeds 512 items");
  if (scene.timeline.size() > kMaxTimelineItems) throw Error("systems timeline exceeds 2000 changes");
  optional_text(scene.title);

  // One set for groups, nodes, edges and notes, so a timeline target names exactly one item.
  std::unordered_set<std::string> item_ids;
  for (const Group& g : scene.groups) {
    valid_id(g.id);
    unique(item_ids, g.id);
    rect(g.id, g.x, g.y, g.width, g.height, cw, ch);
    optional_text(g.label);
    valid_style(g.style);
    opacity_rule(g.opacity);
  }
  for (const Node& n : scene.nodes) {
    valid_id(n.id);
    unique(item_ids, n.id);
    rect(n.id, n.x, n.y, n.width, n.height, cw, ch);
    safe_text(n.label);
    valid_style(n.style);
    opacity_rule(n.opacity);
    // Ends the checks for a node without a group, so a rule for all nodes belongs before this
    // line.
    if (!n.group) continue;
    const auto group = std::find_if(scene.groups.begin(), scene.groups.end(),
                                    [&](const Group& g) { return g.id == *n.group; });
    if (group == scene.groups.end()) throw Error("node " + n.id + " references missing group " + *n.group);
    // Sharing a border with the group is allowed. Both rectangles have already passed rect, so the
    // sums are finite.
    if (n.x < group->x || n.y < group->y || n.x + n.width > group->x + group->width ||
        n.y + n.height > group->y + group->height) {
      throw Error("node " + n.id + " falls outside group " + *n.group);
    }
  }
  for (std::size_t i = 0; i < scene.nodes.size(); ++i) {
    for (std::size_t j = i + 1; j < scene.nodes.size(); ++j) {
      if (overlaps(scene.nodes[i], scene.nodes[j])) {
        throw Error("nodes " + scene.nodes[i].id + " and " + scene.nodes[j].id + " overlap");
      }
    }
  }
  const std::unordered_set<std::string> endpoints = node_ids(scene);
  for (const Edge& e : scene.edges) {
    // Ends are looked up among node ids alone, so an edge cannot start or finish at a group or
    // note. This is also what lets the renderer look up both ends without a test.
    if (!endpoints.contains(e.from) || !endpoints.contains(e.to)) {
      throw Error("edge references missing node: " + e.from + " -> " + e.to);
    }
    if (e.from == e.to) throw Error("self edges are not supported: " + e.from);
    if (e.id) {
      valid_id(*e.id);
      unique(item_ids, *e.id);
    }
    optional_text(e.label);
    valid_style(e.style);
    opacity_rule(e.opacity);
    if (e.route != "orthogonal" && e.route != "straight") throw Error("edge route must be orthogonal or straight");
  }
  for (const Note& note : scene.notes) {
    // A note's id is optional and is checked later, so the message uses the fixed name "note".
    note_rect("note", note.x, note.y, note.width, cw, ch);
    safe_text(note.text);
    valid_style(note.style);
    opacity_rule(note.opacity);
    if (note.id) {
      valid_id(*note.id);
      unique(item_ids, *note.id);
    }
  }

  // Static scenes end here, and the timeline rules never run for them.
  if (!dynamic) {
    if (scene.duration_ms || !scene.beats.empty() || !scene.timeline.empty()) {
      throw Error("static systems scenes cannot contain a timeline");
    }
    return scene;
  }
  check_dynamic(scene, item_ids);
  return scene;
}

void validate_source(std::string_view text, bool dynamic) { (void)parse_and_validate(text, dynamic); }

std::vector<std::string> authoring_findings(std::string_view text, bool dynamic) {
  const Scene scene = parse_and_validate(text, dynamic);
  std::vector<std::string> findings;
  // Counts visibility as the scene states it at the start; timeline changes are not applied.
  const auto visible = [](const auto& items) {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const auto& item) { return item.visible; }));
  };
  const std::size_t nodes = visible(scene.nodes);
  const std::size_t notes = visible(scene.notes);
  const std::size_t edges = visible(scene.edges);
  // Either limit is enough: 10 nodes with 5 notes make 15 and are reported although the nodes
  // alone are not.
  if (nodes > 12 || nodes + notes > 14) {
    findings.push_back("high_density: poster begins with " + finding_count(nodes) + " visible nodes and " +
                       finding_count(notes) +
                       " visible notes; prefer progressive disclosure and roughly 5\u20137 focal elements per beat");
  }
  if (edges > 16) {
    findings.push_back("edge_density: poster begins with " + finding_count(edges) +
                       " visible edges; group or stage relationships across beats");
  }
  // Hidden nodes are measured too, since a timeline change may show them later.
  for (const Node& node : scene.nodes) {
    // Characters per line times lines: a node of 120 by 60 holds 11 * 2 = 22 characters.
    const std::size_t capacity = fitting(node.width, 24, 14, 8.68) * fitting(node.height, 18, 14, 18.2);
    const std::size_t length = scalar_count(node.label);
    if (length > capacity) {
      findings.push_back("label_truncation:" + node.id + ": " + finding_count(length) +
                         " characters exceed the estimated " + finding_count(capacity) + "-character node capacity");
    }
  }
  for (std::size_t i = 0; i < scene.notes.size(); ++i) {
    const Note& note = scene.notes[i];
    // Assumes two lines of text: a width of 200 gives 176 / 7.44, so 23 a line and 46 in all.
    const std::size_t capacity = 2 * fitting(note.width, 24, 12, 7.44);
    const std::size_t length = scalar_count(note.text);
    if (length > capacity) {
      const std::string name = note.id ? *note.id : (i == 0 ? "note" : "unnamed-note");
      findings.push_back("note_truncation:" + name + ": " + finding_count(length) + " characters exceed the estimated " +
                         finding_count(capacity) + "-character note capacity");
    }
  }
  for (const Edge& edge : scene.edges) {
    if (edge.label && scalar_count(*edge.label) > 24) {
      findings.push_back("edge_label_truncation:" + edge.from + "->" + edge.to +
                         ": keep connector captions at 24 characters or fewer");
    }
  }
  return findings;
}

}  // namespace orvex::artifacts::systems
