/*
 * Describes the v1alpha1 table and metadata records to the reflection layer, which reads and
 * writes them from these field lists, and registers the top-level kinds with a scheme. Cell is a
 * leaf with hand-written operations, because its content can be any JSON value.
 */
#include "machinery/apis/meta/v1alpha1/types.h"

#include "machinery/reflect/json_io.h"
#include "machinery/reflect/leaf.h"

namespace unicorv::machinery::apis::meta::v1alpha1 {
namespace {

// Reading and writing go straight to the wrapped value, so a cell appears as "web" or 3 and not as
// an object with a value member. The protobuf size and write functions agree on zero bytes;
// reading reports an error.
const reflect::LeafOps kCellOps = {
    .write_json = [](const void* v, reflect::JsonWriter& w) {
      (void)reflect::WriteJsonValue(static_cast<const Cell*>(v)->value, w);
    },
    .read_json = [](reflect::JsonReader& r, void* v) { return reflect::ReadJsonValue(r, &static_cast<Cell*>(v)->value); },
    .proto_size = [](const void*) { return size_t{0}; },
    .proto_write = [](const void*, uint8_t* p) { return p; },
    .proto_read = [](std::string_view, void*) -> base::Status {
      return base::Unimplemented("table cells have no protobuf form");
    },
};

}  // namespace

// In the field lists below, omitempty drops empty conditions, yet an empty ListMeta is still
// written as {} and an empty Object as null.
UNICORV_LEAF(Cell, kCellOps)

UNICORV_RECORD(TableColumnDefinition, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Type, "type"),
               UNICORV_FIELD(Format, "format"), UNICORV_FIELD(Description, "description"),
               UNICORV_FIELD(Priority, "priority"))
UNICORV_RECORD(TableRowCondition, UNICORV_FIELD(Type, "type"), UNICORV_FIELD(Status, "status"),
               UNICORV_FIELD(Reason, "reason,omitempty"), UNICORV_FIELD(Message, "message,omitempty"))
UNICORV_RECORD(TableRow, UNICORV_FIELD(Cells, "cells"), UNICORV_FIELD(Conditions, "conditions,omitempty"),
               UNICORV_FIELD(Object, "object,omitempty"))
UNICORV_RECORD(Table, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(ListMeta, "metadata,omitempty"),
               UNICORV_FIELD(ColumnDefinitions, "columnDefinitions"), UNICORV_FIELD(Rows, "rows"))
UNICORV_RECORD(TableOptions, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(IncludeObject, "includeObject,omitempty").Proto(1))
UNICORV_RECORD(PartialObjectMetadata, UNICORV_INLINE(TypeMeta),
               UNICORV_FIELD(ObjectMeta, "metadata,omitempty").Proto(1))
UNICORV_RECORD(PartialObjectMetadataList, UNICORV_INLINE(TypeMeta), UNICORV_FIELD(Items, "items").Proto(1))

PartialObjectMetadata AsPartialObjectMetadata(const metav1::ObjectMeta& m) {
  // TypeMeta stays empty, so a caller that needs a kind sets it on the result.
  PartialObjectMetadata p;
  p.ObjectMeta = m;
  return p;
}

void AddToScheme(runtime::Scheme* scheme) {
  // Rows, columns and conditions are not registered, as they occur only inside a Table.
  scheme->AddKnownTypes<Table, TableOptions, PartialObjectMetadata, PartialObjectMetadataList>(SchemeGroupVersion());
}

}  // namespace unicorv::machinery::apis::meta::v1alpha1
