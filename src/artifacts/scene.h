// The systems scene: the JSON source of a "systems" visual, which places labelled groups, boxes
// (nodes), connectors (edges) and notes on a canvas of fixed pixel size. Every item carries its
// own coordinates; nothing here lays anything out. A dynamic scene adds a running time, a poster
// time, beats and a timeline of changes.
//
// The records are read-only values: Scene::deserialize reads a text strictly (an unknown key, a
// repeated key or a missing required key refuses the whole document, with the reader's message
// and its line and column). The gate in scene_validation.h bounds the text first and checks the
// rules after reading; a parsed scene lives for one call. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::artifacts::systems {

/// The media type of a scene's content.
inline constexpr std::string_view kSystemsMediaType = "application/vnd.orvex.systems+json";
inline constexpr std::string_view kStaticTemplate = "diagram.systems.v1";
inline constexpr std::string_view kDynamicTemplate = "diagram.systems.dynamic.v1";

enum class TemplateKind { Static, Dynamic };

/// Static for "diagram.systems.v1", dynamic for "diagram.systems.dynamic.v1", nothing for any
/// other id (compared exactly: no case folding, no trimming).
std::optional<TemplateKind> template_kind(std::string_view template_id);

/// The defaults the reader applies.
std::string default_theme();   ///< "light"
std::string default_route();   ///< "orthogonal"
std::string default_easing();  ///< "ease-in-out"
/// The length of a timeline change that gives none.
inline constexpr std::uint64_t kDefaultTransitionMs = 600;

struct Canvas {
  double width = 0;
  double height = 0;
};

/// A labelled region, drawn behind everything else.
struct Group {
  std::string id;
  double x = 0, y = 0, width = 0, height = 0;
  std::optional<std::string> label;
  std::optional<std::string> style;
  bool visible = true;
  double opacity = 1;
};

/// A box with a label; line feeds in the label break it into lines.
struct Node {
  std::string id;
  double x = 0, y = 0, width = 0, height = 0;
  std::string label;
  /// Id of the group the box lies in.
  std::optional<std::string> group;
  std::optional<std::string> style;
  bool visible = true;
  double opacity = 1;
};

/// A connector from one node to another.
struct Edge {
  /// Needed only to target the edge from the timeline.
  std::optional<std::string> id;
  std::string from;
  std::string to;
  std::optional<std::string> label;
  /// "orthogonal" or "straight".
  std::string route = default_route();
  std::optional<std::string> style;
  /// Draws an arrowhead at the `to` end.
  bool directed = true;
  bool visible = true;
  double opacity = 1;
};

/// A one-line text box, 38 pixels high.
struct Note {
  std::optional<std::string> id;
  double x = 0, y = 0, width = 0;
  std::string text;
  std::optional<std::string> style;
  bool visible = true;
  double opacity = 1;
};

/// One step of a dynamic scene; beats have an id space of their own.
struct Beat {
  std::string id;
  std::uint64_t at_ms = 0;
  std::optional<std::uint64_t> duration_ms;
  std::string caption;
  std::optional<std::string> description;
};

/// The new values of one timeline change. x, y and opacity move gradually; the rest switch.
struct Changes {
  std::optional<bool> visible;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> opacity;
  /// True gives the target the style "accent" (a style in the same change wins).
  std::optional<bool> emphasis;
  std::optional<std::string> style;
};

/// One change of one item (group, node, edge or note) over time.
struct TimelineItem {
  std::uint64_t at_ms = 0;
  /// 0 makes the change immediate.
  std::uint64_t duration_ms = kDefaultTransitionMs;
  std::string easing = default_easing();
  std::string target;
  Changes changes;
};

/// Authoring preferences; checked in dynamic scenes only, otherwise not acted on.
struct DesignRules {
  std::optional<std::string> font_family;
  std::optional<double> spacing;
  std::optional<std::string> easing;
};

struct Scene {
  /// Only 1 is valid (checked by the gate); the reader refuses values above 255.
  std::uint8_t version = 0;
  std::optional<std::string> title;
  std::string theme = default_theme();
  Canvas canvas;
  std::vector<Group> groups;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Note> notes;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint64_t> poster_time_ms;
  std::vector<Beat> beats;
  std::vector<TimelineItem> timeline;
  /// "poster" or "final": recorded by the registry, not otherwise acted on.
  std::optional<std::string> reduced_motion;
  std::optional<DesignRules> design_rules;

  /// Reads a whole JSON text. Throws orvex::Error (json::JsonError) with the reader's message,
  /// "... at line L column C".
  static Scene deserialize(std::string_view text);
};

}  // namespace orvex::artifacts::systems
