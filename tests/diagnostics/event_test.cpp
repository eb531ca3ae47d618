// The diagnostic envelope: what validation refuses, what it repairs, and the stored, indexed and
// requested forms of an event.
#include "diagnostics/event.h"

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/text.h"

namespace orvex::diagnostics {
namespace {

using nlohmann::json;

// make takes a Severity value, so the text is put in afterwards. This lets spellings that the enum
// cannot express reach validate.
DiagnosticInput input_of(std::string severity, std::string component, std::string event, std::string code) {
  DiagnosticInput input = DiagnosticInput::make(Severity::info, std::move(component), std::move(event),
                                                std::move(code), "m");
  input.severity = std::move(severity);
  return input;
}

// The refusal message of validate, or "ok".
std::string refusal(DiagnosticInput input) {
  // Only Error is caught. Another kind of exception would leave the helper and fail the test
  // instead of passing for a refusal.
  try {
    validate(std::move(input));
    return "ok";
  } catch (const Error& e) {
    return e.message();
  }
}

TEST(DiagnosticEvent, ValidationRefusesWithTheFirstFailingCheck) {
  // One byte over the limit of 96 and exactly at it.
  const std::string long_event(97, 'a');
  const std::string max_event(96, 'a');
  struct Case {
    const char* severity;
    const char* component;
    std::string event;
    std::string code;
    std::string expected;
  };
  // The checks run in the order severity, component, event, code. The case with " bogus " and
  // "Renderer" is wrong twice and reports the severity. Its message keeps the surrounding spaces,
  // while the other messages quote the trimmed text: " render " becomes `render`, and two spaces
  // become an empty pair of quotes.
  const Case cases[] = {
      // Severity spellings: lenient, trimmed, case-sensitive; the message quotes the text as given.
      {" warning ", "renderer", "turn.started", "provider_stalled", "ok"},
      {"fatal", "renderer", "turn.started", "provider_stalled", "ok"},
      {"critical", "renderer", "turn.started", "provider_stalled", "ok"},
      {"WARN", "renderer", "turn.started", "x", "unknown diagnostic severity `WARN`"},
      {"Error", "renderer", "turn.started", "x", "unknown diagnostic severity `Error`"},
      {" bogus ", "Renderer", "turn.started", "x", "unknown diagnostic severity ` bogus `"},
      // Components: exact, after trimming.
      {"info", " renderer ", "turn.started", "x", "ok"},
      {"info", "Renderer", "turn.started", "x", "unknown diagnostic component `Renderer`"},
      {"info", " render ", "turn.started", "x", "unknown diagnostic component `render`"},
      // Events: dotted lowercase, 1 to 96 bytes, no dot at either end.
      {"info", "mcp", "a..b", "x", "ok"},
      {"info", "mcp", "-x", "x", "ok"},
      {"info", "mcp", " x_y-z.0 ", "x", "ok"},
      {"info", "mcp", max_event, "x", "ok"},
      {"info", "mcp", ".turn", "x", "diagnostic event `.turn` must be a dotted lowercase identifier"},
      {"info", "mcp", "turn.", "x", "diagnostic event `turn.` must be a dotted lowercase identifier"},
      {"info", "mcp", "Turn.started", "x", "diagnostic event `Turn.started` must be a dotted lowercase identifier"},
      {"info", "mcp", "turn started", "x", "diagnostic event `turn started` must be a dotted lowercase identifier"},
      {"info", "mcp", "  ", "x", "diagnostic event `` must be a dotted lowercase identifier"},
      {"info", "mcp", long_event, "x", "diagnostic event `" + long_event + "` must be a dotted lowercase identifier"},
      // Codes: snake_case, 1 to 96 bytes, a leading digit or "_" allowed.
      {"info", "mcp", "e", "9lives", "ok"},
      {"info", "mcp", "e", "_x", "ok"},
      {"info", "mcp", "e", "provider-stalled", "diagnostic code `provider-stalled` must be a snake_case identifier"},
      {"info", "mcp", "e", "Provider", "diagnostic code `Provider` must be a snake_case identifier"},
      {"info", "mcp", "e", long_event, "diagnostic code `" + long_event + "` must be a snake_case identifier"},
      {"info", "mcp", "e", "", "diagnostic code `` must be a snake_case identifier"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(input_of(c.severity, c.component, c.event, c.code)), c.expected)
        << c.severity << " | " << c.component << " | " << c.event << " | " << c.code;
  }

  // The event holds the trimmed texts, and critical is stored as error, so later readers meet one
  // spelling per severity.
  DiagnosticEvent event = validate(input_of(" critical ", " renderer ", " turn.started ", " provider_stalled "));
  EXPECT_EQ(event.severity, Severity::error);
  EXPECT_EQ(event.component, "renderer");
  EXPECT_EQ(event.event, "turn.started");
  EXPECT_EQ(event.code, "provider_stalled");
}

TEST(DiagnosticEvent, ValidationRepairsIdsTimesCorrelationAndMessage) {
  // Returns the id that validate settles on when the given one, or none, is supplied.
  auto with_id = [](std::optional<std::string> id) {
    DiagnosticInput input = input_of("info", "mcp", "e", "c");
    input.event_id = std::move(id);
    return validate(std::move(input)).event_id;
  };
  EXPECT_EQ(with_id(" abc "), "abc");
  // 200 characters are the longest id that is kept. A longer one is replaced, not cut, since two
  // long ids with the same beginning would become equal if they were cut.
  EXPECT_EQ(with_id(std::string(200, 'i')), std::string(200, 'i'));
  for (std::optional<std::string> replaced : {std::optional<std::string>(std::string(201, 'i')),
                                              std::optional<std::string>("   "), std::optional<std::string>()}) {
    std::string id = with_id(replaced);
    // "diag_" has 5 characters and the text of a UUID has 36, which makes 41. The version digit is
    // at index 14 of a UUID and so at 5 + 14 = 19 here.
    EXPECT_EQ(id.size(), 41u);
    EXPECT_TRUE(id.starts_with("diag_"));
    EXPECT_EQ(id[19], '4') << id;  // version 4
  }
  // Two events without an id must not share one, so the replacement is made anew for each call.
  EXPECT_NE(with_id(std::nullopt), with_id(std::nullopt));

  auto with_time = [](std::optional<std::string> timestamp) {
    DiagnosticInput input = input_of("info", "mcp", "e", "c");
    input.timestamp = std::move(timestamp);
    return validate(std::move(input)).timestamp;
  };
  // Times are converted to UTC: 12:00 at +02:00 is 10:00. A fraction is written with three digits
  // or more as needed, so .5 becomes .500, nine digits stay, and a whole second gets none.
  EXPECT_EQ(with_time("2024-05-01T12:00:00+02:00"), "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(with_time(" 2024-05-01T12:00:00.5Z "), "2024-05-01T12:00:00.500+00:00");
  EXPECT_EQ(with_time("2024-05-01T12:00:00.123456789Z"), "2024-05-01T12:00:00.123456789+00:00");
  // Text that is no time, a time without an offset and a missing time are all replaced by the
  // current time. The second one is refused because it does not name a definite instant.
  for (std::optional<std::string> replaced :
       {std::optional<std::string>("yesterday"), std::optional<std::string>("2024-05-01T12:00:00"),
        std::optional<std::string>()}) {
    std::string now = with_time(replaced);
    EXPECT_TRUE(now.ends_with("+00:00")) << now;
    // Comparing as text works because year, month and day come first with fixed widths.
    EXPECT_GT(now, "2025-01-01") << now;
  }

  // Blank correlation ids become absent and others are trimmed. A trace id of 250 characters is
  // cut to 199 plus the ellipsis, 200 in all. The message loses its outer spaces first and is then
  // cut the same way at 2000.
  DiagnosticInput input = input_of("info", "mcp", "e", "c");
  input.correlation.session_id = "   ";
  input.correlation.turn_id = " turn-1 ";
  input.correlation.trace_id = std::string(250, 't');
  input.correlation.visual_revision = 7;
  input.message = "  " + std::string(2500, 'm') + "  ";
  DiagnosticEvent event = validate(std::move(input));
  EXPECT_FALSE(event.correlation.session_id);
  EXPECT_EQ(event.correlation.turn_id, "turn-1");
  EXPECT_EQ(event.correlation.trace_id, std::string(199, 't') + "…");
  EXPECT_EQ(event.correlation.visual_revision, 7);
  EXPECT_EQ(event.message, std::string(1999, 'm') + "…");

  // The message is redacted whole before it is cut: a key straddling the cut still goes.
  DiagnosticInput straddling = input_of("info", "mcp", "e", "c");
  straddling.message = std::string(1985, 'm') + " sk-abcdefghijklmnop";  // 2005 characters
  // Redaction shortens the text to 1985 + 1 + 10 = 1996 characters, so nothing is cut and no
  // ellipsis appears. Cutting first would keep 1999 characters, 13 of them from the key, and a
  // remnant that short might no longer be recognised.
  EXPECT_EQ(validate(std::move(straddling)).message, std::string(1985, 'm') + " <redacted>");
}

TEST(DiagnosticEvent, TruncatesByCharacters) {
  struct Case {
    const char* text;
    std::size_t max;
    const char* expected;
  };
  // The limit counts characters, not bytes, and includes the ellipsis: "héllo" at 3 keeps two
  // letters, and at 5 it fits and stays whole. A limit of 0 still gives the ellipsis for text that
  // was cut, while empty text has nothing to cut and stays empty.
  const Case cases[] = {
      {"héllo", 3, "hé…"}, {"héllo", 5, "héllo"}, {"ab", 1, "…"}, {"ab", 0, "…"}, {"", 0, ""}, {"日本語", 2, "日…"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_chars(c.text, c.max), c.expected) << c.text << " " << c.max;
}

TEST(DiagnosticEvent, PayloadRoundTripsAndRefusesWhatIsNotAnEvent) {
  DiagnosticInput input = input_of("warning", "visual-registry", "visual.render.failed", "visual_render_failed");
  input.timestamp = "2024-05-01T10:00:00Z";
  input.event_id = "diag_fixed";
  input.retryable = true;
  input.correlation.visual_id = "vis_1";
  input.correlation.visual_revision = 7;
  input.details = {{"attempt", 2}};
  DiagnosticEvent event = validate(std::move(input));

  // The correlation ids lie flat beside the other members, and absent ones are left out instead of
  // written as null. The revision stays a number here, and the severity has its stored spelling,
  // warn.
  json payload = event.to_payload();
  EXPECT_EQ(payload, json::parse(R"({"schema":"orvex.diagnostic-event.v1","event_id":"diag_fixed",
      "timestamp":"2024-05-01T10:00:00+00:00","severity":"warn","component":"visual-registry",
      "event":"visual.render.failed","code":"visual_render_failed","message":"m","retryable":true,
      "visual_id":"vis_1","visual_revision":7,"details":{"attempt":2}})"));
  EXPECT_EQ(DiagnosticEvent::from_payload(payload), event);

  // Reading is lenient about what an event can do without: an unknown member is ignored, a null id
  // counts as absent, and missing details become an empty object.
  json extra = payload;
  extra["unknown"] = 1;
  extra["session_id"] = nullptr;
  extra.erase("details");
  std::optional<DiagnosticEvent> read = DiagnosticEvent::from_payload(extra);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->details, json::object());
  EXPECT_FALSE(read->correlation.session_id);

  // The payload with `key` set to `value`, or removed without one.
  auto edited = [&](const char* key, std::optional<json> value) {
    // Works on a copy, so each refusal below comes from one change to an otherwise valid payload.
    json copy = payload;
    if (value) {
      copy[key] = std::move(*value);
    } else {
      copy.erase(key);
    }
    return DiagnosticEvent::from_payload(copy);
  };
  // Unlike details, retryable has no default when read back. The stored form is also stricter than
  // validate: "warning" is refused because events are written with "warn". A wrong type is refused
  // as well, not converted, even for the revision "7".
  EXPECT_FALSE(edited("retryable", std::nullopt));
  EXPECT_FALSE(edited("severity", "warning"));
  EXPECT_FALSE(edited("message", 5));
  EXPECT_FALSE(edited("visual_revision", "7"));
  EXPECT_FALSE(edited("trace_id", 3));
  EXPECT_FALSE(edited("details", json::array()));
  // A payload wrapped in an array is no event, and the reader answers with an empty optional
  // instead of throwing.
  EXPECT_FALSE(DiagnosticEvent::from_payload(json::array({payload})));
}

TEST(DiagnosticEvent, IndexLineCarriesSequenceAndRevisionAsText) {
  DiagnosticInput input = input_of("error", "renderer", "render.failed", "visual_render_failed");
  input.timestamp = "2024-05-01T10:00:00Z";
  input.event_id = "diag_1";
  input.correlation.visual_revision = 7;
  input.correlation.command_id = "cmd_1";
  input.details = {{"b", "x"}, {"a", 1}};
  DiagnosticEvent event = validate(std::move(input));

  // Sequence and revision turn from numbers into text, and details becomes one string of JSON. Its
  // keys come out sorted, a before b, although they were given the other way round.
  json line = event.to_index_line(42);
  EXPECT_EQ(line, json::parse(R"({"_msg":"m","_time":"2024-05-01T10:00:00+00:00","severity":"error",
      "component":"renderer","event":"render.failed","code":"visual_render_failed","retryable":false,
      "event_id":"diag_1","journal_sequence":"42","command_id":"cmd_1","visual_revision":"7",
      "details":"{\"a\":1,\"b\":\"x\"}"})"));
  // nlohmann::json sorts its keys, and the underscore comes before the lowercase letters in ASCII.
  // So _msg is first, followed by _time.
  EXPECT_EQ(line.begin().key(), "_msg");

  event.details = json::object();
  // Empty details are left out of the line instead of being written as "{}".
  EXPECT_FALSE(event.to_index_line(1).contains("details"));
}

// The revision is a number, not an identity, so set and get ignore its key in both directions:
// setting the text "7" leaves the field empty, and a field holding 7 is not returned. Unknown keys
// are ignored the same way, without an error.
TEST(DiagnosticEvent, CorrelationIsAddressedByIdentityKeysOnly) {
  Correlation c;
  c.set("rollout_id", "r1");
  c.set("stream_id", "s1");
  c.set("visual_revision", "7");
  c.set("unknown", "x");
  EXPECT_EQ(c.get("rollout_id"), "r1");
  EXPECT_FALSE(c.visual_revision);
  c.visual_revision = 7;
  EXPECT_FALSE(c.get("visual_revision"));
  EXPECT_FALSE(c.get("unknown"));
  EXPECT_EQ(c.present(), (std::map<std::string, std::string>{{"rollout_id", "r1"}, {"stream_id", "s1"}}));
  // Setting no value clears the id, so present() drops from two entries to one.
  c.set("stream_id", std::nullopt);
  EXPECT_EQ(c.present().size(), 1u);
}

TEST(DiagnosticEvent, ComponentsAndScopes) {
  EXPECT_TRUE(is_known_component("eval-driver"));
  // The name must match in full; being the beginning of visual-host is not enough.
  EXPECT_FALSE(is_known_component("visual"));
  auto visuals = scope_components("visuals");
  ASSERT_TRUE(visuals);
  // Copied into vectors so that the comparison covers the order as well as the members.
  EXPECT_EQ(std::vector<std::string_view>(visuals->begin(), visuals->end()),
            (std::vector<std::string_view>{"visual-host", "visual-registry", "visual-ipc", "renderer"}));
  // An unknown scope gives an empty optional, which a caller can tell from a scope with
  // components.
  EXPECT_FALSE(scope_components("devure"));
  // Every scope covers known components only.
  for (const char* scope : {"renderer", "visuals", "containers", "streams", "mcp", "optimizers", "providers",
                            "session", "storage", "diagnostics"}) {
    auto components = scope_components(scope);
    ASSERT_TRUE(components) << scope;
    // A scope naming a component that validate refuses could never match a stored event through
    // it, so the two lists have to agree.
    for (std::string_view component : *components) EXPECT_TRUE(is_known_component(component)) << component;
  }
}

TEST(DiagnosticEvent, ReportRequestBecomesAnUncheckedInput) {
  // Request keys are camelCase, in contrast to the stored form. A null turnId counts as absent,
  // and the unknown member is skipped.
  DiagnosticReportRequest request = json::parse(R"({"severity":"warning","component":"renderer",
      "event":"render.failed","code":"visual_render_failed","message":"boom","sessionId":"s1",
      "visualRevision":3,"turnId":null,"details":{"k":1},"unknown":true})");
  DiagnosticInput input = std::move(request).to_input();
  // The severity is still the text as sent. to_input checks nothing, so its result has to go
  // through validate before it is an event.
  EXPECT_EQ(input.severity, "warning");
  EXPECT_FALSE(input.retryable);
  EXPECT_EQ(input.correlation.session_id, "s1");
  EXPECT_FALSE(input.correlation.turn_id);
  EXPECT_EQ(input.correlation.visual_revision, 3);
  EXPECT_FALSE(input.correlation.instance_id || input.event_id || input.timestamp);
  EXPECT_EQ(input.details, json({{"k", 1}}));

  // Details that are not an object are dropped.
  for (const char* details : {"[1,2]", "\"text\"", "null"}) {
    DiagnosticReportRequest other = json::parse(std::string(R"({"severity":"info","component":"x","event":"e",
        "code":"c","message":"m","details":)") + details + "}");
    EXPECT_EQ(std::move(other).to_input().details, json::object()) << details;
  }

  // The positional form: all eighteen members in order.
  DiagnosticReportRequest positional = json::parse(R"(["error","mcp","e","c","m",true,null,"t1",null,null,
      null,null,null,null,null,null,"tr",null])");
  // The position alone decides the meaning: the turn id is the eighth member and the trace id the
  // seventeenth. Moving a member in the request would silently change what such an array says.
  DiagnosticInput from_array = std::move(positional).to_input();
  EXPECT_TRUE(from_array.retryable);
  EXPECT_EQ(from_array.correlation.turn_id, "t1");
  EXPECT_EQ(from_array.correlation.trace_id, "tr");

  // The texts given here are valid JSON, so the error comes from the conversion to the request and
  // not from the parser.
  auto decode_error = [](const char* text) {
    try {
      DiagnosticReportRequest r = json::parse(text);
      return std::string("ok");
    } catch (const Error& e) {
      return e.message();
    }
  };
  EXPECT_EQ(decode_error(R"({"severity":"info","component":"x","event":"e","code":"c"})"),
            "missing field `message`");
  // Values are not converted between types: 1 does not stand for true, and a number is not
  // accepted as an id.
  EXPECT_EQ(decode_error(R"({"severity":"info","component":"x","event":"e","code":"c","message":"m","retryable":1})"),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(decode_error(R"({"severity":"info","component":"x","event":"e","code":"c","message":"m","turnId":2})"),
            "invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace orvex::diagnostics
