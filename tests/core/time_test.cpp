/*
 * Checks the time helpers against fixed instants, most of them built on one sample second so that
 * the expected texts can be compared by eye. The formatter, the strict parser and the conversions
 * to milliseconds and nanoseconds share one model: whole seconds since 1970 plus nanoseconds that
 * count forward, also before 1970. Tables pin the texts and error reasons, and a round trip ties
 * formatting to parsing. The last tests read the process time zone and the current clock, so they
 * compare offsets and bounds instead of fixed texts.
 */
#include "core/time.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"

namespace orvex::time {
namespace {

// 2023-11-14T22:13:20Z
constexpr std::int64_t kSample = 1'700'000'000;

// The fraction is left out at zero and otherwise has 3, 6 or 9 digits, the shortest of these that
// loses nothing. So 120'000'000 ns prints as .120 and not .12, and 100'000 ns needs six digits,
// .000100.
TEST(Time, FormatsUtcWithAsFewFractionDigitsAsNeeded) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {0, "2023-11-14T22:13:20+00:00"},
      {123'000'000, "2023-11-14T22:13:20.123+00:00"},
      {120'000'000, "2023-11-14T22:13:20.120+00:00"},
      {123'456'000, "2023-11-14T22:13:20.123456+00:00"},
      {100'000, "2023-11-14T22:13:20.000100+00:00"},
      {1, "2023-11-14T22:13:20.000000001+00:00"},
      {999'999'999, "2023-11-14T22:13:20.999999999+00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(Instant{kSample, c.nanos}), c.text) << c.nanos;
  }
}

// A fixed digit count cuts the fraction and does not round it: 123'456'789 ns gives .123456 with
// Micros, where rounding would give .123457. The second option chooses between Z and +00:00.
TEST(Time, FormatOptionsFixDigitsAndOffsetForm) {
  const Instant t{kSample, 123'456'789};
  EXPECT_EQ(format_rfc3339(t, {Fraction::Whole, true}), "2023-11-14T22:13:20Z");
  EXPECT_EQ(format_rfc3339(t, {Fraction::Whole, false}), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(format_rfc3339(t, {Fraction::Millis, false}), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(format_rfc3339(t, {Fraction::Micros, true}), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(format_rfc3339(Instant{kSample, 0}, {Fraction::Nanos, true}), "2023-11-14T22:13:20.000000000Z");
  EXPECT_EQ(format_rfc3339(Instant{0, 0}), "1970-01-01T00:00:00+00:00");
}

// The limits are those of a four-digit year, 0000 to 9999. The last and first accepted
// milliseconds stand next to the values one step beyond them, which give nullopt.
TEST(Time, MillisecondFormsAndTheirRange) {
  EXPECT_EQ(format_rfc3339_millis(1'700'000'000'123), "2023-11-14T22:13:20.123+00:00");
  EXPECT_EQ(format_rfc3339_millis(1'700'000'000'000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(format_rfc3339_millis(-1), "1969-12-31T23:59:59.999+00:00");
  EXPECT_EQ(format_rfc3339_millis(253'402'300'799'999), "9999-12-31T23:59:59.999+00:00");
  EXPECT_EQ(format_rfc3339_millis(-62'167'219'200'000), "0000-01-01T00:00:00+00:00");
  EXPECT_EQ(format_rfc3339_millis(253'402'300'800'000), std::nullopt);
  EXPECT_EQ(format_rfc3339_millis(-62'167'219'200'001), std::nullopt);
  EXPECT_EQ(format_rfc3339_millis(INT64_MAX), std::nullopt);
  EXPECT_EQ(format_rfc3339_millis(INT64_MIN), std::nullopt);
  // The same limit is reported in another way here: formatting an Instant throws, while the
  // millisecond form returns nullopt.
  EXPECT_THROW(format_rfc3339(Instant{253'402'300'800, 0}), Error);

  // Negative input is split by rounding the seconds down, so the nanoseconds stay in 0 to
  // 999'999'999: -1 ms becomes second -1 plus 999 ms. Truncating division would leave a negative
  // remainder.
  EXPECT_EQ(Instant::from_millis(-1), (Instant{-1, 999'000'000}));
  EXPECT_EQ(Instant::from_nanos(-1), (Instant{-1, 999'999'999}));
  EXPECT_EQ((Instant{-1, 999'999'999}).to_millis(), -1);
  EXPECT_EQ((Instant{kSample, 5}).to_nanos(), kSample * 1'000'000'000 + 5);
  // The end of year 9999 is about 2.5e20 ns, beyond the 9.2e18 a signed 64-bit count can hold, so
  // the result is empty and not wrapped.
  EXPECT_EQ((Instant{253'402'300'799, 0}).to_nanos(), std::nullopt);
}

// The offset is subtracted from the written time: 00:43:20 on the 15th at +02:30 is 22:13:20 on
// the 14th, and 17:13:20 at -05:00 is the same moment. Fraction digits after the ninth are
// dropped.
TEST(Time, ParsesAnyOffsetToUtc) {
  struct Case {
    const char* text;
    Instant expected;
  };
  const Case cases[] = {
      {"2023-11-14T22:13:20Z", {kSample, 0}},
      {"2023-11-14t22:13:20z", {kSample, 0}},
      {"2023-11-14T22:13:20+00:00", {kSample, 0}},
      {"2023-11-14T22:13:20-00:00", {kSample, 0}},
      {"2023-11-15T00:43:20+02:30", {kSample, 0}},
      {"2023-11-14T17:13:20-05:00", {kSample, 0}},
      {"2023-11-14T22:13:20.5Z", {kSample, 500'000'000}},
      {"2023-11-14T22:13:20.123456789Z", {kSample, 123'456'789}},
      {"2023-11-14T22:13:20.1234567891234+00:00", {kSample, 123'456'789}},
      {"2023-11-14T22:12:60Z", {kSample - 20, 0}},  // a leap second reads as the next minute
      {"1969-12-31T23:59:59.999Z", {-1, 999'000'000}},
      {"0000-01-01T00:00:00Z", {-62'167'219'200, 0}},
      {"9999-12-31T23:59:59Z", {253'402'300'799, 0}},
      {"2024-02-29T00:00:00Z", {1'709'164'800, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
  }
}

TEST(Time, FormatAndParseRoundTrip) {
  // These values reach the forms with no fraction and with 9, 6 and 3 digits. The seconds cover
  // the first second of year 0000, the last before 1970, and 2000-02-29, a leap day in a century
  // year.
  for (const std::uint32_t nanos : {0u, 1u, 1'000u, 1'000'000u, 999'999'999u}) {
    for (const std::int64_t seconds : {std::int64_t{-62'167'219'200}, std::int64_t{-1}, kSample, std::int64_t{951'782'400}}) {
      const Instant t{seconds, nanos};
      EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
      EXPECT_EQ(parse_rfc3339(format_rfc3339(t, {Fraction::Nanos, true})), t);
    }
  }
}

// The reason names the first rule the text breaks. Near misses matter most: second 60 is accepted
// elsewhere but 61 is not, and 29 February is refused because 2023 is no leap year.
TEST(Time, RefusesMalformedTextWithAReason) {
  struct Case {
    const char* text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "expected 4 digits for the year"},
      {"2023-11-14", "expected `T` between date and time"},
      {"2023-11-14 22:13:20Z", "expected `T` between date and time"},
      {"2023-11-14T22:13:20", "missing UTC offset"},
      {"2023-11-14T22:13Z", "expected `:` after the minute"},
      {"23-11-14T22:13:20Z", "expected 4 digits for the year"},
      {"2023-1-14T22:13:20Z", "expected 2 digits for the month"},
      {"2023-13-01T00:00:00Z", "month out of range"},
      {"2023-00-01T00:00:00Z", "month out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"2023-11-31T00:00:00Z", "day out of range"},
      {"2023-11-14T24:00:00Z", "hour out of range"},
      {"2023-11-14T22:60:00Z", "minute out of range"},
      {"2023-11-14T22:13:61Z", "second out of range"},
      {"2023-11-14T22:13:20.Z", "expected digits after the decimal point"},
      {"2023-11-14T22:13:20+0200", "expected `:` in the UTC offset"},
      {"2023-11-14T22:13:20+24:00", "UTC offset out of range"},
      {"2023-11-14T22:13:20 +00:00", "expected a UTC offset"},
      {"2023-11-14T22:13:20Z ", "unexpected text after the time"},
      {" 2023-11-14T22:13:20Z", "expected 4 digits for the year"},
  };
  for (const Case& c : cases) {
    try {
      parse_rfc3339(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& e) {
      const std::string expected = std::string("invalid RFC 3339 time `") + c.text + "`: " + c.reason;
      // Only the start of the message is compared, so text may follow the reason. A message that
      // is too short fails the comparison, since substr clamps its length.
      EXPECT_EQ(e.message().substr(0, expected.size()), expected);
    }
  }
}

// The refused text is quoted in the message, so a stray 0xFF must appear as U+FFFD, and 201 bytes
// of input must be cut to keep the message below 150 bytes.
TEST(Time, ErrorTextStaysValidUtf8AndShort) {
  try {
    parse_rfc3339("\xff" + std::string(200, 'x'));
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("`\xEF\xBF\xBDxxx"), std::string::npos);
    EXPECT_LT(e.message().size(), 150u);
  }
}

// A signed 64-bit nanosecond count reaches about 292 years to either side of 1970, so the years
// 2300 and 1600 throw although both are ordinary RFC 3339 years.
TEST(Time, NanosecondParsingRefusesTimesBeyondItsRange) {
  EXPECT_EQ(parse_rfc3339_nanos("1970-01-01T00:00:01.5Z"), 1'500'000'000);
  EXPECT_EQ(parse_rfc3339_nanos("1969-12-31T23:59:59.999999999Z"), -1);
  EXPECT_THROW(parse_rfc3339_nanos("2300-01-01T00:00:00Z"), Error);
  EXPECT_THROW(parse_rfc3339_nanos("1600-01-01T00:00:00Z"), Error);
}

// The nanoseconds take part before the cut: from .5 to 300 seconds later at .499999999 is
// 299.999999999 s, giving 299. Negative spans also go towards zero, so -1.9 s gives -1 where
// rounding down would give -2.
TEST(Time, WholeSecondsBetweenTruncateTowardsZero) {
  const Instant base{kSample, 500'000'000};
  EXPECT_EQ(whole_seconds_between(base, Instant{kSample + 299, 999'999'999}), 299);
  EXPECT_EQ(whole_seconds_between(base, Instant{kSample + 300, 499'999'999}), 299);
  EXPECT_EQ(whole_seconds_between(base, Instant{kSample + 300, 500'000'000}), 300);
  EXPECT_EQ(whole_seconds_between(base, Instant{kSample, 0}), 0);
  EXPECT_EQ(whole_seconds_between(base, Instant{kSample - 2, 0}), -2);
  EXPECT_EQ(whole_seconds_between(base, Instant{kSample - 2, 600'000'000}), -1);
}

// Both output forms drop the fraction, so .987 does not move the second up. The SQLite form has a
// space and no offset and is read as UTC; a T or a trailing Z is refused.
TEST(Time, CompactStampAndSqliteDatetime) {
  const Instant t{kSample, 987'000'000};
  EXPECT_EQ(compact_stamp(t), "20231114T221320Z");
  EXPECT_EQ(format_sqlite_datetime(t), "2023-11-14 22:13:20");
  EXPECT_EQ(parse_sqlite_datetime("2023-11-14 22:13:20"), (Instant{kSample, 0}));
  EXPECT_EQ(parse_sqlite_datetime("2023-11-14 22:13:20.250"), (Instant{kSample, 250'000'000}));
  EXPECT_THROW(parse_sqlite_datetime("2023-11-14T22:13:20"), Error);
  EXPECT_THROW(parse_sqlite_datetime("2023-11-14 22:13:20Z"), Error);
}

TEST(Time, LocalOffsetFollowsTheZoneAndDaylightSaving) {
  const char* saved = std::getenv("TZ");
  // The value is copied before the first setenv, which may invalidate the pointer getenv returned.
  // An unset variable is kept apart from an empty one so that it can be restored exactly.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  // US Eastern rules written out, so no zone database is needed.
  ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  // POSIX zone strings count hours west of Greenwich, so EST5 means UTC-5, and XYZ-05:30 below
  // means UTC+5:30. The offset belongs to the given instant: January has standard time, July
  // daylight time.
  EXPECT_EQ(local_utc_offset(parse_rfc3339("2024-01-15T12:00:00Z")).count(), -5 * 3600);
  EXPECT_EQ(local_utc_offset(parse_rfc3339("2024-07-15T12:00:00Z")).count(), -4 * 3600);
  ::setenv("TZ", "XYZ-05:30", 1);
  EXPECT_EQ(local_utc_offset().count(), 5 * 3600 + 30 * 60);
  // The environment is shared by the whole process, so leaving the changed zone in place could
  // affect tests that run later.
  if (previous) {
    ::setenv("TZ", previous->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

// The formatted time must keep at least milliseconds: cut to whole seconds, it would usually fall
// before the first reading. The comparison assumes the clock is not set back in between.
TEST(Time, NowIsConsistentAcrossForms) {
  const std::int64_t before = now_millis();
  const Instant parsed = parse_rfc3339(now_rfc3339());
  const std::int64_t after = now_millis();
  EXPECT_LE(before, parsed.to_millis());
  EXPECT_LE(parsed.to_millis(), after);
}

}  // namespace
}  // namespace orvex::time
