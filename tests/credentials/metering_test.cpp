/*
 * Checks how usage and cost are read from provider responses and become receipts.
 * accounting_from_json reads one parsed body; the JSON and event-stream scanners take a body in
 * pieces through feed and give their result at finish, and scanner_for_response picks between
 * them. MeteredRelay joins these parts: it pulls chunks from a ChunkSource, hands them on
 * unchanged and files a receipt in the shared ReceiptStore. A scripted source replaces the
 * network, so a test decides where a body ends or breaks.
 */
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "credentials/metering.h"
#include "support/errors.h"

namespace orvex::credentials {
namespace {

std::optional<ResponseAccounting> of(std::string_view text) {
  return accounting_from_json(nlohmann::json::parse(text));
}

// Expected by both the JSON table and the chunked stream test, whose bodies carry the same
// figures. The cost stays unset because neither body has one.
ResponseAccounting expected_stream_usage() {
  ResponseAccounting a;
  a.response_id = "resp_1";
  a.model = "m";
  a.input_tokens = 10;
  a.output_tokens = 5;
  a.cached_input_tokens = 2;
  a.reasoning_tokens = 1;
  return a;
}

TEST(AccountingFromJson, ReadsEachFieldFromItsFirstUsableSource) {
  struct Case {
    const char* body;
    std::optional<ResponseAccounting> expected;
  };
  // Starts from a default value and sets just the fields a case names. As whole structs are
  // compared, each case also checks that no other field was filled in.
  auto acc = [](auto build) {
    ResponseAccounting a;
    build(a);
    return std::optional<ResponseAccounting>(a);
  };
  // Sources are tried field by field, so one bad value does not spoil the rest.
  // 9223372036854775808 is one more than a signed 64-bit integer holds, so input_tokens is used
  // instead, and its -4 is taken as it stands; 9223372036854775807 still fits. An empty usage
  // object gives an accounting with nothing set, while a missing or non-object usage gives none.
  const Case cases[] = {
      {R"({"id":"c1","usage":{"prompt_tokens":7,"completion_tokens":3,"cost":0.0012}})",
       acc([](auto& a) {
         a.response_id = "c1";
         a.input_tokens = 7;
         a.output_tokens = 3;
         a.cost_usd = 0.0012;
       })},
      // An event wrapping the response.
      {R"({"type":"response.completed","response":{"id":"resp_1","model":"m","usage":{"input_tokens":10,
          "output_tokens":5,"input_tokens_details":{"cached_tokens":2},"output_tokens_details":{"reasoning_tokens":1}}}})",
       expected_stream_usage()},
      {R"({"usage":{"cost_usd":2}})", acc([](auto& a) { a.cost_usd = 2.0; })},
      {R"({"usage":{"cost":null,"cost_usd":1.5}})", acc([](auto& a) { a.cost_usd = 1.5; })},
      {R"({"usage":{"cost":"3","cost_usd":1.5}})", acc([](auto& a) { a.cost_usd = 1.5; })},
      // Fractions, strings, nulls and counts beyond 64 bits give way to the next source.
      {R"({"usage":{"prompt_tokens":7.5,"input_tokens":7}})", acc([](auto& a) { a.input_tokens = 7; })},
      {R"({"usage":{"completion_tokens":"3","output_tokens":null}})", acc([](auto&) {})},
      {R"({"usage":{"prompt_tokens":9223372036854775808,"input_tokens":-4}})", acc([](auto& a) { a.input_tokens = -4; })},
      {R"({"usage":{"prompt_tokens":9223372036854775807}})",
       acc([](auto& a) { a.input_tokens = 9223372036854775807; })},
      {R"({"usage":{"prompt_tokens_details":{"cached_tokens":"x"},"cached_tokens":4,"reasoning_tokens":6}})",
       acc([](auto& a) {
         a.cached_input_tokens = 4;
         a.reasoning_tokens = 6;
       })},
      {R"({"id":7,"model":["m"],"usage":{}})", acc([](auto&) {})},
      // No usage object: no accounting.
      {R"({"id":"x"})", std::nullopt},
      {R"({"usage":[1]})", std::nullopt},
      {R"({"response":{"usage":"none"}})", std::nullopt},
      {R"([{"usage":{}}])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(of(c.body), c.expected) << c.body;
}

TEST(ScannerForResponse, ChoosesByStatusAndContentType) {
  struct Case {
    int status;
    std::optional<std::string> type;
    int expected;  // -1 none, 0 JSON, 1 events
  };
  // Content types match without regard to case, and the event-stream type matches as a prefix, so
  // "text/event-streamer" counts too. Statuses 199 and 300 sit just outside the accepted range and
  // 299 just inside it.
  const Case cases[] = {
      {200, "text/event-stream; charset=utf-8", 1},
      {200, "TEXT/EVENT-STREAM;x", 1},
      {200, "text/event-stream", 1},
      {200, "text/event-streamer", 1},
      {200, "application/json", 0},
      {201, "application/problem+json", 0},
      {299, "Application/JSON; charset=utf-8", 0},
      {200, "text/plain", -1},
      {200, std::nullopt, -1},
      {500, "application/json", -1},
      {199, "application/json", -1},
      {300, "text/event-stream; x", -1},
  };
  for (const Case& c : cases) {
    std::optional<AccountingScanner> scanner = scanner_for_response(c.status, c.type);
    // The table's numbers are positions in the scanner variant, so reordering its alternatives
    // changes what 0 and 1 mean here.
    int got = scanner ? static_cast<int>(scanner->index()) : -1;
    EXPECT_EQ(got, c.expected) << c.status << " " << c.type.value_or("(none)");
  }
}

// The completed event spreads its JSON over two data lines, which parse only once joined. The
// created event has a response but no usage, and the closing [DONE] is not JSON; neither may
// disturb the result.
constexpr std::string_view kStream =
    "event: response.created\n"
    "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\"}}\n"
    "\n"
    ": a comment\n"
    "data: {\"type\":\"response.completed\",\n"
    "data: \"response\":{\"id\":\"resp_1\",\"model\":\"m\",\"usage\":{\"input_tokens\":10,\"output_tokens\":5,"
    "\"input_tokens_details\":{\"cached_tokens\":2},\"output_tokens_details\":{\"reasoning_tokens\":1}}}}\n"
    "\n"
    "data: [DONE]\n"
    "\n";


std::string with_crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

TEST(SseAccountingScanner, FindsTheLastUsageWhateverTheChunkingAndLineEnds) {
  // The cut keeps the line end after the last data line but not the blank line that would close
  // the event, so finish has to process what is still pending.
  std::string unterminated(kStream.substr(0, kStream.find("\n\ndata: [DONE]") + 1));  // no closing blank line
  for (const std::string& stream : {std::string(kStream), with_crlf(kStream), unterminated}) {
    // One byte at a time separates every CR from its LF and splits every field name; seven bytes
    // cut at varying places within lines; the full size delivers all in one feed.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
      SseAccountingScanner scanner;
      for (std::size_t at = 0; at < stream.size(); at += piece) scanner.feed(std::string_view(stream).substr(at, piece));
      EXPECT_EQ(scanner.finish(), expected_stream_usage()) << "piece " << piece << ":\n" << stream;
    }
  }
}

TEST(SseAccountingScanner, LaterUsageWinsAndBrokenEventsAreSkipped) {
  SseAccountingScanner scanner;
  scanner.feed("data: {\"usage\":{\"input_tokens\":1}}\n\n");
  scanner.feed("data: {\"usage\":{\"input_tokens\":2}}\n\n");
  scanner.feed("data: {not json\n\n");
  scanner.feed("data: {\"no\":\"usage\"}\n\n");
  scanner.feed("data:{\"usage\":{\"input_tokens\":3}\n\n");  // "data:" without its space, missing brace
  std::optional<ResponseAccounting> got = scanner.finish();
  ASSERT_TRUE(got);
  // The second event's figure stands: the third and fifth do not parse, and the fourth has no
  // usage, so none of them replaces it or clears it.
  EXPECT_EQ(got->input_tokens, 2);
}

TEST(JsonAccountingScanner, MetersUpToSixteenMebibytesInclusive) {
  const std::string head = R"({"id":"big","usage":{"prompt_tokens":1},"pad":")";
  const std::string tail = R"("})";
  // The padding sits inside a JSON string, so the body stays valid at the requested size. The size
  // must be at least that of head and tail together, or the unsigned subtraction wraps.
  auto body_of_size = [&](std::size_t size) { return head + std::string(size - head.size() - tail.size(), 'x') + tail; };

  JsonAccountingScanner fits;
  std::string exact = body_of_size(kMaxMeteredBytes);
  fits.feed(std::string_view(exact).substr(0, 1000));
  fits.feed(std::string_view(exact).substr(1000));
  ASSERT_TRUE(fits.finish());

  JsonAccountingScanner over;
  std::string larger = body_of_size(kMaxMeteredBytes + 1);
  over.feed(std::string_view(larger).substr(0, 1000));
  // This piece is 999 bytes below the limit on its own, so the scanner has to count the total over
  // all feeds to notice that the body is too large.
  over.feed(std::string_view(larger).substr(1000));
  EXPECT_FALSE(over.finish());
}

// An upstream body from a script: chunks, then an end or a break.
class ScriptedBody final : public ChunkSource {
 public:
  ScriptedBody(std::deque<std::string> chunks, bool breaks) : chunks_(std::move(chunks)), breaks_(breaks) {}
  // Chunks come first, and only then the ending. Once the queue is empty, further calls repeat the
  // same ending, either the exception or nullopt.
  std::optional<std::string> next() override {
    if (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      return chunk;
    }
    if (breaks_) throw Error("connection reset by peer");
    return std::nullopt;
  }

 private:
  std::deque<std::string> chunks_;
  bool breaks_;
};

TEST(MeteredRelay, PassesChunksUnchangedAndSettlesOnceWhateverEndsIt) {
  const std::string usage_event = "data: {\"id\":\"r\",\"usage\":{\"output_tokens\":4}}\n\n";
  enum class Ending { end_of_body, upstream_break, agent_leaves };
  for (Ending ending : {Ending::end_of_body, Ending::upstream_break, Ending::agent_leaves}) {
    auto store = std::make_shared<ReceiptStore>();
    {
      MeteredRelay relay(std::make_unique<ScriptedBody>(std::deque<std::string>{usage_event, "data: tail\n"},
                                                        ending == Ending::upstream_break),
                         Metering{SseAccountingScanner{}, "s", "t9"}, store, "OpenRouter");
      EXPECT_EQ(relay.next(), usage_event);
      if (ending == Ending::agent_leaves) continue;  // the relay is dropped mid-body
      EXPECT_EQ(relay.next(), "data: tail\n");
      if (ending == Ending::upstream_break) {
        // The source's own error text is replaced by a message built from the provider name passed
        // to the relay.
        EXPECT_EQ(test::error_message([&] { relay.next(); }), "OpenRouter ended the response early.");
        EXPECT_TRUE(store->receipts_of("s").empty()) << "filed only when the relay goes";
      } else {
        EXPECT_EQ(relay.next(), std::nullopt);
        EXPECT_EQ(store->receipts_of("s").size(), 1u) << "filed at the end of the body";
      }
    }
    // The relay's scope has closed, so a receipt left to its destructor is in the store now. For a
    // body that ended normally, the count of one also shows that destruction files no second
    // receipt.
    std::vector<SettledReceipt> filed = store->receipts_of("s");
    ASSERT_EQ(filed.size(), 1u) << static_cast<int>(ending);
    EXPECT_EQ(filed[0].receipt_id, "r");
    EXPECT_EQ(filed[0].turn_id, "t9");
    EXPECT_EQ(filed[0].output_tokens, 4);
    // The bound is in milliseconds; a clock value in seconds would fall far below it.
    EXPECT_GT(filed[0].settled_at_ms, 1'700'000'000'000);
  }
}

TEST(MeteredRelay, ResponsesWithoutIdGetDistinctReceipts) {
  auto store = std::make_shared<ReceiptStore>();
  for (int i = 0; i < 2; ++i) {
    MeteredRelay relay(std::make_unique<ScriptedBody>(std::deque<std::string>{R"({"usage":{"cost":1}})"}, false),
                       Metering{JsonAccountingScanner{}, "s", std::nullopt}, store);
    // Runs until next returns nullopt, since reaching the end of the body is what files the
    // receipt.
    while (relay.next()) {
    }
  }
  std::vector<SettledReceipt> filed = store->receipts_of("s");
  // The store keeps the first receipt for an id, so two responses sharing a made-up id would leave
  // one receipt here.
  ASSERT_EQ(filed.size(), 2u);
  for (const SettledReceipt& r : filed) {
    EXPECT_TRUE(r.receipt_id.starts_with("unidentified-")) << r.receipt_id;
    // 13 is the length of "unidentified-"; 32 characters of unique suffix follow.
    EXPECT_EQ(r.receipt_id.size(), 13u + 32u);
    EXPECT_FALSE(r.turn_id);
  }
  EXPECT_NE(filed[0].receipt_id, filed[1].receipt_id);
}

}  // namespace
}  // namespace orvex::credentials
