// The meta group's v1alpha1 records: tabular output of the server (Table and
// its parts, JSON only), its options, and metadata-only objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "machinery/apis/meta/v1/types.h"
#include "machinery/reflect/value.h"
#include "machinery/runtime/scheme.h"
#include "machinery/runtime/types.h"

namespace unicorv::machinery::apis::meta::v1alpha1 {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

inline runtime::GroupVersion SchemeGroupVersion() { return runtime::GroupVersion("meta.cvz.internal", "v1alpha1"); }

struct TableColumnDefinition {
  std::string Name;
  std::string Type;
  std::string Format;  // "name" marks the column holding the object's name
  std::string Description;
  int32_t Priority = 0;
  bool operator==(const TableColumnDefinition&) const = default;
};
UNICORV_DECLARE_RECORD(TableColumnDefinition);

struct TableRowCondition {
  std::string Type;    // "Completed" marks a finished object
  std::string Status;  // "True", "False", "Unknown"
  std::string Reason;
  std::string Message;
  bool operator==(const TableRowCondition&) const = default;
};
UNICORV_DECLARE_RECORD(TableRowCondition);

// Any JSON value of a table cell.
struct Cell {
  reflect::Value value;
  bool operator==(const Cell&) const = default;
};
UNICORV_DECLARE_LEAF(Cell);

struct TableRow {
  std::vector<Cell> Cells;
  std::vector<TableRowCondition> Conditions;
  runtime::RawExtension Object;  // written as null when it holds nothing
  bool operator==(const TableRow&) const = default;
};
UNICORV_DECLARE_RECORD(TableRow);

struct Table {
  metav1::TypeMeta TypeMeta;
  metav1::ListMeta ListMeta;
  std::vector<TableColumnDefinition> ColumnDefinitions;
  std::vector<TableRow> Rows;
  bool operator==(const Table&) const = default;
};
UNICORV_DECLARE_RECORD(Table);

inline constexpr char kIncludeNone[] = "None";
inline constexpr char kIncludeObject[] = "Object";
inline constexpr char kIncludeMetadata[] = "Metadata";

struct TableOptions {
  metav1::TypeMeta TypeMeta;
  std::string IncludeObject;
  bool operator==(const TableOptions&) const = default;
};
UNICORV_DECLARE_RECORD(TableOptions);

struct PartialObjectMetadata {
  metav1::TypeMeta TypeMeta;
  metav1::ObjectMeta ObjectMeta;
  bool operator==(const PartialObjectMetadata&) const = default;
};
UNICORV_DECLARE_RECORD(PartialObjectMetadata);

struct PartialObjectMetadataList {
  metav1::TypeMeta TypeMeta;
  std::vector<PartialObjectMetadata> Items;
  bool operator==(const PartialObjectMetadataList&) const = default;
};
UNICORV_DECLARE_RECORD(PartialObjectMetadataList);

// A copy of the metadata with empty type metadata.
PartialObjectMetadata AsPartialObjectMetadata(const metav1::ObjectMeta& m);

// Registers the four kinds in meta.cvz.internal/v1alpha1.
void AddToScheme(runtime::Scheme* scheme);

}  // namespace unicorv::machinery::apis::meta::v1alpha1
