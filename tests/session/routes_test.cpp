// The check that routes acting for a conversation make first: the session must exist, and the
// session service must be shared.
#include "session/routes.h"

#include <gtest/gtest.h>

#include "contract/shared.h"
#include "ipc/route_table.h"
#include "session/session_service.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace orvex::session {
namespace {

using nlohmann::json;

// Sends one route call through `require_session` with no shared objects, then with the service
// shared and a session that exists, then with one that does not.
TEST(SessionRoutes, RequireSessionRefusesASessionThatDoesNotExist) {
  test::TempDir tmp;
  storage::Storage storage = storage::Storage::open(tmp / "data");
  auto shared = std::make_shared<contract::SharedObjects>();
  auto sessions = std::make_shared<SessionService>(storage.database);
  SessionCreate input;
  input.id = "s1";
  input.title = "Conversation";
  input.source = storage::EventSource::Codex;
  sessions->create_or_update(input);

  ipc::RouteContext context;
  json input_value = json::object();
  ipc::RouteCall call{context, "POST", "/v1/x", input_value};
  auto message = [&](const std::string& id) {
    // Turns a refusal into its text, so that success and failure are compared in the same way.
    try {
      return require_session(call, id).id;
    } catch (const Error& error) {
      return error.message();
    }
  };
  // The session s1 exists already, so this refusal is about the service alone.
  EXPECT_EQ(message("s1"), "the session service is not available");
  // The call sees this change although it was built earlier, because it refers to `context`.
  context.shared = shared;
  shared->put(sessions);
  EXPECT_EQ(message("s1"), "s1");
  EXPECT_EQ(message("s2"), "session `s2` does not exist");
}

}  // namespace
}  // namespace orvex::session
