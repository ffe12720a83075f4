// ThirdPartyResource objects: cluster-scoped declarations of third-party
// kinds, validated only; no name is ever generated for them.
#pragma once

#include <memory>

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresource {

namespace ext = ::unicorv::pkg::apis::extensions;
namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace field = ::unicorv::machinery::util::validation::field;

// The create rules: cluster-scoped metadata, a name of at least three
// dot-separated parts whose first part can become a kind (a lower-case
// letter first, then letters and digits, each dash followed by a letter),
// and at least one version, each a unique DNS label.
field::ErrorList ValidateThirdPartyResource(const ext::ThirdPartyResource& obj);
// The metadata update rules and the create rules on the new object.
field::ErrorList ValidateThirdPartyResourceUpdate(ext::ThirdPartyResource& obj, ext::ThirdPartyResource& old);

class ThirdPartyResourceStrategy final : public corestore::Strategy<ext::ThirdPartyResource> {
 public:
  bool NamespaceScoped() const override { return false; }
  // Never generated: an object with only a generate-name fails validation.
  std::string GenerateName(const std::string&) const override { return ""; }

 protected:
  corestore::FieldErrorList ValidateNew(const corestore::Context&, ext::ThirdPartyResource& obj) const override;
  corestore::FieldErrorList ValidateChange(const corestore::Context&, ext::ThirdPartyResource& obj, ext::ThirdPartyResource& old) const override;
};

std::shared_ptr<const ThirdPartyResourceStrategy> Strategy();
// Labels only: no field is selectable.
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresource
