// The shared rules of the session and run stores: the two status tables in full, the hand-back
// table, the identifier rule, the lenient JSON column readers and the strict JSON equality.
#include "session/session_run.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "core/error.h"
#include "support/errors.h"

namespace orvex::session {
namespace {

using test::error_message;

// Checks the rules for session and run statuses, ids and stored JSON, calling the functions
// directly without a database. The two lists below drive loops over every pair of statuses, and
// the tests hold the yes-or-no function and the throwing check against one table, so the two
// cannot drift apart. The hand-back test ties both sides together: the way a run ended decides the
// status its session takes next. The JSON tests cover lenient reading of a column, its written
// form and an equality that tells an integer from a float.
constexpr SessionStatus kSessionStatuses[] = {SessionStatus::Created, SessionStatus::Ready,
                                              SessionStatus::Running, SessionStatus::Interrupted,
                                              SessionStatus::Failed,  SessionStatus::Closed};
// Both lists are kept by hand: a status added to an enum but not here would be skipped by the
// loops without a failure.
constexpr RunStatus kRunStatuses[] = {RunStatus::Created,     RunStatus::Running, RunStatus::Completed,
                                      RunStatus::Interrupted, RunStatus::Failed,  RunStatus::Cancelled};

TEST(StatusWords, RoundTripExactlyAndRefuseAnythingElse) {
  for (SessionStatus s : kSessionStatuses) EXPECT_EQ(parse_session_status(status_text(s)), s);
  for (RunStatus r : kRunStatuses) EXPECT_EQ(parse_run_status(status_text(r)), r);
  // The round trip alone would pass with any spelling, so two words are pinned as text.
  EXPECT_EQ(status_text(SessionStatus::Interrupted), "interrupted");
  EXPECT_EQ(status_text(RunStatus::Cancelled), "cancelled");
  // Parsing neither trims nor folds case, and the refused word is repeated in the message exactly
  // as given, even when empty.
  for (const char* bad : {"Ready", " ready", "ready ", "", "paused"}) {
    EXPECT_EQ(error_message([&] { parse_session_status(bad); }), std::string("unknown session status: ") + bad);
  }
  EXPECT_EQ(error_message([] { parse_run_status("Completed"); }), "unknown run status: Completed");
  // "ready" is a session word; the two sets of words are not interchangeable.
  EXPECT_EQ(error_message([] { parse_run_status("ready"); }), "unknown run status: ready");
}

TEST(SessionTransitions, EveryPairFollowsTheTable) {
  using S = SessionStatus;
  // Lists the 17 moves between different statuses. Closed starts none of them, so it is final, and
  // Interrupted is reached from Running only.
  const std::set<std::pair<S, S>> allowed = {
      {S::Created, S::Ready},       {S::Created, S::Running},     {S::Created, S::Failed},
      {S::Created, S::Closed},      {S::Ready, S::Running},       {S::Ready, S::Failed},
      {S::Ready, S::Closed},        {S::Running, S::Ready},       {S::Running, S::Interrupted},
      {S::Running, S::Failed},      {S::Running, S::Closed},      {S::Interrupted, S::Ready},
      {S::Interrupted, S::Running}, {S::Interrupted, S::Closed},  {S::Failed, S::Ready},
      {S::Failed, S::Running},      {S::Failed, S::Closed},
  };
  for (S from : kSessionStatuses) {
    for (S to : kSessionStatuses) {
      SCOPED_TRACE(std::string(status_text(from)) + " -> " + std::string(status_text(to)));
      // Staying in the same status is allowed for each one, Closed included. With the 17 moves
      // that makes 23 of the 36 pairs; the other 13 must be refused.
      const bool expected = from == to || allowed.contains({from, to});
      EXPECT_EQ(session_transition_allowed(from, to), expected);
      std::string message = error_message([&] { check_session_transition(from, to); });
      if (expected) {
        EXPECT_EQ(message, test::kNoError);
      } else {
        EXPECT_EQ(message, "invalid session transition: " + std::string(status_text(from)) + " -> " +
                               std::string(status_text(to)));
      }
    }
  }
  // Written out in full because the loop builds its expected text with status_text and would
  // accept a wrong word there.
  EXPECT_EQ(error_message([] { check_session_transition(S::Closed, S::Ready); }),
            "invalid session transition: closed -> ready");
  EXPECT_EQ(error_message([] { check_session_transition(S::Ready, S::Interrupted); }),
            "invalid session transition: ready -> interrupted");
}

TEST(RunTransitions, EveryPairFollowsTheTable) {
  using R = RunStatus;
  // Only Created and Running have moves out. A created run can fail or be cancelled without having
  // run, but must pass through Running before it can complete or be interrupted.
  const std::set<std::pair<R, R>> allowed = {
      {R::Created, R::Running},     {R::Created, R::Failed},        {R::Created, R::Cancelled},
      {R::Running, R::Completed},   {R::Running, R::Interrupted},   {R::Running, R::Failed},
      {R::Running, R::Cancelled},
  };
  for (R from : kRunStatuses) {
    for (R to : kRunStatuses) {
      SCOPED_TRACE(std::string(status_text(from)) + " -> " + std::string(status_text(to)));
      // Repeating a status is allowed here as well, also for an ended run, so a second report of
      // the same ending is no error.
      const bool expected = from == to || allowed.contains({from, to});
      EXPECT_EQ(run_transition_allowed(from, to), expected);
      std::string message = error_message([&] { check_run_transition(from, to); });
      EXPECT_EQ(message, expected ? test::kNoError
                                  : "invalid run transition: " + std::string(status_text(from)) + " -> " +
                                        std::string(status_text(to)));
    }
  }
  EXPECT_EQ(error_message([] { check_run_transition(R::Completed, R::Failed); }),
            "invalid run transition: completed -> failed");
}

TEST(HandBack, TerminalRunStatusesGiveTheSessionStatus) {
  EXPECT_EQ(session_status_after_run(RunStatus::Completed), SessionStatus::Ready);
  EXPECT_EQ(session_status_after_run(RunStatus::Interrupted), SessionStatus::Interrupted);
  EXPECT_EQ(session_status_after_run(RunStatus::Failed), SessionStatus::Failed);
  // A cancelled run leaves the session ready for the next one, just like a completed run; only a
  // failed or interrupted run marks the session.
  EXPECT_EQ(session_status_after_run(RunStatus::Cancelled), SessionStatus::Ready);
  // A run that has not ended has no status to hand back, so callers must handle nullopt.
  EXPECT_EQ(session_status_after_run(RunStatus::Running), std::nullopt);
  EXPECT_EQ(session_status_after_run(RunStatus::Created), std::nullopt);
  EXPECT_FALSE(is_terminal(RunStatus::Running));
  EXPECT_TRUE(is_terminal(RunStatus::Cancelled));
}

TEST(IdentifierRule, CountsBytesAndNeedsAVisibleCharacter) {
  std::string three_byte_chars;
  // 300 bytes exceed the limit of 256 while 100 characters would not, so this case fails if the
  // length is ever counted in characters.
  for (int i = 0; i < 100; ++i) three_byte_chars += "\xE2\x82\xAC";  // 100 euro signs, 300 bytes
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {three_byte_chars, false},
      {"   ", false},
      {"", false},
      {"\t\n\xE3\x80\x80", false},  // ideographic space is white space too
      {" leading", true},
      {"x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The first argument only names the kind of id in the message; the rule is the same for
    // sessions, runs and commands.
    std::string message = error_message([&] { check_id("session", c.id); });
    EXPECT_EQ(message, c.ok ? test::kNoError : "session id must contain 1..=256 characters");
  }
  EXPECT_EQ(error_message([] { check_id("run", ""); }), "run id must contain 1..=256 characters");
  EXPECT_EQ(error_message([] { check_id("command", ""); }), "command id must contain 1..=256 characters");
}

TEST(JsonColumns, DamagedTextReadsAsNullOrAbsent) {
  EXPECT_EQ(json_value(R"({"b":1,"a":[true]})"), (nlohmann::json{{"a", {true}}, {"b", 1}}));
  // Text that does not parse gives a JSON null instead of an exception, so one damaged column
  // cannot stop a record from being read.
  EXPECT_TRUE(json_value("not json").is_null());
  EXPECT_TRUE(json_value("").is_null());
  EXPECT_EQ(optional_json(std::nullopt), std::nullopt);
  EXPECT_EQ(optional_json(std::string("{broken")), std::nullopt);
  // A stored "null" is a value that is present and null, unlike nullopt, which stands for an
  // absent or damaged column.
  EXPECT_EQ(optional_json(std::string("null")), nlohmann::json());
  // Keys come out sorted and 2.0 keeps its fraction, so the number is still a float when read
  // again, which the strict equality depends on.
  EXPECT_EQ(json_column_text(nlohmann::json{{"z", 1}, {"a", 2.0}}), R"({"a":2.0,"z":1})");
}

TEST(StrictJsonEquality, NumbersCompareByKindAndObjectsByMembers) {
  using nlohmann::json;
  // The library's own == calls these two equal, which is why a separate comparison is needed.
  EXPECT_FALSE(json_strictly_equal(json(1), json(1.0)));
  EXPECT_TRUE(json_strictly_equal(json(1), json(1u)));  // signed and unsigned integers alike
  // Converting the unsigned value to a signed 64-bit integer gives -1, so a comparison that casts
  // would wrongly report a match.
  EXPECT_FALSE(json_strictly_equal(json(-1), json(18446744073709551615u)));
  EXPECT_TRUE(json_strictly_equal(json::parse(R"({"a":1,"b":[1.5,"x",null]})"),
                                  json::parse(R"({"b":[1.5,"x",null],"a":1})")));
  // The number rule applies at every depth: the 1 inside the array differs from 1.0 although the
  // objects have the same shape.
  EXPECT_FALSE(json_strictly_equal(json::parse(R"({"a":[1]})"), json::parse(R"({"a":[1.0]})")));
  // Both objects must have the same members; an extra one on the right is a difference too.
  EXPECT_FALSE(json_strictly_equal(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(json_strictly_equal(json("1"), json(1)));
  EXPECT_TRUE(json_strictly_equal(json(), json()));
}

}  // namespace
}  // namespace orvex::session
