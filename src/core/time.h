// Timestamps as the application writes and reads them: RFC 3339 text in UTC, epoch milliseconds,
// compact "%Y%m%dT%H%M%SZ" stamps for file names and SQLite's datetime text. Every written form
// comes from one formatter with options; the parser accepts any offset and yields a UTC instant.
//
// All functions are thread-safe. Failures throw orvex::Error with the offending text quoted.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::time {

/// A UTC instant: whole seconds since 1970-01-01T00:00:00Z (negative before it) and the
/// nanoseconds within that second. Unlike a 64-bit nanosecond count it spans every year that
/// RFC 3339 can write (0000 to 9999), so parsing never has to refuse a well-formed time.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  ///< 0..999'999'999

  friend auto operator<=>(const Instant&, const Instant&) = default;

  static Instant from_nanos(std::int64_t nanos_since_epoch);
  static Instant from_millis(std::int64_t millis_since_epoch);
  static Instant from(std::chrono::system_clock::time_point point);

  /// Milliseconds since the epoch, rounded towards the past (saturates at the int64 limits).
  std::int64_t to_millis() const;
  /// Nanoseconds since the epoch, or nullopt when they do not fit in 64 bits
  /// (outside roughly 1677-09-21 to 2262-04-11).
  std::optional<std::int64_t> to_nanos() const;
};

/// How many fraction-of-second digits the RFC 3339 formatter writes.
enum class Fraction {
  Auto,    ///< none when the fraction is zero, else 3, 6 or 9: as few as show every non-zero digit
  Whole,   ///< none; the fraction is dropped (truncated)
  Millis,  ///< always 3 (truncated)
  Micros,  ///< always 6 (truncated)
  Nanos,   ///< always 9
};

struct Rfc3339Options {
  Fraction fraction = Fraction::Auto;
  bool z = false;  ///< write the UTC offset as "Z" instead of "+00:00"
};

/// True when `t` lies in the years 0000..9999 (UTC), the range RFC 3339 can write.
bool is_representable(Instant t);

/// `t` as RFC 3339 UTC text, by default "2026-03-01T09:30:12.345678+00:00".
/// Throws Error when `t` is not representable.
std::string format_rfc3339(Instant t, Rfc3339Options options = {});
std::string format_rfc3339(std::chrono::system_clock::time_point t, Rfc3339Options options = {});

/// A millisecond epoch time as RFC 3339 text, or nullopt when no year 0000..9999 holds it.
std::optional<std::string> format_rfc3339_millis(std::int64_t millis, Rfc3339Options options = {});

/// Parses RFC 3339 date-time text with any offset ("Z", "z", "+hh:mm", "-hh:mm"; "T" or "t"
/// between date and time; any number of fraction digits, those after the ninth ignored).
/// A leap second (":60") counts as the first second of the next minute.
/// Throws Error "invalid RFC 3339 time `text`: reason".
Instant parse_rfc3339(std::string_view text);

/// parse_rfc3339 as nanoseconds since the epoch; also throws when they do not fit in 64 bits.
std::int64_t parse_rfc3339_nanos(std::string_view text);

/// The current wall-clock time.
Instant now();
/// The current time as RFC 3339 text with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string now_rfc3339();
/// The current time in milliseconds since the epoch.
std::int64_t now_millis();

/// Whole seconds from `from` to `to`, truncated towards zero (negative when `to` is earlier).
std::int64_t whole_seconds_between(Instant from, Instant to);

/// "%Y%m%dT%H%M%SZ" in UTC, for example "20260301T093012Z". Throws Error when not representable.
std::string compact_stamp(Instant t);

/// SQLite's datetime('now') form, UTC to the second: "2026-03-01 09:30:12".
std::string format_sqlite_datetime(Instant t);
/// Reads "YYYY-MM-DD HH:MM:SS" (optionally with a fraction, as SQLite writes it) as UTC.
Instant parse_sqlite_datetime(std::string_view text);

/// The local time zone's offset from UTC in force at `at` (daylight saving included), in seconds
/// east of UTC; the offset now when called without an argument.
std::chrono::seconds local_utc_offset(Instant at);
std::chrono::seconds local_utc_offset();

}  // namespace orvex::time
