/*
 * Runs rollouts on registered containers over loopback HTTP, for requests under one path prefix.
 * dispatch picks a handler by method and path ending, and the handler resolves the container and
 * its base URL through target_of before sending anything. A caller first prepares a rollout, then
 * hands the returned stream descriptor back to start and poll; start waits for the stream
 * subscription before it posts the rollout. The scripted run does the whole sequence itself, one
 * rollout after another. This code keeps no state between requests: the rollout id and the
 * descriptor carry it, and the data store records each container's last rollout.
 */
#include "visual_registry/rollout_routes.h"

#include "core/error.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/time.h"
#include "core/url.h"
#include "data/container_preflight.h"
#include "data/container_stream.h"
#include "data/data_store.h"
#include "storage/committed_events.h"
#include "usage/live_spool.h"
#include "visual_registry/visual_registry.h"
#include "visuals/live_eval_policy.h"
#include "visuals/live_secrets.h"

namespace orvex::visual_registry {

namespace {

using nlohmann::json;

// Route ids are cut out relative to this prefix, and dispatch removes it even when it is repeated.
constexpr std::string_view kPrefix = "/v1/containers/";
// Separates container and rollout in a status path. The slash at the end keeps the plain
// "/rollouts" route from matching.
constexpr std::string_view kRollouts = "/rollouts/";
// Time limit for prepare, status, poll and all requests of a scripted run.
constexpr std::chrono::seconds kRolloutLimit{10};
// Fifteen minutes, for the POST that starts a rollout and for the client that waits on its stream;
// the short limit would cut off a container that answers slowly.
constexpr std::chrono::seconds kStartLimit{900};

// Looks a member up under two spellings. `key` wins when both are present, and the result is null
// when neither is.
const json* first_member(const json& input, const char* key, const char* alternative) {
  const json* value = orvex::json::member(input, key);
  return value ? value : orvex::json::member(input, alternative);
}

http::Client client_with(std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.timeout = limit;
  // Redirects are not followed: the loopback test covers the container's registered base, and a
  // redirect could lead to another host.
  options.max_redirects = 0;
  return http::Client(options);
}

// Made on this side before the container is asked, so that a repeated request can name the same
// rollout.
std::string new_rollout_id() { return "roll_" + uuid_v4_simple(); }

// The container named by the path, and the base its rollout requests go to.
struct Target {
  data::ContainerDeployment container;
  std::string base;
};

// Looks the container up and checks that its address may be used. `before_base` runs between the
// two, so a refusal from prepare's preflight is reported ahead of a missing or unsuitable base
// URL.
Target target_of(const data::DataStore& data, const std::string& id,
                 const std::function<void(const data::ContainerDeployment&)>& before_base = {}) {
  data::ContainerDeployment container = data.get_container(id);
  if (before_base) before_base(container);
  if (!container.base_url) throw Error("container has no base URL");
  // Has to happen before `container` is moved into the result, since it reads the URL from it.
  std::string base = validated_loopback_rollout_base(*container.base_url);
  return Target{std::move(container), std::move(base)};
}

// The id of a POST route: the rest after the prefix, without the route's trailing suffix and "/".
std::string post_route_id(std::string_view rest, std::string_view suffix) {
  while (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
  // The slashes go before decoding, so an encoded slash stays part of the id:
  // "a%2Fb/rollouts/start" is cut to "a%2Fb" and then decoded to "a/b". The suffix passed in must
  // not be empty, or the loop above would never end.
  rest = without_trailing_slashes(rest);
  return percent_decode(rest);
}

// GET {base}/rollouts/{id}: the status, nothing for a rollout the container does not know.
std::optional<json> rollout_status(const http::Client& client, const std::string& base, const std::string& rollout_id) {
  // `rollout_id` is placed in the path unchanged, so it must already be fit to be a single path
  // segment.
  http::Response response = with_context("GET authoritative rollout status", [&] {
    return client.send(http::Request::get(base + "/rollouts/" + rollout_id));
  });
  // An unknown rollout is an expected answer, not an error: after a lost start it means the
  // request did not take. Other unsuccessful answers throw.
  if (response.status == 404) return std::nullopt;
  response.require_success();
  return response.json();
}

// Registers a rollout id with the container and returns the stream to subscribe to, both as
// declared and as resolved URLs. The rollout is not started here.
json prepare(const ipc::RouteCall& call, const data::DataStore& data, const std::string& id) {
  Target target = target_of(data, id, [&](const data::ContainerDeployment& container) {
    data::preflight_prepare_request(container, call.input, time::now());
  });
  const json* telemetry = orvex::json::member(call.input, "telemetry");
  const json normalized =
      data::normalized_rollout_telemetry(telemetry ? std::optional<json>(*telemetry) : std::nullopt);
  const json* given = orvex::json::member(call.input, "rollout_id");
  // An id given by the caller is kept, so the caller can repeat the whole request for the same
  // rollout. Without a string id a new one is generated.
  const std::string rollout_id = given && given->is_string() ? given->get<std::string>() : new_rollout_id();

  const http::Client client = client_with(kRolloutLimit);
  const http::Request request =
      http::Request::post(target.base + "/rollouts/prepare").json(json{{"rollout_id", rollout_id}, {"telemetry", normalized}});
  // The caller-stable id makes a second sending safe when the first got no answer at all.
  http::Response response;
  try {
    // A container that answers with an error status does not reach the catch block; its status is
    // examined further down. If the second sending fails as well, that error goes to the caller.
    response = client.send(request);
  } catch (const Error&) {
    response = with_context("idempotent POST /rollouts/prepare", [&] { return client.send(request); });
  }
  // These two statuses are read as "no such route" and get their own message, before the general
  // failure that quotes the response body.
  if (response.status == 404 || response.status == 405) {
    throw Error("container has no normalized prepare endpoint; native benchmark routes must be folded inside Containers");
  }
  if (!response.ok()) throw Error("container prepare failed (" + response.status_text() + "): " + response.body);
  json answer = with_context("decode container prepare response", [&] { return json::parse(response.body); });
  const json* echoed = orvex::json::member(answer, "rollout_id");
  if (echoed == nullptr || !echoed->is_string()) throw Error("prepare omitted rollout_id");
  // The id is used for the stream, the status and the start, so a container that picked its own id
  // would leave later requests asking for a rollout it does not know.
  if (echoed->get<std::string>() != rollout_id) {
    throw Error("prepare returned a different rollout_id than the caller-stable id");
  }
  std::optional<json> stream = data::declared_stream_descriptor(answer);
  if (!stream) throw Error("prepare omitted stream descriptor");
  // The container may declare its URLs relative to its base; they are resolved here so that the
  // reply carries addresses ready for use.
  const std::string poll_url = data::resolve_declared_url(target.base, data::declared_poll_url(*stream));
  const std::string sse_url = data::resolve_declared_url(target.base, data::declared_sse_url(*stream));
  visuals::assert_declared_stream_source(sse_url);
  // `answer` is moved into the reply, but `stream` is a value of its own and stays valid. The
  // visual_binding member can be taken over as it stands to bind the stream, and
  // start_blocked_until names the event that has to come before the start.
  return json{{"container_id", id},
              {"rollout_id", rollout_id},
              {"prepared", std::move(answer)},
              {"stream", *stream},
              {"resolved", {{"poll_url", poll_url}, {"sse_url", sse_url}}},
              {"visual_binding",
               {{"slot", "stream"},
                {"kind", "live_sse"},
                {"source", sse_url},
                {"poll_url", poll_url},
                {"schema", "orvex.trace-stream-event.v1"}}},
              {"start_blocked_until", "stream.subscribed"}};
}

// POST /rollouts once, and once more after a lost connection unless the container's status
// shows the first one took. Answers the container's state and whether it was recovered.
std::pair<json, bool> start_idempotently(const http::Client& start_client, const http::Client& status_client,
                                         const std::string& base, const std::string& rollout_id, const json& body) {
  // Built once, so both sendings carry the same body and the same rollout id.
  const http::Request request = http::Request::post(base + "/rollouts").json(body);
  auto answered = [](const http::Response& response) {
    response.require_success();
    return response.json();
  };
  // Kept outside the catch block because the final message needs the first failure after the
  // second one has happened.
  std::optional<Error> first;
  try {
    return {answered(start_client.send(request)), false};
  } catch (const Error& error) {
    // Only a lost connection leaves it open whether the rollout began. Any other error, such as a
    // refusal by the container, is passed on at once without a second attempt.
    if (!error.find<http::TransportError>()) throw;
    first = error;
  }
  // Asked before sending again: if the first request did arrive, the rollout is already under way
  // and a second POST could start it twice. An unknown rollout or one not yet started falls
  // through to the resend.
  if (std::optional<json> status = rollout_status(status_client, base, rollout_id); status && rollout_started(*status)) {
    return {*status, true};
  }
  try {
    // Counts as recovered although this POST was answered normally, since the first one was lost.
    return {answered(start_client.send(request)), true};
  } catch (const Error& error) {
    if (!error.find<http::TransportError>()) throw;
    // The second answer may be lost too while the request itself took, so the status decides once
    // more before giving up.
    if (std::optional<json> status = rollout_status(status_client, base, rollout_id); status && rollout_started(*status)) {
      return {*status, true};
    }
    // The message quotes the first failure and the second becomes the cause, so neither is lost.
    throw Error("idempotent rollout start failed after reconnect; first error: " + first->message()).caused_by(error);
  }
}

// Starts a prepared rollout for a visual. All input is checked before the wait on the stream, so a
// malformed request is refused without touching the container.
json start(const ipc::RouteCall& call, const data::DataStore& data, const std::string& id) {
  Target target = target_of(data, id);
  const json& input = call.input;
  const json* rollout = orvex::json::member(input, "rollout_id");
  if (rollout == nullptr || !rollout->is_string()) throw Error("start requires rollout_id");
  const json* visual_id = orvex::json::member(input, "visual_id");
  if (visual_id == nullptr || !visual_id->is_string()) throw Error("start requires visual_id");
  const std::string rollout_id = rollout->get<std::string>();
  auto registry = call.shared<VisualRegistry>("the visual registry");
  // Fetched before anything is sent, and used for the revision that goes into the diagnostics and
  // the reply.
  const visuals::VisualRecord visual = registry->get(visual_id->get<std::string>());
  const json* stream = orvex::json::member(input, "stream");
  if (stream == nullptr || !stream->is_object()) throw Error("start requires the exact prepared stream descriptor");
  const json policy_ref = data::require_caller_policy_ref(input);
  const json::json_pointer requires_visuals("/liveEval/requiresVisualsMcp");
  const json& metadata = target.container.metadata;
  // Only the JSON value true turns the policy requirement on; a string "true" or a missing member
  // does not. The object test comes first because metadata may be of another kind.
  if (metadata.is_object() && metadata.contains(requires_visuals) && metadata.at(requires_visuals) == true) {
    try {
      visuals::require_glimmerbench_start_policy(policy_ref);
    } catch (const Error& refusal) {
      throw Error("refusing Glimmerbench start: orvex_visuals is not bound to the Codex policy").caused_by(refusal);
    }
  }
  const std::string task_instance = data::require_task_instance(input);
  const std::string poll_url = data::resolve_declared_url(target.base, data::declared_poll_url(*stream));
  const json* telemetry = orvex::json::member(input, "telemetry");
  const json normalized =
      data::normalized_rollout_telemetry(telemetry ? std::optional<json>(*telemetry) : std::nullopt);
  // Two clients, because the start may rightly take minutes while a status question after a lost
  // connection should be answered within seconds.
  const http::Client start_client = client_with(kStartLimit);
  const http::Client rollout_client = client_with(kRolloutLimit);

  data::StreamDiagnostics emitter;
  emitter.sink = call.context.diagnostics;
  emitter.correlation.visual_revision = visual.current_revision;
  if (const json* session = first_member(input, "sessionRef", "session_id"); session && session->is_string()) {
    emitter.correlation.session_id = session->get<std::string>();
  }
  emitter.correlation.visual_id = visual.id;
  emitter.correlation.container_id = id;
  emitter.correlation.rollout_id = rollout_id;
  const json* stream_id = orvex::json::member(*stream, "id");
  // Diagnostics always get a stream id: the rollout id stands in when the descriptor has none or
  // holds something other than a string.
  emitter.correlation.stream_id = stream_id && stream_id->is_string() ? stream_id->get<std::string>() : rollout_id;
  // Must come before the POST below. A rollout started without a subscriber could emit its first
  // events unseen; an error thrown here leaves it unstarted.
  const json subscription = data::wait_for_stream_subscribed(data::kStreamSubscribeTimeout, start_client, poll_url, emitter);

  // The seed member is sent in any case, as null when the caller gave none.
  json body{{"rollout_id", rollout_id},
            {"seed", orvex::json::member(input, "seed") ? *orvex::json::member(input, "seed") : json()},
            {"task_instance_id", task_instance},
            {"policy_ref", policy_ref},
            {"telemetry", normalized},
            {"slot", "stream"}};
  // Each pair is the name sent to the container and the other spelling accepted from the caller.
  // An input with "taskWorld" is forwarded as "task_world"; a member missing under both names is
  // left out of the body.
  for (auto [key, alternative] : {std::pair{"environment_ref", "environmentRef"}, std::pair{"task_world", "taskWorld"},
                                  std::pair{"world_ref", "worldRef"}}) {
    if (const json* value = first_member(input, key, alternative)) body[key] = *value;
  }
  auto [state, recovered] = with_context("POST /rollouts after stream.subscribed", [&] {
    return start_idempotently(start_client, rollout_client, target.base, rollout_id, body);
  });
  // Recorded only after the container took the rollout, so a failed start leaves the earlier entry
  // in place. The event comes out of that write and is therefore sent after it.
  data::ContainerWrite written = data.update_container_last_rollout(id, rollout_id);
  call.shared<storage::CommittedEvents>("the event broadcast")->send(std::move(written.event));
  return json{{"container_id", id},
              {"rollout_id", rollout_id},
              {"visual_id", visual.id},
              {"visual_revision", visual.current_revision},
              {"state", std::move(state)},
              {"subscription", subscription},
              {"started", true},
              {"recovered", recovered}};
}

// Reads one page of a rollout's events, beginning after the cursor the caller passes. The caller
// sends next_cursor back as "after" to go on.
json poll(const ipc::RouteCall& call, const data::DataStore& data, const std::string& id) {
  const json& input = call.input;
  const json* rollout = orvex::json::member(input, "rollout_id");
  if (rollout == nullptr || !rollout->is_string()) throw Error("poll requires rollout_id");
  const json* stream = orvex::json::member(input, "stream");
  if (stream == nullptr || !stream->is_object()) throw Error("poll requires the exact prepared stream descriptor");
  const json* after_value = orvex::json::member(input, "after");
  // A missing cursor, or one that is not an unsigned integer, means 0, that is from the beginning.
  const std::uint64_t after = after_value && after_value->is_number_unsigned() ? after_value->get<std::uint64_t>() : 0;
  Target target = target_of(data, id);
  Url url = Url::parse(data::resolve_declared_url(target.base, data::declared_poll_url(*stream)));
  const std::string query = "after=" + std::to_string(after);
  url.set_query(std::string_view(query));
  const http::Client client = client_with(kRolloutLimit);
  http::Response response = with_context("resume declared rollout poll", [&] {
    return client.send(http::Request::get(url.str()));
  });
  response.require_success();
  json page = response.json();
  const json* echoed = orvex::json::member(page, "rollout_id");
  // The descriptor comes from the caller, so it could belong to another rollout; the id in the
  // page shows whose events these are.
  if (echoed == nullptr || !echoed->is_string() || echoed->get<std::string>() != rollout->get<std::string>()) {
    throw Error("poll response rollout_id does not match requested rollout");
  }
  const json::json_pointer high_water("/cursor/high_water");
  // Copied out before `page` is moved into the reply. Null when the container reports no
  // high-water mark.
  json next = page.contains(high_water) ? page.at(high_water) : json();
  return json{{"container_id", id}, {"rollout_id", *rollout}, {"page", std::move(page)}, {"next_cursor", std::move(next)}};
}

// Splits the path at the first "/rollouts/": "c1/rollouts/r%201" names container "c1" and rollout
// "r 1".
json status(const data::DataStore& data, std::string_view rest) {
  const std::size_t split = rest.find(kRollouts);
  if (split == std::string_view::npos) throw Error("invalid rollout status path");
  const std::string_view container_part = rest.substr(0, split);
  const std::string_view rollout_part = rest.substr(split + kRollouts.size());
  // The slash test runs on the text before decoding, so an encoded slash within the rollout id is
  // accepted while a further path segment is not.
  if (container_part.empty() || rollout_part.empty() || rollout_part.find('/') != std::string_view::npos) {
    throw Error("invalid rollout status path");
  }
  const std::string id = percent_decode(container_part);
  const std::string rollout_id = percent_decode(rollout_part);
  Target target = target_of(data, id);
  // The container gets the segment as it came: still one encoded segment of its own path.
  std::optional<json> state = rollout_status(client_with(kRolloutLimit), target.base, std::string(rollout_part));
  // This route turns the container's 404 into an error, whereas start takes the same answer as
  // leave to send again.
  if (!state) throw Error("unknown rollout");
  return json{{"container_id", id}, {"rollout_id", rollout_id}, {"state", std::move(*state)}};
}

// ---- scripted engine-acceptance rollouts ------------------------------------------------------

constexpr std::size_t kMaxScriptedRollouts = 10;
// With ten rollouts this allows at most 640 step requests, sent one after another within a single
// call.
constexpr std::size_t kMaxScriptedActions = 64;

// The first of the three names that is present decides and the others are not read. Without one of
// them the slot is "stream", the only one accepted.
void require_scripted_stream_slot(const json& input) {
  std::string slot = "stream";
  for (const char* key : {"slot", "streamSlot", "stream_slot"}) {
    if (const json* value = orvex::json::member(input, key)) {
      if (value->is_string()) slot = value->get<std::string>();
      break;
    }
  }
  if (slot == "stream") return;
  // These two names get a message of their own that says which slot to bind; other names fall to
  // the general one below.
  if (slot == "live" || slot == "jobs") throw Error("Forbidden live-eval slot \"" + slot + "\"; bind slot \"stream\"");
  throw Error("visuals IPC scripted rollouts bind slot \"stream\", not \"" + slot + "\"");
}

json success_json(const http::Response& response) {
  response.require_success();
  return response.json();
}

// What one scripted run leaves behind. `state` is the container's latest answer, from the start or
// the last step played; `stream_id` stays empty when neither the descriptor nor the state names
// one.
struct ScriptedRollout {
  std::string rollout_id;
  std::optional<std::string> stream_id;
  json state;
  json event_log;
};

// Plays one rollout from prepare to event log. It throws at the first failure and, unlike prepare
// and start, does not send a lost request again.
ScriptedRollout run_one_scripted_rollout(const http::Client& client, const std::string& base, std::int64_t seed,
                                         const std::vector<std::string>& actions, data::StreamDiagnostics emitter) {
  const json telemetry = data::authoritative_poll_telemetry();
  // The telemetry used here is held to the same rule as the caller's in run_scripted.
  if (std::optional<Error> refusal = data::refuse_auto_transport(telemetry)) throw *refusal;
  ScriptedRollout rollout;
  rollout.rollout_id = new_rollout_id();

  http::Response prepared = with_context("POST /rollouts/prepare", [&] {
    return client.send(http::Request::post(base + "/rollouts/prepare")
                           .json(json{{"rollout_id", rollout.rollout_id}, {"telemetry", telemetry}}));
  });
  if (!prepared.ok()) {
    throw Error("normalized Containers POST /rollouts/prepare failed with " + prepared.status_text() +
                "; native benchmark routes must be folded inside Containers");
  }
  const json answer = prepared.json();
  const json* echoed = orvex::json::member(answer, "rollout_id");
  if (echoed == nullptr || !echoed->is_string()) throw Error("prepare omitted rollout_id");
  if (echoed->get<std::string>() != rollout.rollout_id) {
    throw Error("prepare returned a different rollout_id than the caller-stable id");
  }
  std::optional<json> stream = data::declared_stream_descriptor(answer);
  if (!stream) throw Error("prepare omitted stream descriptor; refusing to guess /events");
  const std::string poll_url = data::resolve_declared_url(base, data::declared_poll_url(*stream));
  // Same order as in start: subscribed first, started afterwards. The emitter is taken by value,
  // so adding this rollout's id to it does not affect the caller's.
  data::wait_for_stream_subscribed(data::kStreamSubscribeTimeout, client, poll_url,
                                   data::StreamDiagnostics::with_rollout(std::move(emitter), rollout.rollout_id));

  http::Response started = client.send(http::Request::post(base + "/rollouts")
                                           .json(json{{"rollout_id", rollout.rollout_id},
                                                      {"seed", seed},
                                                      {"telemetry", telemetry},
                                                      {"slot", "stream"}}));
  if (!started.ok()) throw Error("POST /rollouts after stream.subscribed");
  rollout.state = started.json();

  // The actions are played until the rollout ends; the rest are not sent.
  for (const std::string& action : actions) {
    // Tested before each action, including the first: a rollout that is already over when started
    // gets no steps. Only the JSON value true counts as ended.
    const json* terminated = orvex::json::member(rollout.state, "terminated");
    const json* truncated = orvex::json::member(rollout.state, "truncated");
    if ((terminated && *terminated == true) || (truncated && *truncated == true)) break;
    rollout.state = success_json(client.send(
        http::Request::post(base + "/rollouts/" + rollout.rollout_id + "/step").json(json{{"action", action}})));
  }

  Url log_url = Url::parse(poll_url);
  // Keeps a query the container declared: "stream=a" becomes "stream=a&after=0", and without one
  // the query is just "after=0". Cursor 0 asks for the log from its beginning.
  const std::string query = log_url.query() && !log_url.query()->empty() ? *log_url.query() + "&after=0" : "after=0";
  log_url.set_query(std::string_view(query));
  http::Response log = client.send(http::Request::get(log_url.str()));
  if (!log.ok()) throw Error("GET declared transports.poll.url");
  rollout.event_log = log.json();

  // The id from the prepared descriptor has precedence; the one in the final state is used only
  // when the descriptor has no string id.
  if (const json* id = orvex::json::member(*stream, "id"); id && id->is_string()) {
    rollout.stream_id = id->get<std::string>();
  } else if (const json* state_stream = orvex::json::member(rollout.state, "stream")) {
    if (const json* state_id = orvex::json::member(*state_stream, "id"); state_id && state_id->is_string()) {
      rollout.stream_id = state_id->get<std::string>();
    }
  }
  return rollout;
}

// Runs one to ten rollouts with the same list of actions and returns their states and logs. All
// input is checked before the first rollout, so a bad seed or slot cannot stop the series halfway.
json run_scripted(const ipc::RouteCall& call, const data::DataStore& data, const std::string& id) {
  const json& input = call.input;
  Target target = target_of(data, id);
  const json* count_value = orvex::json::member(input, "count");
  // One rollout when the count is missing or not an unsigned integer. An explicit 0 is refused by
  // the range test.
  const std::uint64_t count = count_value && count_value->is_number_unsigned() ? count_value->get<std::uint64_t>() : 1;
  if (count < 1 || count > kMaxScriptedRollouts) {
    throw Error("count must be between 1 and " + std::to_string(kMaxScriptedRollouts));
  }
  const json* action_list = orvex::json::member(input, "actions");
  if (action_list == nullptr || !action_list->is_array()) {
    throw Error(
        "container_run_rollouts requires an explicit actions list; this is scripted engine acceptance, not a policy "
        "eval");
  }
  std::vector<std::string> actions;
  for (const json& action : *action_list) {
    if (!action.is_string()) throw Error("actions must contain only strings");
    actions.push_back(action.get<std::string>());
  }
  if (actions.empty() || actions.size() > kMaxScriptedActions) {
    throw Error("actions must contain between 1 and 64 bounded steps");
  }
  require_scripted_stream_slot(input);
  if (const json* telemetry = orvex::json::member(input, "telemetry")) {
    // The caller's telemetry is only checked; the rollouts themselves use the settings chosen in
    // run_one_scripted_rollout.
    if (std::optional<Error> refusal = data::refuse_auto_transport(*telemetry)) throw *refusal;
  }
  std::vector<std::int64_t> seeds;
  if (const json* given = orvex::json::member(input, "seeds"); given && given->is_array()) {
    // One seed for each rollout, as the loop below reads seeds[i] for each i under count.
    if (given->size() != count) throw Error("seeds must contain exactly count integer values");
    for (const json& seed : *given) {
      // Negative seeds are allowed. An unsigned value above the signed maximum is refused, because
      // the conversion to a signed integer below would change it.
      if (!seed.is_number_integer() || (seed.is_number_unsigned() && seed.get<std::uint64_t>() > INT64_MAX)) {
        throw Error("seeds must contain exactly count integer values");
      }
      seeds.push_back(seed.get<std::int64_t>());
    }
  } else {
    // Without an array of seeds the rollouts get 1, 2, 3 and so on, so repeating the call uses the
    // same seeds again.
    for (std::uint64_t i = 0; i < count; ++i) seeds.push_back(static_cast<std::int64_t>(i + 1));
  }

  const http::Client client = client_with(kRolloutLimit);
  auto events = call.shared<storage::CommittedEvents>("the event broadcast");
  json results = json::array();
  // Each rollout is stored and announced before the next begins. If a later one throws, the caller
  // gets the error and no results, but what was recorded for the earlier ones remains.
  for (std::uint64_t i = 0; i < count; ++i) {
    data::StreamDiagnostics emitter;
    emitter.sink = call.context.diagnostics;
    emitter.correlation.container_id = id;
    ScriptedRollout rollout = run_one_scripted_rollout(client, target.base, seeds[i], actions, std::move(emitter));
    // Has to come before the reply entry is built, as the event log is moved into that entry. The
    // callback lets each document handed to it be searched for live secrets.
    usage::LiveSpool spool = usage::persist_live_envelopes(
        data.content_store(), rollout.stream_id, rollout.rollout_id, usage::envelopes_from_event_log(rollout.event_log),
        [](const json& document) { visuals::walk_for_live_secrets(document, ""); });
    data::ContainerWrite written = data.update_container_last_rollout(id, rollout.rollout_id);
    events->send(std::move(written.event));
    results.push_back(json{{"rollout_id", rollout.rollout_id},
                           {"seed", seeds[i]},
                           {"actions", actions},
                           {"state", std::move(rollout.state)},
                           {"event_log", std::move(rollout.event_log)},
                           {"spool_digest", spool.digest}});
  }
  // Read before `results` is moved into the reply, when its size would no longer be reliable.
  const std::size_t finished = results.size();
  return json{{"container_id", id}, {"base_url", target.base}, {"rollout_count", finished}, {"rollouts", std::move(results)}};
}

// Returns nothing for requests that none of these routes handles, and throws for those that it
// recognises but cannot fulfil.
std::optional<json> dispatch(const ipc::RouteCall& call) {
  if (!call.path.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = call.path;
  while (rest.starts_with(kPrefix)) rest.remove_prefix(kPrefix.size());
  if (call.method == "GET") {
    // GET serves rollout status only; other container paths are left unanswered here.
    if (rest.find(kRollouts) == std::string_view::npos) return std::nullopt;
    return status(*call.shared<data::DataStore>("the data store"), rest);
  }
  if (call.method != "POST") return std::nullopt;
  auto data = call.shared<data::DataStore>("the data store");
  // The ending alone selects the handler and has to be passed on unchanged, since post_route_id
  // cuts the same text off to get the container id. A path with a slash after the ending matches
  // none of them.
  if (rest.ends_with("/rollouts/prepare")) return prepare(call, *data, post_route_id(rest, "/rollouts/prepare"));
  if (rest.ends_with("/rollouts/start")) return start(call, *data, post_route_id(rest, "/rollouts/start"));
  if (rest.ends_with("/rollouts/poll")) return poll(call, *data, post_route_id(rest, "/rollouts/poll"));
  if (rest.ends_with("/rollouts")) return run_scripted(call, *data, post_route_id(rest, "/rollouts"));
  return std::nullopt;
}

}  // namespace

std::string validated_loopback_rollout_base(std::string_view base_url) {
  base_url = without_trailing_slashes(base_url);
  std::optional<Url> url = Url::try_parse(base_url);
  if (!url) throw Error("invalid container base URL");
  const std::string& host = url->host();
  // The host is compared as a whole, so "localhost.example" does not match. IPv6 loopback is
  // listed with and without brackets to accept either form from the URL parser.
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
  if (url->scheme() != "http" || !loopback) {
    throw Error("live rollout execution is limited to registered loopback HTTP containers");
  }
  return std::string(base_url);
}

// Decides after a lost connection whether the start took effect. A false answer leads to another
// POST, so statuses that are unknown or not objects count as not started.
bool rollout_started(const json& status) {
  if (!status.is_object()) return false;
  auto is_true = [&](const char* key) {
    const json* flag = orvex::json::member(status, key);
    return flag != nullptr && *flag == true;
  };
  if (is_true("started") || is_true("terminated")) return true;
  const json* word = orvex::json::member(status, "status");
  if (word == nullptr || !word->is_string()) return false;
  // Ended rollouts belong here too: one that failed or was cancelled did start, and sending it
  // again would be a second run. A word such as "prepared" is not in the list and gives false.
  for (const char* started : {"running", "failed", "completed", "cancelled", "truncated"}) {
    if (*word == started) return true;
  }
  return false;
}

void register_rollout_routes(ipc::RouteTable& routes) { routes.add(ipc::RouteFamily::containers, dispatch); }

}  // namespace orvex::visual_registry
