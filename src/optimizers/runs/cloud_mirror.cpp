// OptimizerService::create_cloud and reconcile_cloud: runs on the cloud optimizer API, mirrored
// into the local store one page of events per call; and the paid-compute cap a cloud run's
// configuration declares.
#include "optimizers/runs/cloud_mirror.h"

#include <algorithm>
#include <cctype>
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
#include "optimizers/runs/fold.h"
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

enum class Bound { none, cost, rollouts };

// What a key names when written in any case, with any spacing or separators.
Bound budget_bound(std::string_view key) {
  std::string folded;
  for (char c : key) {
    if (std::isalnum(static_cast<unsigned char>(c))) folded.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (folded == "maxusd" || folded == "maxcostusd" || folded == "costceilingusd") return Bound::cost;
  if (folded == "maxrollouts" || folded == "maxtotalrollouts") return Bound::rollouts;
  return Bound::none;
}

// A key as it appears in a path: bare when it is a plain word, else quoted.
std::string path_segment(const std::string& key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
  return bare ? key : orvex::json::quote(key);
}

std::string value_text(const nlohmann::json& value) {
  std::string text = orvex::json::dump_compact(value);
  if (scalar_count(text) > 60) text = std::string(take_scalars(text, 60)) + "\u2026";
  return text;
}

std::optional<std::uint64_t> whole_rollouts(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const std::uint64_t n = value.get<std::uint64_t>();
    return n > 0 ? std::optional<std::uint64_t>(n) : std::nullopt;
  }
  if (value.is_number_integer()) {
    const std::int64_t n = value.get<std::int64_t>();
    return n > 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(n)) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double n = value.get<double>();
    if (std::isfinite(n) && n >= 1 && n < 18446744073709551616.0 && std::floor(n) == n) {
      return static_cast<std::uint64_t>(n);
    }
  }
  return std::nullopt;
}

// Every budget key below `value`, in the order of the keys; `path` is where `value` lies.
void collect_budgets(const nlohmann::json& value, const std::string& path, CloudBudget& budget) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) collect_budgets(value[i], path + "[" + std::to_string(i) + "]", budget);
    return;
  }
  if (!value.is_object()) return;
  for (const auto& [key, member] : value.items()) {
    const std::string here = path.empty() ? path_segment(key) : path + "." + path_segment(key);
    const Bound bound = budget_bound(key);
    if (bound == Bound::none) {
      collect_budgets(member, here, budget);
      continue;
    }
    DeclaredBudget declared{here, std::nullopt, std::nullopt};
    if (bound == Bound::cost) {
      if (!member.is_number() || !std::isfinite(member.get<double>()) || member.get<double>() <= 0) {
        throw Error("cloud optimizer budget `" + here + "` must be one positive finite number of US dollars (it is " +
                    value_text(member) + ")");
      }
      declared.max_cost_usd_micros = usd_to_micros(member.get<double>());
      widen(budget.cap.max_cost_usd_micros, *declared.max_cost_usd_micros);
    } else {
      std::optional<std::uint64_t> rollouts = whole_rollouts(member);
      if (!rollouts) {
        throw Error("cloud optimizer budget `" + here + "` must be one positive whole number of rollouts (it is " +
                    value_text(member) + ")");
      }
      declared.max_rollouts = rollouts;
      widen(budget.cap.max_rollouts, *rollouts);
    }
    budget.declared.push_back(std::move(declared));
  }
}

}  // namespace

nlohmann::json CloudBudget::declared_json() const {
  nlohmann::json list = nlohmann::json::array();
  for (const DeclaredBudget& budget : declared) {
    nlohmann::json entry{{"key", budget.key}};
    if (budget.max_cost_usd_micros) entry["maxCostUsdMicros"] = *budget.max_cost_usd_micros;
    if (budget.max_rollouts) entry["maxRollouts"] = *budget.max_rollouts;
    list.push_back(std::move(entry));
  }
  return list;
}

CloudBudget cloud_config_budget(const nlohmann::json& cloud_config) {
  CloudBudget budget;
  collect_budgets(cloud_configuration(cloud_config), "", budget);
  return budget;
}

OptimizerRunRecord mirror_record(const std::optional<OptimizerRunRecord>& stored, const CloudRunMirror& mirror,
                                 const nlohmann::json& run_json, const std::string& now) {
  if (stored) {
    OptimizerRunRecord run = *stored;
    // A run ended here for breaking its paid-compute cap stays ended while the cloud catches up.
    const bool ended_for_cap = paid_compute_violation(run).has_value() && is_finished_status(run.status);
    if (!ended_for_cap) run.status = mirror.status;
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

RunOutcome OptimizerService::create_cloud(const OptimizerCreateRequest& request,
                                          const std::optional<nlohmann::json>& approval) const {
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
  return reconcile_cloud(reconcile, approval);
}

RunOutcome OptimizerService::reconcile_cloud(const OptimizerReconcileRequest& request) const {
  return reconcile_cloud(request, std::nullopt);
}

RunOutcome OptimizerService::reconcile_cloud(const OptimizerReconcileRequest& request,
                                             const std::optional<nlohmann::json>& approval) const {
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
    // The grant is on the run before its first event is folded, so every event is held to it.
    if (approval) {
      if (!run.usage.extra.is_object()) run.usage.extra = nlohmann::json::object();
      run.usage.extra["paidComputeApproval"] = *approval;
    }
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
  // for it), so events that could not be read this time are asked for again. Every page ends
  // with the cap's check, so a run over its cap is ended even when this page brought nothing.
  std::optional<std::string> breach;
  std::optional<storage::AppEvent> ended;
  OptimizerRunRecord run = database().run_transaction([&](storage::Connection& conn) {
    OptimizerRunRecord stored = load_run(conn, id);
    persist_cloud_event_seq(stored, read.position);
    breach = end_on_cap_breach(stored, paid_compute_violation(stored).has_value());
    upsert_run(conn, stored);
    if (breach) ended = journal_run_updated(conn, stored);
    return stored;
  });
  if (ended) broadcast(*ended);
  if (breach) stop_for_cap(run, *breach);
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
  if (!appended) appended = std::move(ended);
  return RunOutcome{std::move(run), appended ? std::move(appended) : std::move(opened)};
}

}  // namespace orvex::optimizers
