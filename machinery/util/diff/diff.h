// Readable differences between two values, for log lines and test failures.
#pragma once

#include <string>
#include <string_view>

#include "machinery/reflect/json.h"
#include "machinery/reflect/type.h"
#include "machinery/reflect/value.h"

namespace unicorv::machinery::util::diff {

// The common prefix, then "\n\nA: " and a's tail, "\n\nB: " and b's tail, "\n\n".
std::string StringDiff(std::string_view a, std::string_view b);

// Every place where two JSON values differ, one block per place:
//   object.spec.containers[0].image:
//     a: "app:1"
//     b: "app:2"
// "<no diffs>" when they are equal. A member missing on one side prints as
// <absent>; lists of different lengths are shown whole.
std::string ValueDiff(const reflect::Value& a, const reflect::Value& b);

// StringDiff of the JSON forms of two records.
std::string ObjectDiff(const reflect::TypeInfo* type, const void* a, const void* b);
// ValueDiff of the JSON forms of two records.
std::string ObjectReflectDiff(const reflect::TypeInfo* type, const void* a, const void* b);

template <typename T>
std::string ObjectDiff(const T& a, const T& b) {
  return ObjectDiff(reflect::TypeOf<T>(), &a, &b);
}
template <typename T>
std::string ObjectReflectDiff(const T& a, const T& b) {
  return ObjectReflectDiff(reflect::TypeOf<T>(), &a, &b);
}

}  // namespace unicorv::machinery::util::diff
