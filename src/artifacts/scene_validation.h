// The one gate every systems scene passes before it is stored, rendered or reviewed, and the
// advisory authoring findings for a scene that passes. parse_and_validate bounds the text, reads
// it (scene.h) and checks a fixed list of rules in a fixed order; the first rule that fails is
// the whole verdict, as one plain message (a reading failure keeps the reader's message as its
// cause). Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "artifacts/scene.h"

namespace orvex::artifacts::systems {

/// Limits of the gate.
inline constexpr std::size_t kMaxSceneBytes = 131072;
inline constexpr double kCoordinateBound = 16384;
inline constexpr double kMaxCanvasArea = 32'000'000;
inline constexpr std::size_t kMaxItems = 512;
inline constexpr std::size_t kMaxTimelineItems = 2000;
inline constexpr std::size_t kMaxIdBytes = 80;
inline constexpr std::size_t kMaxTextBytes = 4096;
inline constexpr std::uint64_t kMinDurationMs = 100;
inline constexpr std::uint64_t kMaxDurationMs = 600000;
inline constexpr std::uint64_t kMaxTransitionMs = 60000;

/// Reads and checks a scene (`dynamic` for "diagram.systems.dynamic.v1"). Returns the scene, or
/// throws orvex::Error with the message of the first failing rule.
Scene parse_and_validate(std::string_view text, bool dynamic);

/// The same gate; keeps only the verdict.
void validate_source(std::string_view text, bool dynamic);

/// Advisory findings about crowding and text that will not fit its boxes, each a line starting
/// with its code ("high_density", "edge_density", "label_truncation", "note_truncation",
/// "edge_label_truncation"). Throws the gate's error when the scene fails it.
std::vector<std::string> authoring_findings(std::string_view text, bool dynamic);

// The rule operations, each throwing orvex::Error with its message.

/// 1 to 80 bytes of ASCII letters, digits, "-", "." and "_".
void valid_id(std::string_view id);
/// Adds `id` to `ids`; fails when it was there already.
void unique(std::unordered_set<std::string>& ids, const std::string& id);
/// An absent style, or one of the eight style names.
void valid_style(const std::optional<std::string>& style);
/// Finite and at most 16384 in magnitude; the message names `name`.
void finite_axis(std::string_view name, double value);
/// The rectangle's numbers pass finite_axis and it lies inside the canvas (touching counts).
void rect(std::string_view id, double x, double y, double width, double height, double canvas_width,
          double canvas_height);
/// At most 4096 bytes, no NUL, "<" or ">", and none of the URL or import markers in any case.
void safe_text(std::string_view text);
/// The moved position of a timeline item that changes x or y must still fit the canvas.
void validate_timeline_geometry(const Scene& scene, const TimelineItem& item);

/// The node ids (edge endpoints are looked up here).
std::unordered_set<std::string> node_ids(const Scene& scene);
/// Node id to node; ids are unique once the gate has passed.
std::unordered_map<std::string, const Node*> node_index(const std::vector<Node>& nodes);

}  // namespace orvex::artifacts::systems
