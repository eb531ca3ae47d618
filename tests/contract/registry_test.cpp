// The command table and the description made from it: rows are checked when they are added, and
// the description comes out in the fixed order with exactly the types the commands reach.

#include "contract/registry.h"

#include <set>

#include <gtest/gtest.h>

#include "contract/command_order.h"
#include "contract/description.h"
#include "core/error.h"
#include "core/json.h"

namespace orvex::contract {
namespace {

// An empty type is enough, because the rows name it only as the type of an injected shared object.
// The tests here add, find and describe rows but call no handler, so no instance is needed.
struct Runtime {};

// The key is the declared name without its leading underscores, with each later underscore removed
// and the letter after it raised: `_receipt_digest` gives `receiptDigest`. `__slug` shows that
// more than one leading underscore goes, and `limit` that a single word stays as it is.
TEST(CamelCase, DropsLeadingUnderscoresAndJoinsWords) {
  std::pair<const char*, const char*> cases[] = {
      {"after_sequence", "afterSequence"}, {"_receipt_digest", "receiptDigest"}, {"__slug", "slug"},
      {"window_minutes", "windowMinutes"}, {"limit", "limit"},                   {"audio_base64", "audioBase64"},
      {"at_seq", "atSeq"},
  };
  for (const auto& [declared, key] : cases) EXPECT_EQ(camel_case(declared), key) << declared;
}

TEST(TypeNotation, ReadsAndWritesBack) {
  for (const char* n : {"text", "bool", "u16", "i64", "f64", "nothing", "json", "int", "uint", "[AppEvent]",
                        "ConversationWorkspaceScope?", "[text]?", "{[json]}", "text??"}) {
    EXPECT_EQ(TypeDesc::parse(n).notation(), n);
  }
  // The question mark applies to what stands directly before it. Inside the brackets it makes the
  // elements optional, while `[text]?` above is an optional list.
  EXPECT_EQ(TypeDesc::parse("[text?]"), TypeDesc::list(TypeDesc::optional(TypeDesc::text())));
  EXPECT_EQ(TypeDesc::parse("int").to_json(), TypeDesc::opaque().to_json());  // described alike
  // Signedness counts in the comparison, even though `int` is described to the page only as an
  // opaque value.
  EXPECT_FALSE(TypeDesc::parse("int") == TypeDesc::parse("uint"));
  // A capitalised word such as `AppEvent` is accepted as the name of a type, but an unknown
  // lower-case word such as `string` or `i128` is refused, so a misspelt builtin does not pass as
  // a named type. An unclosed or stray bracket, an empty element and a trailing space are refused
  // too.
  for (const char* bad : {"", "[text", "text]", "string", "[]", "?", "Text ", "i128", "{text"}) {
    EXPECT_THROW(TypeDesc::parse(bad), std::invalid_argument) << bad;
  }
}

TEST(CommandOrder, HoldsEveryCommandOnceWithItsDocs) {
  auto order = command_order();
  // The count is pinned, so a command added to the list must be counted here as well. ASSERT ends
  // the test on a mismatch, before front() and back() could be called on an empty list.
  ASSERT_EQ(order.size(), 199u);
  std::set<std::string_view> names;
  size_t documented = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    // insert() gives false in `second` when the name is already in the set, which is how a
    // duplicate shows.
    EXPECT_TRUE(names.insert(order[i].name).second) << order[i].name;
    // List and lookup must agree: the name at index i has position i.
    EXPECT_EQ(command_position(order[i].name), i);
    if (order[i].docs.empty()) continue;
    ++documented;
    // Every line of a documentation text begins with one space.
    std::string_view docs = order[i].docs;
    // Walks the text line by line. For " a\n b" the first line ends at 2, the next starts at 3,
    // and the missing second newline ends the loop. A text that ends in a newline leaves start
    // equal to the size, where substr() is still valid and gives an empty line.
    for (size_t start = 0; start <= docs.size();) {
      size_t end = docs.find('\n', start);
      std::string_view line = docs.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Blank lines are exempt from the rule, and the check keeps line[0] from being read on an
      // empty view.
      if (!line.empty()) {
        EXPECT_EQ(line[0], ' ') << order[i].name;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  // Pinned like the total: giving a command its first documentation text, or taking its text away,
  // changes this number.
  EXPECT_EQ(documented, 16u);
  EXPECT_EQ(order.front().name, "desktop_instance_diagnostics");
  EXPECT_EQ(order.back().name, "terminal_close");
  // A lookup needs the whole name: `core_events` is only the beginning of `core_events_after`.
  EXPECT_FALSE(command_position("core_events"));
}

TEST(CommandRegistryRows, RefusesRowsThatCannotBeRight) {
  // Each case gets a registry of its own, so a row added by one case cannot cause the error
  // expected of another. This matters because several cases reuse the name `data_counts`.
  auto add = [](auto&& body) {
    CommandRegistry r;
    body(r);
  };
  EXPECT_THROW(add([](CommandRegistry& r) {
                 // The name differs from `core_events_after` by one letter. A row whose name is
                 // not in the fixed command order is refused when it is added, so a typing error
                 // does not wait until the description is made.
                 r.add({.name = "core_event_after", .mode = Mode::async, .result = "json"}, params(), [] { return 1; });
               }),
               std::logic_error);  // not a page command
  EXPECT_THROW(add([](CommandRegistry& r) {
                 r.add({.name = "data_counts", .mode = Mode::async, .result = "json"}, params(), [] { return 1; });
                 r.add({.name = "data_counts", .mode = Mode::async, .result = "json"}, params(), [] { return 1; });
               }),
               std::logic_error);  // twice
  EXPECT_THROW(add([](CommandRegistry& r) {
                 // The declared result is checked against the handler's C++ return type, so the
                 // mismatch is found without calling the handler. A void handler goes with
                 // "nothing".
                 r.add({.name = "data_counts", .mode = Mode::async, .result = "json"}, params(), [] {});
               }),
               std::logic_error);  // returns nothing but declares a result
  EXPECT_THROW(add([](CommandRegistry& r) {
                 r.add({.name = "data_counts", .mode = Mode::async, .result = "nothing"}, params(), [] { return 1; });
               }),
               std::logic_error);  // returns a value but declares nothing
  EXPECT_THROW(add([](CommandRegistry& r) {
                 // The return type alone decides here: a std::optional calls for a notation ending
                 // in `?`, whatever value the handler would give.
                 r.add({.name = "data_counts", .mode = Mode::async, .result = "json"}, params(),
                       [] { return std::optional<int>(); });
               }),
               std::logic_error);  // may answer null where the result is not optional
  EXPECT_THROW(add([](CommandRegistry& r) {
                 // EXPECT_THROW also accepts derived types, so this holds whether the
                 // std::invalid_argument of the notation parser comes through or is replaced by
                 // another std::logic_error.
                 r.add({.name = "data_counts", .mode = Mode::async, .result = "[json"}, params(), [] { return 1; });
               }),
               std::logic_error);  // bad notation
  EXPECT_THROW(add([](CommandRegistry& r) {
                 // Injected parameters come before the arguments the page sends, as in the rows of
                 // described_registry(). The handler takes its parameters in the same order as
                 // params() lists them.
                 r.add({.name = "data_usage_list", .mode = Mode::async, .result = "nothing"},
                       params(arg<OpaqueInteger>("limit"), shared<Runtime>("state")), [](std::int64_t, Runtime&) {});
               }),
               std::logic_error);  // a shared object after an argument
  EXPECT_THROW(add([](CommandRegistry& r) {
                 // The declared names differ, but both give the key `reportId` once the leading
                 // underscore is dropped, so the page could not send the two values separately.
                 r.add({.name = "reports_seal", .mode = Mode::async, .result = "nothing"},
                       params(arg<std::string>("report_id"), arg<OpaqueInteger>("_report_id")),
                       [](std::string, std::int64_t) {});
               }),
               std::logic_error);  // two arguments under one key
  EXPECT_THROW(add([](CommandRegistry& r) {
                 // ErrorKind::object says only that the error is a record. The `codex_turn_send`
                 // row in described_registry() shows how fails_with supplies the name of its type.
                 r.add({.name = "data_counts", .mode = Mode::async, .result = "nothing", .error = ErrorKind::object},
                       params(), [] {});
               }),
               std::logic_error);  // a typed error without its type
  EXPECT_THROW(add([](CommandRegistry& r) {
                 // With a reader of its own, an argument needs its notation stated. The accepted
                 // row at the end of this test differs only by described_as("text").
                 auto custom = [](const json::Input& in) { return json::read_string(in); };
                 r.add({.name = "data_traces_get", .mode = Mode::async, .result = "nothing"},
                       params(arg<std::string>("trace_id", custom)), [](std::string) {});
               }),
               std::logic_error);  // a custom reader without a description
  EXPECT_THROW(add([](CommandRegistry& r) {
                 // The namespaces differ, yet the second type is refused: notations such as
                 // `[AppEvent]` refer to a type by its bare name, which would then be ambiguous.
                 r.structure("AppEvent", "orvex::a");
                 r.structure("AppEvent", "orvex::b");
               }),
               std::logic_error);  // two types of one name

  CommandRegistry ok;
  auto custom = [](const json::Input& in) { return json::read_string(in); };
  ok.add({.name = "data_traces_get", .mode = Mode::async, .result = "nothing"},
         params(arg<std::string>("trace_id", custom).described_as("text")), [](std::string) {});
  EXPECT_NE(ok.find("data_traces_get"), nullptr);
  // The name must match exactly, so a trailing space finds nothing and gives null.
  EXPECT_EQ(ok.find("data_traces_get "), nullptr);
}

// A table registered out of order, with one row of each shape the description must show.
CommandRegistry described_registry() {
  CommandRegistry r;
  // Fields keep the order in which they are declared here, and sample_mismatches checks records
  // against that order. An optional_field may be absent from a record; its type stays plain
  // `text`.
  r.structure("ContextSnapshot", "orvex::context").field("workspace", "text").optional_field("agents_text", "text");
  // `EventSource` is named before it is registered on the next statement. Types refer to each
  // other by name, so the order of registration is free.
  r.structure("AppEvent", "orvex::storage").field("sequence", "i64").field("source", "EventSource").field("payload", "json");
  r.enumeration("EventSource", "orvex::storage").word("desktop").word("agent");
  r.structure("TariffCard", "orvex::pricing").field("provider", "text").field("input_usd", "f64");
  r.structure("CodexTurnFailure", "orvex::codex").field("code", "text").field("session_id", "text");
  // No row and no field mentions this type, so it must stay out of the catalog.
  r.structure("Unreached", "orvex::test").field("x", "text");

  // Shared by three rows. Its return type is general JSON, which is accepted for a result declared
  // as a named type, so add() does not compare the fields with the description.
  auto snapshot = [](std::string) { return nlohmann::json::object(); };
  // Registered first although it is last in the command order, so a description that followed
  // registration order would fail the order test.
  r.add({.name = "terminal_close", .mode = Mode::sync, .result = "nothing"},
        params(shared<Runtime>("terminals"), arg<std::string>("terminal_id")), [](Runtime&, std::string) {});
  r.add({.name = "codex_turn_send", .mode = Mode::async, .result = "json"},
        params(app(), shared<Runtime>("codex"), arg<OpaqueJson>("request")),
        [](AppHandle&, Runtime&, nlohmann::json) { return nlohmann::json(); }, fails_with<std::string>("CodexTurnFailure"));
  r.add({.name = "context_cookbooks_uninstall", .mode = Mode::sync, .result = "ContextSnapshot"},
        params(arg<std::string>("workspace")), snapshot);
  r.add({.name = "context_snapshot", .mode = Mode::sync, .result = "ContextSnapshot"}, params(arg<std::string>("workspace")),
        snapshot);
  r.add({.name = "context_cookbooks_cancel", .mode = Mode::sync, .result = "ContextSnapshot"},
        params(arg<std::string>("workspace")), snapshot);
  r.add({.name = "whisper_models_clear", .mode = Mode::sync, .result = "nothing", .error = ErrorKind::text},
        params(arg<std::string>("id")), [](std::string) {});
  r.add({.name = "reports_share", .mode = Mode::async, .result = "json"},
        params(app(), shared<Runtime>("state"), arg<std::string>("_receipt_digest")),
        [](AppHandle&, Runtime&, std::string) { return nlohmann::json(); });
  // ErrorKind::none leaves the "error" member out of the described result. Rows that set no error
  // kind get `AppError`.
  r.add({.name = "tariff_catalog", .mode = Mode::sync, .result = "[TariffCard]", .error = ErrorKind::none}, params(),
        [] { return nlohmann::json::array(); });
  // OpaqueInteger reaches the handler as std::int64_t but is described as opaque, while the plain
  // std::uint16_t of the next row is described with its width and sign.
  r.add({.name = "core_events_after", .mode = Mode::async, .result = "[AppEvent]"},
        params(shared<Runtime>("state"), arg<OpaqueInteger>("after_sequence"), arg<std::optional<OpaqueInteger>>("limit")),
        [](Runtime&, std::int64_t, std::optional<std::int64_t>) { return nlohmann::json::array(); });
  r.add({.name = "model_performance_get", .mode = Mode::async, .result = "json"},
        params(arg<std::optional<std::uint16_t>>("window_minutes")), [](std::optional<std::uint16_t>) { return 1; });
  return r;
}

TEST(Description, ListsCommandsInTheFixedOrderWhateverTheRegistrationOrder) {
  nlohmann::ordered_json d = describe(described_registry());
  std::vector<std::string> names;
  for (const auto& c : d["commands"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"core_events_after", "tariff_catalog", "reports_share", "model_performance_get",
                                             "whisper_models_clear", "context_snapshot", "context_cookbooks_cancel",
                                             "context_cookbooks_uninstall", "codex_turn_send", "terminal_close"}));
}

TEST(Description, DescribesArgumentsResultsAndErrors) {
  nlohmann::ordered_json d = describe(described_registry());
  // Gives one command's record as compact text, so the comparisons below also pin the order of its
  // members. An unknown name gives an empty string, which fails both the equality checks and the
  // searches.
  auto command = [&](std::string_view name) {
    for (const auto& c : d["commands"]) {
      if (c["name"] == name) return json::dump_compact(c);
    }
    return std::string();
  };
  EXPECT_EQ(command("core_events_after"),
            R"({"name":"core_events_after","docs":"","asynchronous":true,"arguments":[)"
            R"({"name":"after_sequence","key":"afterSequence","type":{"kind":"opaque"}},)"
            R"({"name":"limit","key":"limit","type":{"kind":"optional","of":{"kind":"opaque"}}}],)"
            R"("result":{"ok":{"kind":"list","of":{"kind":"named","name":"AppEvent"}},"error":{"kind":"named","name":"AppError"}}})");
  // Injected parameters are not described; the declared name keeps its underscore.
  EXPECT_EQ(command("reports_share"),
            R"({"name":"reports_share","docs":"","asynchronous":true,"arguments":[)"
            R"({"name":"_receipt_digest","key":"receiptDigest","type":{"kind":"text"}}],)"
            R"("result":{"ok":{"kind":"opaque"},"error":{"kind":"named","name":"AppError"}}})");
  // A command that cannot fail has no error type.
  EXPECT_EQ(command("tariff_catalog"),
            R"({"name":"tariff_catalog","docs":" The provider price cards currently in force. Settings renders these\n)"
            R"( numbers; the renderer never carries its own copy of a rate.","asynchronous":false,"arguments":[],)"
            R"("result":{"ok":{"kind":"list","of":{"kind":"named","name":"TariffCard"}}}})");
  EXPECT_EQ(command("whisper_models_clear"),
            R"({"name":"whisper_models_clear","docs":"","asynchronous":false,"arguments":[)"
            R"({"name":"id","key":"id","type":{"kind":"text"}}],"result":{"ok":{"kind":"unit"},"error":{"kind":"text"}}})");
  EXPECT_EQ(command("model_performance_get"),
            R"({"name":"model_performance_get","docs":"","asynchronous":true,"arguments":[)"
            R"({"name":"window_minutes","key":"windowMinutes","type":{"kind":"optional","of":{"kind":"integer","bits":16,"signed":false}}}],)"
            R"("result":{"ok":{"kind":"opaque"},"error":{"kind":"named","name":"AppError"}}})");
  // Only two fragments are checked for this command, its typed error and the beginning of its
  // documentation, not the whole record.
  EXPECT_NE(command("codex_turn_send").find(R"("error":{"kind":"named","name":"CodexTurnFailure"})"), std::string::npos);
  EXPECT_NE(command("codex_turn_send").find(R"(" One renderer round trip)"), std::string::npos);

  // Three commands of one shape each keep their own record.
  for (const char* name : {"context_snapshot", "context_cookbooks_cancel", "context_cookbooks_uninstall"}) {
    EXPECT_EQ(command(name), std::string(R"({"name":")") + name +
                                 R"(","docs":"","asynchronous":false,"arguments":[{"name":"workspace","key":"workspace",)"
                                 R"("type":{"kind":"text"}}],"result":{"ok":{"kind":"named","name":"ContextSnapshot"},)"
                                 R"("error":{"kind":"named","name":"AppError"}}})");
  }
}

TEST(Description, CatalogHoldsExactlyTheReachedTypes) {
  nlohmann::ordered_json d = describe(described_registry());
  std::vector<std::string> identities;
  for (const auto& [identity, type] : d["types"].items()) identities.push_back(identity);
  // `EventSource` is reached only through a field of `AppEvent`, so the search has to follow
  // fields as well as arguments and results. After the `std` entries the identities are sorted,
  // not in registration order. Optionals, numbers and opaque values add no entry.
  EXPECT_EQ(identities, (std::vector<std::string>{"std::text", "std::list", "std::result", "orvex::AppError",
                                                  "orvex::codex::CodexTurnFailure", "orvex::context::ContextSnapshot",
                                                  "orvex::pricing::TariffCard", "orvex::storage::AppEvent",
                                                  "orvex::storage::EventSource"}));
  EXPECT_EQ(json::dump_compact(d["types"]["orvex::storage::EventSource"]),
            R"({"identity":"orvex::storage::EventSource","name":"EventSource","docs":"","kind":"enum",)"
            R"("variants":[{"word":"desktop"},{"word":"agent"}]})");
  // Index 1 is the field made by optional_field: absence is marked by "optional" beside the type,
  // not by an optional type.
  EXPECT_EQ(json::dump_compact(d["types"]["orvex::context::ContextSnapshot"]["fields"][1]),
            R"({"name":"agents_text","key":"agentsText","type":{"kind":"text"},"optional":true,"docs":""})");
}

TEST(Description, NamesEveryTypeThatIsReachedButNotDescribed) {
  CommandRegistry r;
  // Both missing types sit inside another notation, a list and an optional, so the search must
  // look through these to find the names.
  r.structure("UsageSummary", "orvex::usage").field("days", "[UsageDayPoint]").field("total", "UsageBreakdown?");
  r.add({.name = "usage_summary", .mode = Mode::async, .result = "UsageSummary"}, params(arg<std::string>("window")),
        [](std::string) { return nlohmann::json(); });
  try {
    // The missing types are reported here and not by add(), since a type may still be registered
    // after the row or field that names it.
    describe(r);
    FAIL() << "described a table with undescribed types";
  } catch (const Error& e) {
    // One error lists all the missing types, each with the type that refers to it. They come
    // sorted by name: `UsageBreakdown` is first although the field `days` is declared before
    // `total`.
    EXPECT_EQ(std::string(e.what()),
              "types reached by the commands but not described: UsageBreakdown (from UsageSummary) UsageDayPoint (from "
              "UsageSummary)");
  }
}

TEST(Description, SampleMismatchesCompareARecordWithItsDescription) {
  CommandRegistry r = described_registry();
  const TypeDesc event = TypeDesc::named("AppEvent");
  // parse_document keeps the members in the order of the text, which the order check depends on.
  auto problems = [&](const TypeDesc& type, std::string_view sample) {
    return sample_mismatches(r.types(), type, json::parse_document(sample));
  };
  using Lines = std::vector<std::string>;
  EXPECT_EQ(problems(event, R"({"sequence":1,"source":"agent","payload":{"any":[1]}})"), Lines{});
  // `source` has already been passed when `sequence` appears, so the later member is the one
  // reported. A null payload is fine, because `json` accepts any value.
  EXPECT_EQ(problems(event, R"({"source":"agent","sequence":1,"payload":null})"), Lines{"$.sequence: out of declaration order"});
  // Problems found in the members that are present come first, in the order of the sample;
  // described fields that never appeared follow.
  EXPECT_EQ(problems(event, R"({"sequence":1.5,"source":"robot","extra":1})"),
            (Lines{"$.sequence: expected an integer", "$.source: not a variant of EventSource",
                   "$.extra: not a described field", "$.payload: missing"}));
  // The first element lacks `agentsText` without complaint because that field is optional. The
  // path gives the zero-based index, so `$[2]` is the empty object.
  EXPECT_EQ(problems(TypeDesc::parse("[ContextSnapshot]"), R"([{"workspace":"/w"},{"workspace":"/v","agentsText":"x"},{}])"),
            Lines{"$[2].workspace: missing"});
  EXPECT_EQ(problems(TypeDesc::parse("ContextSnapshot?"), "null"), Lines{});
  // A value of the wrong kind gives one line for the value itself; its fields are not reported as
  // missing as well.
  EXPECT_EQ(problems(TypeDesc::parse("ContextSnapshot"), "[]"), Lines{"$: expected an object"});
}

}  // namespace
}  // namespace orvex::contract
