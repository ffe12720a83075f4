// Moves a removed third-party kind's data into custom resources of the
// matching namespaced definition (same group, version, accepted kind and
// plural). An object already there counts as moved, so a removal that failed
// for some objects can run again.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "extensions-server/apis/apiextensions/types.h"
#include "pkg/master/thirdparty/thirdparty.h"

namespace unicorv::pkg::master::thirdparty {

namespace crd = ::unicorv::extensions_server::apis::apiextensions;
using DefinitionLister = std::function<base::Result<std::vector<crd::CustomResourceDefinition>>()>;

class CRDMigrator final : public Migrator {
 public:
  CRDMigrator(DefinitionLister definitions, std::shared_ptr<const generic::RESTOptionsGetter> crd_getter)
      : definitions_(std::move(definitions)), crd_getter_(std::move(crd_getter)) {}
  Outcome Migrate(const std::string& group, const std::string& version, const std::string& kind,
                  const std::string& plural, const ext::ThirdPartyResourceDataList& data) override;

 private:
  DefinitionLister definitions_;
  std::shared_ptr<const generic::RESTOptionsGetter> crd_getter_;
};

// Every definition, through the server's loopback client (JSON).
DefinitionLister LoopbackDefinitions(std::weak_ptr<server::server::GenericAPIServer> server);

}  // namespace unicorv::pkg::master::thirdparty
