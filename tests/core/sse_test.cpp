#include "core/sse.h"

#include <gtest/gtest.h>

namespace orvex {

void PrintTo(const SseEvent& e, std::ostream* os) {
  *os << "{" << e.type << ", \"" << e.data << "\", " << e.id << "}";
}

namespace {

std::vector<SseEvent> feed_in_pieces(std::string_view stream, const std::vector<size_t>& cuts) {
  SseParser parser;
  std::vector<SseEvent> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    for (auto& e : parser.feed(stream.substr(from, cut - from))) out.push_back(e);
    from = cut;
  }
  for (auto& e : parser.feed(stream.substr(from))) out.push_back(e);
  return out;
}

// Every way of splitting the stream into two or three reads gives the same events.
TEST(SseParser, EventsDoNotDependOnHowTheStreamIsSplit) {
  const std::string stream =
      "\xEF\xBB\xBF: a comment\r\n"
      "event: update\r\n"
      "data: line1\r\n"
      "data:line2\r\n"
      "id: 7\r\n"
      "\r\n"
      "data: second\n"
      "\n"
      "data: third\r"
      "\r";
  const std::vector<SseEvent> expected = {
      {"update", "line1\nline2", "7"}, {"message", "second", "7"}, {"message", "third", "7"}};
  EXPECT_EQ(feed_in_pieces(stream, {}), expected);
  for (size_t a = 0; a <= stream.size(); ++a) {
    SCOPED_TRACE(a);
    ASSERT_EQ(feed_in_pieces(stream, {a}), expected);
    for (size_t b = a; b <= stream.size(); b += 3) ASSERT_EQ(feed_in_pieces(stream, {a, b}), expected);
  }
}

TEST(SseParser, FieldRules) {
  const char raw[] =
      "retry: 3000\n"
      "retry: 3x\n"           // not all digits: ignored
      "event: lonely\n\n"     // no data: nothing is dispatched, and the type is reset
      "data\n\n"              // a field without colon has an empty value
      "data:  two\n"          // only one leading space is removed
      "unknown: field\n"
      "id: z\n\n"
      "id: a\0b\n"            // an id containing NUL is ignored
      "data: y\n\n"
      "id\n"                  // an empty id clears the last id
      "data: x\n\n";
  SseParser parser;
  const std::vector<SseEvent> expected = {
      {"message", "", ""}, {"message", " two", "z"}, {"message", "y", "z"}, {"message", "x", ""}};
  EXPECT_EQ(parser.feed(std::string_view(raw, sizeof(raw) - 1)), expected);
  EXPECT_EQ(parser.retry_ms(), 3000u);
  EXPECT_EQ(parser.last_event_id(), "");
}

TEST(SseParser, FinishReturnsAnEventNeverClosed) {
  SseParser parser;
  EXPECT_TRUE(parser.feed("data: done\n\ndata: tail").size() == 1);
  auto last = parser.finish();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data, "tail");
  EXPECT_FALSE(parser.finish());
  EXPECT_EQ(parser.feed("data: again\n\n").size(), 1u);  // usable for a new stream
}

}  // namespace
}  // namespace orvex
