/*
 * Converts the optimizer records to and from JSON and holds the small rules that go with them:
 * capability defaults, slice ids, paging, event ids, sequence range and the form of a run id.
 * Reading goes through one RecordSpec per readable record, built on first call and shared
 * afterwards, with nested records reusing the specs of their parts. Writing goes through one
 * template per record, which the to_json overloads instantiate for ordered and for sorted JSON;
 * serialize prints the ordered form as compact text. Keys are spelled separately in a spec and in
 * its template, so the two must change together.
 */
#include "optimizers/runs/models.h"

#include <limits>

#include "core/error.h"
#include "core/json.h"
#include "core/json_record_writer.h"

namespace orvex::optimizers {

namespace {

// A JSON object ("expected a map" otherwise), for the envelope's object members.
nlohmann::json read_object(const json::Input& in) { return json::read_map(in); }

// J is the ordered or the sorted JSON type. With the ordered one, the order of the assignments is
// the wire order, so moving a line changes the stored text; the sorted one arranges keys by name
// whatever the order here. The same holds for the other write templates.
template <class J>
J write_ref(const OptimizerResourceRef& r) {
  J j = J::object();
  j["kind"] = r.kind;
  j["id"] = r.id;
  json::put_present(j, "digest", r.digest);
  json::put_present(j, "role", r.role);
  json::put_present(j, "title", r.title);
  // Metadata is held as sorted JSON whichever J is built, so embed<J> carries it over into the
  // type of the result.
  j["metadata"] = json::embed<J>(r.metadata);
  return j;
}

template <class J>
J write_binding(const OptimizerExecutionBinding& b) {
  J j = J::object();
  j["kind"] = b.kind;
  j["id"] = b.id;
  json::put_present(j, "label", b.label);
  json::put_present(j, "status", b.status);
  j["metadata"] = json::embed<J>(b.metadata);
  return j;
}

// All ten flags are written, false ones included, so a reader of the JSON need not know the
// defaults.
template <class J>
J write_capabilities(const OptimizerCapabilities& c) {
  J j = J::object();
  j["cancel"] = c.cancel;
  j["pause"] = c.pause;
  j["resume"] = c.resume;
  j["streamEvents"] = c.stream_events;
  j["stateSlices"] = c.state_slices;
  j["candidates"] = c.candidates;
  j["checkpoints"] = c.checkpoints;
  j["checkpointEvaluations"] = c.checkpoint_evaluations;
  j["inferenceEndpoint"] = c.inference_endpoint;
  j["localSlotBinding"] = c.local_slot_binding;
  return j;
}

template <class J>
J write_usage(const OptimizerUsageSummary& u) {
  J j = J::object();
  // The cost goes through put_or_null, unlike the optional members of the other records, because
  // null has a meaning of its own here: the cost is unknown, which a zero would hide.
  json::put_or_null(j, "costUsd", u.cost_usd);
  j["promptTokens"] = u.prompt_tokens;
  j["completionTokens"] = u.completion_tokens;
  j["rollouts"] = u.rollouts;
  j["wallTimeMs"] = u.wall_time_ms;
  j["extra"] = json::embed<J>(u.extra);
  return j;
}

// J has to be named by the caller, while the item and writer types are deduced. Items keep their
// order, and an empty vector gives an empty array, not null.
template <class J, class T, class W>
J write_list(const std::vector<T>& items, W write) {
  J list = J::array();
  for (const auto& item : items) list.push_back(write(item));
  return list;
}

// Nested records are built with the same J, so a run is ordered or sorted all the way down. The
// four lists are written even when empty, unlike the artifact references of an event.
template <class J>
J write_run(const OptimizerRunRecord& r) {
  J j = J::object();
  j["schemaVersion"] = r.schema_version;
  j["id"] = r.id;
  j["algorithmId"] = r.algorithm_id;
  json::put_present(j, "algorithmVersion", r.algorithm_version);
  j["status"] = r.status;
  j["source"] = r.source;
  json::put_present(j, "objective", r.objective);
  json::put_present(j, "projectRef", r.project_ref);
  json::put_present(j, "sessionRef", r.session_ref);
  j["createdAt"] = r.created_at;
  json::put_present(j, "startedAt", r.started_at);
  json::put_present(j, "finishedAt", r.finished_at);
  j["cursorSeq"] = r.cursor_seq;
  j["capabilities"] = write_capabilities<J>(r.capabilities);
  // Naming write_binding<J> picks one instantiation, which write_list can then take as a plain
  // function.
  j["executionBindings"] = write_list<J>(r.execution_bindings, write_binding<J>);
  j["inputRefs"] = write_list<J>(r.input_refs, write_ref<J>);
  j["outputRefs"] = write_list<J>(r.output_refs, write_ref<J>);
  j["visualRefs"] = write_list<J>(r.visual_refs, write_ref<J>);
  j["summary"] = json::embed<J>(r.summary);
  j["usage"] = write_usage<J>(r.usage);
  json::put_present(j, "error", r.error);
  return j;
}

// The edge reads from left to right, as in "optimizer", run id, "visualized_by", "visual", visual
// id. This record has a writer but no spec, so nothing here reads it back.
template <class J>
J write_relationship(const OptimizerRelationship& r) {
  J j = J::object();
  j["fromKind"] = r.from_kind;
  j["fromId"] = r.from_id;
  j["edge"] = r.edge;
  j["toKind"] = r.to_kind;
  j["toId"] = r.to_id;
  j["metadata"] = json::embed<J>(r.metadata);
  return j;
}

// The member event_type travels under the key "type". Of the free-form members, delta and raw are
// written unconditionally, while item, snapshot, usageDelta and error depend on their optionals.
template <class J>
J write_envelope(const OptimizerEventEnvelope& e) {
  J j = J::object();
  j["schemaVersion"] = e.schema_version;
  json::put_present(j, "eventId", e.event_id);
  j["type"] = e.event_type;
  j["sequenceNumber"] = e.sequence_number;
  j["occurredAt"] = e.occurred_at;
  j["optimizerRunId"] = e.optimizer_run_id;
  j["algorithmId"] = e.algorithm_id;
  json::put_present(j, "level", e.level);
  json::put_present(j, "item", e.item);
  j["delta"] = json::embed<J>(e.delta);
  json::put_present(j, "snapshot", e.snapshot);
  json::put_present(j, "usageDelta", e.usage_delta);
  // An empty list leaves the key out. The spec declares "artifactRefs" as defaulted, so such an
  // event reads back with an empty list.
  if (!e.artifact_refs.empty()) {
    j["artifactRefs"] = write_list<J>(e.artifact_refs, [](const nlohmann::json& v) { return json::embed<J>(v); });
  }
  json::put_present(j, "error", e.error);
  j["raw"] = json::embed<J>(e.raw);
  return j;
}

// Two versions are written side by side: schemaVersion for the slice record itself and
// projectionSchemaVersion for its projection.
template <class J>
J write_slice(const OptimizerStateSlice& s) {
  J j = J::object();
  j["schemaVersion"] = s.schema_version;
  j["projectionSchemaVersion"] = s.projection_schema_version;
  j["runId"] = s.run_id;
  j["algorithmId"] = s.algorithm_id;
  j["sliceId"] = s.slice_id;
  j["cursorSeq"] = s.cursor_seq;
  j["updatedAt"] = s.updated_at;
  j["data"] = json::embed<J>(s.data);
  return j;
}

// Uses ordered_json on purpose: the sorted type would lose the wire order that serialized text
// keeps. The unqualified to_json call picks the overload by the record's type, so a new record
// needs only its own ordered to_json to work here.
template <class T>
std::string compact(const T& record) {
  nlohmann::ordered_json j;
  to_json(j, record);
  return json::dump_compact(j);
}

}  // namespace

// --- capabilities -----------------------------------------------------------------------------

OptimizerCapabilities OptimizerCapabilities::for_algorithm(std::string_view algorithm_id) {
  // Starts from all flags false and only switches flags on, so the tests below can overlap. "gepa"
  // and "eval" end with six flags, "ro-ro" with nine (no inference endpoint), "sft" with nine (no
  // candidates), and any other id, such as "dag", with the two set first.
  OptimizerCapabilities c;
  c.stream_events = true;
  c.state_slices = true;
  if (algorithm_id == "gepa" || algorithm_id == "eval" || algorithm_id == "ro-ro" || algorithm_id == "sft") {
    c.cancel = c.pause = c.resume = true;
  }
  if (algorithm_id == "gepa" || algorithm_id == "eval" || algorithm_id == "ro-ro") c.candidates = true;
  if (algorithm_id == "ro-ro" || algorithm_id == "sft") {
    c.checkpoints = c.checkpoint_evaluations = c.local_slot_binding = true;
  }
  if (algorithm_id == "sft") c.inference_endpoint = true;
  return c;
}

// --- readers ----------------------------------------------------------------------------------

const json::RecordSpec<OptimizerResourceRef>& resource_ref_spec() {
  using R = OptimizerResourceRef;
  // A function-local static is built once, on first use and safely across threads, and the
  // reference stays valid afterwards. The order of the entries is also the order in which a
  // positional array is read, so new entries cannot be put in the middle without shifting the
  // later ones.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerResourceRef")
                                              .field("kind", &R::kind)
                                              .field("id", &R::id)
                                              .defaulted("digest", &R::digest)
                                              .defaulted("role", &R::role)
                                              .defaulted("title", &R::title)
                                              .defaulted("metadata", &R::metadata);
  return spec;
}

const json::RecordSpec<OptimizerExecutionBinding>& execution_binding_spec() {
  using R = OptimizerExecutionBinding;
  // Metadata has no read_object here, so it takes any JSON value, and it stays null when not
  // given.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerExecutionBinding")
                                              .field("kind", &R::kind)
                                              .field("id", &R::id)
                                              .defaulted("label", &R::label)
                                              .defaulted("status", &R::status)
                                              .defaulted("metadata", &R::metadata);
  return spec;
}

const json::RecordSpec<OptimizerCapabilities>& capabilities_spec() {
  using R = OptimizerCapabilities;
  // Each entry is defaulted, so an empty object reads as a record with all flags false. The
  // defaults of for_algorithm are not applied on reading.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerCapabilities")
                                              .defaulted("cancel", &R::cancel)
                                              .defaulted("pause", &R::pause)
                                              .defaulted("resume", &R::resume)
                                              .defaulted("streamEvents", &R::stream_events)
                                              .defaulted("stateSlices", &R::state_slices)
                                              .defaulted("candidates", &R::candidates)
                                              .defaulted("checkpoints", &R::checkpoints)
                                              .defaulted("checkpointEvaluations", &R::checkpoint_evaluations)
                                              .defaulted("inferenceEndpoint", &R::inference_endpoint)
                                              .defaulted("localSlotBinding", &R::local_slot_binding);
  return spec;
}

const json::RecordSpec<OptimizerUsageSummary>& usage_summary_spec() {
  using R = OptimizerUsageSummary;
  // Counters that are not given stay 0 and the cost stays empty. "extra" is read with read_object,
  // so a text or an array there is refused, while a missing key leaves the empty object.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerUsageSummary")
                                              .defaulted("costUsd", &R::cost_usd)
                                              .defaulted("promptTokens", &R::prompt_tokens)
                                              .defaulted("completionTokens", &R::completion_tokens)
                                              .defaulted("rollouts", &R::rollouts)
                                              .defaulted("wallTimeMs", &R::wall_time_ms)
                                              .defaulted("extra", &R::extra, read_object);
  return spec;
}

const json::RecordSpec<OptimizerRunRecord>& run_record_spec() {
  using R = OptimizerRunRecord;
  // A positional array may end after "createdAt": the optional texts before it need their
  // element (null for none), everything after it takes its default.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerRunRecord")
                                              .field("schemaVersion", &R::schema_version)
                                              .field("id", &R::id)
                                              .field("algorithmId", &R::algorithm_id)
                                              .field("algorithmVersion", &R::algorithm_version)
                                              .field("status", &R::status)
                                              .field("source", &R::source)
                                              .field("objective", &R::objective)
                                              .field("projectRef", &R::project_ref)
                                              .field("sessionRef", &R::session_ref)
                                              .field("createdAt", &R::created_at)
                                              .defaulted("startedAt", &R::started_at)
                                              .defaulted("finishedAt", &R::finished_at)
                                              .defaulted("cursorSeq", &R::cursor_seq)
                                              .defaulted("capabilities", &R::capabilities, capabilities_spec())
                                              .defaulted("executionBindings", &R::execution_bindings,
                                                         execution_binding_spec())
                                              .defaulted("inputRefs", &R::input_refs, resource_ref_spec())
                                              .defaulted("outputRefs", &R::output_refs, resource_ref_spec())
                                              .defaulted("visualRefs", &R::visual_refs, resource_ref_spec())
                                              .defaulted("summary", &R::summary)
                                              .defaulted("usage", &R::usage, usage_summary_spec())
                                              .defaulted("error", &R::error);
  return spec;
}

const json::RecordSpec<OptimizerEventEnvelope>& event_envelope_spec() {
  using R = OptimizerEventEnvelope;
  // The first seven entries are declared with field, so a positional array must reach
  // "algorithmId", with null standing for an absent "eventId". delta, snapshot and usageDelta must
  // be objects when given; item, error and raw may hold other kinds of value.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerEventEnvelope")
                                              .field("schemaVersion", &R::schema_version)
                                              .field("eventId", &R::event_id)
                                              .field("type", &R::event_type)
                                              .field("sequenceNumber", &R::sequence_number)
                                              .field("occurredAt", &R::occurred_at)
                                              .field("optimizerRunId", &R::optimizer_run_id)
                                              .field("algorithmId", &R::algorithm_id)
                                              .defaulted("level", &R::level)
                                              .defaulted("item", &R::item)
                                              .defaulted("delta", &R::delta, read_object)
                                              .defaulted("snapshot", &R::snapshot, read_object)
                                              .defaulted("usageDelta", &R::usage_delta, read_object)
                                              .defaulted("artifactRefs", &R::artifact_refs)
                                              .defaulted("error", &R::error)
                                              .defaulted("raw", &R::raw);
  return spec;
}

const json::RecordSpec<OptimizerStateSlice>& state_slice_spec() {
  using R = OptimizerStateSlice;
  // No entry is defaulted, so a positional array needs all eight elements, data included.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerStateSlice")
                                              .field("schemaVersion", &R::schema_version)
                                              .field("projectionSchemaVersion", &R::projection_schema_version)
                                              .field("runId", &R::run_id)
                                              .field("algorithmId", &R::algorithm_id)
                                              .field("sliceId", &R::slice_id)
                                              .field("cursorSeq", &R::cursor_seq)
                                              .field("updatedAt", &R::updated_at)
                                              .field("data", &R::data);
  return spec;
}

const json::RecordSpec<OptimizerQuery>& query_spec() {
  using R = OptimizerQuery;
  // The members are optionals, yet they are declared with field, not defaulted: a key may be
  // missing from an object, but an array may not end early. Limit and offset are taken as given
  // here; page_size and skip bring them into range.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerQuery")
                                              .field("status", &R::status)
                                              .field("algorithmId", &R::algorithm_id)
                                              .field("source", &R::source)
                                              .field("search", &R::search)
                                              .field("sessionRef", &R::session_ref)
                                              .field("limit", &R::limit)
                                              .field("offset", &R::offset);
  return spec;
}

const json::RecordSpec<OptimizerCreateRequest>& create_request_spec() {
  using R = OptimizerCreateRequest;
  // Only the algorithm id is required. The other members are optionals, so "not given" stays
  // distinct from an empty or false value: capabilities with all flags false are not the same as
  // no capabilities at all.
  static const json::RecordSpec<R> spec =
      json::RecordSpec<R>("OptimizerCreateRequest")
          .field("algorithmId", &R::algorithm_id)
          .defaulted("algorithmVersion", &R::algorithm_version)
          .defaulted("objective", &R::objective)
          .defaulted("source", &R::source)
          .defaulted("projectRef", &R::project_ref)
          .defaulted("sessionRef", &R::session_ref)
          .defaulted("id", &R::id)
          .defaulted("executionBindings", &R::execution_bindings, execution_binding_spec())
          .defaulted("inputRefs", &R::input_refs, resource_ref_spec())
          .defaulted("capabilities", &R::capabilities, capabilities_spec())
          .defaulted("summary", &R::summary)
          .defaulted("openVisual", &R::open_visual)
          .defaulted("seedFixture", &R::seed_fixture)
          .defaulted("cloudConfig", &R::cloud_config)
          .defaulted("localPath", &R::local_path);
  return spec;
}

const json::RecordSpec<OptimizerImportLocalRequest>& import_local_request_spec() {
  using R = OptimizerImportLocalRequest;
  // Only the path is required; openVisual left out stays empty, which differs from a given false.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerImportLocalRequest")
                                              .field("path", &R::path)
                                              .defaulted("sessionRef", &R::session_ref)
                                              .defaulted("openVisual", &R::open_visual);
  return spec;
}

const json::RecordSpec<OptimizerReconcileRequest>& reconcile_request_spec() {
  using R = OptimizerReconcileRequest;
  // afterSeq left out stays empty and is thereby distinct from a given 0.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerReconcileRequest")
                                              .field("optimizerRunId", &R::optimizer_run_id)
                                              .defaulted("afterSeq", &R::after_seq)
                                              .defaulted("openVisual", &R::open_visual);
  return spec;
}

const json::RecordSpec<OptimizerRecipeRunRequest>& recipe_run_request_spec() {
  using R = OptimizerRecipeRunRequest;
  // The order differs from the create request: here sessionRef and openVisual directly follow the
  // id, which matters to callers that pass an array.
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("OptimizerRecipeRunRequest")
                                              .field("recipeId", &R::recipe_id)
                                              .defaulted("sessionRef", &R::session_ref)
                                              .defaulted("openVisual", &R::open_visual)
                                              .defaulted("baseModel", &R::base_model)
                                              .defaulted("datasetShard", &R::dataset_shard)
                                              .defaulted("candidateSetId", &R::candidate_set_id);
  return spec;
}

// --- records ----------------------------------------------------------------------------------

OptimizerRunRecord OptimizerRunRecord::deserialize(std::string_view text) { return run_record_spec().read_text(text); }
// Writes the ordered form that run_record_spec reads back; deserialize and serialize are a pair,
// so a key changed on one side breaks reading of runs already stored.
std::string OptimizerRunRecord::serialize() const { return compact(*this); }
std::string OptimizerRelationship::serialize() const { return compact(*this); }

// Fills in what identifies the event and leaves the rest at its defaults: no event id, an empty
// type, an empty object as delta and null as raw. The type is left for the caller to set.
OptimizerEventEnvelope OptimizerEventEnvelope::make(std::string_view run_id, std::uint64_t sequence,
                                                   std::string_view algorithm_id, std::string occurred_at) {
  OptimizerEventEnvelope event;
  event.schema_version = std::string(kEventSchema);
  event.sequence_number = sequence;
  // The time is taken by value and moved, so a caller that passes a temporary pays for no copy.
  event.occurred_at = std::move(occurred_at);
  event.optimizer_run_id = std::string(run_id);
  event.algorithm_id = std::string(algorithm_id);
  return event;
}

OptimizerEventEnvelope OptimizerEventEnvelope::deserialize(std::string_view text) {
  // read_text checks the shape only: the schema text is not compared with kEventSchema here, nor
  // is the run id validated.
  return event_envelope_spec().read_text(text);
}
std::string OptimizerEventEnvelope::serialize() const { return compact(*this); }
std::string OptimizerEventEnvelope::stored_event_id() const {
  // Presence decides, not content, so an empty but given id is returned as it is.
  if (event_id) return *event_id;
  // Sequence 7 of run "run-1" gives "run-1:7". A valid run id cannot contain a colon, so two
  // different pairs of run and sequence never share a derived id.
  return optimizer_run_id + ":" + std::to_string(sequence_number);
}

// The counterpart of serialize below, which writes the same eight keys in the order the spec lists
// them.
OptimizerStateSlice OptimizerStateSlice::deserialize(std::string_view text) { return state_slice_spec().read_text(text); }
std::string OptimizerStateSlice::serialize() const { return compact(*this); }

std::vector<std::string> slice_ids(std::string_view algorithm_id) {
  // These six come first for any algorithm. The group is kept apart and appended at the end, so
  // the common slices stay at the same positions: "sft" and "ro-ro" return twelve ids, "eval" ten,
  // "gepa" nine, and an unknown algorithm just these six.
  std::vector<std::string> ids = {"run.summary", "run.timeline", "run.usage", "run.logs", "run.artifacts", "run.execution"};
  std::vector<std::string> group;
  if (algorithm_id == "sft") {
    group = {"sft.training_curves", "sft.checkpoints", "sft.checkpoint_evaluations", "sft.dataset", "sft.compute",
             "sft.examples"};
  } else if (algorithm_id == "ro-ro") {
    group = {"ro-ro.board", "ro-ro.themes", "ro-ro.candidates", "ro-ro.frontier", "ro-ro.data_engine", "ro-ro.agents"};
  } else if (algorithm_id == "gepa") {
    group = {"gepa.candidates", "gepa.frontier", "gepa.reflections"};
  } else if (algorithm_id == "eval") {
    group = {"eval.runtime", "eval.trials", "eval.scorecard", "eval.evidence"};
  }
  ids.insert(ids.end(), group.begin(), group.end());
  return ids;
}

std::int64_t OptimizerQuery::page_size() const {
  // Only a missing limit gives 100. A given 0 or -5 becomes 1 and 1000 becomes 500, so no query
  // can ask for an empty or an unbounded page.
  if (!limit) return 100;
  if (*limit < 1) return 1;
  if (*limit > 500) return 500;
  return *limit;
}

// A missing and a negative offset both start at the first run; the presence test comes first
// because reading an empty optional is undefined.
std::int64_t OptimizerQuery::skip() const { return offset && *offset > 0 ? *offset : 0; }

std::int64_t stored_sequence(std::uint64_t sequence) {
  // Compared as unsigned, before the cast: 9223372036854775807 passes, and one more throws instead
  // of turning into a negative number that would sort before the other events.
  if (sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    throw Error("optimizer sequence number out of range");
  }
  return static_cast<std::int64_t>(sequence);
}

// --- writers ----------------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const OptimizerResourceRef& r) { j = write_ref<nlohmann::ordered_json>(r); }
// Each overload replaces j as a whole, so keys it held before are gone. The pairs differ only in
// the JSON type, and nlohmann's library finds them by argument type when a record is assigned to a
// JSON value.
void to_json(nlohmann::json& j, const OptimizerResourceRef& r) { j = write_ref<nlohmann::json>(r); }
void to_json(nlohmann::ordered_json& j, const OptimizerExecutionBinding& b) {
  j = write_binding<nlohmann::ordered_json>(b);
}
void to_json(nlohmann::json& j, const OptimizerExecutionBinding& b) { j = write_binding<nlohmann::json>(b); }
void to_json(nlohmann::ordered_json& j, const OptimizerCapabilities& c) {
  j = write_capabilities<nlohmann::ordered_json>(c);
}
void to_json(nlohmann::json& j, const OptimizerCapabilities& c) { j = write_capabilities<nlohmann::json>(c); }
void to_json(nlohmann::ordered_json& j, const OptimizerUsageSummary& u) { j = write_usage<nlohmann::ordered_json>(u); }
void to_json(nlohmann::json& j, const OptimizerUsageSummary& u) { j = write_usage<nlohmann::json>(u); }
// Goes straight to the template, which calls the nested write functions itself, so the overloads
// of the parts serve only those who convert a part alone.
void to_json(nlohmann::ordered_json& j, const OptimizerRunRecord& r) { j = write_run<nlohmann::ordered_json>(r); }
void to_json(nlohmann::json& j, const OptimizerRunRecord& r) { j = write_run<nlohmann::json>(r); }
void to_json(nlohmann::ordered_json& j, const OptimizerRelationship& r) {
  j = write_relationship<nlohmann::ordered_json>(r);
}
void to_json(nlohmann::json& j, const OptimizerRelationship& r) { j = write_relationship<nlohmann::json>(r); }
void to_json(nlohmann::ordered_json& j, const OptimizerEventEnvelope& e) {
  j = write_envelope<nlohmann::ordered_json>(e);
}
void to_json(nlohmann::json& j, const OptimizerEventEnvelope& e) { j = write_envelope<nlohmann::json>(e); }
// Ordered output is the one serialize relies on; the sorted overload next to it shares the same
// body, so both carry the same keys and values.
void to_json(nlohmann::ordered_json& j, const OptimizerStateSlice& s) { j = write_slice<nlohmann::ordered_json>(s); }
void to_json(nlohmann::json& j, const OptimizerStateSlice& s) { j = write_slice<nlohmann::json>(s); }

void validate_optimizer_run_id(std::string_view run_id) {
  // "." and ".." pass the character rule but would name a run's parent folder; a run id also
  // names folders and files and travels in every URL of the run, so it stays short.
  bool ok = !run_id.empty() && run_id.size() <= kMaxRunIdBytes && run_id != "." && run_id != "..";
  // The ranges are spelled out rather than left to isalnum, whose answer depends on the locale. A
  // byte of a multi-byte UTF-8 character matches none of them, so accented letters are refused, as
  // are "/", "\", ":" and spaces.
  for (char c : run_id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) ok = false;
  }
  // One message serves all the causes, so a caller cannot tell an empty id from one that is too
  // long. "run-1", ".a" and "..." pass; "", "..", "a/b" and an id of 129 bytes throw.
  if (!ok) throw Error("invalid optimizer run id");
}

}  // namespace orvex::optimizers
