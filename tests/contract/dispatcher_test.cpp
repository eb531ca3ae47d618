// The dispatcher driven as the window shell drives it, over a test table whose rows have the
// shapes of real commands (names, modes, arguments, error kinds) and small stand-in operations.

#include "contract/dispatcher.h"

#include <atomic>
#include <latch>

#include <gtest/gtest.h>

#include "contract/registry.h"
#include "core/app_error.h"
#include "core/error.h"
#include "core/json.h"
#include "core/json_reader.h"
#include "support/command_harness.h"
#include "support/test_app.h"

namespace orvex::contract {
namespace {

using Answer = orvex::test::PageAnswer;
using orvex::test::AnswerBox;
using orvex::test::make_call;
using orvex::test::responder_for;

// A shared object that counts how often an operation ran.
struct Calls {
  // Asynchronous commands add to this from pool threads while the test thread reads it, hence the
  // atomic.
  std::atomic<int> runs{0};
};

// A service whose report keeps its members in the order written, taken by its own type as the
// storage layer's state is.
struct State {
  std::string path;
  // A plain nlohmann::json would sort its keys and put integrityOk before schemaVersion; the
  // ordered type keeps the sequence of the assignments.
  nlohmann::ordered_json report() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["databasePath"] = path;
    j["schemaVersion"] = 19;
    j["integrityOk"] = true;
    return j;
  }
};

// The typed error of the turn command.
struct TurnFailure {
  std::string code, message, session_id, detail;
};
// Found by argument-dependent lookup when the failure is encoded. The order of the assignments is
// part of the expected body, which is compared byte for byte, and session_id is written as
// sessionId.
void to_json(nlohmann::ordered_json& j, const TurnFailure& f) {
  j = nlohmann::ordered_json::object();
  j["code"] = f.code;
  j["message"] = f.message;
  j["sessionId"] = f.session_id;
  j["detail"] = f.detail;
}

// A result whose encoding fails.
struct Unencodable {};
// Throwing here makes encoding fail after the operation has already succeeded, which is a
// different path from an operation that throws.
void to_json(nlohmann::ordered_json&, const Unencodable&) { throw Error("value out of range"); }

struct Query {
  std::string genre;
  std::optional<std::int64_t> limit;
};
const json::RecordSpec<Query>& query_spec() {
  // The static is built on first use and lives until the program ends, so the returned reference
  // stays valid. genre is required, while a missing limit leaves the optional empty. The order of
  // the fields counts too: the list ["chart"] is decoded by position and fills genre.
  static const json::RecordSpec<Query> spec =
      json::RecordSpec<Query>("VisualQuery").field("genre", &Query::genre).defaulted("limit", &Query::limit);
  return spec;
}

// The window of these tests: its browser opens every URL (recorded).
std::shared_ptr<test::TestApp> make_app() {
  auto app = std::make_shared<test::TestApp>();
  app->allow_browser();
  return app;
}

// Members keep the order in which the caller lists them, so the expected bodies can be written out
// as exact strings.
nlohmann::ordered_json echo(std::initializer_list<std::pair<const char*, nlohmann::ordered_json>> members) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  // The parentheses matter: with braces, nlohmann json can take the value as the single element of
  // a new array.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string number_kind(const nlohmann::json& v) {
  // is_number_integer() is also true for unsigned values, so this check has to come first. Thus 5
  // gives "unsigned", -5 gives "signed" and 5.0 gives "float"; null and objects fall through to
  // type_name().
  if (v.is_number_unsigned()) return "unsigned";
  if (v.is_number_integer()) return "signed";
  if (v.is_number_float()) return "float";
  return v.type_name();
}

// Returned by value, so each dispatcher gets a table of its own. The handlers echo what they were
// given, which lets a test read the decoded arguments from the answer.
CommandRegistry test_registry() {
  CommandRegistry r;
  // core_diagnostics in the shape the storage layer registers it: an object taken by its type.
  r.add({.name = "core_diagnostics", .mode = Mode::sync, .result = "json"}, params(shared<State>("state")),
        [](State& state) { return state.report(); });
  r.structure("VisualQuery", "orvex::test").field("genre", "text").optional_field("limit", "i64");
  r.structure("TurnFailure", "orvex::test")
      .field("code", "text").field("message", "text").field("session_id", "text").field("detail", "text");

  // The name "state" is also used by core_diagnostics for a State, yet the two do not clash:
  // shared objects are found by type, and the name appears in the error text. Argument names are
  // written in snake case here and looked up in camel case, so after_sequence is read from
  // afterSequence.
  r.add({.name = "core_events_after", .mode = Mode::async, .result = "json"},
        params(shared<Calls>("state"), arg<OpaqueInteger>("after_sequence"),
               arg<std::optional<OpaqueInteger>>("limit")),
        [](Calls& calls, std::int64_t after, std::optional<std::int64_t> limit) {
          // Counted before anything else, so a test can tell that a rejected call never got as far
          // as the operation.
          ++calls.runs;
          return echo({{"afterSequence", after}, {"limit", or_null(limit)}});
        });
  // The unsigned counterpart of the row above: the sequence goes up to 18446744073709551615 and
  // negative values are refused.
  r.add({.name = "terminal_snapshot", .mode = Mode::sync, .result = "json"},
        params(shared<Calls>("terminals"), arg<std::string>("terminal_id"),
               arg<std::optional<OpaqueUnsigned>>("after_sequence")),
        [](Calls& calls, const std::string& id, std::optional<std::uint64_t> after) {
          ++calls.runs;
          return echo({{"terminalId", id}, {"afterSequence", or_null(after)}});
        });
  // The handler returns void, which the page receives as null.
  r.add({.name = "terminal_resize", .mode = Mode::sync, .result = "nothing"},
        params(shared<Calls>("terminals"), arg<std::string>("terminal_id"), arg<std::uint16_t>("cols"),
               arg<std::uint16_t>("rows")),
        [](Calls& calls, const std::string&, std::uint16_t, std::uint16_t) { ++calls.runs; });
  // Declared as unable to fail, yet the handler can throw, so that the dispatcher's answer to a
  // broken promise can be tested.
  r.add({.name = "terminal_list", .mode = Mode::sync, .result = "json", .error = ErrorKind::none},
        params(shared<Calls>("terminals"), arg<std::optional<std::string>>("workspace_id")),
        [](Calls& calls, std::optional<std::string> workspace) {
          ++calls.runs;
          // An empty optional compares unequal to the literal, so a missing workspace needs no
          // check of its own.
          if (workspace == "boom") throw Error("terminal table poisoned");
          return nlohmann::ordered_json::array();
        });
  r.add({.name = "devure_settings_update", .mode = Mode::async, .result = "json", .error = ErrorKind::text},
        params(shared<Calls>("devure"), arg<OpaqueJson>("patch")),
        [](Calls& calls, nlohmann::json patch) {
          ++calls.runs;
          std::string kind = number_kind(patch);
          // `patch` is a plain json and already holds its keys sorted, so the conversion to the
          // ordered type keeps them ascending: {"b":1,"a":2} comes out with a first.
          return echo({{"kind", kind}, {"patch", nlohmann::ordered_json(patch)}});
        });
  // The handler only throws, so its return type has to be spelled out; deduction would give void.
  // The context is the outer layer of the chain and comes first in the answer.
  r.add({.name = "migration_scan", .mode = Mode::async, .result = "json", .error = ErrorKind::text},
        params(shared<Calls>("migration")), [](Calls&) -> nlohmann::json {
          throw Error("permission denied").context("read /legacy/orvex.db");
        });
  // fails_with names the one exception type that is encoded by its own to_json. The handler can
  // also throw a plain Error, which takes the other path.
  r.add({.name = "codex_turn_send", .mode = Mode::async, .result = "text"},
        params(arg<OpaqueJson>("request")),
        [](nlohmann::json request) -> std::string {
          // value() returns the default when the key is missing but throws when the request is not
          // an object, so the tests pass an object here.
          if (request.value("fail", "") == "turn") throw TurnFailure{"turn_failed", "the agent exited", "s-1", "exit 3"};
          if (request.value("fail", "") == "other") throw Error("agent attach failed");
          return "started";
        },
        fails_with<TurnFailure>("TurnFailure"));
  r.add({.name = "diagnostics_query", .mode = Mode::async, .result = "json"},
        params(arg<OpaqueJson>("request")), [](nlohmann::json request) -> nlohmann::json {
          // Each word selects one way of failing; any other request, including one without "fail",
          // is returned unchanged.
          std::string fail = request.value("fail", "");
          if (fail == "chain") throw Error("disk I/O error").context("open sqlite /data/orvex.sqlite3");
          // The marker is wrapped in a context on purpose: the answer must still carry the code
          // "unauthorized".
          if (fail == "unauthorized") throw marker_error<Unauthorized>().context("read the backend");
          if (fail == "coded") throw AppError::coded("io", "disk gone");
          return request;
        });
  r.add({.name = "diagnostics_status", .mode = Mode::async, .result = "json"}, params(),
        [] { return Unencodable{}; });
  // app() hands over the application handle and decodes nothing, so this command can be called
  // with any payload.
  r.add({.name = "update_open_download", .mode = Mode::async, .result = "nothing"}, params(app()),
        [](AppHandle& app) { app.open_url("https://orvex.example/download"); });
  // The page's key drops the leading underscore, so the digest is looked up as receiptDigest, and
  // errors name it that way.
  r.add({.name = "reports_share", .mode = Mode::async, .result = "json"},
        params(shared<Calls>("state"), app(), arg<std::string>("_receipt_digest")),
        [](Calls& calls, AppHandle&, const std::string&) -> nlohmann::json {
          // The count goes up before the throw, so it shows whether decoding let the call through.
          ++calls.runs;
          throw AppError::coded("internal", "Direct Report sharing is disabled");
        });
  // Here an optional holds a record that has an optional field of its own. A missing query gives
  // null, while a query without a limit gives an object whose limit is null.
  r.add({.name = "visuals_list", .mode = Mode::async, .result = "json"},
        params(arg<std::optional<Query>>("query", query_spec())), [](std::optional<Query> query) {
          // Both returns must have the same type for the lambda's return type to be deduced, so
          // null is wrapped in ordered_json.
          if (!query) return nlohmann::ordered_json(nullptr);
          return echo({{"genre", query->genre}, {"limit", or_null(query->limit)}});
        });
  r.add({.name = "optimizers_get_state_batch", .mode = Mode::async, .result = "json"},
        params(arg<std::string>("optimizer_run_id"), arg<std::optional<std::vector<std::string>>>("slices"),
               arg<std::optional<OpaqueUnsigned>>("at_seq")),
        [](std::string id, std::optional<std::vector<std::string>> slices, std::optional<std::uint64_t> at) {
          return echo({{"id", id}, {"slices", or_null(slices)}, {"atSeq", or_null(at)}});
        });
  r.add({.name = "context_skill_update", .mode = Mode::sync, .result = "json"},
        params(arg<std::string>("workspace"), arg<std::string>("skill_id"), arg<bool>("enabled"),
               arg<std::optional<std::string>>("content")),
        [](std::string workspace, std::string skill, bool enabled, std::optional<std::string> content) {
          return echo({{"workspace", workspace}, {"skillId", skill}, {"enabled", enabled}, {"content", or_null(content)}});
        });
  return r;
}

// Plain-text rejections reach the page as JSON strings, so expected text goes through the same
// quoting. Quotes inside a message, as in `string "10"`, become escaped.
std::string text(std::string_view s) { return json::quote(s); }

class DispatcherTest : public ::testing::Test {
 protected:
  // Calls is registered but State is not, which the test for a missing shared object depends on.
  // The dispatcher holds the same SharedObjects as the fixture, so an object added later is seen
  // by later calls.
  DispatcherTest() {
    shared->put(calls);
    dispatcher.emplace(test_registry(), Dispatcher::Environment{shared, app, submit_to(pool)});
  }

  Answer call(const std::string& command, std::string_view arguments) {
    // The box is held by shared pointer because the answer to an asynchronous command arrives from
    // a pool thread.
    auto box = std::make_shared<AnswerBox>();
    dispatcher->handle(make_call(command, arguments, responder_for(box)));
    return box->wait();
  }

  // Bodies are compared as exact text, so key order and number format count. The count of 1
  // catches a command that answers twice.
  void expect_ok(const std::string& command, std::string_view arguments, std::string_view body) {
    Answer a = call(command, arguments);
    EXPECT_TRUE(a.ok) << command << " " << arguments << " -> " << a.body;
    EXPECT_EQ(a.body, body) << command << " " << arguments;
    EXPECT_EQ(a.count, 1);
  }

  // The body is the encoded error: a JSON string for text, or an object for a structured error.
  void expect_rejected(const std::string& command, std::string_view arguments, std::string_view body) {
    Answer a = call(command, arguments);
    EXPECT_FALSE(a.ok) << command << " " << arguments << " -> " << a.body;
    EXPECT_EQ(a.body, body) << command << " " << arguments;
    EXPECT_EQ(a.count, 1);
  }

  WorkerPool pool{2};  // declared first, so its tasks are joined after everything else is gone
  std::shared_ptr<SharedObjects> shared = std::make_shared<SharedObjects>();
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<test::TestApp> app = make_app();
  // Members are destroyed in reverse order, so the dispatcher goes first, before the objects and
  // the pool it was given.
  std::optional<Dispatcher> dispatcher;
};

// The names differ from a real one by case, by a space, by a missing end or by an extra
// underscore, and one is empty, so no trimming, case folding or prefix match can slip in.
TEST_F(DispatcherTest, MatchesNamesExactlyAndLeavesUnknownCallsUnanswered) {
  for (const char* name : {"Core_events_after", "core_events_after ", " core_events_after", "core_events",
                           "core_events_after_", "CORE_EVENTS_AFTER", ""}) {
    auto box = std::make_shared<AnswerBox>();
    CommandCall c = make_call(name, R"({"afterSequence":1})", responder_for(box));
    EXPECT_FALSE(dispatcher->dispatch(c)) << name;
    EXPECT_FALSE(box->answered()) << name;
    EXPECT_EQ(c.command, name);  // the call is left as it was, for the shell to reject
    // Comparing the arguments shows that dispatch() did not move them out of a call it turned
    // down.
    EXPECT_EQ(c.arguments, CommandArguments(json::parse_value(R"({"afterSequence":1})")));

    // The same call can still be passed on because its responder has not been used; handle() is
    // what adds the rejection.
    dispatcher->handle(std::move(c));
    Answer a = box->wait();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, text(std::string("Command ") + name + " not found"));
  }
  EXPECT_EQ(calls->runs, 0);
  // The exact name works, so the refusals above come from the names and not from the table or the
  // payload.
  expect_ok("core_events_after", R"({"afterSequence":1})", R"({"afterSequence":1,"limit":null})");
}

TEST_F(DispatcherTest, DecodesSignedOpaqueIntegers) {
  const std::string bad = "invalid args `afterSequence` for command `core_events_after`: ";
  // The cases sit on both sides of each limit. 9223372036854775807 fits an i64, and one more is an
  // invalid value, not an invalid type. Both 10.0 and 1e1 are floating point and refused although
  // they are whole numbers. An array or a string as payload counts as a missing key, an unknown
  // key is ignored, and when both arguments are bad the first is reported.
  struct Case {
    const char* arguments;
    bool ok;
    std::string body;
  } cases[] = {
      {R"({"afterSequence":10})", true, R"({"afterSequence":10,"limit":null})"},
      {R"({"afterSequence":10,"limit":null})", true, R"({"afterSequence":10,"limit":null})"},
      {R"({"afterSequence":1,"foo":true})", true, R"({"afterSequence":1,"limit":null})"},
      {R"({"afterSequence":9223372036854775807,"limit":-3})", true,
       R"({"afterSequence":9223372036854775807,"limit":-3})"},
      {R"({"afterSequence":-9223372036854775808})", true, R"({"afterSequence":-9223372036854775808,"limit":null})"},
      {R"({"afterSequence":10.0})", false, text(bad + "invalid type: floating point `10.0`, expected i64")},
      {R"({"afterSequence":1e1})", false, text(bad + "invalid type: floating point `10.0`, expected i64")},
      {R"({"afterSequence":2.5})", false, text(bad + "invalid type: floating point `2.5`, expected i64")},
      {R"({"afterSequence":9223372036854775808})", false,
       text(bad + "invalid value: integer `9223372036854775808`, expected i64")},
      {R"({"afterSequence":"10"})", false, text(bad + R"(invalid type: string "10", expected i64)")},
      {R"({"afterSequence":true})", false, text(bad + "invalid type: boolean `true`, expected i64")},
      {R"({"afterSequence":null})", false, text(bad + "invalid type: null, expected i64")},
      {R"({"afterSequence":[1]})", false, text(bad + "invalid type: sequence, expected i64")},
      {R"({"limit":5})", false, text(bad + "command core_events_after missing required key afterSequence")},
      {R"([10])", false, text(bad + "command core_events_after missing required key afterSequence")},
      {R"("afterSequence")", false, text(bad + "command core_events_after missing required key afterSequence")},
      {R"({"afterSequence":"x","limit":"y"})", false, text(bad + R"(invalid type: string "x", expected i64)")},
      {R"({"afterSequence":1,"limit":1e3})", false,
       text("invalid args `limit` for command `core_events_after`: invalid type: floating point `1000.0`, expected i64")},
  };
  // Five of the cases are accepted, so the counter has to end at 5; the sum is kept here so that
  // new cases need no second edit.
  int oks = 0;
  for (const Case& c : cases) {
    if (c.ok) {
      expect_ok("core_events_after", c.arguments, c.body);
      ++oks;
    } else {
      expect_rejected("core_events_after", c.arguments, c.body);
    }
  }
  EXPECT_EQ(calls->runs, oks);  // no rejected call ran the operation
}

TEST_F(DispatcherTest, DecodesUnsignedIntegersTextBooleansListsAndRecords) {
  expect_ok("terminal_snapshot", R"({"terminalId":"t1","afterSequence":18446744073709551615})",
            R"({"terminalId":"t1","afterSequence":18446744073709551615})");
  // This is 2^63, the first value that an i64 cannot hold, so it would come back changed if it
  // passed through a signed type on the way.
  expect_ok("terminal_snapshot", R"({"terminalId":"t1","afterSequence":9223372036854775808})",
            R"({"terminalId":"t1","afterSequence":9223372036854775808})");
  expect_rejected("terminal_snapshot", R"({"terminalId":"t1","afterSequence":-1})",
                  text("invalid args `afterSequence` for command `terminal_snapshot`: invalid value: integer `-1`, "
                       "expected u64"));
  expect_rejected("terminal_snapshot", R"({"terminalId":7})",
                  text("invalid args `terminalId` for command `terminal_snapshot`: invalid type: integer `7`, "
                       "expected a string"));

  // Both ends of the u16 range are accepted.
  expect_ok("terminal_resize", R"({"terminalId":"t","cols":65535,"rows":0})", "null");
  // One past the top is refused and not wrapped round to 0.
  expect_rejected("terminal_resize", R"({"terminalId":"t","cols":65536,"rows":1})",
                  text("invalid args `cols` for command `terminal_resize`: invalid value: integer `65536`, expected u16"));
  expect_rejected("terminal_resize", R"({"terminalId":"t","cols":80.0,"rows":1})",
                  text("invalid args `cols` for command `terminal_resize`: invalid type: floating point `80.0`, "
                       "expected u16"));

  expect_ok("context_skill_update", R"({"workspace":"/w","skillId":"s","enabled":false})",
            R"({"workspace":"/w","skillId":"s","enabled":false,"content":null})");
  expect_rejected("context_skill_update", R"({"workspace":"/w","skillId":"s","enabled":"yes"})",
                  text("invalid args `enabled` for command `context_skill_update`: invalid type: string \"yes\", "
                       "expected a boolean"));
  // An optional argument may be missing or null, but a value of the wrong type is still an error
  // and does not count as missing.
  expect_rejected("context_skill_update", R"({"workspace":"/w","skillId":"s","enabled":true,"content":5})",
                  text("invalid args `content` for command `context_skill_update`: invalid type: integer `5`, "
                       "expected a string"));

  expect_ok("optimizers_get_state_batch", R"({"optimizerRunId":"r","slices":null})",
            R"({"id":"r","slices":null,"atSeq":null})");
  expect_ok("optimizers_get_state_batch", R"({"optimizerRunId":"r","slices":["a","b"],"atSeq":4})",
            R"({"id":"r","slices":["a","b"],"atSeq":4})");
  // A bad element fails the whole list, and the message names the argument, not the position of
  // the element.
  expect_rejected("optimizers_get_state_batch", R"({"optimizerRunId":"r","slices":["a",1]})",
                  text("invalid args `slices` for command `optimizers_get_state_batch`: invalid type: integer `1`, "
                       "expected a string"));

  // An explicit null and a missing key, on the next line, both give an empty optional.
  expect_ok("visuals_list", R"({"query":null})", "null");
  expect_ok("visuals_list", R"({})", "null");
  expect_ok("visuals_list", R"({"query":{"genre":"chart","limit":3}})", R"({"genre":"chart","limit":3})");
  // A record may also come as a list, matched to its fields in the order they were declared; the
  // fields left over take their defaults.
  expect_ok("visuals_list", R"({"query":["chart"]})", R"({"genre":"chart","limit":null})");
  expect_rejected("visuals_list", R"({"query":{"limit":3}})",
                  text("invalid args `query` for command `visuals_list`: missing field `genre`"));
  expect_rejected("visuals_list", R"({"query":"chart"})",
                  text("invalid args `query` for command `visuals_list`: invalid type: string \"chart\", expected "
                       "struct VisualQuery"));
}

TEST_F(DispatcherTest, OpaqueJsonKeepsNumberKindsAndEncodesWithSortedKeys) {
  // The kind survives decoding and encoding: 5 and 5.0 stay different, and 1e3 comes back as
  // 1000.0, still a float.
  struct Case {
    const char* arguments;
    const char* body;
  } cases[] = {
      {R"({"patch":5})", R"({"kind":"unsigned","patch":5})"},
      {R"({"patch":-5})", R"({"kind":"signed","patch":-5})"},
      {R"({"patch":5.0})", R"({"kind":"float","patch":5.0})"},
      {R"({"patch":1e3})", R"({"kind":"float","patch":1000.0})"},
      {R"({"patch":18446744073709551615})", R"({"kind":"unsigned","patch":18446744073709551615})"},
      {R"({"patch":null})", R"({"kind":"null","patch":null})"},
      {R"({"patch":{"b":1,"a":[true,null]}})", R"({"kind":"object","patch":{"a":[true,null],"b":1}})"},
  };
  for (const Case& c : cases) expect_ok("devure_settings_update", c.arguments, c.body);
  // A patch of null is a value and was accepted above, while a missing patch is an error.
  expect_rejected("devure_settings_update", "{}",
                  text("invalid args `patch` for command `devure_settings_update`: command devure_settings_update "
                       "missing required key patch"));

  // A result object reaches the page compact, with its keys in ascending byte order.
  expect_ok("diagnostics_query", R"({"request":{"b":1,"a":[true,null]}})", R"({"a":[true,null],"b":1})");
}

TEST_F(DispatcherTest, BytesPayloadFailsTheFirstDecodedArgument) {
  auto box = std::make_shared<AnswerBox>();
  // The call is built by hand because it carries bytes, where make_call is given JSON text.
  dispatcher->handle(CommandCall{"core_events_after", BytesPayload{{1, 2, 3}}, responder_for(box)});
  Answer a = box->wait();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, text("invalid args `afterSequence` for command `core_events_after`: command core_events_after "
                         "expected a value for key afterSequence but the IPC call used a bytes payload"));

  // A command without decoded arguments does not look at the payload.
  auto box2 = std::make_shared<AnswerBox>();
  dispatcher->handle(CommandCall{"update_open_download", BytesPayload{}, responder_for(box2)});
  EXPECT_TRUE(box2->wait().ok);
  EXPECT_EQ(calls->runs, 0);
}

TEST_F(DispatcherTest, MissingSharedObjectIsRejectedUntilItIsRegistered) {
  const std::string missing = text("shared object `state` is not registered for command `core_diagnostics`");
  // Calls is registered at this point but does not stand in for State, although other commands use
  // the name "state" for it.
  expect_rejected("core_diagnostics", "{}", missing);

  // Added after the dispatcher was built: objects are looked up at each call, not when the table
  // is set up.
  shared->put(std::make_shared<State>(State{"/data/orvex.sqlite3"}));
  // The report reaches the page with its members in the order written.
  expect_ok("core_diagnostics", "{}", R"({"databasePath":"/data/orvex.sqlite3","schemaVersion":19,"integrityOk":true})");

  // The missing-object text must not read as the page's "command ... not found" restart hint.
  EXPECT_EQ(missing.find("not found"), std::string::npos);
}

TEST_F(DispatcherTest, SharedObjectsAreLookedUpBeforeArgumentsAndInOrder) {
  auto empty = std::make_shared<SharedObjects>();
  Dispatcher bare(test_registry(), Dispatcher::Environment{empty, nullptr, submit_to(pool)});
  auto box = std::make_shared<AnswerBox>();
  // This call has three things wrong: no shared object, no application handle and a digest of the
  // wrong type. Only the first is reported, and the steps below remove one obstacle at a time.
  bare.handle(make_call("reports_share", R"({"receiptDigest":7})", responder_for(box)));
  EXPECT_EQ(box->wait().body, text("shared object `state` is not registered for command `reports_share`"));

  empty->put(std::make_shared<Calls>());
  auto box2 = std::make_shared<AnswerBox>();
  bare.handle(make_call("reports_share", R"({"receiptDigest":7})", responder_for(box2)));
  // With Calls in place the next parameter fails, still ahead of the bad digest.
  EXPECT_EQ(box2->wait().body, text("the application handle is not available to command `reports_share`"));

  // A command without an error kind is still refused by a missing object or a bad argument.
  auto box3 = std::make_shared<AnswerBox>();
  Dispatcher none(test_registry(), Dispatcher::Environment{std::make_shared<SharedObjects>(), nullptr, submit_to(pool)});
  none.handle(make_call("terminal_list", "{}", responder_for(box3)));
  EXPECT_EQ(box3->wait().body, text("shared object `terminals` is not registered for command `terminal_list`"));
  // The fixture's dispatcher has Calls registered, so this call gets past the lookup and fails on
  // its argument.
  expect_rejected("terminal_list", R"({"workspaceId":false})",
                  text("invalid args `workspaceId` for command `terminal_list`: invalid type: boolean `false`, "
                       "expected a string"));
}

TEST_F(DispatcherTest, DecodesBeforeAnOperationThatAlwaysFails) {
  expect_rejected("reports_share", "{}",
                  text("invalid args `receiptDigest` for command `reports_share`: command reports_share missing "
                       "required key receiptDigest"));
  // Decoding failed, so the operation was never entered; the second call does enter it and brings
  // the count to 1.
  EXPECT_EQ(calls->runs, 0);
  expect_rejected("reports_share", R"({"receiptDigest":"sha256:ab"})",
                  R"({"code":"internal","message":"Direct Report sharing is disabled","detail":"Direct Report sharing is disabled"})");
  EXPECT_EQ(calls->runs, 1);
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerOnTheCallingThreadBeforeReturning) {
  auto box = std::make_shared<AnswerBox>();
  CommandCall c = make_call("terminal_snapshot", R"({"terminalId":"t"})", responder_for(box));
  ASSERT_TRUE(dispatcher->dispatch(c));
  // Checked before wait(), which would block until an answer came and so hide a late one.
  ASSERT_TRUE(box->answered());
  Answer a = box->wait();
  EXPECT_EQ(a.thread, std::this_thread::get_id());
  EXPECT_EQ(a.body, R"({"terminalId":"t","afterSequence":null})");
}

TEST(DispatcherAsync, AsynchronousCommandsReturnAtOnceAndAnswerFromTheirTask) {
  // Declared before the pool, so it outlives the pool's threads. While it is closed the operation
  // cannot finish, which makes the check for a missing answer certain and not a matter of timing.
  std::latch release(1);
  std::atomic<bool> decoded_in_task{false};
  std::thread::id caller = std::this_thread::get_id();
  CommandRegistry r;
  r.add({.name = "usage_summary", .mode = Mode::async, .result = "text"},
        params(arg<std::string>("window")), [&](std::string window) {
          // Records that the operation ran on another thread than the caller.
          decoded_in_task = std::this_thread::get_id() != caller;
          release.wait();
          return window;
        });

  WorkerPool pool(2);
  Dispatcher d(std::move(r), Dispatcher::Environment{std::make_shared<SharedObjects>(), nullptr, submit_to(pool)});
  auto box = std::make_shared<AnswerBox>();
  CommandCall c = make_call("usage_summary", R"({"window":"7d"})", responder_for(box));
  // If the operation ran on this thread, dispatch() would never return, because the latch is
  // opened further down.
  ASSERT_TRUE(d.dispatch(c));
  EXPECT_FALSE(box->answered());  // the operation is still waiting
  release.count_down();
  Answer a = box->wait();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, R"("7d")");
  EXPECT_NE(a.thread, caller);
  EXPECT_TRUE(decoded_in_task);

  // Bad arguments are answered from the task too.
  auto box2 = std::make_shared<AnswerBox>();
  CommandCall bad = make_call("usage_summary", "{}", responder_for(box2));
  // dispatch() is true although the arguments are bad: it reports that the name was found, not
  // that the command succeeded.
  ASSERT_TRUE(d.dispatch(bad));
  Answer b = box2->wait();
  EXPECT_NE(b.thread, caller);
  EXPECT_EQ(b.body, text("invalid args `window` for command `usage_summary`: command usage_summary missing required key "
                         "window"));
}

TEST_F(DispatcherTest, AnswersEachErrorKindInItsOwnForm) {
  // AppError: the object with code, message and detail in that order.
  expect_rejected("diagnostics_query", R"({"request":{"fail":"chain"}})",
                  R"({"code":"internal","message":"open sqlite /data/orvex.sqlite3","detail":"open sqlite /data/orvex.sqlite3\n\nCaused by:\n    disk I/O error"})");
  // Only the code is compared here, so the wording of the marker's message is left free.
  Answer unauthorized = call("diagnostics_query", R"({"request":{"fail":"unauthorized"}})");
  EXPECT_FALSE(unauthorized.ok);
  EXPECT_EQ(json::parse_value(unauthorized.body)["code"], "unauthorized");
  expect_rejected("diagnostics_query", R"({"request":{"fail":"coded"}})",
                  R"({"code":"io","message":"disk gone","detail":"disk gone"})");

  // Plain text: the whole chain as a JSON string.
  expect_rejected("migration_scan", "{}", text("read /legacy/orvex.db: permission denied"));

  // The typed turn failure: its own object; anything else it throws still reaches the page as
  // an object with a code.
  expect_rejected("codex_turn_send", R"({"request":{"fail":"turn"}})",
                  R"({"code":"turn_failed","message":"the agent exited","sessionId":"s-1","detail":"exit 3"})");
  expect_rejected("codex_turn_send", R"({"request":{"fail":"other"}})",
                  R"({"code":"internal","message":"agent attach failed","detail":"agent attach failed"})");
  // A bad argument is answered as text even by a command that has a typed error.
  expect_rejected("codex_turn_send", "{}",
                  text("invalid args `request` for command `codex_turn_send`: command codex_turn_send missing "
                       "required key request"));
  // Without "fail" the default is an empty string, which matches neither failure.
  expect_ok("codex_turn_send", R"({"request":{}})", R"("started")");

  // A command that cannot fail and throws all the same is still answered, as text.
  expect_rejected("terminal_list", R"({"workspaceId":"boom"})", text("terminal table poisoned"));

  // A result that cannot be encoded.
  expect_rejected("diagnostics_status", "{}", text("JSON error: value out of range"));
}

TEST_F(DispatcherTest, NothingResolvesAsNullAndTheAppHandleIsPassed) {
  expect_ok("update_open_download", "{}", "null");
  EXPECT_EQ(app->opened(), std::vector<std::string>{"https://orvex.example/download"});
}

TEST(DispatcherTasks, ACallThatCannotStartIsRejected) {
  CommandRegistry r;
  r.add({.name = "data_counts", .mode = Mode::async, .result = "nothing"}, params(), [] {});
  WorkerPool pool(1);
  Dispatcher d(std::move(r), Dispatcher::Environment{std::make_shared<SharedObjects>(), nullptr, submit_to(pool)});
  // Shut down before the call, so the dispatcher finds no pool willing to take the task.
  pool.shutdown();
  auto box = std::make_shared<AnswerBox>();
  CommandCall c = make_call("data_counts", "{}", responder_for(box));
  // Still true: the command exists, and its failure to start is reported through the responder.
  EXPECT_TRUE(d.dispatch(c));
  Answer a = box->wait();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, text("command `data_counts` could not start: worker pool is shut down"));
}

TEST(DispatcherTasks, WaitingCommandsDoNotDelayOthersAndTheCapRefusesClearly) {
  std::latch release(1);
  // Each dispatcher takes its own copy of this table, but the waiting handlers in both refer to
  // the one latch.
  auto table = [&] {
    CommandRegistry r;
    r.add({.name = "data_counts", .mode = Mode::async, .result = "nothing"}, params(), [&] { release.wait(); });
    r.add({.name = "data_traces_list", .mode = Mode::async, .result = "text"}, params(),
          [] { return std::string("ok"); });
    return r;
  };
  auto send = [](const Dispatcher& d, const char* command) {
    auto box = std::make_shared<AnswerBox>();
    d.handle(test::make_call(command, "{}", test::responder_for(box)));
    return box;
  };
  // Whatever happens below, the waiting commands are released before their pools shut down.
  struct OpenOnExit {
    std::latch& latch;
    ~OpenOnExit() {
      // Counting a latch down below zero is undefined, so it is counted down only while it is
      // still closed.
      if (!latch.try_wait()) latch.count_down();
    }
  };
  // One fixed thread and room for three task threads: two waiting commands leave room for a
  // quick one, which answers while they still wait.
  WorkerPool roomy(WorkerPool::Options{.threads = 1, .max_blocking_threads = 3});
  Dispatcher d(table(), Dispatcher::Environment{std::make_shared<SharedObjects>(), nullptr, submit_to(roomy)});
  // Two of the three task threads are now taken and stay taken until the latch opens.
  std::vector<std::shared_ptr<AnswerBox>> slow{send(d, "data_counts"), send(d, "data_counts")};
  EXPECT_EQ(send(d, "data_traces_list")->wait().body, R"("ok")");
  for (const auto& box : slow) EXPECT_FALSE(box->answered());

  // With every task thread waiting, the next call is refused at once instead of queued.
  WorkerPool full(WorkerPool::Options{.threads = 1, .max_blocking_threads = 2});
  // Declared after both pools, so it is destroyed before them. Should the assertion below end the
  // test early, the latch opens first and the pools can join their threads.
  OpenOnExit opened{release};
  Dispatcher f(table(), Dispatcher::Environment{std::make_shared<SharedObjects>(), nullptr, submit_to(full)});
  slow.push_back(send(f, "data_counts"));
  slow.push_back(send(f, "data_counts"));
  // The two calls before it hold both task threads, so this one has none left.
  auto refused = send(f, "data_traces_list");
  // The refusal is made on the calling thread, so the answer is there as soon as handle() returns.
  ASSERT_TRUE(refused->answered());
  EXPECT_EQ(refused->wait().body,
            text("command `data_traces_list` could not start: worker pool is saturated: all 2 task threads are busy"));
  // Opens the latch for both pools; the four waiting commands then finish and resolve as null.
  release.count_down();
  for (const auto& box : slow) EXPECT_EQ(box->wait().body, "null");
}

TEST(Responder, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  auto box = std::make_shared<AnswerBox>();
  {
    Responder r = responder_for(box);
    // Copies share one answer: once the copy has resolved, the original reports itself answered
    // and its reject() returns false without effect.
    Responder copy = r;
    EXPECT_TRUE(copy.resolve("1"));
    EXPECT_FALSE(r.reject("2"));
    EXPECT_TRUE(r.answered());
  }
  Answer a = box->wait();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "1");
  EXPECT_EQ(a.count, 1);

  // When the last responder goes away without an answer it rejects by itself, so a caller is not
  // left waiting for ever.
  auto dropped = std::make_shared<AnswerBox>();
  { Responder r = responder_for(dropped); }
  Answer d = dropped->wait();
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.body, text("the command was dropped before it answered"));
}

TEST(SharedObjectsTest, OnePerTypeAndPartsKeepTheirOwnerAlive) {
  // `alive` exists so that the test can watch the owner's lifetime through a weak pointer.
  struct Owner {
    int part = 7;
    std::shared_ptr<int> alive = std::make_shared<int>(1);
  };
  SharedObjects objects;
  // A type that was never registered gives null, not an exception.
  EXPECT_EQ(objects.get<int>(), nullptr);
  std::weak_ptr<int> owner_alive;
  {
    auto owner = std::make_shared<Owner>();
    owner_alive = owner->alive;
    EXPECT_TRUE(objects.put(owner));
    EXPECT_FALSE(objects.put(std::make_shared<Owner>()));  // the first one stays
    // The int is registered under its own type but shares ownership with the Owner that contains
    // it, so the pointer cannot outlive its memory.
    EXPECT_TRUE(objects.put_part(owner, owner->part));
  }
  ASSERT_NE(objects.get<int>(), nullptr);
  // The value is the member's 7, read after the local pointer to the owner is gone.
  EXPECT_EQ(*objects.get<int>(), 7);
  EXPECT_FALSE(owner_alive.expired());
  // A null pointer is refused, and the type stays unregistered.
  EXPECT_FALSE(objects.put(std::shared_ptr<double>()));  // nothing to register
  EXPECT_EQ(objects.get<double>(), nullptr);
}

}  // namespace
}  // namespace orvex::contract
