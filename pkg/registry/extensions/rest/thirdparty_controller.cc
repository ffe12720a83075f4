#include "pkg/registry/extensions/rest/thirdparty_controller.h"

#include <set>
#include <stop_token>

#include "base/log.h"
#include "machinery/util/wait/wait.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/names.h"
#include "pkg/client/clientset_generated/internalclientset/typed/extensions/internalversion/extensions_client.h"

namespace unicorv::pkg::registry::extensions::rest {

namespace thirdpartyresourcedata = ::unicorv::pkg::registry::extensions::thirdpartyresourcedata;

base::Result<std::string> EndpointPath(const ext::ThirdPartyResource& rsrc) {
  auto kg = thirdpartyresourcedata::ExtractApiGroupAndKind(rsrc);
  if (!kg.ok()) return kg.status();
  const std::string version = rsrc.Versions.empty() ? "" : rsrc.Versions.front().Name;
  return "/apis/" + kg->group + "/" + thirdpartyresourcedata::PluralOf(kg->group, version, kg->kind);
}

base::Status ThirdPartyController::SyncResources() {
  auto list = list_();
  if (!list.ok()) return list.status();
  return SyncResourceList(*list);
}

base::Status ThirdPartyController::SyncOneResource(const ext::ThirdPartyResource& rsrc) {
  auto has = master_->HasThirdPartyResource(rsrc);
  if (!has.ok()) return has.status();
  if (*has) return base::OkStatus();
  return master_->InstallThirdPartyResource(rsrc);
}

base::Status ThirdPartyController::SyncResourceList(const ext::ThirdPartyResourceList& list) {
  std::set<std::string> expected;
  for (const auto& item : list.Items) {
    auto path = EndpointPath(item);
    if (!path.ok()) return path.status();
    expected.insert(*path);
    if (base::Status st = SyncOneResource(item); !st.ok()) return st;
  }
  // By resource: another object of the same group keeps nothing alive.
  for (const std::string& installed : master_->ListThirdPartyResources()) {
    if (expected.count(installed)) continue;
    if (base::Status st = master_->RemoveThirdPartyResource(installed); !st.ok()) return st;
  }
  return base::OkStatus();
}

base::Status ThirdPartyHook::Run(const server::server::PostStartHookContext& ctx) {
  if (!ctx.LoopbackClientConfig) return base::FailedPrecondition("unable to initialize client: no loopback configuration");
  auto list = lister_(*ctx.LoopbackClientConfig);
  if (!list.ok()) return list.status().WithContext("unable to initialize client");
  auto controller = std::make_shared<ThirdPartyController>(master_, *list);
  if (base::Status st = controller->SyncResources(); !st.ok()) {
    // A server stopping as it starts refuses its own requests: that is no
    // failure of the hook, which would end the process.
    if (ctx.StopCh.stop_requested()) return base::OkStatus();
    return st.WithContext("third party resource sync failed");
  }
  loop_ = std::jthread([controller, server_stop = ctx.StopCh](std::stop_token own) {
    std::stop_source both;
    std::stop_callback on_server(server_stop, [&both] { both.request_stop(); });
    std::stop_callback on_own(own, [&both] { both.request_stop(); });
    machinery::util::wait::Until(
        [&controller] {
          if (base::Status st = controller->SyncResources(); !st.ok()) {
            base::LogWarning("third party resource sync failed: {}", st.message());
          }
        },
        std::chrono::seconds(10), both.get_token());
  });
  return base::OkStatus();
}

base::Result<ListFunc> ClientLister(const ::unicorv::client::rest::Config& config) {
  namespace internalversion = ::unicorv::pkg::client::clientset_generated::internalclientset::typed::extensions::internalversion;
  auto c = internalversion::ExtensionsClient::NewForConfig(config);
  if (!c.ok()) return c.status();
  std::shared_ptr<internalversion::ExtensionsClient> client = *c;
  return ListFunc([client]() -> base::Result<ext::ThirdPartyResourceList> {
    auto [list, err] = client->ThirdPartyResources().List({});
    if (err) return base::Unavailable(err.Text());
    return list;
  });
}

}  // namespace unicorv::pkg::registry::extensions::rest
