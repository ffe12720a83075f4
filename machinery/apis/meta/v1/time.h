// Time values of API records: Time (text form to the second), MicroTime (text
// form to the microsecond) and Duration (text form such as 1m30s).
//
// Time and MicroTime hold an instant with nanosecond precision and the zone it
// is presented in (UTC or the process's local zone). The default value is the
// zero time, 0001-01-01T00:00:00 UTC, which means "not set": JSON writes it as
// null, protobuf as an empty body and query parameters as the empty text.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/reflect/leaf.h"

namespace unicorv::machinery::apis::meta::v1 {

enum class Zone : uint8_t { kUTC, kLocal };

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixToInternal = 62135596800;
  // Protobuf bodies whose seconds lie beyond this, either way, are refused:
  // within it, carrying the nanoseconds and writing the date in any zone
  // cannot overflow.
  static constexpr int64_t kMaxProtoSeconds = INT64_MAX - kUnixToInternal - 2 * 86400;

  Time() = default;  // the zero time
  // An instant as Unix seconds plus nanoseconds; nanoseconds outside
  // [0, 1e9) carry into the seconds.
  static Time Unix(int64_t sec, int64_t nsec, Zone zone = Zone::kLocal);

  int64_t UnixSeconds() const { return sec_ - kUnixToInternal; }
  int32_t Nanos() const { return nsec_; }
  Zone zone() const { return zone_; }
  Time In(Zone z) const {
    Time t = *this;
    t.zone_ = z;
    return t;
  }

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  // Same instant; zones are ignored.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  // The same instant without the fraction of a second, in the same zone.
  Time Rfc3339Copy() const;

  // "2017-06-01 12:00:00.5 +0000 UTC", in the time's own zone.
  std::string String() const;
  // RFC 3339 in UTC to the second ("2017-06-01T12:00:00Z"); the fraction is
  // cut, never rounded into the seconds.
  std::string FormatRFC3339() const;
  // RFC 3339 with the nanoseconds (trailing zeros and a bare dot dropped), in
  // the time's own zone: "Z" at offset zero, else the offset as ±hh:mm.
  std::string FormatRFC3339Nano() const;
  // Date, 'T', time, optional fraction, then 'Z' or ±hh:mm. The result is held
  // in the local zone.
  static base::Result<Time> ParseRFC3339(std::string_view text);

  // JSON: null for the zero time, else the quoted RFC 3339 text.
  std::string MarshalJSON() const;
  // null gives the zero time; a value that is not a JSON string counts as the
  // empty text, which fails. On failure *this is unchanged.
  base::Status UnmarshalJSON(std::string_view json);

  // The empty text for the zero time, else FormatRFC3339().
  std::string MarshalQueryParameter() const;
  // The empty text and "null" give the zero time.
  base::Status UnmarshalQueryParameter(std::string_view text);

  // Protobuf body: empty for the zero time, else a Timestamp message (seconds
  // field 1 and nanos field 2, both always written).
  size_t ProtoSize() const;
  void AppendProto(std::string* out) const;
  // An empty body gives the zero time; seconds past kMaxProtoSeconds fail.
  // On failure *this is unchanged.
  base::Status UnmarshalProto(std::string_view body);

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && (a.IsZero() || a.zone_ == b.zone_);
  }

 protected:
  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  Zone zone_ = Zone::kUTC;
};

// The current time in the local zone, at full precision.
Time Now();

// As Time, but its text forms carry exactly six digits of the second.
class MicroTime : public Time {
 public:
  MicroTime() = default;
  explicit MicroTime(const Time& t) : Time(t) {}
  static MicroTime Unix(int64_t sec, int64_t nsec, Zone zone = Zone::kLocal) {
    return MicroTime(Time::Unix(sec, nsec, zone));
  }
  bool BeforeTime(const Time& t) const { return Before(t); }
  bool EqualTime(const Time& t) const { return Equal(t); }

  // "2017-06-01T12:00:00.500000Z"; digits past the sixth are dropped.
  std::string FormatRFC3339Micro() const;
  // As Time's parser but the fraction must be a point and exactly six digits.
  static base::Result<MicroTime> ParseRFC3339Micro(std::string_view text);

  std::string MarshalJSON() const;
  base::Status UnmarshalJSON(std::string_view json);
  std::string MarshalQueryParameter() const;
  base::Status UnmarshalQueryParameter(std::string_view text);
};

MicroTime NowMicro();

UNICORV_DECLARE_LEAF(Time);
UNICORV_DECLARE_LEAF(MicroTime);

// A signed span of nanoseconds.
struct Duration {
  int64_t nanos = 0;

  // "0s", "1.5µs", "2ms", "1h30m0s", "-1.5s".
  std::string String() const;
  // Sign, then numbers with optional fractions and units (ns, us, µs, ms, s,
  // m, h); "0" alone is accepted.
  static base::Result<Duration> Parse(std::string_view text);

  std::string MarshalJSON() const;
  // On failure *this is unchanged.
  base::Status UnmarshalJSON(std::string_view json);

  bool operator==(const Duration&) const = default;
};
UNICORV_DECLARE_LEAF(Duration);

}  // namespace unicorv::machinery::apis::meta::v1
