// Field tables for option records: structs outside the object model that the
// launcher sets by dotted path (--extra-config). Unlike a plain view, the
// table must account for every member: each has a field, or is named in the
// left-out list (a callback, a pointer, anything not settable from text), so
// a member added later cannot silently escape being set by path.
#pragma once

#include <cstddef>

#include "machinery/reflect/type.h"

namespace unicorv::machinery::reflect::internal {

// The number of names in a stringified parenthesised list: "()" is 0,
// "(A, B)" is 2.
constexpr size_t CountListedNames(const char* s) {
  size_t names = 0;
  bool in_name = false;
  for (; *s; ++s) {
    bool ident = (*s >= 'a' && *s <= 'z') || (*s >= 'A' && *s <= 'Z') || (*s >= '0' && *s <= '9') || *s == '_';
    if (ident && !in_name) ++names;
    in_name = ident;
  }
  return names;
}

}  // namespace unicorv::machinery::reflect::internal

// In one .cc, in the struct's namespace: UNICORV_OPTIONS_RECORD(T, (LeftOutA,
// LeftOutB), UNICORV_FIELD(...), ...). Copying uses T's own assignment, so
// left-out members are kept.
#define UNICORV_OPTIONS_RECORD(T, left_out, ...)                                                      \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")             \
  const ::unicorv::machinery::reflect::TypeInfo* UnicorvTypeOf(const T*) {                            \
    using UnicorvSelf = T;                                                                            \
    static constexpr ::unicorv::machinery::reflect::FieldDef kFields[] = {__VA_ARGS__};               \
    static_assert(::unicorv::machinery::reflect::internal::HasMemberCount<                            \
                      T, sizeof(kFields) / sizeof(kFields[0]) +                                        \
                             ::unicorv::machinery::reflect::internal::CountListedNames(#left_out)>(), \
                  "every member of " #T " needs a field or a place in its left-out list");           \
    static_assert(::unicorv::machinery::reflect::internal::RisingOffsets(kFields),                    \
                  "the field table of " #T " must list the members in declaration order");           \
    static const ::unicorv::machinery::reflect::TypeInfo* info =                                      \
        ::unicorv::machinery::reflect::internal::MakeRecordOf<T, true>(                               \
            #T, kFields, sizeof(kFields) / sizeof(kFields[0]), nullptr);                              \
    return info;                                                                                      \
  }                                                                                                   \
  _Pragma("GCC diagnostic pop")
