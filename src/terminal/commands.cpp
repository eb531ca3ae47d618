/*
 * Describes the terminal records to the registry, then adds one row per command: its name and
 * result type, a parameter list and a lambda that calls TerminalManager. The parameter list and
 * the lambda's parameters follow the same order, so a change to one needs the same change in the
 * other. The lambdas keep no state; limits and unknown ids are handled in the manager.
 */
#include "terminal/commands.h"

#include "contract/registry.h"
#include "terminal/records.h"
#include "terminal/terminal_manager.h"

namespace orvex::terminal {

namespace {

using namespace contract;

constexpr std::string_view kModule = "orvex::terminal";

void describe_records(CommandRegistry& registry) {
  registry.structure("TerminalCreateRequest", kModule)
      .field("workspace_id", "text")
      .field("workspace_root", "text")
      .optional_field("cwd", "text?")
      .optional_field("cols", "u16?")
      .optional_field("rows", "u16?");
  // A nullable value here is a plain field, not an optional one, because to_json writes its key
  // even when the value is null.
  registry.structure("TerminalInfo", kModule)
      .field("id", "text")
      .field("workspace_id", "text")
      .field("cwd", "text")
      .field("shell", "text")
      .field("title", "text")
      .field("status", "text")
      .field("created_at", "u64")
      .field("exit_code", "u32?");
  registry.structure("TerminalEvent", kModule)
      .field("terminal_id", "text")
      .field("sequence", "u64")
      .field("kind", "text")
      .field("data_base64", "text?")
      .field("exit_code", "u32?")
      .field("message", "text?");
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_records(registry);

  // The row asks for the window's handle, so that terminals open only where a window shows
  // them; their events go out through the page emitter the manager was made with, which lives
  // as long as any reader.
  registry.add({.name = "terminal_create", .mode = Mode::sync, .result = "TerminalInfo"},
               params(shared<TerminalManager>("state"), app(),
                      arg<TerminalCreateRequest>("request", create_request_spec())),
               [](TerminalManager& terminals, AppHandle&, const TerminalCreateRequest& request) {
                 // The reader thread starts before create returns, so the terminal's first output
                 // event may go out before this result does.
                 return terminals.create(request);
               });
  // An unknown workspace id gives an empty list rather than an error, and no id at all lists the
  // terminals of every workspace.
  registry.add({.name = "terminal_list", .mode = Mode::sync, .result = "[TerminalInfo]", .error = ErrorKind::none},
               params(shared<TerminalManager>("state"), arg<std::optional<std::string>>("workspace_id")),
               [](TerminalManager& terminals, const std::optional<std::string>& workspace_id) {
                 return terminals.list(workspace_id);
               });
  registry.add({.name = "terminal_snapshot", .mode = Mode::sync, .result = "[TerminalEvent]"},
               params(shared<TerminalManager>("state"), arg<std::string>("terminal_id"),
                      arg<std::optional<OpaqueUnsigned>>("after_sequence")),
               [](TerminalManager& terminals, const std::string& id, std::optional<std::uint64_t> after) {
                 // Sequences start at 1 and the comparison is strict, so the default 0 returns all
                 // events still kept, while 5 returns those from 6 on.
                 return terminals.snapshot(id, after.value_or(0));
               });
  registry.add({.name = "terminal_write", .mode = Mode::sync, .result = "nothing"},
               params(shared<TerminalManager>("state"), arg<std::string>("terminal_id"), arg<std::string>("data")),
               [](TerminalManager& terminals, const std::string& id, const std::string& data) {
                 // Can block for some seconds when the program does not read its input, and then
                 // throws with part of the data already written.
                 terminals.write(id, data);
               });
  registry.add({.name = "terminal_resize", .mode = Mode::sync, .result = "nothing"},
               params(shared<TerminalManager>("state"), arg<std::string>("terminal_id"), arg<std::uint16_t>("cols"),
                      arg<std::uint16_t>("rows")),
               [](TerminalManager& terminals, const std::string& id, std::uint16_t cols, std::uint16_t rows) {
                 // terminal_size clamps both values, so a request for 0 by 0 sets 2 columns and 1
                 // row.
                 terminals.resize(id, cols, rows);
               });
  // The manager takes the terminal out of its table before the shell has ended, so a later command
  // with the same id fails as unknown.
  registry.add({.name = "terminal_close", .mode = Mode::sync, .result = "nothing"},
               params(shared<TerminalManager>("state"), arg<std::string>("terminal_id")),
               [](TerminalManager& terminals, const std::string& id) { terminals.close(id); });
}

}  // namespace orvex::terminal
