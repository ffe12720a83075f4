// Equalities: deep comparison of described values in which chosen types are
// compared by a registered function instead of by their representation (two
// quantities written 1 and 1000m, two times in different zones).
//
// DeepEqual: records field by field, lists element by element, maps by key,
// optionals by their values; a registered function decides for its type and
// nothing below it is compared. Other leaves and scalars compare with their
// own operator==. Bytes compare by content (null equals empty), and an
// absent optional list or map equals a present empty one.
//
// DeepDerivative(x, y): whether y agrees with everything x sets: an empty
// text, list, map or bytes and an absent optional in x match anything; a
// shorter list in x must match the start of y; numbers and booleans always
// compare.
//
// Thread safety: register at start-up; compare from any thread afterwards.
#pragma once

#include <functional>
#include <unordered_map>

#include "machinery/reflect/type.h"

namespace unicorv::machinery::conversion {

class Equalities {
 public:
  using Func = std::function<bool(const void*, const void*)>;

  // Replaces an earlier function for T.
  template <typename T>
  void AddFunc(std::function<bool(const T&, const T&)> fn) {
    funcs_[reflect::TypeOf<T>()] = [fn = std::move(fn)](const void* a, const void* b) {
      return fn(*static_cast<const T*>(a), *static_cast<const T*>(b));
    };
  }
  void AddFunc(const reflect::TypeInfo* t, Func fn) { funcs_[t] = std::move(fn); }

  bool DeepEqual(const reflect::TypeInfo* t, const void* a, const void* b) const;
  bool DeepDerivative(const reflect::TypeInfo* t, const void* a, const void* b) const;

  template <typename T>
  bool DeepEqual(const T& a, const T& b) const { return DeepEqual(reflect::TypeOf<T>(), &a, &b); }
  template <typename T>
  bool DeepDerivative(const T& a, const T& b) const { return DeepDerivative(reflect::TypeOf<T>(), &a, &b); }

 private:
  bool Compare(const reflect::TypeInfo* t, const void* a, const void* b, bool derive) const;
  std::unordered_map<const reflect::TypeInfo*, Func> funcs_;
};

}  // namespace unicorv::machinery::conversion
