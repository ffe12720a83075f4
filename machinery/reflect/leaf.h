// Leaves: value types with their own JSON and protobuf form (quantities,
// int-or-string values, times, raw extensions ...). A leaf supplies one
// `LeafOps` table; the generic codecs call it wherever the leaf appears.
//
//   // amount.h
//   UNICORV_DECLARE_LEAF(Amount);
//   // amount.cc
//   const LeafOps kAmountOps = {.write_json = ..., .read_json = ..., ...};
//   UNICORV_LEAF(Amount, kAmountOps)
//
// The leaf type needs a default constructor, copy assignment and operator==.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::reflect {

struct LeafOps {
  // JSON: write exactly one value / read exactly one value.
  void (*write_json)(const void* v, JsonWriter& w) = nullptr;
  base::Status (*read_json)(JsonReader& r, void* v) = nullptr;
  // Protobuf: a leaf is one embedded message; these handle its body only.
  size_t (*proto_size)(const void* v) = nullptr;
  uint8_t* (*proto_write)(const void* v, uint8_t* out) = nullptr;  // writes proto_size bytes
  base::Status (*proto_read)(std::string_view body, void* v) = nullptr;
  // omitempty: nullptr means the leaf is never left out (a struct value).
  bool (*is_empty)(const void* v) = nullptr;
  // Text form for query parameters and by-name setting; nullptr: none.
  base::Status (*parse_text)(std::string_view text, void* v) = nullptr;
  std::string (*format_text)(const void* v) = nullptr;
  // A JSON writer that can fail; when set it is used instead of write_json.
  base::Status (*write_json_checked)(const void* v, JsonWriter& w) = nullptr;
};

namespace internal {
const TypeInfo* MakeLeaf(TypeInfo t, const LeafOps* ops);

template <typename T>
const TypeInfo* MakeLeafOf(const char* name, const LeafOps* ops) {
  TypeInfo i{Kind::kLeaf};
  i.name = name;
  FillCommon<T>(i);
  return MakeLeaf(std::move(i), ops);
}
}  // namespace internal

}  // namespace unicorv::machinery::reflect

#define UNICORV_DECLARE_LEAF(T) UNICORV_DECLARE_RECORD(T)

#define UNICORV_LEAF(T, ops)                                                         \
  const ::unicorv::machinery::reflect::TypeInfo* UnicorvTypeOf(const T*) {           \
    static const ::unicorv::machinery::reflect::TypeInfo* info =                     \
        ::unicorv::machinery::reflect::internal::MakeLeafOf<T>(#T, &(ops));          \
    return info;                                                                     \
  }
