// The printer-based table convertor of a resource's store: the table form of
// an object or a list, always in the wide form with every other option off.
#pragma once

#include <memory>

#include "pkg/printers/printer.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::printers::storage {

class TableConvertor final : public ::unicorv::server::registry::rest::TableConvertor {
 public:
  explicit TableConvertor(std::shared_ptr<const HumanReadablePrinter> printer) : printer_(std::move(printer)) {}
  std::pair<metav1alpha1::Table, Error> ConvertToTable(const ::unicorv::server::endpoints::request::Context&,
                                                       const runtime::ObjectPtr& object,
                                                       const runtime::ObjectPtr&) const override {
    if (!object) return printer_->PrintTable(runtime::Object(), {.Wide = true});
    return printer_->PrintTable(*object, {.Wide = true});
  }

 private:
  std::shared_ptr<const HumanReadablePrinter> printer_;
};

// One convertor over a printer with every kind's handlers, shared by the
// registries of those kinds.
std::shared_ptr<const ::unicorv::server::registry::rest::TableConvertor> Default();

}  // namespace unicorv::pkg::printers::storage
