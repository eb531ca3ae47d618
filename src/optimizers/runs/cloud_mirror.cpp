// OptimizerService::create_cloud and reconcile_cloud: runs on the cloud optimizer API, mirrored
// into the local store one page of events per call; and the paid-compute cap a cloud run's
// configuration declares.
#include "optimizers/runs/cloud_mirror.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

#include "core/error.h"
#include "core/json.h"
#include "core/report.h"
#include "core/text.h"
#include "core/time.h"
#include "diagnostics/service.h"
#include "optimizers/cloud/cloud_client.h"
#include "optimizers/cloud/service_request.h"
#include "optimizers/runs/controls.h"
#include "optimizers/runs/recipe_start.h"
#include "optimizers/runs/service.h"
#include "optimizers/runs/store.h"

namespace orvex::optimizers {

namespace {

std::optional<std::string> text_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
  return object[key].get<std::string>();
}

// The member `key` read as an unsigned 64-bit integer.
std::optional<std::uint64_t> unsigned_member(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const nlohmann::json& value = object[key];
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The members a cloud event may carry its number in, in the order they are read.
constexpr const char* kNumberings[] = {"seq", "_seq", "sequence_number", "sequenceNumber"};

// What the mirror tells the user without failing the call: a diagnostic once the service has
// them, else a line on standard error.
void tell(const OptimizerService& service, const std::string& code, const std::string& message,
          nlohmann::json details) {
  if (std::shared_ptr<diagnostics::DiagnosticsService> diagnostics = service.diagnostics()) {
    auto input = diagnostics::DiagnosticInput::make(diagnostics::Severity::warn, "optimizers",
                                                    "optimizer.cloud.mirror", code, message);
    input.details = std::move(details);
    diagnostics->emit(std::move(input));
    return;
  }
  report(message);
}

// An id as a message shows it: JSON-quoted (so no byte of it can pass for something else), and
// cut after 200 characters.
std::string shown_id(const std::string& id) {
  const std::string quoted = orvex::json::dump_compact(nlohmann::json(utf8_lossy(id)));
  if (scalar_count(quoted) <= 200) return quoted;
  return std::string(take_scalars(quoted, 200)) + "\u2026";
}

// Whether a refusal says the service does not know the run: 404 with the code "run_not_found"
// ({"error": "run_not_found"}, {"error": {"code": "run_not_found"}} or {"code": ...}).
bool run_not_found(const Error& error) {
  const cloud::ServiceRefusal* refusal = error.find<cloud::ServiceRefusal>();
  if (!refusal || refusal->status != 404) return false;
  const std::optional<nlohmann::json> body = orvex::json::try_parse_value(refusal->body);
  if (!body || !body->is_object()) return false;
  const nlohmann::json code = nlohmann::json("run_not_found");
  if (auto found = body->find("code"); found != body->end() && *found == code) return true;
  auto found = body->find("error");
  if (found == body->end()) return false;
  if (*found == code) return true;
  return found->is_object() && found->contains("code") && (*found)["code"] == code;
}

bool marked_lost(const OptimizerRunRecord& run) {
  return run.error && run.error->is_object() && run.error->value("code", nlohmann::json()) == "run_not_found";
}

std::optional<OptimizerRunRecord> load_if_stored(storage::Connection& conn, const std::string& run_id) {
  try {
    return load_run(conn, run_id);
  } catch (const Error&) {
    return std::nullopt;  // any failure to read counts as no local run
  }
}

// The configuration a cloud run receives, as a JSON value: "config_toml" read as TOML, else
// "config_json", else the object itself.
nlohmann::json cloud_configuration(const nlohmann::json& cloud_config) {
  if (!cloud_config.is_object()) throw Error("cloud create requires config_toml or config_json");
  if (auto text = cloud_config.find("config_toml"); text != cloud_config.end() && text->is_string()) {
    toml::table document;
    try {
      document = toml::parse(text->get_ref<const std::string&>());
    } catch (const toml::parse_error& error) {
      throw Error("cloud optimizer configuration is not valid TOML: " + std::string(error.description()));
    }
    std::ostringstream out;
    out << toml::json_formatter{document};
    return nlohmann::json::parse(out.str());
  }
  if (auto value = cloud_config.find("config_json"); value != cloud_config.end()) return *value;
  return cloud_config;
}

void widen(std::optional<std::uint64_t>& bound, std::uint64_t value) {
  bound = bound ? std::max(*bound, value) : value;
}

// The cap a document (or one of its tables) declares under the usual names of a budget. Several
// declarations of one bound give the largest: the most the configuration lets the run spend.
void collect_cap(const nlohmann::json& table, approvals::PaidComputeCap& cap) {
  if (!table.is_object()) return;
  for (const char* key : {"max_usd", "max_cost_usd", "cost_ceiling_usd", "maxUsd", "maxCostUsd", "costCeilingUsd"}) {
    auto found = table.find(key);
    if (found != table.end() && found->is_number() && std::isfinite(found->get<double>()) && found->get<double>() > 0) {
      widen(cap.max_cost_usd_micros, usd_to_micros(found->get<double>()));
    }
  }
  for (const char* key : {"max_rollouts", "max_total_rollouts", "maxRollouts", "maxTotalRollouts"}) {
    auto found = table.find(key);
    if (found == table.end()) continue;
    if (found->is_number_unsigned()) {
      widen(cap.max_rollouts, found->get<std::uint64_t>());
    } else if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
      widen(cap.max_rollouts, static_cast<std::uint64_t>(found->get<std::int64_t>()));
    }
  }
}

}  // namespace

approvals::PaidComputeCap cloud_config_cap(const nlohmann::json& cloud_config) {
  const nlohmann::json document = cloud_configuration(cloud_config);
  approvals::PaidComputeCap cap;
  collect_cap(document, cap);
  if (document.is_object()) {
    for (const nlohmann::json& table : document) collect_cap(table, cap);
  }
  return cap;
}

OptimizerRunRecord mirror_record(const std::optional<OptimizerRunRecord>& stored, const CloudRunMirror& mirror,
                                 const nlohmann::json& run_json, const std::string& now) {
  if (stored) {
    OptimizerRunRecord run = *stored;
    run.status = mirror.status;
    run.algorithm_id = mirror.algorithm_id;
    run.source = "cloud";
    if (mirror.objective) run.objective = mirror.objective;
    run.capabilities.pause = run.capabilities.resume = false;
    // The service knows the run again.
    if (marked_lost(run)) run.error.reset();
    if (is_finished_status(run.status) && !run.finished_at) {
      run.finished_at = text_member(run_json, "terminal_at").value_or(now);
    }
    return run;
  }
  OptimizerRunRecord run;
  run.schema_version = "optimizer_run.v1";
  run.id = mirror.id;
  run.algorithm_id = mirror.algorithm_id;
  run.status = mirror.status;
  run.source = "cloud";
  run.objective = mirror.objective ? *mirror.objective : "cloud " + mirror.algorithm_id;
  run.project_ref = text_member(run_json, "project_id");
  const char* created_key = run_json.contains("created_at") ? "created_at" : "submitted_at";
  run.created_at = text_member(run_json, created_key).value_or(now);
  run.started_at = text_member(run_json, "created_at");
  run.finished_at = text_member(run_json, "terminal_at");
  // A run the service reports ended has ended here too, at its time if the service gives one.
  if (is_finished_status(run.status) && !run.finished_at) run.finished_at = now;
  run.capabilities = OptimizerCapabilities::for_algorithm(mirror.algorithm_id);
  run.capabilities.pause = run.capabilities.resume = false;
  run.summary = nlohmann::json{{"cloud", true}};
  if (run_json.contains("error")) run.error = run_json["error"];
  return run;
}

void persist_cloud_event_seq(OptimizerRunRecord& run, std::uint64_t seq) {
  if (!run.summary.is_object()) run.summary = nlohmann::json::object();
  run.summary["cloudEventSeq"] = seq;
}

std::optional<std::uint64_t> cloud_event_seq(const OptimizerRunRecord& run) {
  return unsigned_member(run.summary, "cloudEventSeq");
}

CloudPagePosition cloud_page_position(const std::vector<nlohmann::json>& page, std::uint64_t after) {
  CloudPagePosition read{after, {}};
  std::optional<std::uint64_t> highest;
  for (const nlohmann::json& event : page) {
    if (!event.is_object()) continue;
    for (const char* key : kNumberings) {
      auto found = event.find(key);
      if (found == event.end()) continue;
      if (std::optional<std::uint64_t> seq = unsigned_member(event, key)) {
        if (!highest || *seq > *highest) highest = seq;
      } else {
        read.unreadable.push_back(orvex::json::dump_compact(*found));
      }
      break;
    }
  }
  if (highest) read.position = *highest;
  return read;
}

std::optional<std::string> refuse_cloud_run_id(const OptimizerService& service, const std::string& id) {
  try {
    validate_optimizer_run_id(id);
    return std::nullopt;
  } catch (const Error&) {
    const std::string message = "cloud optimizer run " + shown_id(id) +
                                " was skipped: its id is not a valid optimizer run id (1 to 128 ASCII letters, "
                                "digits, \"-\", \".\" and \"_\")";
    tell(service, "cloud_run_id_invalid", message, {{"runId", utf8_lossy(id)}});
    return message;
  }
}

bool is_lost_cloud_run(const OptimizerRunRecord& run) { return run.source == "cloud" && marked_lost(run); }

RunOutcome OptimizerService::create_cloud(const OptimizerCreateRequest& request) const {
  const std::string algorithm_id = normalize_algorithm_id(request.algorithm_id);
  if (!request.cloud_config || request.cloud_config->is_null()) throw Error("cloud create requires cloudConfig");
  cloud::CloudOptimizerClient client = cloud_client();
  nlohmann::json response = client.create_run(algorithm_id, *request.cloud_config, request.id, request.project_ref);
  std::optional<std::string> run_id = text_member(response, "run_id");
  if (!run_id) throw Error("cloud create response missing run_id");
  OptimizerReconcileRequest reconcile;
  reconcile.optimizer_run_id = *run_id;
  reconcile.after_seq = 0;
  reconcile.open_visual = request.open_visual.value_or(true);
  return reconcile_cloud(reconcile);
}

RunOutcome OptimizerService::reconcile_cloud(const OptimizerReconcileRequest& request) const {
  cloud::CloudOptimizerClient client = cloud_client();
  nlohmann::json run_json;
  try {
    run_json = client.get_run(request.optimizer_run_id);
  } catch (const Error& error) {
    if (!run_not_found(error)) throw;
    // A mirror whose run the service no longer knows says so, and stays until the user cancels
    // it; an id that names no mirror fails as the service answered.
    std::optional<OptimizerRunRecord> stored;
    try {
      stored = get_run(request.optimizer_run_id);
    } catch (const Error&) {
      // No mirror: the service's answer is the failure.
    }
    if (!stored || stored->source != "cloud") throw;
    if (is_finished_status(stored->status) || marked_lost(*stored)) return RunOutcome{std::move(*stored), std::nullopt};
    OptimizerRunRecord lost = update_run(stored->id, [&](OptimizerRunRecord& run) {
      run.error = nlohmann::json{{"code", "run_not_found"},
                                 {"message", "The cloud optimizer service no longer knows this run (404 run_not_found); "
                                             "cancel it to end it here."}};
    });
    return RunOutcome{std::move(lost), std::nullopt};
  }
  const std::optional<CloudRunMirror> mirror = cloud_run_to_mirror(run_json);
  if (!mirror) throw Error("invalid cloud optimizer run payload");
  const std::string& id = mirror->id;
  // The id names the run's folders and every URL of it from now on: it must pass the one rule.
  if (std::optional<std::string> refusal = refuse_cloud_run_id(*this, id)) throw Error(*refusal);

  // The mirror is applied to the run as stored inside the transaction.
  const std::uint64_t after = database().run_transaction([&](storage::Connection& conn) {
    OptimizerRunRecord run = mirror_record(load_if_stored(conn, id), *mirror, run_json, time::now_rfc3339());
    upsert_run(conn, run);
    upsert_event_cursor(conn, id, run.cursor_seq, time::now_rfc3339());
    return request.after_seq ? *request.after_seq : cloud_event_seq(run).value_or(0);
  });

  std::vector<nlohmann::json> page;
  try {
    page = client.events_after(id, after, 2000);
  } catch (const Error&) {
    // An unavailable event stream leaves the page empty; the run's metadata is mirrored anyway.
  }
  const CloudPagePosition read = cloud_page_position(page, after);
  std::vector<std::string> skipped = read.unreadable;
  if (mirror->algorithm_id == "sft") {
    for (const nlohmann::json& event : page) {
      if (!normalize_event(event, id, mirror->algorithm_id)) {
        throw Error("hosted sft event omitted sequence_number or was not optimizer_event.v1");
      }
    }
  }
  std::vector<OptimizerEventEnvelope> envelopes = normalize_events(page, id, mirror->algorithm_id);
  // The store numbers events as signed 64-bit values: events past that are skipped here, once
  // (the remembered position moves past them), and reported instead of failing every later call.
  std::erase_if(envelopes, [&](const OptimizerEventEnvelope& event) {
    if (event.sequence_number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    skipped.push_back(std::to_string(event.sequence_number));
    return true;
  });
  std::optional<storage::AppEvent> appended;
  if (!envelopes.empty()) appended = append(id, envelopes).event;

  // The run's cursor stays where its stored events end (the service's own cursor is never taken
  // for it), so events that could not be read this time are asked for again.
  OptimizerRunRecord run = database().run_transaction([&](storage::Connection& conn) {
    OptimizerRunRecord stored = load_run(conn, id);
    persist_cloud_event_seq(stored, read.position);
    upsert_run(conn, stored);
    return stored;
  });
  if (!skipped.empty()) {
    std::string numbers;
    for (const std::string& number : skipped) numbers += (numbers.empty() ? "" : ", ") + number;
    tell(*this, "cloud_event_number_unreadable",
         "cloud optimizer run " + id + " sent events numbered " + numbers +
             ", which cannot be stored (an event number is an integer from 0 to 9223372036854775807); they were "
             "skipped",
         {{"optimizerRunId", id}, {"numbers", skipped}});
  }

  std::optional<storage::AppEvent> opened;
  if (request.open_visual.value_or(false) || run.visual_refs.empty()) {
    RunOutcome visual = open_visual_in_session(id, std::nullopt);
    run = std::move(visual.run);
    opened = std::move(visual.event);
  }
  return RunOutcome{std::move(run), appended ? std::move(appended) : std::move(opened)};
}

}  // namespace orvex::optimizers
