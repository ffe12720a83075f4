// The generic protobuf codec: a record's message body from its field numbers.
//
// Writing, in ascending field number: every field of a record is written,
// zero or not (texts, numbers, booleans, nested records); an absent optional
// and null Bytes are left out; a list writes one field per element
// (unpacked); a map writes one entry message {1: key, 2: value} per key in
// ascending key order; a leaf writes its own message body; float is fixed32
// and double fixed64; negative int32 values are sign-extended varints.
// `ProtoSize` is the exact length `EncodeProto` writes.
//
// Reading: the target is first reset to its default value; fields that match
// no member are skipped; a field whose wire type does not fit its member
// fails; repeated numbers are accepted packed or unpacked; integers that do
// not fit the member's width fail; nesting is limited to `max_depth`.
//
// Thread safety: stateless; call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/reflect/type.h"

namespace unicorv::machinery::reflect {

struct ProtoLimits {
  size_t max_depth = 1000;
  size_t max_bytes = 128u << 20;
};

// REQUIRES: t is a record or a leaf.
size_t ProtoSize(const TypeInfo* t, const void* v);
// Appends the message body (ProtoSize(t, v) bytes) to *out.
void EncodeProto(const TypeInfo* t, const void* v, std::string* out);
// Writes the body to out[0, size) where size is ProtoSize(t, v); returns the
// end. For callers that frame the body inside their own buffer.
uint8_t* EncodeProtoTo(const TypeInfo* t, const void* v, uint8_t* out, size_t size);
// Reads the body into *v, reset to its default value first.
base::Status DecodeProto(std::string_view body, const TypeInfo* t, void* v, const ProtoLimits& limits = {});
// The same for a *v that holds its default value already (just made by
// t->make()): a reset would copy every field over its own value.
base::Status DecodeProtoIntoDefault(std::string_view body, const TypeInfo* t, void* v,
                                    const ProtoLimits& limits = {});

template <typename T>
std::string ToProto(const T& v) {
  std::string out;
  EncodeProto(TypeOf<T>(), &v, &out);
  return out;
}

template <typename T>
base::Status FromProto(std::string_view body, T* v, const ProtoLimits& limits = {}) {
  return DecodeProto(body, TypeOf<T>(), v, limits);
}

}  // namespace unicorv::machinery::reflect
