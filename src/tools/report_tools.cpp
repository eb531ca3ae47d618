// The report tools of the visuals tool server, the last eighteen entries of its list.
#include "tools/schema.h"
#include "tools/visuals_tools.h"

namespace orvex::tools::visuals {

using namespace schema;

namespace {

// Built on first use and kept for the life of the process, so the reference stays valid. Whether
// report_id is required is not part of this shared set: each descriptor says so in the second
// argument to input. report_get requires it, report_list_seals does not.
const Properties& report_id_only() {
  static const Properties properties = {{"report_id", string()}};
  return properties;
}

// A block as the report routes read it: these keys (also in camelCase), no others.
const nlohmann::json& block() {
  // title, source_revision and source_digest may be left out; the other six keys are required.
  // kind, access_state and integrity_state are plain strings whose accepted values stand in the
  // description alone, so the schema does not refuse a misspelt one, and a new kind must be added
  // to that text for callers to learn of it.
  static const nlohmann::json schema = object_of(
      {{"block_id", described(string(), "Unique within the revision.")},
       {"kind", described(string(), "report.prose.v1, report.claim.v1, report.result.v1, report.visual.v1, "
                                    "report.diagram.v1, report.trace-v5.v1, report.attachment.v1, "
                                    "report.research-log.v1 or report.experiment-records.v1.")},
       {"anchor", described(string(), "Unique within the revision.")},
       {"title", string()},
       {"payload", described(object(), "The content; prose holds {\"markdown\": text}.")},
       {"source_revision", string()},
       {"source_digest", string()},
       {"access_state", described(string(), "accessible or missing.")},
       {"integrity_state", described(string(), "verified or unknown.")}},
      {"block_id", "kind", "anchor", "payload", "access_state", "integrity_state"}, false);
  return schema;
}

// The arguments that adding and replacing a block have in common. Both statics are function-local,
// so block() is built by the time it is needed here, whichever descriptor is made first.
const Properties& block_change() {
  static const Properties properties = {
      {"report_id", string()}, {"expected_revision", integer()}, {"block", block()}};
  return properties;
}

}  // namespace

// Builds a new array on each call, in the order written here. The last list passed to input names
// the required arguments; where it is missing, as in report_list and report_create, an empty
// object is a valid call.
nlohmann::json report_descriptors() {
  nlohmann::json list = nlohmann::json::array();
  list.push_back(tool("report_list", "List local Reports", input({{"search", string()}, {"status", string()}})));
  list.push_back(tool("report_get", "Get a Report identity and current revision", input(report_id_only(), {"report_id"})));
  list.push_back(tool("report_get_revision", "Get one exact Report revision, including ordered blocks",
                      input({{"report_id", string()}, {"revision", integer()}}, {"report_id"})));
  // Nothing is required: id and blocks each say in their description what stands in when they are
  // omitted. The blocks use the same schema as the update and block tools, so a change to block()
  // reaches all of them.
  list.push_back(tool("report_create", "Create a local Report draft with narrative and appendix blocks",
                      input({{"title", string()},
                             {"summary", string()},
                             {"authors", array_of(string())},
                             {"id", described(string(), "Report id, starting rep_; a new one when omitted.")},
                             {"project_ref", string()},
                             {"created_by", string()},
                             {"blocks", described(array_of(block()), "The blocks; the default blocks when omitted.")}})));
  // Two guards are required together: expected_revision names the revision the caller worked from,
  // and base_digest its content, which catches a draft edited since. The fields to change are
  // optional. blocks takes whole blocks, so a small edit is cheaper through the block tools.
  list.push_back(tool("report_update",
                      "Update a local Report draft using optimistic revision control. Sealed revisions stay immutable. "
                      "Pass the editDigest of the revision you read as base_digest: when the draft changed since "
                      "(the user's save, another tool), the update is refused; read the report again and redo it. "
                      "Prefer the block tools to change single blocks.",
                      input({{"report_id", string()},
                             {"expected_revision", integer()},
                             {"base_digest", described(string(), "editDigest of the revision read with "
                                                                 "report_get_revision.")},
                             {"title", string()},
                             {"summary", string()},
                             {"authors", array_of(string())},
                             {"project_ref", string()},
                             {"blocks", array_of(block())},
                             {"sources", array()},
                             {"claims", array()},
                             {"limitations", array()}},
                            {"report_id", "expected_revision", "base_digest"})));
  // All three shared arguments are required. There is no base_digest here, so expected_revision is
  // the one guard the caller supplies.
  list.push_back(tool("report_block_add", "Add a block to a Report draft using optimistic revision control.",
                      input(block_change(), {"report_id", "expected_revision", "block"})));
  // The target is named by the block_id inside block, not by a separate argument, so the caller
  // sends the block with all its required keys even to change a title.
  list.push_back(tool("report_block_update",
                      "Replace one block in a Report draft using its block_id and optimistic revision control. "
                      "When the block changed since you last read it (the user's save, another tool), the change is "
                      "refused; read the report again and redo it.",
                      input(block_change(), {"report_id", "expected_revision", "block"})));
  // Takes the bare block_id, since a removal needs no content; that is why block_change() is not
  // used here.
  list.push_back(tool("report_block_remove",
                      "Remove one block from a Report draft using optimistic revision control. When the block changed "
                      "since you last read it, the removal is refused; read the report again.",
                      input({{"report_id", string()}, {"expected_revision", integer()}, {"block_id", string()}},
                            {"report_id", "expected_revision", "block_id"})));
  list.push_back(tool("report_attach_trace",
                      "Attach a Rirur V5 digest to a Report. Desktop resolves the local rollout-inspector projection "
                      "when omitted. The frozen Report reader renders the canonical inspector; missing projections "
                      "stay \u2014.",
                      input({{"report_id", string()},
                             {"trace_digest", string()},
                             {"trace_id", string()},
                             {"label", string()},
                             {"collection_id", string()},
                             {"projection", described(object(),
                                                      "Optional orvex.trace-projection.rollout-inspector.v1 packet. "
                                                      "Omit to resolve from local inventory.")}},
                            {"report_id", "trace_digest"})));
  // base_digest is optional here, unlike in report_update: a caller that leaves it out names the
  // revision by number alone and gives up the check that the draft is still the one it read.
  list.push_back(tool("report_seal", "Seal one exact Report revision for offline reopen. Does not upload or promote.",
                      input({{"report_id", string()},
                             {"revision", integer()},
                             {"base_digest", described(string(), "editDigest of the revision you read: a draft "
                                                                 "changed since is not sealed.")}},
                            {"report_id", "revision"})));
  list.push_back(tool("report_list_seals", "List local sealed Report revisions", input(report_id_only())));
  list.push_back(tool("report_get_seal", "Reopen one local sealed Report by receipt digest",
                      input({{"receipt_digest", string()}}, {"receipt_digest"})));
  // One tool covers both cases, which is why experiment_id is optional, while title is required
  // even for an update. The arrays have no item schema, so the shape of their entries is not told
  // to the caller.
  list.push_back(tool("report_upsert_experiment", "Create or update an Experiment Record on a Report",
                      input({{"report_id", string()},
                             {"experiment_id", string()},
                             {"title", string()},
                             {"hypothesis", string()},
                             {"status", string()},
                             {"protocol_digest", string()},
                             {"arms", array()},
                             {"runs", array()},
                             {"results", array()},
                             {"evaluator_refs", array()},
                             {"trace_collection_refs", array()},
                             {"claim_refs", array()},
                             {"research_log_refs", array()},
                             {"limitations", array()},
                             {"created_by", string()}},
                            {"report_id", "title"})));
  // A correction is a new entry that names the earlier one in supersedes_entry_id. entry_kind and
  // claim_effect are free strings to this schema, while actor_kind lists human and agent as its
  // two values.
  list.push_back(tool("report_append_log",
                      "Append a Research Log entry. Corrections link earlier entries and never rewrite them.",
                      input({{"report_id", string()},
                             {"entry_kind", string()},
                             {"title", string()},
                             {"body", string()},
                             {"author", string()},
                             {"actor_kind", one_of("string", {"human", "agent"})},
                             {"claim_effect", string()},
                             {"supersedes_entry_id", string()},
                             {"occurred_at", described(string(), "RFC 3339 time; now when omitted.")},
                             {"tags", array_of(string())},
                             {"links", array()}},
                            {"report_id", "entry_kind", "title", "body"})));
  list.push_back(tool("report_archive", "Archive a local Report. This is reversible and never deletes sealed bytes.",
                      input(report_id_only(), {"report_id"})));
  list.push_back(tool("report_restore", "Restore an archived local Report.", input(report_id_only(), {"report_id"})));
  // The request is bound to a sealed receipt by digest, not to a revision number, so what the
  // human decides on is one fixed content. slug and reason are optional.
  list.push_back(tool("report_request_visibility",
                      "Request a human-approved visibility change for one exact sealed Report receipt. This does not "
                      "share, publish, or unpublish by itself.",
                      input({{"report_id", string()},
                             {"receipt_digest", string()},
                             {"target", one_of("string", {"private", "public", "unpublished"})},
                             {"slug", string()},
                             {"reason", string()}},
                            {"report_id", "receipt_digest", "target"})));
  list.push_back(tool("report_list_visibility_requests", "List visibility requests and their human decision status.",
                      input(report_id_only())));
  return list;
}

}  // namespace orvex::tools::visuals
