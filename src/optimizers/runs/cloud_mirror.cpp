// OptimizerService::create_cloud and reconcile_cloud: runs on the cloud optimizer API, mirrored
// into the local store one page of events per call; and the paid-compute cap a cloud run's
// configuration declares.
#include "optimizers/runs/cloud_mirror.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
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

// What the mirror tells the user without failing the call.
void tell_mirror(const OptimizerService& service, const std::string& code, const std::string& message,
                 nlohmann::json details) {
  service.tell("optimizer.cloud.mirror", code, message, std::move(details));
}

// How many times the events of one page are placed and appended: an append of another writer
// can take the place an event was given, and it is then placed again after it.
constexpr int kPlacementRounds = 3;

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < 20; ++i) text += (i ? ", " : "") + items[i];
  if (items.size() > 20) text += ", \u2026 (" + std::to_string(items.size()) + " in all)";
  return text;
}

// What a page skipped or kept out of the ordinary, one diagnostic for each kind: nothing of a
// page is left out unsaid.
void tell_page(const OptimizerService& service, const std::string& id, const CloudPage& read,
               const std::vector<std::string>& past_top, const std::vector<std::string>& not_stored) {
  const std::string run = "cloud optimizer run " + id;
  if (!read.unreadable.empty()) {
    tell_mirror(service, "cloud_event_number_unreadable",
                run + " sent events numbered " + joined(read.unreadable) +
                    ", which are not event numbers (whole numbers from 0 to 18446744073709551615); they were skipped",
                {{"optimizerRunId", id}, {"numbers", read.unreadable}});
  }
  if (!read.unrecognized.empty()) {
    tell_mirror(service, "cloud_event_unrecognized",
                run + " sent events of no known shape (numbers " + joined(read.unrecognized) + "); they were skipped",
                {{"optimizerRunId", id}, {"numbers", read.unrecognized}});
  }
  if (!past_top.empty()) {
    tell_mirror(service, "cloud_event_number_past_top",
                run + " sent events numbered " + joined(past_top) +
                    ", at or past 9223372036854775807, the last position of a run's event log, where a position can " +
                    "no longer grow: they were kept by their ids, after the run's own events, and the mirror reads " +
                    "on after " + std::to_string(read.position),
                {{"optimizerRunId", id}, {"numbers", past_top}, {"position", read.position}});
  }
  if (!not_stored.empty()) {
    tell_mirror(service, "cloud_event_not_stored",
                run + " sent events that could not be stored (" + joined(not_stored) +
                    "): the run's event log has no position left for them, or other appends kept taking their places",
                {{"optimizerRunId", id}, {"eventIds", not_stored}});
  }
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

// The service's number of the newest event the run holds, as its raw part keeps it
// ("sourceSequenceNumber", which an event placed away from its own number always carries).
std::optional<std::uint64_t> newest_source_number(storage::Connection& conn, const std::string& run_id) {
  std::optional<std::string> payload = conn.query_optional<std::string>(
      "SELECT payload_json FROM optimizer_events WHERE optimizer_run_id = ?1 ORDER BY sequence_number DESC LIMIT 1",
      run_id);
  if (!payload) return std::nullopt;
  return unsigned_member(OptimizerEventEnvelope::deserialize(*payload).raw, "sourceSequenceNumber");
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

// What a mirror takes from the service's run JSON when it is first made: its creation time
// ("created_at", else "submitted_at"; `now` when the member found is no text), start, finish,
// project and error. Without `now` (a stored mirror read for the first time) a member the JSON
// does not give keeps what the run holds.
void take_first_read(OptimizerRunRecord& run, const nlohmann::json& run_json, const std::optional<std::string>& now) {
  const char* created_key = run_json.contains("created_at") ? "created_at" : "submitted_at";
  if (std::optional<std::string> created = text_member(run_json, created_key)) {
    run.created_at = *created;
  } else if (now) {
    run.created_at = *now;
  }
  const auto take = [&](std::optional<std::string>& field, const char* key) {
    if (std::optional<std::string> value = text_member(run_json, key); value || now) field = std::move(value);
  };
  take(run.started_at, "created_at");
  take(run.finished_at, "terminal_at");
  take(run.project_ref, "project_id");
  if (run_json.contains("error")) run.error = run_json["error"];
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
  OptimizerRunRecord run;
  if (stored) {
    run = *stored;
    // A run ended here for breaking its paid-compute cap stays ended while the cloud catches up.
    const bool ended_for_cap = paid_compute_violation(run).has_value() && is_finished_status(run.status);
    if (!ended_for_cap) run.status = mirror.status;
    run.algorithm_id = mirror.algorithm_id;
    if (mirror.objective) run.objective = mirror.objective;
    // The service knows the run again.
    if (marked_lost(run)) run.error.reset();
    // Stored from its create's answer and read now for the first time: what the service tells of
    // the run's times, project and error is taken as for a new mirror.
    if (run.source == "cloud" && !cloud_event_seq(run)) take_first_read(run, run_json, std::nullopt);
    run.source = "cloud";
  } else {
    run.schema_version = "optimizer_run.v1";
    run.id = mirror.id;
    run.algorithm_id = mirror.algorithm_id;
    run.status = mirror.status;
    run.source = "cloud";
    run.objective = mirror.objective ? *mirror.objective : "cloud " + mirror.algorithm_id;
    take_first_read(run, run_json, now);
    run.capabilities = OptimizerCapabilities::for_algorithm(mirror.algorithm_id);
    run.summary = nlohmann::json{{"cloud", true}};
  }
  // A run the service reports ended has ended here too, at its time if the service gives one.
  if (is_finished_status(run.status) && !run.finished_at) {
    run.finished_at = text_member(run_json, "terminal_at").value_or(now);
  }
  run.capabilities.pause = run.capabilities.resume = false;
  run.capabilities.cancel = true;
  return run;
}

void persist_cloud_event_seq(OptimizerRunRecord& run, std::uint64_t seq) {
  if (!run.summary.is_object()) run.summary = nlohmann::json::object();
  run.summary["cloudEventSeq"] = seq;
}

std::optional<std::uint64_t> cloud_event_seq(const OptimizerRunRecord& run) {
  return unsigned_member(run.summary, "cloudEventSeq");
}

CloudPage read_cloud_page(const std::vector<nlohmann::json>& page, std::string_view run_id,
                          std::string_view algorithm_id, std::uint64_t after, std::size_t page_limit) {
  CloudPage read;
  read.position = after;
  std::optional<std::uint64_t> highest;
  std::optional<std::uint64_t> greatest;  // of any size
  for (const nlohmann::json& event : page) {
    std::optional<std::uint64_t> number;
    std::optional<std::string> unreadable;
    for (const char* key : kNumberings) {
      if (!event.is_object() || !event.contains(key)) continue;
      number = unsigned_member(event, key);
      if (!number) unreadable = orvex::json::dump_compact(event[key]);
      break;
    }
    if (unreadable) {
      read.unreadable.push_back(std::move(*unreadable));
      continue;
    }
    if (number && *number < kTopEventPosition && (!highest || *number > *highest)) highest = number;
    if (number && (!greatest || *number > *greatest)) greatest = number;
    if (std::optional<OptimizerEventEnvelope> envelope = normalize_event(event, run_id, algorithm_id)) {
      read.events.push_back(std::move(*envelope));
    } else {
      read.unrecognized.push_back(number ? std::to_string(*number) : "unnumbered");
    }
  }
  if (after >= kTopEventPosition) {
    // Past the top only the service's numbers move the mirror on, and only forward.
    if (greatest && *greatest > after) read.position = *greatest;
  } else {
    if (highest) read.position = *highest;
    // A full page may hide more after it: asked for again from below its numbers at or past the
    // top, it would bring the same events, held already, again and again.
    if (page.size() >= page_limit && greatest && *greatest > read.position) read.position = *greatest;
  }
  std::stable_sort(read.events.begin(), read.events.end(),
                   [](const OptimizerEventEnvelope& a, const OptimizerEventEnvelope& b) {
                     return a.sequence_number < b.sequence_number;
                   });
  return read;
}

CloudPlacement place_cloud_events(const std::vector<OptimizerEventEnvelope>& events, std::uint64_t cursor,
                                  const std::function<bool(const std::string&)>& stored) {
  CloudPlacement out;
  std::set<std::string> taken;
  std::uint64_t at = cursor;
  for (const OptimizerEventEnvelope& event : events) {
    const std::string id = event.stored_event_id();
    if (!taken.insert(id).second || stored(id)) continue;
    OptimizerEventEnvelope placed = event;
    const std::uint64_t own = event.sequence_number;
    if (own <= at || own >= kFollowedNumbers) {
      if (at >= kTopEventPosition) {
        out.no_position.push_back(id);
        continue;
      }
      if (placed.raw.is_object() && !placed.raw.contains("sourceSequenceNumber")) placed.raw["sourceSequenceNumber"] = own;
      placed.sequence_number = at + 1;
      if (own >= kTopEventPosition) out.past_top.push_back(std::to_string(own));
    }
    at = placed.sequence_number;
    out.placed.push_back(std::move(placed));
  }
  return out;
}

std::optional<std::string> refuse_cloud_run_id(const OptimizerService& service, const std::string& id) {
  try {
    validate_optimizer_run_id(id);
    return std::nullopt;
  } catch (const Error&) {
    const std::string message = "cloud optimizer run " + shown_id(id) +
                                " was skipped: its id is not a valid optimizer run id (1 to 128 ASCII letters, "
                                "digits, \"-\", \".\" and \"_\")";
    tell_mirror(service, "cloud_run_id_invalid", message, {{"runId", utf8_lossy(id)}});
    return message;
  }
}

bool is_lost_cloud_run(const OptimizerRunRecord& run) { return run.source == "cloud" && marked_lost(run); }

RunOutcome OptimizerService::create_cloud(const OptimizerCreateRequest& request,
                                          const std::optional<nlohmann::json>& approval) const {
  const std::string algorithm_id = normalize_algorithm_id(request.algorithm_id);
  if (!request.cloud_config || request.cloud_config->is_null()) throw Error("cloud create requires cloudConfig");
  cloud::CloudOptimizerClient client = cloud_client();
  const nlohmann::json response =
      client.create_run(algorithm_id, *request.cloud_config, request.id, request.project_ref);
  std::optional<std::string> run_id = text_member(response, "run_id");
  if (!run_id) throw Error("cloud create response missing run_id");
  const std::string& id = *run_id;
  if (std::optional<std::string> refusal = refuse_cloud_run_id(*this, id)) throw Error(*refusal);

  // The run spends from here on. It is stored from the create's own answer, with its grant,
  // before anything is read back, so the cap's check and a cancel apply to it whatever the first
  // read brings.
  database().run_transaction([&](storage::Connection& conn) {
    const std::optional<OptimizerRunRecord> stored = load_if_stored(conn, id);
    nlohmann::json answer = response;
    if (!answer.contains("algorithm") && !answer.contains("algorithm_id")) answer["algorithm"] = algorithm_id;
    if (!text_member(answer, "status")) answer["status"] = stored ? stored->status : "queued";
    if (request.project_ref && !answer.contains("project_id")) answer["project_id"] = *request.project_ref;
    const std::string now = time::now_rfc3339();
    OptimizerRunRecord run = mirror_record(stored, *cloud_run_to_mirror(answer), answer, now);
    if (approval) {
      if (!run.usage.extra.is_object()) run.usage.extra = nlohmann::json::object();
      run.usage.extra["paidComputeApproval"] = *approval;
    }
    upsert_run(conn, run);
    upsert_event_cursor(conn, id, run.cursor_seq, now);
  });

  OptimizerReconcileRequest reconcile;
  reconcile.optimizer_run_id = id;
  reconcile.after_seq = 0;
  reconcile.open_visual = request.open_visual.value_or(true);
  try {
    return reconcile_cloud(reconcile, true);
  } catch (const Error& error) {
    // The run is on the service now and held here to its grant: a first read that fails (the
    // service not caught up yet, a passing failure) leaves it to the next refresh, which mirrors
    // it and checks its cap, instead of failing a create whose retry would start another run.
    tell_mirror(*this, "cloud_run_first_read_failed",
                "cloud optimizer run " + id + " was created, but mirroring it failed (" + error.chain() +
                    "); it is stored with its grant and mirrored on its next refresh",
                {{"optimizerRunId", id}});
    if (*reconcile.open_visual) return open_visual_in_session(id, std::nullopt);
    return RunOutcome{get_run(id), std::nullopt};
  }
}

RunOutcome OptimizerService::reconcile_cloud(const OptimizerReconcileRequest& request) const {
  return reconcile_cloud(request, false);
}

RunOutcome OptimizerService::reconcile_cloud(const OptimizerReconcileRequest& request, bool just_created) const {
  cloud::CloudOptimizerClient client = cloud_client();
  nlohmann::json run_json;
  try {
    run_json = client.get_run(request.optimizer_run_id);
  } catch (const Error& error) {
    // A run just created that the service does not know yet is not lost: it has not caught up.
    if (just_created || !run_not_found(error)) throw;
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
    if (request.after_seq) return *request.after_seq;
    // A position at or past the top is this mirror's own when the newest event the run holds is
    // the one the service numbered so (the mirror read on past the top itself). Any other was left
    // there by an earlier mirror, which could not read on from it: reading from the start again,
    // the events already held are known by their ids.
    const std::uint64_t remembered = cloud_event_seq(run).value_or(0);
    if (remembered < kTopEventPosition || newest_source_number(conn, id) == remembered) return remembered;
    return std::uint64_t{0};
  });

  std::vector<nlohmann::json> page;
  try {
    page = client.events_after(id, after, kCloudEventPage);
  } catch (const Error&) {
    // An unavailable event stream leaves the page empty; the run's metadata is mirrored anyway.
  }
  if (mirror->algorithm_id == "sft") {
    for (const nlohmann::json& event : page) {
      if (!normalize_event(event, id, mirror->algorithm_id)) {
        throw Error("hosted sft event omitted sequence_number or was not optimizer_event.v1");
      }
    }
  }
  const CloudPage read = read_cloud_page(page, id, mirror->algorithm_id, after);

  // The events the run does not hold yet are placed after its log's position and appended. One
  // that another writer's append took the place of is placed again after it, a few times at most.
  std::optional<storage::AppEvent> appended;
  std::vector<std::string> past_top;
  std::vector<std::string> not_stored;
  std::vector<OptimizerEventEnvelope> pending = read.events;
  for (int round = 0; !pending.empty(); ++round) {
    CloudPlacement placement = database().run([&](storage::Connection& conn) {
      return place_cloud_events(pending, load_run(conn, id).cursor_seq,
                                [&](const std::string& event_id) { return has_stored_event(conn, id, event_id); });
    });
    past_top.insert(past_top.end(), placement.past_top.begin(), placement.past_top.end());
    not_stored.insert(not_stored.end(), placement.no_position.begin(), placement.no_position.end());
    if (placement.placed.empty()) break;
    if (round == kPlacementRounds) {
      for (const OptimizerEventEnvelope& event : placement.placed) not_stored.push_back(event.stored_event_id());
      break;
    }
    AppendOutcome outcome = append(id, placement.placed);
    appended = std::move(outcome.event);
    // A run that has ended takes no more events (the append said how many it left out).
    if (outcome.after_ending > 0) break;
    pending = std::move(placement.placed);
  }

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
  tell_page(*this, id, read, past_top, not_stored);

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
