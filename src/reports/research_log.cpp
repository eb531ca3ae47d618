/*
 * Reads and checks what a caller wants to add to a report's research log, turns it into a numbered
 * entry, and writes entries as JSON. An append passes through its spec, then check_log_append,
 * then log_entry_from_append. The last step checks nothing itself, so the check has to come first.
 * The sequence number and the recorded time come from the caller.
 */
#include "reports/research_log.h"

#include <algorithm>
#include <utility>

#include "contract/registry.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/json_record_writer.h"
#include "core/text.h"
#include "reports/models_module.h"

namespace orvex::reports {
namespace {

using json::embed;
using json::put_present;

template <class J>
void write_entry(J& j, const ResearchLogEntry& e) {
  j = J::object();
  j["entryId"] = e.entry_id;
  put_present(j, "reportId", e.report_id);
  j["sequence"] = e.sequence;
  j["occurredAt"] = e.occurred_at;
  j["recordedAt"] = e.recorded_at;
  j["author"] = e.author;
  j["actorKind"] = e.actor_kind;
  j["entryKind"] = e.entry_kind;
  j["title"] = e.title;
  j["body"] = e.body;
  j["tags"] = e.tags;
  // The links are held as plain json, whose objects sort their keys, so the key order a sender
  // used inside a link is already gone here, even for ordered output.
  j["links"] = embed<J>(e.links);
  put_present(j, "claimEffect", e.claim_effect);
  put_present(j, "supersedesEntryId", e.supersedes_entry_id);
  put_present(j, "sourceDigest", e.source_digest);
}

}  // namespace

bool is_research_log_kind(std::string_view kind) {
  // The match is exact, including case: "result" is accepted, "Result" and an empty kind are not.
  return std::find(kResearchLogKinds.begin(), kResearchLogKinds.end(), kind) != kResearchLogKinds.end();
}

void check_log_append(const ResearchLogAppend& append) {
  if (!is_research_log_kind(append.entry_kind)) throw Error("unsupported research log entry kind");
  if (is_blank(append.body)) throw Error("research log entry requires a body");
  // Stands in for the default that log_entry_from_append fills in, so both places must name the
  // same actor. Only absence counts as "human"; an empty string that was sent is refused below.
  const std::string actor = append.actor_kind.value_or("human");
  if (actor != "human" && actor != "agent") throw Error("research log actorKind must be human or agent");
}

ResearchLogEntry log_entry_from_append(std::string report_id, std::int64_t sequence, std::string recorded_at,
                                       ResearchLogAppend append) {
  ResearchLogEntry e;
  // Each call draws a new id, so converting the same append twice gives two distinct entries.
  e.entry_id = "log_" + uuid_v4_simple();
  e.report_id = std::move(report_id);
  e.sequence = sequence;
  // Must come before the next line, which moves recorded_at away. With no occurred time, an entry
  // recorded at T gets T in both fields; in the other order the occurred time would be taken from
  // a moved-from string.
  e.occurred_at = append.occurred_at ? std::move(*append.occurred_at) : recorded_at;
  e.recorded_at = std::move(recorded_at);
  // Only an absent author becomes "user"; one sent as an empty string is kept as it is.
  e.author = append.author ? std::move(*append.author) : "user";
  e.actor_kind = append.actor_kind ? std::move(*append.actor_kind) : "human";
  e.entry_kind = std::move(append.entry_kind);
  e.title = std::move(append.title);
  e.body = std::move(append.body);
  // Without tags or links the entry keeps its own initial values, an empty list and an empty JSON
  // array, so both keys are still written.
  if (append.tags) e.tags = std::move(*append.tags);
  if (append.links) e.links = std::move(*append.links);
  e.claim_effect = std::move(append.claim_effect);
  e.supersedes_entry_id = std::move(append.supersedes_entry_id);
  return e;
}

void to_json(nlohmann::ordered_json& j, const ResearchLogEntry& entry) { write_entry(j, entry); }
void to_json(nlohmann::json& j, const ResearchLogEntry& entry) { write_entry(j, entry); }

const json::RecordSpec<ResearchLogAppend>& research_log_append_spec() {
  using R = ResearchLogAppend;
  // Every entry is a plain field, so the array form needs all ten places, with null for what is
  // absent: [null, null, null, "idea", "T", "B", null, null, null, null] becomes an entry by
  // "user", a "human", that occurred when it was recorded. No aliases are set, so "entry_kind" is
  // ignored as unknown and the read fails for want of entryKind.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ResearchLogAppend")
                                              .field("occurredAt", &R::occurred_at)
                                              .field("author", &R::author)
                                              .field("actorKind", &R::actor_kind)
                                              .field("entryKind", &R::entry_kind)
                                              .field("title", &R::title)
                                              .field("body", &R::body)
                                              .field("tags", &R::tags)
                                              .field("links", &R::links)
                                              .field("claimEffect", &R::claim_effect)
                                              .field("supersedesEntryId", &R::supersedes_entry_id);
  return spec;
}

// This settles only the shape; an unknown kind or a blank body is still accepted here and is
// caught by check_log_append.
void from_json(const nlohmann::json& j, ResearchLogAppend& append) { append = research_log_append_spec().read(j); }

void describe_research_log(contract::CommandRegistry& registry) {
  registry.structure("ResearchLogAppend", kModelsModule)
      .field("occurred_at", "text?")
      .field("author", "text?")
      .field("actor_kind", "text?")
      .field("entry_kind", "text")
      .field("title", "text")
      .field("body", "text")
      .field("tags", "[text]?")
      .field("links", "json")
      .field("claim_effect", "text?")
      .field("supersedes_entry_id", "text?");
  // The sequence and the links reach the page as opaque values.
  registry.structure("ResearchLogEntry", kModelsModule)
      .field("entry_id", "text")
      .optional_field("report_id", "text?")
      .field("sequence", "int")
      .field("occurred_at", "text")
      .field("recorded_at", "text")
      .field("author", "text")
      .field("actor_kind", "text")
      .field("entry_kind", "text")
      .field("title", "text")
      .field("body", "text")
      .field("tags", "[text]")
      .field("links", "json")
      .optional_field("claim_effect", "text?")
      .optional_field("supersedes_entry_id", "text?")
      .optional_field("source_digest", "text?");
}

}  // namespace orvex::reports
