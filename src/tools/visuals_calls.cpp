#include "tools/visuals_calls.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "core/error.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/text.h"
#include "tools/schema.h"
#include "tools/tool_failure.h"
#include "tools/visuals_request.h"
#include "tools/visuals_tools.h"

namespace orvex::tools::visuals {

using nlohmann::json;

namespace {

constexpr std::string_view kAgent = "mcp";

const json* find(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

json copied(const json& arguments, std::string_view key) {
  const json* value = find(arguments, key);
  return value != nullptr ? *value : json(nullptr);
}

std::string required_text(const json& arguments, std::string_view key) {
  const json* value = find(arguments, key);
  if (value == nullptr || !value->is_string()) throw Error(std::string(key) + " required");
  return value->get<std::string>();
}

// "visual_id", else "instance_id"; a present "visual_id" is never replaced.
std::string visual_id_with_fallback(const json& arguments) {
  const json* value = find(arguments, "visual_id");
  if (value == nullptr) value = find(arguments, "instance_id");
  if (value == nullptr || !value->is_string()) throw Error("visual_id required");
  return value->get<std::string>();
}

// The session of a create or show: the argument as given, else ORVEX_SESSION_ID, else null.
json session_value(const json& arguments) {
  if (const json* given = find(arguments, "session_id")) return *given;
  const char* own = std::getenv("ORVEX_SESSION_ID");
  if (own != nullptr && is_valid_utf8(own)) return std::string(own);
  return nullptr;
}

std::string visual_path(std::string_view id, std::string_view suffix = {}) {
  return "/v1/visuals/" + path_segment(id) + std::string(suffix);
}

std::string report_path(std::string_view id, std::string_view suffix = {}) {
  return "/v1/reports/" + path_segment(id) + std::string(suffix);
}

json create_body(const json& arguments) {
  json bindings = json::object();
  if (const json* props = find(arguments, "props")) {
    bindings = *props;
  } else if (const json* given = find(arguments, "bindings")) {
    bindings = *given;
  }
  const json* presentation = find(arguments, "presentation");
  const json* config = find(arguments, "visual_config");
  json metadata = {{"presentation", presentation != nullptr ? *presentation : json("pane")},
                   {"visualConfig", config != nullptr ? *config : json::object()},
                   {"authoringReviews", json::array()}};
  return json{{"templateId", copied(arguments, "template_id")},
              {"title", copied(arguments, "title")},
              {"bindings", std::move(bindings)},
              {"id", copied(arguments, "instance_id")},
              {"sessionId", session_value(arguments)},
              {"sourceAgentId", kAgent},
              {"content", copied(arguments, "content")},
              {"metadata", std::move(metadata)}};
}

json update_visual(const json& arguments) {
  const std::string id = required_text(arguments, "visual_id");
  json body = arguments;
  const json* config = find(arguments, "visual_config");
  const json* presentation = find(arguments, "presentation");
  if (config != nullptr || presentation != nullptr) {
    json current = request("GET", visual_path(id));
    const json* stored = orvex::json::lookup(current, "/visual/metadata");
    json metadata = stored != nullptr && stored->is_object() ? *stored : json::object();
    if (config != nullptr) metadata["visualConfig"] = *config;
    if (presentation != nullptr) metadata["presentation"] = *presentation;
    body["metadata"] = std::move(metadata);
  }
  return request("POST", visual_path(id), body);
}

json bind_data_source(const json& arguments) {
  const std::string id = required_text(arguments, "instance_id");
  json current = request("GET", visual_path(id));
  const json* stored = orvex::json::lookup(current, "/visual/bindings");
  const json* slot_value = find(arguments, "slot");
  const std::string slot = slot_value != nullptr && slot_value->is_string() ? slot_value->get<std::string>() : "primary";
  const json* mode_value = find(arguments, "mode");
  const std::string mode = mode_value != nullptr && mode_value->is_string() ? mode_value->get<std::string>() : "replace";
  if (mode != "replace" && mode != "append") {
    throw Error("unsupported bind mode " + orvex::json::quote(mode) + "; use replace or append");
  }
  json additions = json::array();
  if (const json* given = find(arguments, "bindings")) {
    if (!given->is_array() || given->empty()) throw Error("bindings must be a non-empty array");
    additions = *given;
  } else {
    json flat = json::object();
    for (const char* key : {"kind", "source", "poll_url", "path", "schema"}) flat[key] = copied(arguments, key);
    additions.push_back(std::move(flat));
  }
  json slots = json::array();
  if (stored != nullptr) {
    if (const json* existing = find(*stored, "slots"); existing != nullptr && existing->is_array()) slots = *existing;
  }
  if (mode == "replace") {
    json kept = json::array();
    for (json& entry : slots) {
      const json* named = find(entry, "slot");
      if (named != nullptr && named->is_string() && named->get<std::string>() == slot) continue;
      kept.push_back(std::move(entry));
    }
    slots = std::move(kept);
  }
  for (const json& addition : additions) {
    if (!addition.is_object()) throw Error("each binding must be an object");
  }
  for (json addition : additions) {
    addition["slot"] = slot;
    for (auto it = addition.begin(); it != addition.end();) it = it->is_null() ? addition.erase(it) : std::next(it);
    slots.push_back(std::move(addition));
  }
  json envelope = {{"schemaVersion", "orvex.visual-bindings.v1"}, {"slots", std::move(slots)}};
  return request("POST", visual_path(id), json{{"bindings", std::move(envelope)}});
}

json annotate(const json& arguments) {
  const std::string id = required_text(arguments, "visual_id");
  std::optional<std::int64_t> revision = orvex::json::exact_i64(find(arguments, "revision"));
  if (!revision) throw Error("revision required");
  const json* selector = find(arguments, "selector");
  if (selector == nullptr) throw Error("selector required");
  const json* kind = find(arguments, "kind");
  if (kind == nullptr) throw Error("kind required");
  const json* type = find(*selector, "type");
  const auto& types = annotation_selector_types();
  if (type == nullptr || !type->is_string() || std::find(types.begin(), types.end(), type->get<std::string>()) == types.end()) {
    std::string names;
    for (std::string_view t : types) names += (names.empty() ? "" : ", ") + std::string(t);
    throw Error("selector.type must be one of " + names);
  }
  json body = {{"visualRevision", *revision},
               {"sourceDigest", copied(arguments, "source_digest")},
               {"selector", *selector},
               {"kind", *kind},
               {"body", copied(arguments, "body")},
               {"authorId", kAgent},
               {"supersedesId", copied(arguments, "supersedes_id")}};
  return request("POST", visual_path(id, "/annotations"), body);
}

// The blocks of each report as this agent last read or wrote them, by report and block id. A
// block update or removal carries the block as the agent knew it, so the registry refuses the
// change when the block changed meanwhile (the user's save, another tool) instead of
// overwriting that unseen; one the agent holds no read of is refused here, before any request.
class KnownBlocks {
 public:
  static std::optional<std::string> id_of(const json& block) {
    const json* id = find(block, "block_id");
    if (id == nullptr) id = find(block, "blockId");
    return id != nullptr && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt;
  }
  void learn(const std::string& report, const json& block) {
    if (std::optional<std::string> id = id_of(block)) {
      std::lock_guard lock(mutex_);
      blocks_[{report, *id}] = block;
    }
  }
  // Every block of the report as the list holds them; blocks not in it are forgotten.
  void learn_all(const std::string& report, const json& list) {
    if (!list.is_array()) return;
    forget_report(report);
    for (const json& block : list) learn(report, block);
  }
  void forget(const std::string& report, const std::string& id) {
    std::lock_guard lock(mutex_);
    blocks_.erase({report, id});
  }
  std::optional<json> known(const std::string& report, const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = blocks_.find({report, id});
    return found == blocks_.end() ? std::nullopt : std::optional(found->second);
  }

 private:
  void forget_report(const std::string& report) {
    std::lock_guard lock(mutex_);
    blocks_.erase(blocks_.lower_bound({report, ""}), blocks_.lower_bound({report + '\0', ""}));
  }
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, json> blocks_;
};

KnownBlocks& known_blocks() {
  static KnownBlocks blocks;
  return blocks;
}

// The blocks of the revision a reply carries (a read, or a write's answer), or null.
const json* reply_blocks(const json& reply) {
  const json* revision = find(reply, "revision");
  const json* blocks = revision != nullptr ? find(*revision, "blocks") : nullptr;
  return blocks != nullptr && blocks->is_array() ? blocks : nullptr;
}

// The report id of a write's answer ("report" → "id").
std::optional<std::string> replied_report_id(const json& reply) {
  const json* report = find(reply, "report");
  const json* id = report != nullptr ? find(*report, "id") : nullptr;
  return id != nullptr && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt;
}

// The body of a write to a report's own path: the arguments without the report's id, which the
// path carries (the routes refuse keys they do not read).
json report_body(const json& arguments) {
  json body = arguments.is_object() ? arguments : json::object();
  body.erase("report_id");
  return body;
}

// What the agent writes through its tools is recorded as the agent's, unless it names a writer.
constexpr std::string_view kAgentWriter = "agent";

json defaulted(json body, std::string_view key, std::string_view value) {
  if (!body.contains(key) || body[key].is_null()) body[std::string(key)] = value;
  return body;
}

// A research-log entry written through the tools is the agent's own unless it says it records
// a person's: the actor kind defaults to "agent", and so does the author of an agent's entry.
json log_body(const json& arguments) {
  json body = defaulted(report_body(arguments), "actor_kind", kAgentWriter);
  const json& actor = body["actor_kind"];
  if (actor.is_string() && actor.get<std::string>() == kAgentWriter) body = defaulted(std::move(body), "author", kAgentWriter);
  return body;
}

json report_call(std::string_view name, const json& args) {
  auto write = [&](std::string_view suffix, json body) {
    return request("POST", report_path(required_text(args, "report_id"), suffix), std::move(body));
  };
  if (name == "report_list") return request("GET", "/v1/reports", args);
  if (name == "report_get") return request("GET", report_path(required_text(args, "report_id")));
  if (name == "report_get_revision") {
    const std::string id = required_text(args, "report_id");
    json reply = request("GET", report_path(id, "/revision"), args);
    if (const json* blocks = reply_blocks(reply)) known_blocks().learn_all(id, *blocks);
    return reply;
  }
  if (name == "report_create") {
    // The report's blocks as created are this agent's: it may change them without reading first.
    json reply = request("POST", "/v1/reports", defaulted(args.is_object() ? args : json::object(), "created_by", kAgentWriter));
    const std::optional<std::string> id = replied_report_id(reply);
    if (const json* blocks = reply_blocks(reply); id && blocks != nullptr) known_blocks().learn_all(*id, *blocks);
    return reply;
  }
  if (name == "report_update") {
    // The digest of what the agent read is what keeps a change made since (the user's save,
    // another tool) from being overwritten unseen.
    required_text(args, "base_digest");
    const std::string id = required_text(args, "report_id");
    json reply = write("", report_body(args));
    // A new block list is the agent's, as stored; an update of other fields leaves the blocks
    // as the agent knew them.
    if (const json* blocks = reply_blocks(reply); blocks != nullptr && find(args, "blocks") != nullptr) {
      known_blocks().learn_all(id, *blocks);
    }
    return reply;
  }
  if (name == "report_block_add") return report_block_change(args, "add");
  if (name == "report_block_update") return report_block_change(args, "update");
  if (name == "report_block_remove") return report_block_change(args, "remove");
  if (name == "report_attach_trace") return write("/traces", report_body(args));
  if (name == "report_seal") return write("/seal", report_body(args));
  if (name == "report_list_seals") return request("GET", "/v1/report-seals", args);
  if (name == "report_get_seal") return request("GET", "/v1/report-seals/" + path_segment(required_text(args, "receipt_digest")));
  if (name == "report_upsert_experiment") return write("/experiments", defaulted(report_body(args), "created_by", kAgentWriter));
  if (name == "report_append_log") return write("/log", log_body(args));
  if (name == "report_archive") return write("/archive", json::object());
  if (name == "report_restore") return write("/restore", json::object());
  if (name == "report_request_visibility") {
    // The requester is the registry's default for a tool's request; the agent names none.
    json body = report_body(args);
    body.erase("requested_by");
    return write("/visibility-requests", std::move(body));
  }
  if (name == "report_list_visibility_requests") return request("GET", "/v1/report-visibility-requests", args);
  throw Error("unknown tool " + std::string(name));
}

json list_visuals(const json& arguments) {
  json body = arguments;
  // The listing filters by "sessionId"; the tool offers the session as "session_id".
  if (const json* session = find(arguments, "session_id"); session != nullptr && body.is_object() && !body.contains("sessionId")) {
    body["sessionId"] = *session;
  }
  return request("GET", "/v1/visuals", body);
}

}  // namespace

std::string path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    const bool escape = byte < 0x20 || byte >= 0x7f || c == '/' || c == '?' || c == '#' || c == '%' || c == ' ';
    if (escape) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

std::string managed_tool_name(std::string_view operation) {
  std::string names;
  for (const VisualOperation& row : visual_operations()) {
    if (row.operation == operation) return std::string(row.tool);
    names += (names.empty() ? "" : ", ") + std::string(row.operation);
  }
  throw Error("unknown visual operation " + std::string(operation) + "; supported operations: " + names);
}

json report_block_change(const json& arguments, std::string_view operation) {
  const std::string id = required_text(arguments, "report_id");
  std::optional<std::int64_t> expected = orvex::json::exact_i64(find(arguments, "expected_revision"));
  if (!expected) throw Error("expected_revision required");
  json body = {{"operation", operation}, {"expected_revision", *expected}};
  std::string block_id;
  if (operation == "add" || operation == "update") {
    const json* block = find(arguments, "block");
    if (block == nullptr) throw Error("block required");
    std::optional<std::string> value = KnownBlocks::id_of(*block);
    if (!value) throw Error("block.block_id required");
    block_id = *value;
    body["block"] = *block;
  } else if (operation == "remove") {
    block_id = required_text(arguments, "block_id");
    body["block_id"] = block_id;
  } else {
    throw Error("unsupported block operation");
  }
  if (operation != "add") {
    // A block this agent never read may hold what the user saved there: it is changed only from
    // a read of it.
    std::optional<json> known = known_blocks().known(id, block_id);
    if (!known) {
      // Reading again never brings a block the report does not hold: that is a mistake of the
      // call (a misspelt id), told as one, and the breaker stops that call sent again unread.
      const json report = request("GET", report_path(id));
      const json* held = find(report, "blockIds");
      std::string names;
      bool holds = false;
      for (const json& name : held != nullptr && held->is_array() ? *held : json::array()) {
        if (!name.is_string()) continue;
        holds = holds || name.get<std::string>() == block_id;
        names += (names.empty() ? "" : ", ") + name.get<std::string>();
      }
      if (!holds) {
        throw Error("block " + block_id + " does not exist; the report's blocks are " + (names.empty() ? "none" : names));
      }
      throw Error("report revision conflict: block " + block_id + " is not among the blocks this session read or wrote");
    }
    body["expected_block"] = std::move(*known);
  }
  json reply = request("POST", report_path(id, "/blocks"), body);
  if (operation == "remove") {
    known_blocks().forget(id, block_id);
    return reply;
  }
  // The block as stored, which is what the next change of it must find.
  const json* stored = nullptr;
  if (const json* blocks = reply_blocks(reply)) {
    for (const json& candidate : *blocks) {
      if (KnownBlocks::id_of(candidate) == block_id) stored = &candidate;
    }
  }
  known_blocks().learn(id, stored != nullptr ? *stored : body["block"]);
  return reply;
}

json call_tool(std::string_view name, const json& arguments) {
  const json& args = arguments;
  if (name == "visual_manage") {
    const json* operation = find(args, "operation");
    if (operation == nullptr || !operation->is_string()) throw Error("operation required");
    const json* nested = find(args, "arguments");
    if (nested == nullptr || !nested->is_object()) throw Error("arguments must be an object");
    const std::string tool = managed_tool_name(operation->get<std::string>());
    // The operation's arguments are those of its tool, held to the tool's own schema.
    schema::refuse_undeclared_arguments(tools(), tool, *nested);
    return call_tool(tool, *nested);
  }
  if (name.starts_with("report_")) {
    try {
      return report_call(name, args);
    } catch (const Error& error) {
      // A failed report call belongs to that call on that report: the breaker stops only the same
      // call sent again unread, never the tool for every report and block. A block change is made
      // on the blocks a revision read gives; the other writes on the draft's digest, which the
      // report's own read gives too.
      ScopedFailure scope;
      if (const json* report = find(args, "report_id"); report != nullptr && report->is_string()) {
        scope.reads = {"report_get_revision"};
        if (!name.starts_with("report_block_")) scope.reads.emplace_back("report_get");
        scope.subject = json{{"report_id", *report}};
      }
      std::string text = error.chain();
      // The registry refuses a write made from a draft that changed since the caller read it;
      // the agent has to read the report again and make its change on what the report holds.
      if (text.find("report revision conflict") != std::string::npos) {
        text += "; read the report again (report_get_revision) and make the change on what it holds now";
      }
      throw Error::typed(std::move(scope), std::move(text));
    }
  }
  // The template listing takes its "genre" filter from the body, as the other listings do.
  if (name == "visual_list_templates") return request("GET", "/v1/visuals/templates", args);
  if (name == "visual_list") return list_visuals(args);
  if (name == "visual_get") return request("GET", visual_path(visual_id_with_fallback(args)));
  if (name == "visual_create" || name == "visual_create_from_template") return request("POST", "/v1/visuals", create_body(args));
  if (name == "visual_update") return update_visual(args);
  if (name == "visual_bind_data_source") return bind_data_source(args);
  if (name == "visual_show" || name == "visual_open_in_pane") {
    const std::string id = visual_id_with_fallback(args);
    return request("POST", visual_path(id, "/show"), json{{"sessionId", session_value(args)}});
  }
  if (name == "visual_fork") {
    const std::string id = required_text(args, "visual_id");
    return request("POST", visual_path(id, "/fork"), json{{"title", copied(args, "title")}});
  }
  if (name == "visual_authoring_context") return request("GET", visual_path(required_text(args, "visual_id"), "/authoring"));
  if (name == "visual_list_annotations") return request("GET", visual_path(required_text(args, "visual_id"), "/annotations"));
  if (name == "visual_annotate") return annotate(args);
  if (name == "visual_review") return request("POST", visual_path(required_text(args, "visual_id"), "/reviews"), args);
  if (name == "visual_capture_review") return capture_review(args);
  if (name == "visual_mark_ready") return request("POST", visual_path(required_text(args, "visual_id"), "/ready"), args);
  if (name == "visual_seal") return request("POST", visual_path(required_text(args, "visual_id"), "/seal"), args);
  if (name == "visual_list_seals") return request("GET", "/v1/seals", args);
  if (name == "visual_get_seal") return request("GET", "/v1/seals/" + path_segment(required_text(args, "receipt_digest")));
  if (name == "visual_archive") return request("POST", visual_path(required_text(args, "visual_id"), "/archive"), json::object());
  if (name == "visual_save" || name == "visual_save_tsx") {
    const std::string id = visual_id_with_fallback(args);
    return request("POST", visual_path(id, "/save"), json{{"tsx", copied(args, "tsx")}});
  }
  if (name == "visual_render") return request("POST", visual_path(visual_id_with_fallback(args), "/render"));

  throw Error("unknown tool " + std::string(name));
}

}  // namespace orvex::tools::visuals
