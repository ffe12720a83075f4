// The table of a resource without a convertor of its own: the name and the
// creation time of each object.
#pragma once

#include "machinery/api/errors/errors.h"
#include "server/registry/rest/rest.h"

namespace unicorv::server::registry::rest {

using machinery::api::errors::QualifiedResource;

class DefaultTableConvertor final : public TableConvertor {
 public:
  explicit DefaultTableConvertor(QualifiedResource resource) : resource_(std::move(resource)) {}
  std::pair<metav1alpha1::Table, Error> ConvertToTable(const Context& ctx, const ObjectPtr& object,
                                                       const ObjectPtr& table_options) const override;

 private:
  QualifiedResource resource_;
};

// 406 "the resource %s does not support being converted to a Table".
Error NewNotAcceptable(const QualifiedResource& resource);

}  // namespace unicorv::server::registry::rest
