/*
 * Fills the command table with the sign-in commands and the types they answer with. Each handler
 * gets the shared sign-in manager and passes the work to it, so no state is kept here. An attempt
 * starts with begin, which opens the browser, and may be completed by hand with a redirect URL or
 * dropped by cancel; the status can be read at any point.
 */
#include "credentials/commands.h"

#include "codex/manager.h"
#include "contract/registry.h"
#include "credentials/oauth_manager.h"

namespace orvex::credentials {

using namespace contract;
using credentials::oauth::Manager;

namespace {

constexpr std::string_view kModule = "orvex::credentials::oauth";

// Types are tied together by their text names alone. Renaming "AuthState" here also means changing
// the field of "Status" that names it, and renaming "Status" means changing the result of four
// commands below.
void describe_types(CommandRegistry& registry) {
  registry.structure("BeginResult", kModule).field("authorize_url", "text").field("mode", "text");
  registry.enumeration("AuthState", kModule)
      .word("disconnected")
      .word("authenticating")
      .word("ready")
      .word("expiring")
      .word("expired")
      .word("refresh_failed");
  registry.enumeration("AuthAction", kModule)
      .word("connect")
      .word("wait")
      .word("none")
      .word("reauthenticate")
      .word("retry");
  registry.structure("Status", kModule)
      .field("state", "AuthState")
      .field("action", "AuthAction")
      .field("can_use_models", "bool")
      .field("guidance", "text")
      .field("configured", "bool")
      .field("account_hint", "text?")
      .field("last_refresh", "text?")
      .field("expires_at", "text?");
}

}  // namespace

void register_commands(CommandRegistry& registry) {
  describe_types(registry);

  registry.add({.name = "codex_oauth_begin", .mode = Mode::async, .result = "BeginResult"},
               params(shared<Manager>("state"), app()), [](Manager& manager, AppHandle& app) {
                 // The attempt has to begin first, because the URL for the browser comes out of
                 // it.
                 credentials::oauth::BeginResult result = manager.begin();
                 try {
                   app.open_url(result.authorize_url);
                 } catch (...) {
                   // No browser, no attempt: a status read after this shows none in progress.
                   manager.cancel();
                   // Rethrown so that the caller sees the browser's error instead of a URL that
                   // was never opened.
                   throw;
                 }
                 return result;
               });
  registry.add({.name = "codex_oauth_complete_manual", .mode = Mode::async, .result = "Status"},
               params(shared<Manager>("state"), arg<std::string>("redirect_url")),
               [](Manager& manager, const std::string& redirect_url) { return manager.complete_manual(redirect_url); });
  registry.add({.name = "codex_oauth_ensure_ready", .mode = Mode::async, .result = "Status"},
               params(shared<Manager>("state")), [](Manager& manager) {
                 try {
                   // Called for its effect on the manager. Whatever it returns is dropped, and the
                   // reply is the status read afterwards, whether or not the renewal worked.
                   manager.fresh_credential();
                 } catch (...) {
                   // A failed renewal shows in the status (as recorded), not as a rejection.
                 }
                 return manager.status();
               });
  registry.add({.name = "codex_oauth_status", .mode = Mode::sync, .result = "Status"}, params(shared<Manager>("state")),
               [](Manager& manager) { return manager.status(); });
  // The one handler that also receives the agent manager, which disconnect() takes as its
  // argument. The sources in params() stand in the order of the handler's parameters.
  registry.add({.name = "codex_oauth_disconnect", .mode = Mode::async, .result = "Status"},
               params(shared<Manager>("state"), shared<codex::CodexManager>("codex")),
               [](Manager& manager, codex::CodexManager& agents) { return manager.disconnect(agents); });
  registry.add({.name = "codex_oauth_cancel", .mode = Mode::async, .result = "nothing"},
               params(shared<Manager>("state")), [](Manager& manager) { manager.cancel(); });
}

}  // namespace orvex::credentials
