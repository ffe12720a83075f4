// The two companion servers of the chain: the custom resource server at the
// back and the aggregator at the front, each configured from a copy of the
// core server's generic configuration, and the local APIService objects
// that describe the groups served in process.
#pragma once

// First: this header names `server::` from inside unicorv::server and must be
// read before unicorv::server::server is declared.
#include "server/plugin/pkg/authenticator/token/webhook/webhook.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "aggregator/apis/apiregistration/types.h"
#include "aggregator/apiserver/apiserver.h"
#include "aggregator/apiserver/resolvers.h"
#include "aggregator/controllers/autoregister/autoregister.h"
#include "client/informers/factory.h"
#include "cmd/corv-apiserver/app/options/options.h"
#include "extensions-server/apiserver/apiserver.h"
#include "extensions-server/apiserver/options.h"
#include "pkg/client/informers/informers_generated/internalversion/factory.h"
#include "client/util/workqueue/started_workers.h"
#include "pkg/master/thirdparty/tprregistration/controller.h"
#include "server/server/config.h"
#include "server/server/genericapiserver.h"

namespace unicorv::cmd::corv_apiserver::app {

namespace gs = ::unicorv::server::server;
namespace apireg = ::unicorv::aggregator::apis::apiregistration;

// The custom resource server behind `delegate`, and the options its
// custom resources are stored with.
struct APIExtensions {
  std::shared_ptr<extensions_server::apiserver::CustomResourceDefinitions> server;
  std::shared_ptr<const extensions_server::apiserver::CRDRESTOptionsGetter> crd_getter;
};
base::Result<APIExtensions> CreateAPIExtensionsServer(gs::Config generic, const options::ServerRunOptions& o,
                                                      std::shared_ptr<const gs::DelegationTarget> delegate);

// The local APIService of a group version of the priority table; none for
// one without a row.
std::optional<apireg::APIService> MakeAPIService(const std::string& group, const std::string& version);

// The local APIServices of the delegate's listed paths ("/api/v1" and
// "/apis/<group>/<version>"), in path order.
std::vector<apireg::APIService> APIServicesToRegister(const std::vector<std::string>& paths);

// The check "autoregister-completion" over the listed APIServices: fails
// naming, in order, every wanted one that is not listed with the condition
// "Available" true.
base::Status AutoregisterCompletion(const std::vector<apireg::APIService>& wanted,
                                    const std::vector<std::shared_ptr<const apireg::APIService>>& listed);

// The aggregator's copy of the core generic configuration: no Swagger UI
// and no Swagger document.
void AggregatorGenericConfig(gs::Config& generic);

struct Aggregator {
  std::shared_ptr<aggregator::apiserver::APIAggregator> server;
  std::shared_ptr<aggregator::controllers::autoregister::AutoRegisterController> autoregister;
  // Waited for (after the server's stop) when the last copy goes.
  std::shared_ptr<::unicorv::client::util::workqueue::WaitedWorkers> runner = std::make_shared<::unicorv::client::util::workqueue::WaitedWorkers>();
  // The groups of third-party resources and custom resource definitions.
  std::shared_ptr<pkg::client::informers::informers_generated::internalversion::SharedInformerFactory> internal;
  std::shared_ptr<pkg::master::thirdparty::tprregistration::Controller> tpr_registration;
  std::shared_ptr<::unicorv::client::util::workqueue::WaitedWorkers> tpr_runner = std::make_shared<::unicorv::client::util::workqueue::WaitedWorkers>();
};
// Where the aggregator, and the admission webhooks with it, reach a
// service: a ready endpoint with aggregator routing, else its cluster IP.
std::shared_ptr<const aggregator::apiserver::ServiceResolver> AggregatorServiceResolver(
    const options::ServerRunOptions& o, ::unicorv::client::informers::SharedInformerFactory& core);

// The aggregator in front of `delegate`, with the auto-registration of the
// delegate's groups and of every third-party and custom resource group
// (`crds`: the custom resource server's informers), and the check
// "autoregister-completion". Remote API services are reached with
// `proxy_transport`'s connection settings (through the node tunnels when
// there are any).
base::Result<Aggregator> CreateAggregatorServer(
    gs::Config generic, const options::ServerRunOptions& o,
    std::shared_ptr<::unicorv::client::informers::SharedInformerFactory> core,
    std::shared_ptr<pkg::client::informers::informers_generated::internalversion::SharedInformerFactory> internal,
    std::shared_ptr<extensions_server::client::informers::internalversion::SharedInformerFactory> crds,
    std::shared_ptr<const gs::GenericAPIServer> delegate, base::http::ClientOptions proxy_transport);

}  // namespace unicorv::cmd::corv_apiserver::app
