/*
 * Creates a run's live visual on the first opening, finds it again on later ones, and stores a
 * receipt when a visual is reported ready. The free functions derive template, title and bindings
 * from the run; open_visual_in_session hands them to the visual registry and then records the new
 * visual in the run. live_visual_bindings and bound_run_id are two ends of one contract: the run
 * id written into the slot is the one record_visual_ready compares. Both writing methods reload
 * the run inside their transaction.
 */
#include "optimizers/runs/live_visual.h"

#include <mutex>

#include "core/error.h"
#include "core/ids.h"
#include "optimizers/runs/listing.h"
#include "optimizers/runs/relationships.h"
#include "optimizers/runs/service.h"
#include "optimizers/runs/store.h"
#include "plugins/optimizer_manager.h"
#include "visual_registry/live_streams.h"
#include "visual_registry/visual_registry.h"

namespace orvex::optimizers {

using nlohmann::json;

std::string negotiate_visual_template(std::string_view algorithm_id) {
  if (algorithm_id == "gepa") return "optimizer.gepa.live.v1";
  if (algorithm_id == "eval") return "optimizer.eval.live.v1";
  if (algorithm_id == "sft") return "optimizer.sft.live.v1";
  // The dot is part of the prefix: "dag.x" gets the dag template, while "dagger" falls through to
  // the general one.
  if (algorithm_id == "dag" || algorithm_id.starts_with("dag.")) return "optimizer.dag.live.v1";
  return "optimizer.run.v1";
}

std::string live_visual_title(const OptimizerRunRecord& run) {
  return algorithm_label(run.algorithm_id) + " \u00b7 " + run.objective.value_or(run.id);
}

json live_visual_bindings(const std::string& run_id) {
  return json{{"schemaVersion", "orvex.visual-bindings.v1"},
              {"slots",
               json::array({json{{"slot", "optimizer_run"},
                                 {"kind", "optimizer_run"},
                                 {"source", run_id},
                                 {"schema", std::string(kRunSchema)}}})}};
}

std::optional<std::string> bound_run_id(const json& bindings) {
  if (!bindings.is_object()) return std::nullopt;
  auto slots = bindings.find("slots");
  if (slots == bindings.end() || !slots->is_array()) return std::nullopt;
  for (const json& slot : *slots) {
    // The object test comes first because value() throws on anything else. A slot without a name
    // yields null, which never equals the text, so it is skipped.
    if (!slot.is_object() || slot.value("slot", json()) != "optimizer_run") continue;
    auto source = slot.find("source");
    if (source != slot.end() && source->is_string()) return source->get<std::string>();
    // The first slot of that name decides; later ones are not tried when its source is missing or
    // not a string.
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// The result points into run.visual_refs, so it holds only while that run lives and its list is
// unchanged. Null when the run has no visual yet.
const OptimizerResourceRef* live_visual_ref(const OptimizerRunRecord& run) {
  for (const OptimizerResourceRef& ref : run.visual_refs) {
    if (ref.kind == "visual") return &ref;
  }
  return nullptr;
}

}  // namespace

RunOutcome OptimizerService::open_visual_in_session(const std::string& run_id,
                                                    const std::optional<std::string>& session_id) const {
  visual_registry::VisualRegistry* registry = visuals();
  if (!registry) throw Error("the visual registry is not available");
  // Held until the run records its visual, so a second opening finds the first one's visual.
  const std::shared_ptr<std::mutex> opening = opening_lock(run_id);
  // Locked before the run is read. On a throw the lock is released before the shared pointer lets
  // go of the mutex.
  std::unique_lock serialized(*opening);

  const OptimizerRunRecord run = get_run(run_id);
  const std::optional<std::string> session = session_id ? session_id : run.session_ref;

  std::string visual_id;
  if (const OptimizerResourceRef* existing = live_visual_ref(run)) {
    visual_id = registry->get(existing->id).id;
  } else {
    const std::string template_id = negotiate_visual_template(run.algorithm_id);
    std::optional<std::string> digest;
    if (manager()) digest = manager()->status().digest;
    // An unknown digest becomes null, so "templateDigest" is present in both metadata objects
    // either way.
    const json digest_value = digest ? json(*digest) : json(nullptr);

    visuals::VisualCreateRequest create;
    create.template_id = template_id;
    create.title = live_visual_title(run);
    create.session_id = session;
    create.bindings = live_visual_bindings(run.id);
    create.metadata = json{{"optimizerRunId", run.id}, {"algorithmId", run.algorithm_id}, {"templateDigest", digest_value}};
    const visuals::VisualRecord visual = registry->create(create).visual;
    visual_id = visual.id;

    OptimizerResourceRef ref;
    ref.kind = "visual";
    ref.id = visual.id;
    ref.digest = digest;
    ref.role = "primary";
    ref.title = visual.title;
    ref.metadata = json{{"templateId", template_id}, {"templateDigest", digest_value}};
    // Applied to the run as stored now, so whatever another writer committed since the read
    // above (events, controls, a mirror) is kept.
    database().run_transaction([&](storage::Connection& conn) {
      OptimizerRunRecord stored = load_run(conn, run_id);
      stored.visual_refs.push_back(ref);
      upsert_run(conn, stored);
      insert_relationship(conn, OptimizerRelationship{"optimizer", run_id, "visualized_by", "visual", visual.id,
                                                      json::object()});
    });
  }
  // The reference is committed by now, so a waiting opening can go on while this one shows the
  // visual.
  serialized.unlock();

  storage::AppEvent shown = registry->show(visual_id, session).event;
  // Read again, since the earlier copy lacks a reference added above.
  return RunOutcome{get_run(run_id), std::move(shown)};
}

json OptimizerService::record_visual_ready(const visual_registry::VisualReadyRequest& request) const {
  const std::string& run_id = request.optimizer_run_id;
  get_run(run_id);  // an unknown run is reported before the visual is looked at
  visual_registry::VisualRegistry* registry = visuals();
  if (!registry) throw Error("the visual registry is not available");
  const visuals::VisualRecord visual = registry->get(request.visual_id);
  // An empty optional equals no string, so a visual that names no run is refused too.
  if (bound_run_id(visual.bindings) != run_id) {
    throw Error("visual `" + visual.id + "` does not show optimizer run `" + run_id + "`");
  }
  const json receipt = visual_registry::subscription_receipt(request);
  database().run_transaction([&](storage::Connection& conn) {
    OptimizerRunRecord run = load_run(conn, run_id);
    // Indexing an array or a number by key would throw, so a summary that is not an object is
    // replaced by an empty one.
    if (!run.summary.is_object()) run.summary = json::object();
    run.summary["visualReadyReceipt"] = receipt;
    upsert_run(conn, run);
  });
  return receipt;
}

}  // namespace orvex::optimizers
