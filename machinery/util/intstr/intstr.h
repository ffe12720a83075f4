// IntOrString: a field value that is either a 32-bit integer or a text, used
// where a setting may be a number, a name or a percentage (a service's target
// port, a rolling update's maxSurge "25%").
//
// Thread safety: a plain value; the functions are pure.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "base/status.h"

namespace unicorv::machinery::util::intstr {

// Which member carries the value. Values other than these two can only come
// from a decoded message and are reported as invalid where it matters.
enum class Type : int64_t { kInt = 0, kString = 1 };

struct IntOrString {
  Type type = Type::kInt;
  int32_t intVal = 0;   // meaningful when type is kInt
  std::string strVal;   // meaningful when type is kString

  // An integer value. An n outside the int32 range is logged with the
  // caller's stack and wrapped to its low 32 bits.
  static IntOrString FromInt(int64_t n);
  static IntOrString FromString(std::string s) { return IntOrString{Type::kString, 0, std::move(s)}; }

  // strVal for a text, else the decimal integer.
  std::string String() const;
  // intVal, or strVal read as a signed decimal integer: 0 when it is not
  // one, the nearest int64 limit when it does not fit.
  int64_t IntValue() const;

  // Fills the value at random, half integers and half texts.
  template <typename URBG>
  void Fuzz(URBG& rng);

  friend bool operator==(const IntOrString&, const IntOrString&) = default;
};

// JSON: a number for kInt (8080), a string for kString ("25%"). Any other
// type fails with "impossible IntOrString.Type" and appends nothing.
base::Status AppendJSON(const IntOrString& v, std::string& out);
// Reads one JSON value: a string sets kString, anything else sets kInt and
// must be an integer in the int32 range; null keeps intVal. The type is set
// before the value is read, so a failed read still leaves the new type.
base::Status UnmarshalJSON(std::string_view data, IntOrString& v);

// Protobuf: fields 1 type (varint), 2 intVal (varint, sign-extended),
// 3 strVal (bytes), always all three.
size_t ProtoSize(const IntOrString& v);
void AppendProto(const IntOrString& v, std::string& out);
base::Status UnmarshalProto(std::string_view data, IntOrString& v);

// Resolves a count or a percentage against total: an integer is returned
// unchanged; a text (with its "%" signs removed) is a percentage of total,
// rounded up or down. Errors read "invalid value for IntOrString: ...".
base::Result<int64_t> GetValueFromIntOrPercent(const IntOrString& v, int64_t total, bool round_up);

template <typename URBG>
void IntOrString::Fuzz(URBG& rng) {
  if (std::uniform_int_distribution<int>(0, 1)(rng) == 0) {
    type = Type::kInt;
    intVal = static_cast<int32_t>(std::uniform_int_distribution<int64_t>(INT32_MIN, INT32_MAX)(rng));
    strVal.clear();
    return;
  }
  type = Type::kString;
  intVal = 0;
  strVal.clear();
  int len = std::uniform_int_distribution<int>(0, 12)(rng);
  for (int i = 0; i < len; ++i) {
    strVal.push_back(static_cast<char>(std::uniform_int_distribution<int>('a', 'z')(rng)));
  }
}

}  // namespace unicorv::machinery::util::intstr
