/*
 * Converts between an instant, held as Unix seconds plus nanoseconds, and proleptic Gregorian
 * calendar fields in a fixed zone offset, and reads and writes its RFC 3339 text and JSON forms.
 * Every calendar accessor and String go through Fields, which shifts the instant by offset_ and
 * splits it with floor division, so instants before 1970 still land on the right day. Date goes
 * the other way, through DaysFromCivil, into Unix. Unix normalises nanoseconds into 0..999999999,
 * and Add and Parse reach it through Unix or Date, so that range holds for every value they build.
 */
#include "quarrystack/image/time.h"

#include <fmt/format.h>

#include "platform/json/bind.h"

namespace quarrystack::image {

using platform::Result;
using platform::Status;
using platform::Unexpected;

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// C++ division truncates toward zero, so one is subtracted when there is a remainder and the signs
// differ: FloorDiv(-1, 86400) is 0 - 1 = -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as months 11 and 12 of the previous year, so a leap day falls at
  // the end of the shifted year: 2024-02-29 is computed in year 2023.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Day of the shifted year counted from March 1: (153 * mp + 2) / 5 sums the month lengths before
  // month mp, so March 1 gives 0 and January 1 (mp 10) gives 306.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years; subtracting 719468 makes 1970-01-01 come out as 0
  // (y 1969, era 4, doe 135080, 4 * 146097 + 135080 = 719468).
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Moves the origin to the March 1 from which eras are counted, undoing the final shift in
  // DaysFromCivil.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Year of the era, 0..399; the three divisions remove the leap days at 4, 100 and 400 year
  // boundaries so that dividing by 365 lands on the right year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the year after the shifted year they were counted in.
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; Parse checks the month before calling this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

struct Time::Civil {
  int64_t year;
  int month, day, hour, minute, second;
  int64_t days;  // since 1970-01-01 in the time's zone
};

Time::Civil Time::Fields() const {
  int64_t local = unix_ + offset_;
  Civil c{};
  // Floor division keeps secs in 0..86399 for negative times: local -1 gives days -1 and secs
  // 86399, that is 1969-12-31 23:59:59.
  c.days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = local - c.days * kSecondsPerDay;
  CivilFromDays(c.days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs % 3600 / 60);
  c.second = static_cast<int>(secs % 60);
  return c;
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  t.unix_ = sec + FloorDiv(nsec, 1'000'000'000);
  // nsec -500000000 with sec 0 gives unix_ -1 and nsec_ 500000000.
  t.nsec_ = static_cast<int32_t>(nsec - FloorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec,
                int32_t offset_seconds) {
  // Normalise the month into 1..12, carrying into the year; days, hours,
  // minutes and seconds carry through plain arithmetic.
  int64_t m0 = month - 1;
  // Month 13 gives m0 12, so the year gains one and m0 becomes 0 (January); month 0 gives m0 -1,
  // the year loses one and m0 becomes 11 (December).
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is added as an offset from the first of the month, so January 32 lands on February 1.
  int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  int64_t local = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{min} * 60 + sec;
  // Local time minus the offset is UTC: midnight at +01:00 is 23:00 UTC on the previous day.
  Time t = Unix(local - offset_seconds, nsec);
  t.offset_ = offset_seconds;
  return t;
}

bool Time::IsZero() const { return unix_ == kZeroUnix && nsec_ == 0; }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  Time t = Unix(unix_, int64_t{nsec_} + d.count());
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  return std::chrono::nanoseconds((unix_ - u.unix_) * 1'000'000'000 + (nsec_ - u.nsec_));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  // Truncation is relative to the zero Time, as the calendar is.
  // 128-bit: nanoseconds since year 1 overflow 64 bits.
  __int128 since_zero = static_cast<__int128>(unix_ - kZeroUnix) * 1'000'000'000 + nsec_;
  // The zero Time is a whole second, so Unix(10, 999) truncated to one second gives rem 999 and
  // Add(-999ns) yields Unix(10, 0).
  auto rem = static_cast<int64_t>(since_zero % d.count());
  return Add(std::chrono::nanoseconds(-rem));
}

int64_t Time::Year() const { return Fields().year; }
int Time::Month() const { return Fields().month; }
int Time::Day() const { return Fields().day; }
int Time::Hour() const { return Fields().hour; }
int Time::Minute() const { return Fields().minute; }
int Time::Second() const { return Fields().second; }
int Time::Weekday() const {
  // 1970-01-01 was a Thursday.
  int64_t w = (Fields().days + 4) % 7;
  // % keeps the sign of a negative day count, so a negative remainder is moved into 0..6.
  return static_cast<int>(w < 0 ? w + 7 : w);
}
int Time::YearDay() const {
  Civil c = Fields();
  // January 1 gives 1, because c.days and DaysFromCivil(c.year, 1, 1) are both counted in the
  // time's own zone.
  return static_cast<int>(c.days - DaysFromCivil(c.year, 1, 1) + 1);
}

std::string Time::String() const {
  Civil c = Fields();
  std::string out;
  // A negative year is written as "-" and its magnitude in at least four digits.
  if (c.year < 0) {
    out = fmt::format("-{:04d}", -c.year);
  } else {
    out = fmt::format("{:04d}", c.year);
  }
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute, c.second);
  if (nsec_ != 0) {
    // Nine digits with trailing zeros dropped: 120000000 becomes "12", giving ".12".
    std::string frac = fmt::format("{:09d}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    int32_t off = offset_ < 0 ? -offset_ : offset_;
    // Only hours and minutes are written, so any seconds in the offset are lost: -19800 prints as
    // -05:30.
    out += fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return out;
}

Result<Time> Time::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Unexpected(platform::Errorf("parsing time \"{}\": {}", text, why));
  };
  size_t pos = 0;
  // Reads exactly n ASCII digits and advances pos only when all n are present and valid.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = text[pos + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  auto literal = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) ||
      !literal('T') || !digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') ||
      !digits(2, second)) {
    return fail("not in the form 2006-01-02T15:04:05Z07:00");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  // The parsed year decides February's length, so 2024-02-30 and February 29 of a non-leap year
  // are rejected.
  if (day < 1 || day > DaysIn(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fraction digit is worth 100000000; after nine digits scale reaches 0, so further
    // digits are accepted but add nothing ("1234567891" gives 123456789).
    int64_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nsec += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return fail("missing fraction digits");
  }
  int32_t offset = 0;
  if (literal('Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    // The offset must be written with a colon; "+0100" is rejected.
    if (!digits(2, oh) || !literal(':') || !digits(2, om)) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return fail("missing zone");
  }
  if (pos != text.size()) return fail("extra text after the time");
  return Date(year, month, day, hour, minute, second, nsec, offset);
}

void JsonEncode(platform::json::Encoder& e, const Time& t) {
  int64_t y = t.Year();
  // The error is recorded on the encoder, and the text is still written after it.
  if (y < 0 || y > 9999) {
    e.SetError(platform::Error::New("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  e.String(t.String());
}

Status JsonDecode(const platform::json::Value& j, Time& t) {
  // A JSON null succeeds and leaves t as it was.
  if (j.is_null()) return platform::Ok();
  if (!j.is_string()) return Unexpected(platform::Error::New("Time.UnmarshalJSON: input is not a JSON string"));
  // t is assigned only when Parse succeeds; its error is returned otherwise.
  t = PW_TRY(Time::Parse(j.get_ref<const std::string&>()));
  return platform::Ok();
}

std::string JsonTypeName(const Time*) { return "Time"; }

}  // namespace quarrystack::image
