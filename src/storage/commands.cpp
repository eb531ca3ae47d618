/*
 * Fills the command registry with the storage types and the five commands that return them. The
 * types are described first, and the rows then refer to them by name in their result strings. Each
 * journal reader builds an EventJournal over the storage's database and leaves the paging to a
 * page function, so the handlers hold no state and no query logic of their own.
 */
#include "storage/commands.h"

#include "contract/registry.h"
#include "storage/journal_commands.h"
#include "storage/storage.h"
#include "storage/store_wait.h"

namespace orvex::storage {
namespace {

using namespace contract;
using Limit = std::optional<OpaqueInteger>;

// The names here are plain strings that the compiler does not tie to the C++ structs, so a field
// added to or renamed in AppEvent must be changed here as well. Its optional_field entries match
// the std::optional members of that struct.
void describe_types(CommandRegistry& registry) {
  registry.structure("CoreDiagnostics", "orvex::storage")
      .field("database_path", "text")
      .field("schema_version", "i64")
      .field("integrity_ok", "bool")
      .field("content_store_path", "text")
      .field("journal_head", "i64")
      .field("session_count", "i64")
      .field("run_count", "i64")
      .field("visual_count", "i64")
      .field("migration_complete", "bool")
      .optional_field("full_disk", "text?");

  // The integers cross as plain numbers and, like the payload, are described as opaque values;
  // absent optional fields are left out rather than written as null.
  registry.structure("AppEvent", "orvex::storage")
      .field("schema_version", "text")
      .field("sequence", "int")
      .field("event_id", "text")
      .optional_field("session_id", "text?")
      .optional_field("session_sequence", "int")
      .optional_field("run_id", "text?")
      .field("source", "EventSource")
      .field("kind", "text")
      .field("payload", "json")
      .optional_field("remote_sequence", "int")
      .optional_field("command_id", "text?")
      .field("created_at", "text");

  NamedTypeBuilder source = registry.enumeration("EventSource", "orvex::storage");
  // The list is written out by hand: a new EventSource value stays undescribed until it is added
  // here.
  for (EventSource s : {EventSource::Local, EventSource::Remote, EventSource::Vantel, EventSource::Codex,
                        EventSource::System, EventSource::Mlx, EventSource::Visual, EventSource::Report}) {
    // Taking the word from event_source_text keeps the description equal to the JSON form, so
    // Local is described as "local".
    source.word(std::string(event_source_text(s)));
  }
}

EventJournal journal_of(const Storage& storage) { return EventJournal(storage.database); }

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_types(registry);

  // Goes through StoreWait to reach the storage, while the journal readers below take Storage
  // directly; it is also the one row registered as sync.
  registry.add({.name = "core_diagnostics", .mode = Mode::sync, .result = "CoreDiagnostics"},
               params(shared<StoreWait>("state")),
               [](StoreWait& store) { return store.storage()->diagnostics(); });

  // The entries of params line up by position with the handler's parameters, so both lists must
  // change together. An absent limit is handed on as an empty optional, not replaced by a default
  // here.
  registry.add({.name = "core_events_after", .mode = Mode::async, .result = "[AppEvent]"},
               params(shared<Storage>("state"), arg<OpaqueInteger>("after_sequence"), arg<Limit>("limit")),
               [](Storage& storage, std::int64_t after, Limit limit) {
                 return events_after_page(journal_of(storage), after, limit);
               });
  registry.add({.name = "core_session_events_after", .mode = Mode::async, .result = "[AppEvent]"},
               params(shared<Storage>("state"), arg<std::string>("session_id"), arg<OpaqueInteger>("after_sequence"),
                      arg<Limit>("limit")),
               [](Storage& storage, const std::string& session_id, std::int64_t after, Limit limit) {
                 return session_events_after_page(journal_of(storage), session_id, after, limit);
               });
  // Takes no sequence argument, unlike its neighbours, so a caller needs no known position to use
  // it.
  registry.add({.name = "core_session_events_tail", .mode = Mode::async, .result = "[AppEvent]"},
               params(shared<Storage>("state"), arg<std::string>("session_id"), arg<Limit>("limit")),
               [](Storage& storage, const std::string& session_id, Limit limit) {
                 return session_events_tail_page(journal_of(storage), session_id, limit);
               });
  // The counterpart of core_session_events_after: it has the same argument shape, but its bound is
  // passed as the upper end.
  registry.add({.name = "core_session_events_before", .mode = Mode::async, .result = "[AppEvent]"},
               params(shared<Storage>("state"), arg<std::string>("session_id"), arg<OpaqueInteger>("before_sequence"),
                      arg<Limit>("limit")),
               [](Storage& storage, const std::string& session_id, std::int64_t before, Limit limit) {
                 return session_events_before_page(journal_of(storage), session_id, before, limit);
               });
}

}  // namespace orvex::storage
