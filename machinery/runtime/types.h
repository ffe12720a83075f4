// The runtime's own records: TypeMeta (the type information inside the
// Unknown envelope), Unknown (an object held as raw bytes with its type and
// content type), RawExtension (an embedded object as raw bytes and/or a
// decoded object) and VersionedObjects (the forms a decoded object went
// through).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "machinery/reflect/type.h"
#include "machinery/runtime/object.h"

namespace unicorv::machinery::runtime {

inline constexpr char kContentTypeJSON[] = "application/json";

// JSON "apiVersion"/"kind", both omitted when empty; protobuf apiVersion = 1,
// kind = 2 (the reverse of the API objects' own TypeMeta).
struct TypeMeta {
  std::string APIVersion;
  std::string Kind;
  bool operator==(const TypeMeta&) const = default;
};
UNICORV_DECLARE_RECORD(TypeMeta);

struct Unknown {
  runtime::TypeMeta TypeMeta;
  reflect::Bytes Raw;
  std::string ContentEncoding;
  std::string ContentType;
  bool operator==(const Unknown&) const = default;

  // The exact protobuf size and writing (typeMeta = 1, raw = 2 when present,
  // contentEncoding = 3, contentType = 4, texts always written).
  size_t Size() const;
  uint8_t* MarshalTo(uint8_t* out) const;
  base::Status Unmarshal(std::string_view data);
  // Unmarshal without the copy of the raw bytes: `*raw` views them in
  // `data`, and Raw is left as it was.
  base::Status UnmarshalViewingRaw(std::string_view data, std::string_view* raw);
  // The same form in one pass, field 2 written by `nested` (which must write
  // exactly `nested_size` bytes; Raw is ignored). With no nested writer,
  // field 2 is left out. `out` must hold Size() without Raw + nested_size + 9
  // bytes. Returns the bytes written.
  using NestedWriter = base::Result<size_t> (*)(const void* ctx, uint8_t* out);
  base::Result<size_t> NestedMarshalTo(uint8_t* out, NestedWriter nested, const void* ctx, size_t nested_size,
                                       std::string_view nested_type) const;

 private:
  // The fields but Raw, whose bytes (the last occurrence) `*raw` views.
  base::Status UnmarshalFields(std::string_view data, std::string_view* raw, bool* has_raw);
};
UNICORV_DECLARE_RECORD(Unknown);

struct RawExtension {
  reflect::Bytes Raw;
  runtime::Object Object;  // JSON writes it only when Raw is absent; never read, nor in protobuf
  bool operator==(const RawExtension&) const = default;
};
UNICORV_DECLARE_RECORD(RawExtension);

// An embedded object slot as a raw extension and back, conversions every
// scheme registers. Bytes and objects are copied (records own their
// values); neither conversion fails.
//
// Slot to extension: an envelope with bytes gives its bytes (the held
// object stays); an envelope without bytes stands for the object the
// extension already holds; no object clears the bytes; any other object
// becomes the held object (the bytes stay).
base::Status Convert_runtime_Object_To_runtime_RawExtension(const Object& in, RawExtension* out);
// Extension to slot: the held object if any; else nothing for empty bytes
// or a JSON null; else an envelope of the bytes as JSON.
base::Status Convert_runtime_RawExtension_To_runtime_Object(const RawExtension& in, Object* out);

struct VersionedObjects {
  std::vector<runtime::Object> Objects;  // the first as read, the last as converted
  bool operator==(const VersionedObjects&) const = default;
  const runtime::Object* First() const { return Objects.empty() ? nullptr : &Objects.front(); }
  const runtime::Object* Last() const { return Objects.empty() ? nullptr : &Objects.back(); }
  ObjectKind GetObjectKind() { return Objects.empty() ? ObjectKind() : Objects.back().GetObjectKind(); }
};
UNICORV_DECLARE_RECORD(VersionedObjects);

}  // namespace unicorv::machinery::runtime
