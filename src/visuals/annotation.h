// Annotations: durable labels that the user or an agent attaches to one exact revision of a
// visual (a note, a bug, a highlight, a reward, an acceptance mark) with a selector saying which
// part of the rendering they are about. VisualAnnotationCreate is the request to write one, read
// from the page's `request` argument or a loopback body; VisualAnnotation is the stored label,
// written to the page, into loopback replies, into sealed data and into the overlay digest, so
// every one of its 13 keys is always written (absent values as null). The reader checks only
// shape and types; the vocabulary, the body limit and the references are the registry's checks.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace orvex::contract {
class CommandRegistry;
}

namespace orvex::visuals {

struct VisualAnnotation {
  /// "ann_" and 32 hex digits.
  std::string id;
  std::string visual_id;
  /// The revision the label is anchored to.
  std::int64_t visual_revision = 0;
  /// The content or bindings digest of that revision that the author looked at.
  std::optional<std::string> source_digest;
  /// An object whose "type" is "span", "frame", "trial", "candidate" or "chart_mark".
  nlohmann::json selector;
  /// "note", "bug", "highlight", "reward" or "acceptance".
  std::string kind;
  /// At most 4096 bytes.
  std::optional<std::string> body;
  nlohmann::json metadata = nlohmann::json::object();
  std::string author_id;
  /// The earlier annotation of the same visual that this one replaces.
  std::optional<std::string> supersedes_id;
  /// True once a later annotation superseded this one (it is kept and still listed).
  bool tombstoned = false;
  std::string created_at;
  std::string updated_at;
};

/// The request to write an annotation; the visual's id travels beside it.
struct VisualAnnotationCreate {
  std::int64_t visual_revision = 0;
  std::optional<std::string> source_digest;
  /// Any JSON value, null included (the registry refuses what is not a selector object).
  nlohmann::json selector;
  std::string kind;
  std::optional<std::string> body;
  std::optional<nlohmann::json> metadata;
  std::optional<std::string> author_id;
  std::optional<std::string> supersedes_id;
};

/// Reads from an object (camelCase keys exactly, unknown keys skipped; visualRevision,
/// selector and kind required, checked in that order) or from an array of all eight fields.
const json::RecordSpec<VisualAnnotationCreate>& visual_annotation_create_spec();

/// All 13 keys, absent values as null; ordered_json in declaration order, json sorted.
void to_json(nlohmann::ordered_json& j, const VisualAnnotation& annotation);
void to_json(nlohmann::json& j, const VisualAnnotation& annotation);

/// Describes `VisualAnnotation` and `VisualAnnotationCreate` for the page.
void describe_annotations(contract::CommandRegistry& registry);

}  // namespace orvex::visuals
