#include "shell/bridge_protocol.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include "core/error.h"

namespace orvex::shell {
namespace {

using nlohmann::json;

TEST(BridgeMessage, ReadsCallsAndRefusesMalformedOnes) {
  BridgeMessage call = parse_bridge_message(json::parse(R"({"id": 7, "command": "core_diagnostics", "args": [1]})"));
  EXPECT_EQ(call.id, 7u);
  EXPECT_EQ(call.command, "core_diagnostics");
  EXPECT_EQ(call.args, json::parse("[1]"));  // any JSON value is passed on as it is
  EXPECT_EQ(parse_bridge_message(json::parse(R"({"id": 1, "command": "x"})")).args, json::object());

  for (const char* bad : {R"([1])", R"({"command": "x"})", R"({"id": 0, "command": "x"})",
                          R"({"id": -3, "command": "x"})", R"({"id": 1.5, "command": "x"})",
                          R"({"id": "1", "command": "x"})", R"({"id": 1, "command": 5})"}) {
    EXPECT_THROW(parse_bridge_message(json::parse(bad)), Error) << bad;
  }
}

// Runs the page's bridge in a bare JavaScript context, with a stand-in for the shell's message
// handler, so the scripts the shell evaluates are checked as the page runs them.
class PageBridge {
 public:
  PageBridge() : context_(jsc_context_new()) {
    run("var window = globalThis;"
        "window.webkit = { messageHandlers: { orvex: { postMessage: function () {} } } };"
        "var answers = [];"
        "function call() {"
        "  __orvexIpc.invoke('x', {}).then(function (v) { answers.push({ ok: true, v: v }); },"
        "                                  function (v) { answers.push({ ok: false, v: v }); });"
        "}");
    run(std::string(kBridgeScript));
  }
  ~PageBridge() { g_object_unref(context_); }

  // Evaluates `script` and returns its completion value as text.
  std::string run(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context_, script.data(), static_cast<gssize>(script.size()));
    if (JSCException* exception = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << jsc_exception_get_message(exception) << " in " << script;
      jsc_context_clear_exception(context_);
    }
    char* text = jsc_value_to_string(value);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    return out;
  }

 private:
  JSCContext* context_;
};

TEST(BridgeScripts, StringLiteralsStayAsciiAndReadBackAsTheSameText) {
  std::string text = "{\"k\":\"</script>\u2028\u2029 \u00e9 \xF0\x9F\x98\x80 \\\"q\\\" \\\\\"}\n\t\x01";
  std::string literal = script_string(text);
  for (unsigned char c : literal) EXPECT_TRUE(c >= 0x20 && c < 0x80) << literal;
  EXPECT_NE(literal.find("\\u2028\\u2029 \\u00e9 \\ud83d\\ude00"), std::string::npos) << literal;
  EXPECT_EQ(json::parse(literal), text);  // the JavaScript literal is also a JSON string
  // Bytes that are not UTF-8 are replaced rather than failing the answer.
  EXPECT_EQ(script_string("a\xFF"), "\"a\\ufffd\"");
}

TEST(BridgeScripts, SettleAndDeliverCallThePageBridgeWithTheText) {
  EXPECT_EQ(settle_script(12, false, R"({"code":"io","message":"m","detail":"d"})"),
            R"(window.__orvexIpc && window.__orvexIpc.settle(12, false, "{\"code\":\"io\",\"message\":\"m\",\"detail\":\"d\"}");)");
  EXPECT_EQ(deliver_script({4, 9}, "runtime:event", R"({"origin":"desktop"})"),
            R"(window.__orvexIpc && window.__orvexIpc.deliver([4,9], "runtime:event", "{\"origin\":\"desktop\"}");)");
}

TEST(BridgeScripts, ThePageReadsAnswersAndEventsAsTheTextWasWritten) {
  PageBridge page;
  struct Case {
    bool ok;
    std::string text;
  };
  // Key order as written, a "__proto__" member kept as data (an object literal would set the
  // prototype instead), line separators inside strings, numbers as written.
  const std::vector<Case> cases = {
      {false, R"({"code":"io","message":"Screenshot is unavailable","detail":"x"})"},
      {true, "{\"z\":1,\"__proto__\":{\"polluted\":true},\"a\":[1.5,-2,\"\u2028\u2029\\\"</script>\"]}"},
      {true, R"("plain text")"},
      {false, "null"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    page.run("call();");
    page.run(settle_script(i + 1, cases[i].ok, cases[i].text));
    std::string at = "answers[" + std::to_string(i) + "]";
    EXPECT_EQ(page.run(at + ".ok"), cases[i].ok ? "true" : "false") << cases[i].text;
    EXPECT_EQ(page.run("JSON.stringify(" + at + ".v)"), cases[i].text);
  }
  EXPECT_EQ(page.run("Object.getPrototypeOf(answers[1].v) === Object.prototype && ({}).polluted === undefined"),
            "true");

  // An answer that is not JSON rejects the call instead of leaving it waiting.
  page.run("call();");
  page.run(settle_script(cases.size() + 1, true, "{oops"));
  EXPECT_EQ(page.run("answers.length"), std::to_string(cases.size() + 1));
  EXPECT_EQ(page.run("answers[answers.length - 1].ok"), "false");
  EXPECT_EQ(page.run("answers[answers.length - 1].v.startsWith('The answer could not be read: ')"), "true");

  page.run("var events = []; var one = __orvexIpc.registerCallback(function (e) { events.push(e); });");
  std::string payload = "{\"sequence\":3,\"kind\":\"container.registered\",\"at\":\"\u2028\"}";
  page.run(deliver_script({1}, "runtime:event", payload));
  EXPECT_EQ(page.run("JSON.stringify(events)"),
            R"([{"event":"runtime:event","payload":)" + payload + "}]");
}

TEST(BridgeScripts, EventNames) {
  for (const char* good : {"runtime:event", "visual:show", "devure/status", "a-b_c", "X9"}) {
    EXPECT_TRUE(is_valid_event_name(good)) << good;
  }
  for (const char* bad : {"", "has space", "quote'", "dot.name", "emoji\xF0\x9F\x98\x80"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvex::shell
