/*
 * Turns what a container reports about itself into one capability record, stores that record in
 * the container's metadata and reads it back. A structured block found in the info document is
 * preferred, then one in the declaration, and failing both the record is derived from route and
 * feature lists. Operation names from outside go through parse_container_operation, so differing
 * spellings end under one canonical key. write_capability_metadata drives a whole update, and
 * recompute_complete has to run after the operations are settled. observed_status is independent
 * of the record and judges a health reply alone.
 */
#include "data/container_capabilities.h"

#include <algorithm>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "core/text.h"

namespace orvex::data {

namespace {

using Json = nlohmann::json;

// Applied to both sides of a name comparison, because canonical names themselves contain
// underscores: "rollouts.start_prepared" and "rollouts_start_prepared" both become
// "rollouts.start.prepared".
std::string dotted(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '_', '.');
  return out;
}

// A missing key, a value that is not a string and a blank string all give nullopt, so callers
// never see an empty text.
std::optional<std::string> trimmed_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string_view text = trim(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// --- the stored record's reader ---------------------------------------------------------------

const json::EnumSpec<CapabilityState>& state_spec() {
  static const json::EnumSpec<CapabilityState> spec("CapabilityState", {{"supported", CapabilityState::supported},
                                                                        {"unsupported", CapabilityState::unsupported},
                                                                        {"unknown", CapabilityState::unknown}});
  return spec;
}

// Serves both directions: the stored record is read with these words and capability_source_text
// writes them, so the two cannot drift apart.
const json::EnumSpec<CapabilitySource>& source_spec() {
  static const json::EnumSpec<CapabilitySource> spec("CapabilitySource",
                                                     {{"info", CapabilitySource::info},
                                                      {"metadata", CapabilitySource::metadata},
                                                      {"compatibility", CapabilitySource::compatibility},
                                                      {"none", CapabilitySource::none}});
  return spec;
}

const json::RecordSpec<PolicyRef>& stored_policy_ref_spec() {
  using R = PolicyRef;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("PolicyRef")
      .field("harness", &R::harness)
      .field("config", &R::config)
      .field("model", &R::model)
      .field("auth", &R::auth);
  // clang-format on
  return spec;
}

// Reads back what write_record stores, so the keys here and there must stay the same. A record
// this reader rejects is treated by from_metadata as if nothing had been stored.
const json::RecordSpec<ContainerCapabilities>& stored_capabilities_spec() {
  using R = ContainerCapabilities;
  // clang-format off
  static const json::RecordSpec<R> spec = json::RecordSpec<R>("ContainerCapabilities")
      .field("protocol", &R::protocol)
      .field("operations", &R::operations, state_spec())
      .field("policy_refs", &R::policy_refs, stored_policy_ref_spec())
      .field("observed_at", &R::observed_at)
      .field("source", &R::source, source_spec())
      .field("complete", &R::complete);
  // clang-format on
  return spec;
}

// --- compatibility derivation -----------------------------------------------------------------

// The operation a route or feature entry names: the text after its last space, leading "/"
// removed and the other "/" read as ".".
std::optional<ContainerOperation> operation_of_route(std::string_view entry) {
  // Drops a leading HTTP method: "GET /rollouts/prepare" becomes "/rollouts/prepare", then
  // "rollouts/prepare", then "rollouts.prepare". An entry without a space is used whole, and one
  // that ends in a space leaves an empty name, which matches no operation.
  if (size_t space = entry.rfind(' '); space != std::string_view::npos) entry = entry.substr(space + 1);
  while (entry.starts_with('/')) entry.remove_prefix(1);
  std::string name(entry);
  std::replace(name.begin(), name.end(), '/', '.');
  return parse_container_operation(name);
}

using Pairs = std::vector<std::pair<ContainerOperation, CapabilityState>>;

// Collects pairs in order of precedence, lowest first, because the caller lets a later pair
// overwrite an earlier one. With {"operations":{"rollouts.get":false},"features":["rollouts.get"]}
// the list entry comes second and the operation ends as supported.
Pairs compatibility_pairs(const Json& info) {
  Pairs pairs;
  if (const Json* operations = json::lookup(info, "/operations"); operations && operations->is_object()) {
    for (const auto& [key, value] : operations->items()) {
      if (auto op = parse_container_operation(key)) pairs.emplace_back(*op, capability_state_from_advertised(value));
    }
  }
  for (std::string_view pointer : {"/features", "/operations", "/routes", "/endpoints"}) {
    const Json* list = json::lookup(info, pointer);
    // "/operations" may be an object or a list. The object form was handled above and is passed
    // over here, so it is not counted twice.
    if (!list || !list->is_array()) continue;
    for (const Json& item : *list) {
      if (!item.is_string()) continue;
      if (auto op = operation_of_route(item.get_ref<const std::string&>())) {
        pairs.emplace_back(*op, CapabilityState::supported);
      }
    }
  }
  return pairs;
}

ContainerCapabilities derive_compatibility(const Json* info) {
  ContainerCapabilities record = ContainerCapabilities::empty();
  if (!info) return record;
  Pairs pairs = compatibility_pairs(*info);
  for (const auto& [op, state] : pairs) record.operations[std::string(operation_text(op))] = state;
  // Any recognised operation sets the source, even when its advertised value was not understood
  // and its state stays unknown. Without a single match the record remains as empty() made it.
  if (!pairs.empty()) record.source = CapabilitySource::compatibility;
  return record;
}

bool is_protocol(const Json& value) {
  const Json* protocol = json::lookup(value, "/protocol");
  return protocol && protocol->is_string() && protocol->get_ref<const std::string&>() == kLiveEvalContainerProtocol;
}

bool has_operations_object(const Json& value) {
  const Json* operations = json::lookup(value, "/operations");
  return operations && operations->is_object();
}

// A template so that the sorted and the insertion-ordered JSON types share one body; for the
// ordered type, the order of the assignments is the order of the output. An absent protocol or
// observed_at is written as null rather than left out.
template <class J>
void write_record(J& j, const ContainerCapabilities& c) {
  j = J::object();
  j["protocol"] = c.protocol ? J(*c.protocol) : J(nullptr);
  J operations = J::object();
  for (const auto& [name, state] : c.operations) operations[name] = capability_state_text(state);
  j["operations"] = std::move(operations);
  J refs = J::array();
  for (const PolicyRef& ref : c.policy_refs) refs.push_back(ref);
  j["policy_refs"] = std::move(refs);
  j["observed_at"] = c.observed_at ? J(*c.observed_at) : J(nullptr);
  j["source"] = capability_source_text(c.source);
  j["complete"] = c.complete;
}

// Unlike the record above, absent optional members are left out here instead of being written as
// null.
template <class J>
void write_policy_ref(J& j, const PolicyRef& ref) {
  j = J::object();
  j["harness"] = ref.harness;
  if (ref.config) j["config"] = *ref.config;
  if (ref.model) j["model"] = *ref.model;
  if (ref.auth) j["auth"] = *ref.auth;
}

}  // namespace

std::string_view operation_text(ContainerOperation operation) {
  switch (operation) {
    case ContainerOperation::rollouts_prepare:
      return "rollouts.prepare";
    case ContainerOperation::rollouts_start_prepared:
      return "rollouts.start_prepared";
    case ContainerOperation::rollouts_get:
      return "rollouts.get";
    case ContainerOperation::rollouts_poll:
      return "rollouts.poll";
    case ContainerOperation::reward_get:
      return "reward.get";
    case ContainerOperation::trace_v5_capture:
      return "trace_v5.capture";
  }
  // Reached only by a value that matches none of the cases, such as an integer cast to the enum.
  return "rollouts.prepare";
}

// Surrounding space, letter case and the choice between "_" and "." do not matter: "
// Trace_V5_Capture " becomes "trace.v5.capture", which equals the dotted form of
// "trace_v5.capture". Unrecognised names give nullopt, and callers skip them.
std::optional<ContainerOperation> parse_container_operation(std::string_view text) {
  std::string wanted = dotted(ascii_lower(trim(text)));
  if (wanted.empty()) return std::nullopt;
  for (ContainerOperation op : kContainerOperations) {
    if (dotted(operation_text(op)) == wanted) return op;
  }
  return std::nullopt;
}

std::string_view capability_state_text(CapabilityState state) {
  switch (state) {
    case CapabilityState::supported:
      return "supported";
    case CapabilityState::unsupported:
      return "unsupported";
    case CapabilityState::unknown:
      return "unknown";
  }
  return "unknown";
}

// Accepts a boolean or one of six words in any letter case. Numbers, null, objects and other words
// give unknown rather than unsupported, so an unclear answer is not taken for a refusal. The text
// is not trimmed, so " yes" is unknown too.
CapabilityState capability_state_from_advertised(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? CapabilityState::supported : CapabilityState::unsupported;
  if (!value.is_string()) return CapabilityState::unknown;
  std::string word = ascii_lower(value.get_ref<const std::string&>());
  if (word == "supported" || word == "true" || word == "yes") return CapabilityState::supported;
  if (word == "unsupported" || word == "false" || word == "no") return CapabilityState::unsupported;
  return CapabilityState::unknown;
}

std::string_view capability_source_text(CapabilitySource source) { return source_spec().word(source); }

// The harness is the one required member; a blank config, model or auth merely becomes absent.
std::optional<PolicyRef> PolicyRef::parse(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> harness = trimmed_text(value, "harness");
  if (!harness) return std::nullopt;
  return PolicyRef{std::move(*harness), trimmed_text(value, "config"), trimmed_text(value, "model"),
                   trimmed_text(value, "auth")};
}

void to_json(nlohmann::ordered_json& j, const PolicyRef& ref) { write_policy_ref(j, ref); }
void to_json(Json& j, const PolicyRef& ref) { write_policy_ref(j, ref); }

// Unusable items are dropped one by one, and a list with none left falls through to the other
// spelling. {"policy_refs":[{}],"policyRefs":[{"harness":"a"}]} gives the single reference "a".
// The two lists are never merged.
std::vector<PolicyRef> policy_refs_from(const Json& value) {
  for (std::string_view pointer : {"/policy_refs", "/policyRefs"}) {
    const Json* list = json::lookup(value, pointer);
    if (!list || !list->is_array()) continue;
    std::vector<PolicyRef> refs;
    for (const Json& item : *list) {
      if (auto ref = PolicyRef::parse(item)) refs.push_back(std::move(*ref));
    }
    if (!refs.empty()) return refs;
  }
  return {};
}

// Lists every operation of kContainerOperations as unknown, so records built on it name each one
// even if the container said nothing about it.
ContainerCapabilities ContainerCapabilities::empty() {
  ContainerCapabilities c;
  for (ContainerOperation op : kContainerOperations)
    c.operations[std::string(operation_text(op))] = CapabilityState::unknown;
  return c;
}

ContainerCapabilities ContainerCapabilities::from_metadata(const Json& metadata) {
  const Json* stored = json::lookup(metadata, "/capabilities");
  if (!stored) return empty();
  ContainerCapabilities c;
  try {
    c = stored_capabilities_spec().read(*stored);
  } catch (const Error&) {
    // A malformed stored record is dropped whole, its observed_at included, instead of failing the
    // caller.
    return empty();
  }
  // try_emplace fills in only the operations the stored record lacks and leaves the known states
  // alone. The stored complete flag is then replaced, so a record that says true but lacks an
  // operation reads back as false.
  for (ContainerOperation op : kContainerOperations)
    c.operations.try_emplace(std::string(operation_text(op)), CapabilityState::unknown);
  recompute_complete(c);
  return c;
}

CapabilityState ContainerCapabilities::state(ContainerOperation operation) const {
  auto it = operations.find(std::string(operation_text(operation)));
  return it == operations.end() ? CapabilityState::unknown : it->second;
}

void to_json(nlohmann::ordered_json& j, const ContainerCapabilities& c) { write_record(j, c); }
void to_json(Json& j, const ContainerCapabilities& c) { write_record(j, c); }

// Unsupported counts as an answer, so a container that refuses every operation is still complete;
// one unknown or missing operation makes the flag false. Keys outside kContainerOperations have no
// influence. Call it again after changing the operations.
void recompute_complete(ContainerCapabilities& capabilities) {
  capabilities.complete =
      std::all_of(kContainerOperations.begin(), kContainerOperations.end(), [&](ContainerOperation op) {
        auto it = capabilities.operations.find(std::string(operation_text(op)));
        return it != capabilities.operations.end() && it->second != CapabilityState::unknown;
      });
}

// Fills in references only when the record has none, so those of its own block are kept. The
// places are tried in order and the first that yields a usable reference supplies the whole list.
void merge_policy_refs(ContainerCapabilities& capabilities, const Json* info) {
  if (!info || !capabilities.policy_refs.empty()) return;
  for (std::string_view pointer : {"/liveEval", "/live_eval", "/capabilities", ""}) {
    const Json* candidate = json::lookup(*info, pointer);
    if (!candidate) continue;
    std::vector<PolicyRef> refs = policy_refs_from(*candidate);
    if (!refs.empty()) {
      capabilities.policy_refs = std::move(refs);
      return;
    }
  }
}

// A nested candidate qualifies with either the protocol or an operations object, but the document
// itself needs both. An info document with a bare operations object thus falls through to the
// compatibility derivation, which also reads its feature and route lists.
std::optional<Json> normalized_block(const Json& document) {
  for (std::string_view pointer : {"/capabilities", "/live_eval", "/liveEval", "/live_eval/capabilities"}) {
    const Json* candidate = json::lookup(document, pointer);
    if (candidate && (is_protocol(*candidate) || has_operations_object(*candidate))) return *candidate;
  }
  if (is_protocol(document) && has_operations_object(document)) return document;
  return std::nullopt;
}

// Leaves observed_at and complete to project_capabilities. The protocol text is recorded as given,
// even when it is not the live-eval one.
ContainerCapabilities parse_normalized_block(const Json& block, CapabilitySource source) {
  ContainerCapabilities record = ContainerCapabilities::empty();
  record.source = source;
  if (const Json* protocol = json::lookup(block, "/protocol"); protocol && protocol->is_string()) {
    record.protocol = protocol->get<std::string>();
  }
  if (const Json* operations = json::lookup(block, "/operations"); operations && operations->is_object()) {
    // Members come in ascending byte order of their keys, so a later spelling of one operation wins.
    for (const auto& [key, value] : operations->items()) {
      if (auto op = parse_container_operation(key)) {
        // Keys "rollouts.get" and "rollouts_get" both land on the canonical "rollouts.get"; "."
        // sorts before "_", so the value of "rollouts_get" is the one kept.
        record.operations[std::string(operation_text(*op))] = capability_state_from_advertised(value);
      }
    }
  }
  record.policy_refs = policy_refs_from(block);
  return record;
}

// Needs neither document: with both null, every operation is unknown. A block in the declaration
// beats loose route lists in the info, since derivation is tried only after both block searches
// fail.
ContainerCapabilities project_capabilities(const Json* info, const Json* declaration, time::Instant now) {
  ContainerCapabilities record;
  std::optional<Json> block;
  if (info && (block = normalized_block(*info))) {
    record = parse_normalized_block(*block, CapabilitySource::info);
  } else if (declaration && (block = normalized_block(*declaration))) {
    record = parse_normalized_block(*block, CapabilitySource::metadata);
  } else {
    record = derive_compatibility(info);
  }
  record.observed_at = time::format_rfc3339(now);
  // Uses info even when the record came from the declaration, so a declared block without
  // references can still receive those the container reports.
  merge_policy_refs(record, info);
  recompute_complete(record);
  return record;
}

// Replaces the capability members of the metadata and keeps its others; metadata that is not an
// object is replaced by an empty one first. info and declaration must not point into the members
// erased here, because they are read after the erasure.
void write_capability_metadata(Json& metadata, const Json* info, const Json* declaration, bool refresh,
                               time::Instant now) {
  if (!metadata.is_object()) metadata = Json::object();
  // Has to come before the erasure, which removes the record that holds the earlier observation
  // time.
  ContainerCapabilities previous = ContainerCapabilities::from_metadata(metadata);
  metadata.erase("declaredCapabilities");
  metadata.erase("declared_capabilities");
  metadata.erase("capabilities");
  ContainerCapabilities record = project_capabilities(info, declaration, now);
  // Without refresh only the old time survives; the operations are new either way. After checks at
  // 10:00 and 10:05, observed_at still says 10:00 while healthCheckedAt says 10:05.
  if (!refresh && previous.observed_at) record.observed_at = previous.observed_at;
  metadata["capabilities"] = record;
  metadata["healthCheckedAt"] = time::format_rfc3339(now);
}

// The HTTP status decides first, so a 503 is unhealthy whatever its body says. After that the
// result is ready unless the body objects, and a body without any of these members counts as
// ready.
std::string observed_status(std::uint16_t http_status, const Json& body) {
  if (http_status < 200 || http_status > 299) return "unhealthy";
  for (std::string_view key : {"ok", "healthy", "ready"}) {
    const Json* flag = json::lookup(body, "/" + std::string(key));
    // Only a literal false objects. A missing flag or the string "false" is passed over, and a
    // true flag does not end the search: {"ok":true,"status":"DOWN"} is still unhealthy.
    if (flag && flag->is_boolean() && !flag->get<bool>()) return "unhealthy";
  }
  const Json* word = json::lookup(body, "/status");
  // "/state" is read only when "/status" is absent; a status that is present but not a string
  // gives ready without a look at the state.
  if (!word) word = json::lookup(body, "/state");
  if (!word || !word->is_string()) return "ready";
  std::string lower = ascii_lower(word->get_ref<const std::string&>());
  for (std::string_view bad : {"fail", "down", "error", "failed", "stopped", "degraded", "unhealthy"}) {
    // Compares the whole word after lowering it: "Degraded" matches, while a longer text such as
    // "degraded: disk" does not and counts as ready.
    if (lower == bad) return "unhealthy";
  }
  return "ready";
}

}  // namespace orvex::data
