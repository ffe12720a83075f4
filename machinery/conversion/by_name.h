// Member-by-name copying for hand-written conversions between twin records.
// The members with the same name and the same type on both sides are copied;
// the conversion writes the others itself and names them here. Making the
// copier checks the pair once: a member of either record that is neither
// copied nor named (say, one added later to one twin) stops the process at
// its first use instead of vanishing from every conversion.
//
//   static const FieldsByName kCopy = FieldsByName::Of<api::Secret, v1::Secret>({"TypeMeta", "StringData"});
//   kCopy.Copy(&in, &o);
//   for (const auto& [k, v] : in.StringData) ...
//
// Thread safety: immutable once made; Copy may run on any number of threads.
#pragma once

#include <string_view>
#include <vector>

#include "machinery/reflect/type.h"

namespace unicorv::machinery::conversion {

class FieldsByName {
 public:
  // `own`: members of either record that the caller converts (or leaves) itself.
  FieldsByName(const reflect::TypeInfo* from, const reflect::TypeInfo* to, const std::vector<std::string_view>& own);
  template <typename In, typename Out>
  static FieldsByName Of(const std::vector<std::string_view>& own) {
    return FieldsByName(reflect::TypeOf<In>(), reflect::TypeOf<Out>(), own);
  }

  void Copy(const void* in, void* out) const;
  template <typename In, typename Out>
  void Copy(const In& in, Out* out) const {
    Copy(static_cast<const void*>(&in), static_cast<void*>(out));
  }

 private:
  struct Pair {
    const reflect::Field* from;
    const reflect::Field* to;
    const reflect::TypeInfo* type;
  };
  std::vector<Pair> pairs_;
};

}  // namespace unicorv::machinery::conversion
