// The origin rule of page events and the {origin, payload} wrapper.
#include "session/event_origin.h"

#include <gtest/gtest.h>

namespace orvex::session {
namespace {

// Pins how the origin of a page event is chosen and how the event is wrapped for the page. For a
// Codex event the kind alone decides, while the other sources give Desktop whatever the kind. Some
// kinds match as a prefix that includes the dot, so "run." is Desktop but "runs.started" is
// Provider. Others must match in full, so "message.created.x" is Provider, and case matters
// throughout.
TEST(EventOrigin, KindsDecideForCodexEvents) {
  struct Case {
    const char* kind;
    EventOrigin origin;
  } cases[] = {
      {"session.created", EventOrigin::Desktop},    {"session", EventOrigin::Provider},
      {"sessions.x", EventOrigin::Provider},        {"run.", EventOrigin::Desktop},
      {"runs.started", EventOrigin::Provider},      {"approval.requested", EventOrigin::Desktop},
      {"approval", EventOrigin::Provider},          {"Approval.requested", EventOrigin::Provider},
      {"message.created", EventOrigin::Desktop},    {"message.created.x", EventOrigin::Provider},
      {"session/unhealthy", EventOrigin::Desktop},  {"session/unhealthy2", EventOrigin::Provider},
      {"app-server/stderr", EventOrigin::Desktop},  {"app-server/stderr/x", EventOrigin::Provider},
      {"turn/completed", EventOrigin::Provider},    {"", EventOrigin::Provider},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(origin_for_boundary_kind(c.kind), c.origin);
    storage::AppEvent event;
    event.kind = c.kind;
    event.source = storage::EventSource::Codex;
    EXPECT_EQ(origin_of(event), c.origin);
    for (auto other : {storage::EventSource::Local, storage::EventSource::System, storage::EventSource::Vantel,
                       storage::EventSource::Report}) {
      // The same event with another source turns Desktop, even for kinds that gave Provider above.
      event.source = other;
      EXPECT_EQ(origin_of(event), EventOrigin::Desktop);
    }
  }
}

TEST(EventOrigin, WrapperWritesOriginThenPayloadCompactly) {
  storage::AppEvent event;
  event.sequence = 3;
  event.event_id = "evt_1";
  event.source = storage::EventSource::Codex;
  event.kind = "turn/completed";
  // The payload is a sorted JSON object, so "a" is written before "b" although it is given second.
  event.payload = {{"b", 1}, {"a", nullptr}};
  event.created_at = "2026-01-01T00:00:00+00:00";
  // The event has no session, and the text leaves that key out instead of writing null.
  EXPECT_EQ(runtime_event_text(event),
            R"({"origin":"provider","payload":{"schemaVersion":"orvex.desktop-app-event.v1","sequence":3,)"
            R"("eventId":"evt_1","source":"codex","kind":"turn/completed","payload":{"a":null,"b":1},)"
            R"("createdAt":"2026-01-01T00:00:00+00:00"}})");
  // An origin passed in is used as given: this event's own would be provider.
  EXPECT_TRUE(runtime_event_text(EventOrigin::Desktop, event).starts_with(R"({"origin":"desktop","payload":{)"));
}

}  // namespace
}  // namespace orvex::session
