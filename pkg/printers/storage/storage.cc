/*
 * Builds the shared table convertor on first use and hands out the same one afterwards.
 */
#include "pkg/printers/storage/storage.h"

#include "pkg/printers/internalversion/printers.h"

namespace unicorv::pkg::printers::storage {

std::shared_ptr<const ::unicorv::server::registry::rest::TableConvertor> Default() {
  // Initialised once, even under concurrent calls; never deleted, so it outlives static
  // destruction.
  static const auto* convertor = [] {
    auto p = std::make_shared<HumanReadablePrinter>();
    p->With({internalversion::AddHandlers});
    return new std::shared_ptr<const TableConvertor>(std::make_shared<TableConvertor>(std::move(p)));
  }();
  return *convertor;
}

}  // namespace unicorv::pkg::printers::storage
