/*
 * Turns the JSON text of a systems scene into a Scene value and maps template ids to their kind.
 * Each record type has a function holding one static table that ties JSON keys to struct members;
 * scene_spec nests the other tables, so a single read_text call in Scene::deserialize covers the
 * whole tree. A table is built on first use, and the tables it nests are built along the way, so
 * no start-up order matters. What is checked here is the shape of the document, not whether its
 * values make sense together.
 */
#include "artifacts/scene.h"

#include "core/json_reader.h"

namespace orvex::artifacts::systems {
namespace {

// Every scene record lists its keys exactly: anything else refuses the document.
template <class T>
json::RecordSpec<T> record(std::string name) {
  json::RecordSpec<T> spec(std::move(name));
  spec.refuse_unknown().object_only();
  return spec;
}

// The static owns the finished table, so the returned reference stays valid for later reads.
// Initialization of a local static is thread-safe, and the table is const afterwards.
const json::RecordSpec<Canvas>& canvas_spec() {
  static const auto spec = record<Canvas>("Canvas").field("width", &Canvas::width).field("height", &Canvas::height);
  return spec;
}

const json::RecordSpec<Group>& group_spec() {
  using R = Group;
  // Keys given with field and a std::optional member, such as label, may be missing and stay
  // empty. Keys given with defaulted fall back to the initializer in the struct: a group without
  // "opacity" gets 1.
  static const auto spec = record<R>("Group")
                               .field("id", &R::id)
                               .field("x", &R::x)
                               .field("y", &R::y)
                               .field("width", &R::width)
                               .field("height", &R::height)
                               .field("label", &R::label)
                               .field("style", &R::style)
                               .defaulted("visible", &R::visible)
                               .defaulted("opacity", &R::opacity);
  return spec;
}

const json::RecordSpec<Node>& node_spec() {
  using R = Node;
  static const auto spec = record<R>("Node")
                               .field("id", &R::id)
                               .field("x", &R::x)
                               .field("y", &R::y)
                               .field("width", &R::width)
                               .field("height", &R::height)
                               .field("label", &R::label)
                               .field("group", &R::group)
                               .field("style", &R::style)
                               .defaulted("visible", &R::visible)
                               .defaulted("opacity", &R::opacity);
  return spec;
}

const json::RecordSpec<Edge>& edge_spec() {
  using R = Edge;
  // The shortest edge, {"from":"a","to":"b"}, reads as an orthogonal, directed, visible connector
  // of opacity 1 with no id. Both ends are taken as plain strings; no node is looked up here.
  static const auto spec = record<R>("Edge")
                               .field("id", &R::id)
                               .field("from", &R::from)
                               .field("to", &R::to)
                               .field("label", &R::label)
                               .defaulted("route", &R::route)
                               .field("style", &R::style)
                               .defaulted("directed", &R::directed)
                               .defaulted("visible", &R::visible)
                               .defaulted("opacity", &R::opacity);
  return spec;
}

const json::RecordSpec<Note>& note_spec() {
  using R = Note;
  // A note has no height member, so a "height" key counts as unknown and refuses the document,
  // although groups and nodes require one.
  static const auto spec = record<R>("Note")
                               .field("id", &R::id)
                               .field("x", &R::x)
                               .field("y", &R::y)
                               .field("width", &R::width)
                               .field("text", &R::text)
                               .field("style", &R::style)
                               .defaulted("visible", &R::visible)
                               .defaulted("opacity", &R::opacity);
  return spec;
}

const json::RecordSpec<Beat>& beat_spec() {
  using R = Beat;
  // Unlike a timeline item, a beat without "durationMs" gets no default length: the member stays
  // empty, and its user can tell that from an explicit 0.
  static const auto spec = record<R>("Beat")
                               .field("id", &R::id)
                               .field("atMs", &R::at_ms)
                               .field("durationMs", &R::duration_ms)
                               .field("caption", &R::caption)
                               .field("description", &R::description);
  return spec;
}

const json::RecordSpec<Changes>& changes_spec() {
  using R = Changes;
  // Nothing is defaulted here, because an absent key means "leave this property alone". A default
  // would turn silence into a change: opacity 0 fades the target out, while no opacity key keeps
  // it as it is.
  static const auto spec = record<R>("Changes")
                               .field("visible", &R::visible)
                               .field("x", &R::x)
                               .field("y", &R::y)
                               .field("opacity", &R::opacity)
                               .field("emphasis", &R::emphasis)
                               .field("style", &R::style);
  return spec;
}

const json::RecordSpec<TimelineItem>& timeline_item_spec() {
  using R = TimelineItem;
  // An item at 1000 ms without "durationMs" gets 600 and so ends at 1600 ms; an explicit 0 is kept
  // and stays immediate.
  static const auto spec = record<R>("TimelineItem")
                               .field("atMs", &R::at_ms)
                               .defaulted("durationMs", &R::duration_ms)
                               .defaulted("easing", &R::easing)
                               .field("target", &R::target)
                               .field("changes", &R::changes, changes_spec());
  return spec;
}

const json::RecordSpec<DesignRules>& design_rules_spec() {
  using R = DesignRules;
  // The easing read here is not passed on to timeline items: an item without its own easing still
  // gets "ease-in-out".
  static const auto spec = record<R>("DesignRules")
                               .field("fontFamily", &R::font_family)
                               .field("spacing", &R::spacing)
                               .field("easing", &R::easing);
  return spec;
}

const json::RecordSpec<Scene>& scene_spec() {
  using R = Scene;
  // Absent lists become empty vectors, so code that walks them needs no null case. version has no
  // default, and a document must state it. The nested tables are as strict as this one: one
  // unknown key inside a single node refuses the entire scene.
  static const auto spec = record<R>("Scene")
                               .field("version", &R::version)
                               .field("title", &R::title)
                               .defaulted("theme", &R::theme)
                               .field("canvas", &R::canvas, canvas_spec())
                               .defaulted("groups", &R::groups, group_spec())
                               .defaulted("nodes", &R::nodes, node_spec())
                               .defaulted("edges", &R::edges, edge_spec())
                               .defaulted("notes", &R::notes, note_spec())
                               .field("durationMs", &R::duration_ms)
                               .field("posterTimeMs", &R::poster_time_ms)
                               .defaulted("beats", &R::beats, beat_spec())
                               .defaulted("timeline", &R::timeline, timeline_item_spec())
                               .field("reducedMotion", &R::reduced_motion)
                               .field("designRules", &R::design_rules, design_rules_spec());
  return spec;
}

}  // namespace

std::optional<TemplateKind> template_kind(std::string_view template_id) {
  if (template_id == kStaticTemplate) return TemplateKind::Static;
  if (template_id == kDynamicTemplate) return TemplateKind::Dynamic;
  return std::nullopt;
}

// The member initializers in scene.h call these functions, so a record built in code and one read
// from JSON start from the same defaults. Changing a value here alters the meaning of stored
// scenes that omit the key.
std::string default_theme() { return "light"; }
std::string default_route() { return "orthogonal"; }
std::string default_easing() { return "ease-in-out"; }

// The result owns its strings, so text need not outlive the call. Values that fit their types come
// back unjudged: a version of 2, for example, is returned as read and left to the gate.
Scene Scene::deserialize(std::string_view text) { return scene_spec().read_text(text); }

}  // namespace orvex::artifacts::systems
