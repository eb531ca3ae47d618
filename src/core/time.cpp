/*
 * Converts between instants, counted as UTC seconds plus a nanosecond part, and their textual or
 * integer forms. Writing checks the range first, splits the seconds into calendar fields and
 * formats them, with any fraction and offset appended. Reading runs the other way through one
 * cursor-based parser shared by RFC 3339 and SQLite text, which throws Error at the first
 * mismatch. Negative times depend on floor division throughout, so the nanosecond part stays
 * non-negative and counts forward from its second.
 */
#include "core/time.h"

#include <ctime>
#include <limits>

#include <date/date.h>
#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"

namespace orvex::time {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

// Rounds the quotient towards negative infinity, where `/` rounds towards zero. With -1 and
// 86,400, `/` gives 0 with remainder -1; the signs differ, so the result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// The day number is narrowed to int, so callers check is_representable first; that range spans
// days -719,528 to 2,932,896. Second -1 becomes day -1 with 86,399 seconds into it, which reads
// 1969-12-31 23:59:59.
Civil to_civil(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const auto in_day = static_cast<unsigned>(seconds - days * kSecondsPerDay);
  const date::year_month_day ymd{date::sys_days{date::days{static_cast<int>(days)}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()), in_day / 3600, in_day / 60 % 60, in_day % 60};
}

std::string date_time_text(const Civil& c, char separator) {
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day, separator,
                     c.hour, c.minute, c.second);
}

void require_representable(Instant t) {
  if (!is_representable(t)) {
    throw Error(fmt::format("time {}s since the epoch is outside the years 0000 to 9999", t.seconds));
  }
}

// Digits are cut by integer division, never rounded, so 999,999,999 ns written as Millis gives
// ".999" and cannot carry into the seconds already formatted.
std::string fraction_text(std::uint32_t nanos, Fraction fraction) {
  switch (fraction) {
    case Fraction::Whole:
      return {};
    case Fraction::Millis:
      return fmt::format(".{:03}", nanos / 1'000'000);
    case Fraction::Micros:
      return fmt::format(".{:06}", nanos / 1'000);
    case Fraction::Nanos:
      return fmt::format(".{:09}", nanos);
    // Auto leaves the switch, picks the shortest exact width below and calls back with that fixed
    // form: 120,000,000 gives ".120" and 345,678,000 gives ".345678".
    case Fraction::Auto:
      break;
  }
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fraction_text(nanos, Fraction::Millis);
  if (nanos % 1'000 == 0) return fraction_text(nanos, Fraction::Micros);
  return fraction_text(nanos, Fraction::Nanos);
}

// A strict reader of "YYYY-MM-DD?HH:MM:SS[.fraction]" followed, for RFC 3339, by an offset.
class DateTimeReader {
 public:
  enum class Form { Rfc3339, Sqlite };

  DateTimeReader(std::string_view text, Form form) : text_(text), form_(form) {}

  Instant read() {
    // The whole text is read before the date and time fields are range-checked, so a malformed
    // text is reported as such even when its month is also out of range.
    const int year = static_cast<int>(digits(4, "year"));
    expect('-', "`-` after the year");
    const unsigned month = digits(2, "month");
    expect('-', "`-` after the month");
    const unsigned day = digits(2, "day");
    read_separator();
    const unsigned hour = digits(2, "hour");
    expect(':', "`:` after the hour");
    const unsigned minute = digits(2, "minute");
    expect(':', "`:` after the minute");
    const unsigned second = digits(2, "second");
    const std::uint32_t nanos = read_fraction();
    const std::int64_t offset = form_ == Form::Rfc3339 ? read_offset() : 0;
    if (pos_ != text_.size()) fail("unexpected text after the time");

    if (month < 1 || month > 12) fail("month out of range");
    const date::year_month_day ymd{date::year{year}, date::month{month}, date::day{day}};
    // ok() judges the day against its month and year, so 2026-02-29 fails here while 2024-02-29
    // passes.
    if (!ymd.ok()) fail("day out of range");
    if (hour > 23) fail("hour out of range");
    if (minute > 59) fail("minute out of range");
    // Second 60 is let through for leap seconds; the plain sum below then carries it into the next
    // minute.
    if (second > 60) fail("second out of range");

    const std::int64_t days = date::sys_days{ymd}.time_since_epoch().count();
    // The text holds local time, which is UTC plus the offset, so the offset is subtracted:
    // 10:30:00+01:00 becomes 09:30:00 UTC.
    const std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
    return Instant{seconds, nanos};
  }

 private:
  [[noreturn]] void fail(std::string_view reason) const {
    const char* what = form_ == Form::Rfc3339 ? "RFC 3339 time" : "SQLite datetime";
    // Decoding comes before cutting, so the message holds valid UTF-8 whatever bytes came in, and
    // its quoted part stays at 64 scalars plus the ellipsis.
    std::string shown = utf8_lossy(text_);
    if (scalar_count(shown) > 64) shown = std::string(take_scalars(shown, 64)) + "…";
    throw Error(fmt::format("invalid {} `{}`: {}", what, shown, reason));
  }

  bool at_digit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  // Takes exactly `count` digits: a single-digit month fails, and a surplus digit is left for the
  // next expectation to reject.
  unsigned digits(int count, std::string_view what) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) {
      if (!at_digit()) fail(fmt::format("expected {} digits for the {}", count, what));
      value = value * 10 + static_cast<unsigned>(text_[pos_++] - '0');
    }
    return value;
  }

  void expect(char c, std::string_view what) {
    if (pos_ >= text_.size() || text_[pos_] != c) fail(fmt::format("expected {}", what));
    ++pos_;
  }

  void read_separator() {
    // At the end of the text the NUL stands in and matches neither form, so the cursor advances
    // only past a real character.
    const char c = pos_ < text_.size() ? text_[pos_] : '\0';
    const bool ok = form_ == Form::Rfc3339 ? (c == 'T' || c == 't') : c == ' ';
    if (!ok) fail(form_ == Form::Rfc3339 ? "expected `T` between date and time" : "expected a space between date and time");
    ++pos_;
  }

  std::uint32_t read_fraction() {
    if (pos_ >= text_.size() || text_[pos_] != '.') return 0;
    ++pos_;
    if (!at_digit()) fail("expected digits after the decimal point");
    std::uint32_t nanos = 0;
    int count = 0;
    // Digits after the ninth are consumed but not added, which keeps the value within 32 bits and
    // leaves the cursor at the offset.
    for (; at_digit(); ++pos_, ++count) {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
    }
    // Scales a short fraction up to nanoseconds: ".5" gives 5 after one digit, then eight
    // multiplications make 500,000,000.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

  std::int64_t read_offset() {
    if (pos_ >= text_.size()) fail("missing UTC offset (`Z`, `+hh:mm` or `-hh:mm`)");
    const char sign = text_[pos_];
    if (sign == 'Z' || sign == 'z') {
      ++pos_;
      return 0;
    }
    if (sign != '+' && sign != '-') fail("expected a UTC offset (`Z`, `+hh:mm` or `-hh:mm`)");
    ++pos_;
    const unsigned hours = digits(2, "offset hours");
    expect(':', "`:` in the UTC offset");
    const unsigned minutes = digits(2, "offset minutes");
    if (hours > 23 || minutes > 59) fail("UTC offset out of range");
    // Widened to a signed 64-bit value before the sign is applied, since negating the unsigned sum
    // would wrap.
    const std::int64_t offset = hours * 3600 + minutes * 60;
    return sign == '-' ? -offset : offset;
  }

  std::string_view text_;
  Form form_;
  // Index of the next unread byte. It only moves forward and read() does not reset it, so a reader
  // serves for one call.
  std::size_t pos_ = 0;
};

}  // namespace

Instant Instant::from_nanos(std::int64_t nanos_since_epoch) {
  const std::int64_t seconds = floor_div(nanos_since_epoch, kNanosPerSecond);
  return Instant{seconds, static_cast<std::uint32_t>(nanos_since_epoch - seconds * kNanosPerSecond)};
}

// Flooring keeps the remainder in 0..999: -1 ms becomes second -1 with 999,000,000 ns.
Instant Instant::from_millis(std::int64_t millis_since_epoch) {
  const std::int64_t seconds = floor_div(millis_since_epoch, 1000);
  return Instant{seconds, static_cast<std::uint32_t>(millis_since_epoch - seconds * 1000) * 1'000'000};
}

Instant Instant::from(std::chrono::system_clock::time_point point) {
  return from_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(point.time_since_epoch()).count());
}

std::int64_t Instant::to_millis() const {
  std::int64_t millis = 0;
  if (__builtin_mul_overflow(seconds, 1000, &millis) ||
      __builtin_add_overflow(millis, static_cast<std::int64_t>(nanos / 1'000'000), &millis)) {
    // The nanosecond part only adds, so the addition can overflow upwards only, and the sign of
    // `seconds` is enough to choose the limit.
    return seconds < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return millis;
}

std::optional<std::int64_t> Instant::to_nanos() const {
  std::int64_t result = 0;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &result) ||
      __builtin_add_overflow(result, static_cast<std::int64_t>(nanos), &result)) {
    return std::nullopt;
  }
  return result;
}

bool is_representable(Instant t) {
  return t.seconds >= kFirstSecond && t.seconds <= kLastSecond && t.nanos < kNanosPerSecond;
}

std::string format_rfc3339(Instant t, Rfc3339Options options) {
  require_representable(t);
  return date_time_text(to_civil(t.seconds), 'T') + fraction_text(t.nanos, options.fraction) +
         (options.z ? "Z" : "+00:00");
}

std::string format_rfc3339(std::chrono::system_clock::time_point t, Rfc3339Options options) {
  return format_rfc3339(Instant::from(t), options);
}

// Tests the range itself and returns nullopt, so the throwing check inside format_rfc3339 is not
// reached for an unrepresentable time.
std::optional<std::string> format_rfc3339_millis(std::int64_t millis, Rfc3339Options options) {
  const Instant t = Instant::from_millis(millis);
  if (!is_representable(t)) return std::nullopt;
  return format_rfc3339(t, options);
}

Instant parse_rfc3339(std::string_view text) {
  return DateTimeReader(text, DateTimeReader::Form::Rfc3339).read();
}

std::int64_t parse_rfc3339_nanos(std::string_view text) {
  // Malformed text already throws inside the parser; a well-formed time such as one in the year
  // 2300 gets past it and is refused here because its nanosecond count exceeds 64 bits.
  const std::optional<std::int64_t> nanos = parse_rfc3339(text).to_nanos();
  if (!nanos) {
    throw Error(fmt::format("RFC 3339 time `{}` is outside the range of nanosecond timestamps",
                            utf8_lossy(text)));
  }
  return *nanos;
}

// Reads the system clock, which can be set back, so a later call may return an earlier instant.
Instant now() { return Instant::from(std::chrono::system_clock::now()); }

std::string now_rfc3339() { return format_rfc3339(now()); }

std::int64_t now_millis() { return now().to_millis(); }

std::int64_t whole_seconds_between(Instant from, Instant to) {
  std::int64_t seconds = to.seconds - from.seconds;
  const std::int64_t nanos = static_cast<std::int64_t>(to.nanos) - static_cast<std::int64_t>(from.nanos);
  // Moves the difference one second towards zero when the nanoseconds point the other way. From
  // 0.9 s to 2.1 s the seconds differ by 2 and the nanoseconds by -800,000,000, giving 1; the
  // reverse gives -2, then -1.
  if (seconds > 0 && nanos < 0) --seconds;
  if (seconds < 0 && nanos > 0) ++seconds;
  return seconds;
}

std::string compact_stamp(Instant t) {
  require_representable(t);
  const Civil c = to_civil(t.seconds);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Drops the fraction and writes no offset; parse_sqlite_datetime matches this by taking the text
// as UTC.
std::string format_sqlite_datetime(Instant t) {
  require_representable(t);
  return date_time_text(to_civil(t.seconds), ' ');
}

Instant parse_sqlite_datetime(std::string_view text) {
  return DateTimeReader(text, DateTimeReader::Form::Sqlite).read();
}

std::chrono::seconds local_utc_offset(Instant at) {
  const auto seconds = static_cast<std::time_t>(at.seconds);
  std::tm local{};
  ::tzset();  // follow changes of TZ made since the last call
  // A failed conversion yields 0, which callers cannot tell from a zone that is at UTC.
  if (localtime_r(&seconds, &local) == nullptr) return std::chrono::seconds{0};
  return std::chrono::seconds{local.tm_gmtoff};
}

std::chrono::seconds local_utc_offset() { return local_utc_offset(now()); }

}  // namespace orvex::time
