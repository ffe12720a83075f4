/*
 * Turns one object, or each item of a list, into a table row through AppendRow and adds the column
 * definitions at the end. The first failure gives up the whole conversion and returns an empty
 * table, never a partial one. A null object or one without object metadata gets the 406 built by
 * NewNotAcceptable.
 */
#include "server/registry/rest/table.h"

#include "machinery/api/meta/accessor.h"

namespace unicorv::server::registry::rest {

namespace apierrors = ::unicorv::machinery::api::errors;

namespace {

constexpr char kNameDescription[] =
    "The object's name: unique among the objects of its kind in its namespace, and fixed once it is created.";
constexpr char kCreatedDescription[] =
    "When the server stored the object for the first time, in UTC, to the second.";

// One row: name and creation time, and the object itself.
Error AppendRow(runtime::Object& obj, const QualifiedResource& resource, std::vector<metav1alpha1::TableRow>& rows) {
  auto meta = machinery::api::meta::Accessor(obj);
  if (!meta.ok()) return NewNotAcceptable(resource);
  metav1alpha1::TableRow row;
  // Cells are matched to columns by position: name first, creation time second, as in the
  // definitions ConvertToTable sets. A change to one needs the same change in the other.
  row.Cells.push_back({machinery::reflect::Value((*meta)->Name)});
  row.Cells.push_back({machinery::reflect::Value((*meta)->CreationTimestamp.FormatRFC3339())});
  row.Object.Object = obj;
  rows.push_back(std::move(row));
  return {};
}

}  // namespace

Error NewNotAcceptable(const QualifiedResource& resource) {
  metav1::Status s;
  s.Status_ = metav1::kStatusFailure;
  s.Reason = "NotAcceptable";
  s.Code = 406;
  s.Message = "the resource " + resource.String() + " does not support being converted to a Table";
  return apierrors::ToError(std::make_shared<apierrors::StatusError>(std::move(s)));
}

std::pair<metav1alpha1::Table, Error> DefaultTableConvertor::ConvertToTable(const Context&, const ObjectPtr& object,
                                                                            const ObjectPtr&) const {
  metav1alpha1::Table table;
  if (!object) return {std::move(table), NewNotAcceptable(resource_)};
  if (machinery::api::meta::IsListType(*object)) {
    auto items = machinery::api::meta::ExtractList(*object);
    // A list whose items cannot be extracted keeps its own error instead of the 406.
    if (!items.ok()) return {metav1alpha1::Table(), items.status()};
    for (const ObjectPtr& item : *items) {
      if (!item) return {metav1alpha1::Table(), NewNotAcceptable(resource_)};
      if (Error err = AppendRow(*item, resource_, table.Rows)) return {metav1alpha1::Table(), err};
    }
  } else if (Error err = AppendRow(*object, resource_, table.Rows)) {
    return {metav1alpha1::Table(), err};
  }
  // Set after the rows and whatever their number, so an empty list still yields both columns.
  table.ColumnDefinitions = {
      {.Name = "Name", .Type = "string", .Format = "", .Description = kNameDescription, .Priority = 0},
      {.Name = "Created At", .Type = "date", .Format = "", .Description = kCreatedDescription, .Priority = 0},
  };
  return {std::move(table), {}};
}

}  // namespace unicorv::server::registry::rest
