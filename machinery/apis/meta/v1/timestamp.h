// Timestamp: the protobuf message Time and MicroTime travel in, as a record
// of its own.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>

#include "machinery/apis/meta/v1/time.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::apis::meta::v1 {

// Both fields are always written, 0 included.
struct Timestamp {
  int64_t Seconds = 0;  // since 1970-01-01T00:00:00Z; negative before it
  int32_t Nanos = 0;    // within the second, 0 to 999,999,999
  bool operator==(const Timestamp&) const = default;
};
UNICORV_DECLARE_RECORD(Timestamp);

// The instant of t. The zero time is an instant too, 62135596800 s before
// 1970; it travels as an empty body rather than as this message.
inline Timestamp ProtoTime(const Time& t) { return Timestamp{t.UnixSeconds(), t.Nanos()}; }
inline Timestamp ProtoMicroTime(const MicroTime& t) { return ProtoTime(t); }
// An absent time gives both fields 0.
inline Timestamp ProtoTime(const std::optional<Time>& t) { return t ? ProtoTime(*t) : Timestamp{}; }

}  // namespace unicorv::machinery::apis::meta::v1
