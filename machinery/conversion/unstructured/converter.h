// Typed records to and from their nested-map form (the tree their JSON form
// describes), directly, without JSON text on the way.
//
// Keys are the members' JSON names (a member without a tag uses its own name
// with a lower-case first letter; an inline member shares the enclosing map;
// "-" is left out on the way to the map). Integers become int64 (unsigned
// members uint64), floats double; bytes become base64 text. A type with its
// own JSON form (a leaf or a record with its own codec) goes through that
// form. On the way back an integer that does not fit the member fails
// instead of being cut, and a number with a fraction never goes into an
// integer.
//
// With mismatch detection on (the default converter reads
// CORV_PATCH_CONVERSION_DETECTOR), every conversion is repeated through
// JSON and a difference ends the process; the message names the object's
// kind, namespace and name only, never its content.
//
// Thread safety: converters are immutable; call from any thread.
#pragma once

#include <string_view>

#include "base/status.h"
#include "machinery/reflect/type.h"
#include "machinery/reflect/value.h"

namespace unicorv::machinery::conversion::unstructured {

class Converter {
 public:
  explicit Converter(bool mismatch_detection) : mismatch_detection_(mismatch_detection) {}

  // Adds the record's members to *target (other keys stay).
  base::Status ToUnstructured(const reflect::TypeInfo* t, const void* record, reflect::ValueMap* target) const;
  // Overwrites every member of the record from the map.
  base::Status FromUnstructured(const reflect::ValueMap& src, const reflect::TypeInfo* t, void* record) const;

  template <typename T>
  base::Status ToUnstructured(const T& record, reflect::ValueMap* target) const {
    return ToUnstructured(reflect::TypeOf<T>(), &record, target);
  }
  template <typename T>
  base::Status FromUnstructured(const reflect::ValueMap& src, T* record) const {
    return FromUnstructured(src, reflect::TypeOf<T>(), record);
  }

 private:
  bool mismatch_detection_;
};

// The process-wide converter; its switch is read from the environment once.
const Converter& DefaultConverter();

// The switch's reading: "1", "t", "T", "TRUE", "true", "True" are on; the
// false forms, empty and unset are off; anything else is off and handed to
// the error handlers.
bool ParseDetectorSwitch(const char* value);

}  // namespace unicorv::machinery::conversion::unstructured
