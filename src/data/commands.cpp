/*
 * Fills the command table with the data store's page commands and describes the record shapes they
 * exchange. Each row pairs a name and a result type with its parameters and a small handler that
 * forwards to the DataStore. The ingest handler also passes the committed event on to the
 * broadcast. Result types are named by strings, so a row and the structure it refers to have to be
 * kept in step by hand.
 */
#include "data/commands.h"

#include "contract/registry.h"
#include "data/container_commands.h"
#include "data/data_store.h"

namespace orvex::data {

using namespace contract;

namespace {

// Describes each record under the name that the rows and other records use for it: the
// "[TraceRecord]" of data_traces_list and the traces field of the ingest result both refer to the
// first entry. A renamed structure therefore needs the same change in every string that mentions
// it, which the C++ compiler does not check.
void describe_types(CommandRegistry& registry) {
  registry.structure("TraceRecord", "orvex::data")
      .field("id", "text")
      .field("digest", "text")
      .field("title", "text")
      .field("source", "text")
      .field("container_id", "text?")
      .field("session_id", "text?")
      .field("run_id", "text?")
      .field("reward", "f64?")
      .field("metrics", "json")
      .field("path", "text?")
      .field("metadata", "json")
      .field("created_at", "text");
  registry.structure("DataCounts", "orvex::data")
      .field("containers", "int")
      .field("traces", "int")
      .field("usage", "int");
  registry.structure("UsageEntry", "orvex::data")
      .field("id", "text")
      .field("provider", "text")
      .field("model", "text")
      .field("session_id", "text?")
      .field("run_id", "text?")
      .field("prompt_tokens", "int")
      .field("completion_tokens", "int")
      .field("total_tokens", "int")
      .field("cost_usd", "f64?")
      .field("created_at", "text");
  registry.structure("TraceBundleIngestRequest", "orvex::data")
      .field("source_path", "text")
      .optional_field("source_kind", "text?")
      .optional_field("title", "text?")
      .optional_field("source_uri", "text?");
  registry.structure("TraceBundleIngestResult", "orvex::data")
      .field("compatibility_level", "text")
      .field("trusted", "bool")
      .field("duplicate", "bool")
      .field("input_digest", "text")
      .field("bundle_digest", "text?")
      .field("archive_digest", "text?")
      .field("traces", "[TraceRecord]")
      .field("validation", "json");
  registry.structure("ResolvedTraceProjection", "orvex::data")
      .field("trace_digest", "text")
      .field("projection_kind", "text")
      .field("projection_schema", "text")
      .field("payload_digest", "text")
      .field("relative_path", "text")
      .field("payload", "json");
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_types(registry);
  register_container_commands(registry);

  // The shared parameter hands the handler the registered DataStore by reference; its type selects
  // the object, since the ingest row below asks for two different shared objects under the same
  // name "state".
  registry.add({.name = "data_counts", .mode = Mode::async, .result = "DataCounts"}, params(shared<DataStore>("state")),
               [](DataStore& store) { return store.counts(); });

  registry.add({.name = "data_traces_list", .mode = Mode::async, .result = "[TraceRecord]"},
               params(shared<DataStore>("state")), [](DataStore& store) { return store.list_traces(); });

  registry.add({.name = "data_traces_get", .mode = Mode::async, .result = "TraceRecord"},
               params(shared<DataStore>("state"), arg<std::string>("trace_id")),
               [](DataStore& store, const std::string& key) { return store.get_trace(key); });

  registry.add({.name = "data_traces_ingest", .mode = Mode::async, .result = "TraceBundleIngestResult"},
               params(shared<DataStore>("state"), shared<storage::CommittedEvents>("state"),
                      arg<TraceBundleIngestRequest>("request", ingest_request_spec())),
               [](DataStore& store, storage::CommittedEvents& events, const TraceBundleIngestRequest& request) {
                 // A throw here leaves the handler before the send, so a failed ingest broadcasts
                 // nothing. An outcome without an event also sends nothing, yet its result is
                 // still returned to the caller.
                 IngestOutcome outcome = store.ingest_trace_bundle(request);
                 // The commit is done by now; the page learns of it through the broadcast.
                 if (outcome.event) events.send(*outcome.event);
                 return outcome.result;
               });

  registry.add(
      {.name = "data_trace_projection_resolve", .mode = Mode::async, .result = "ResolvedTraceProjection"},
      params(shared<DataStore>("state"), arg<std::string>("trace_digest"), arg<std::string>("projection_kind")),
      [](DataStore& store, const std::string& digest, const std::string& kind) {
        return store.resolve_trace_projection(digest, kind);
      });

  registry.add({.name = "data_usage_list", .mode = Mode::async, .result = "[UsageEntry]"},
               params(shared<DataStore>("state"), arg<std::optional<OpaqueInteger>>("limit")),
               [](DataStore& store, std::optional<std::int64_t> limit) {
                 // Only an absent limit takes the default; a given one, zero and negative numbers
                 // included, is passed to list_usage as it is.
                 return store.list_usage(limit.value_or(kDefaultUsageLimit));
               });
}

}  // namespace orvex::data
