/*
 * Makes the session operations callable from the page: the record types are described to the
 * registry first, then each command is added with its argument readers and a thin handler that
 * forwards to the operation. Every handler works on the one shared service registered as "vantel".
 * The descriptions are kept apart from the record specs that read the arguments, so a changed
 * field has to be changed in both places.
 */
#include "cloud/vantel/commands.h"

#include "cloud/vantel/api.h"
#include "contract/registry.h"
#include "storage/journal_commands.h"

namespace orvex::cloud::vantel {

namespace {

using namespace contract;

constexpr std::string_view kModule = "orvex::cloud::vantel";

void describe_types(CommandRegistry& registry) {
  // optional_field marks a key that the page may leave out, whereas a type ending in "?" marks a
  // value that may be null. A field can be both, like the title of the create request.
  registry.structure("VantelTarget", kModule)
      .field("kind", "text")
      .field("mode", "text")
      .optional_field("binding", "json");
  registry.structure("VantelSessionCreateRequest", kModule)
      .field("target", "VantelTarget")
      .field("objective", "text")
      .optional_field("title", "text?")
      .optional_field("project_id", "text?");
  // All keys use plain field here because the record is written with every key present; a session
  // without a project carries a null project_id rather than no key.
  registry.structure("VantelSessionWire", kModule)
      .field("id", "text")
      .field("title", "text")
      .field("target", "json")
      .field("project_id", "text?")
      .field("remote_id", "text?")
      .field("created_at", "text")
      .field("updated_at", "text")
      .field("status", "text")
      .field("state_generation", "json")
      .field("latest_cursor", "json")
      .field("active_run_id", "text?")
      .field("metadata", "json");
  registry.structure("VantelSessionSendRequest", kModule).field("session_id", "text").field("body", "text");
  registry.structure("VantelSessionControlRequest", kModule)
      .field("session_id", "text")
      .field("kind", "text")
      .optional_field("payload", "json");
  registry.structure("VantelSendResult", kModule).field("run_id", "text");
  registry.structure("VantelControlResult", kModule).field("accepted", "bool").field("receipt", "CommandReceipt");
  registry.enumeration("RuntimeKind", kModule).word("sync").word("async");
  // declared_keys keeps the names as spelled below: a receipt reaches the page with command_id,
  // while the other records use camelCase, such as sessionId for session_id.
  registry.structure("CommandReceipt", kModule)
      .declared_keys()
      .field("schema_version", "text")
      .field("command_id", "text")
      .field("runtime_kind", "RuntimeKind")
      .field("runtime_id", "text")
      .field("status", "text")
      .field("previous_generation", "u64")
      .field("state_generation", "u64")
      .field("decision_code", "text")
      .field("created_at", "text")
      .field("actuation", "json")
      .field("duplicate", "bool");
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_types(registry);
  using Limit = std::optional<OpaqueInteger>;

  // The result is given as text, with brackets for a list, separately from the handler's C++
  // return type, so the two must be changed together.
  registry.add({.name = "vantel_sessions_list", .mode = Mode::async, .result = "[VantelSessionWire]"},
               params(shared<VantelService>("vantel")), [](VantelService& service) { return list(service); });
  registry.add({.name = "vantel_session_create", .mode = Mode::async, .result = "VantelSessionWire"},
               params(shared<VantelService>("vantel"),
                      arg<VantelSessionCreateRequest>("request", vantel_create_request_spec())),
               [](VantelService& service, VantelSessionCreateRequest request) {
                 // The request is taken by value and moved on, since create takes ownership of it;
                 // send and control only read theirs.
                 return create(service, std::move(request));
               });
  registry.add({.name = "vantel_session_send", .mode = Mode::async, .result = "VantelSendResult"},
               params(shared<VantelService>("vantel"),
                      arg<VantelSessionSendRequest>("request", vantel_send_request_spec())),
               [](VantelService& service, const VantelSessionSendRequest& request) { return send(service, request); });
  registry.add({.name = "vantel_session_control", .mode = Mode::async, .result = "VantelControlResult"},
               params(shared<VantelService>("vantel"),
                      arg<VantelSessionControlRequest>("request", vantel_control_request_spec())),
               [](VantelService& service, const VantelSessionControlRequest& request) {
                 return control(service, request);
               });
  // The page's catch-up read of one session's journal, under the research agent's own name.
  registry.add({.name = "vantel_session_events_after", .mode = Mode::async, .result = "[AppEvent]"},
               params(shared<VantelService>("vantel"), arg<std::string>("session_id"),
                      arg<OpaqueInteger>("after_sequence"), arg<Limit>("limit")),
               [](VantelService& service, const std::string& session_id, std::int64_t after, Limit limit) {
                 // This reads the journal in the service's local database and makes no remote
                 // request. The page passes the last sequence it has seen, and a limit it leaves
                 // out is handed on as empty for the page function to settle.
                 return storage::session_events_after_page(storage::EventJournal(service.database()), session_id, after,
                                                           limit);
               });
}

}  // namespace orvex::cloud::vantel
