// Time: a point in time with its zone offset, as image configurations and
// histories record it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json/fwd.h"

namespace quarrystack::image {

// An instant (nanosecond precision, years 1 to 9999 and beyond) together with
// the zone offset it is shown in. The zero Time is 0001-01-01T00:00:00Z.
// Text form: RFC 3339 with up to nine fraction digits (trailing zeros
// dropped) and the zone as Z (offset zero) or +hh:mm / -hh:mm.
class Time {
 public:
  Time() = default;

  static Time Now();
  // The instant sec seconds and nsec nanoseconds after 1970-01-01 UTC
  // (nsec may be outside [0, 1e9)), shown in UTC.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // A date in the zone offset_seconds east of UTC; out-of-range months,
  // days, hours... are normalised (January 32 is February 1).
  static Time Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
                   int32_t offset_seconds = 0);
  // Strict RFC 3339 ("2006-01-02T15:04:05.999999999Z07:00").
  static platform::Result<Time> Parse(std::string_view text);

  bool IsZero() const;
  int64_t UnixSeconds() const { return unix_; }
  int64_t UnixNano() const { return unix_ * 1'000'000'000 + nsec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant shown in UTC, or in another zone offset.
  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& u) const;
  Time Truncate(std::chrono::nanoseconds d) const;

  // Calendar fields in the time's own zone.
  int64_t Year() const;
  int Month() const;  // 1..12
  int Day() const;    // 1..31
  int Hour() const;
  int Minute() const;
  int Second() const;
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  // Instant comparisons, whatever the zones.
  bool Equal(const Time& u) const { return unix_ == u.unix_ && nsec_ == u.nsec_; }
  bool Before(const Time& u) const { return unix_ < u.unix_ || (unix_ == u.unix_ && nsec_ < u.nsec_); }
  bool After(const Time& u) const { return u.Before(*this); }

  std::string String() const;


  // The same instant and the same zone offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  // Seconds from 1970-01-01 UTC to 0001-01-01 UTC.
  static constexpr int64_t kZeroUnix = -62135596800;
  struct Civil;
  Civil Fields() const;

  int64_t unix_ = kZeroUnix;
  int32_t nsec_ = 0;    // 0..999999999
  int32_t offset_ = 0;  // seconds east of UTC
};

// JSON form: the quoted text form; null leaves the value unchanged; a year
// outside 0..9999 cannot be written.
void JsonEncode(platform::json::Encoder& e, const Time& t);
platform::Status JsonDecode(const platform::json::Value& j, Time& t);
std::string JsonTypeName(const Time*);

}  // namespace quarrystack::image
