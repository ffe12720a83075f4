#include "pkg/registry/extensions/rest/thirdparty_controller.h"

#include <set>
#include <stop_token>

#include "base/log.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/periodic.h"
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
  // The groups' paths: an installed endpoint stays while any stored object
  // has its group, whether or not its own object is still there.
  std::set<std::string> expected;
  for (const auto& item : list.Items) {
    auto kg = thirdpartyresourcedata::ExtractApiGroupAndKind(item);
    if (!kg.ok()) return kg.status();
    expected.insert("/apis/" + kg->group);
    if (base::Status st = SyncOneResource(item); !st.ok()) return st;
  }
  for (const std::string& installed : master_->ListThirdPartyResources()) {
    bool keep = false;
    for (const std::string& group : expected) {
      if (installed == group || installed.starts_with(group + "/")) {
        keep = true;
        break;
      }
    }
    if (keep) continue;
    if (base::Status st = master_->RemoveThirdPartyResource(installed); !st.ok()) return st;
  }
  return base::OkStatus();
}

base::Status ThirdPartyHook::Run(const server::server::PostStartHookContext& ctx) {
  // Without a client the endpoints are never synchronised; the hook itself
  // still succeeds.
  base::Result<ListFunc> list = ctx.LoopbackClientConfig
                                    ? lister_(*ctx.LoopbackClientConfig)
                                    : base::Result<ListFunc>(base::FailedPrecondition("no loopback configuration"));
  if (!list.ok()) {
    machinery::util::runtime::HandleError(base::Unavailable("unable to initialize client: " + list.status().message()));
    return base::OkStatus();
  }
  auto controller = std::make_shared<ThirdPartyController>(master_, *list);
  // The first run at once, then 10 s after each, on the clock's timers. The
  // loop ends with the server (or the hook), not with the process alone:
  // the endpoint server it writes to goes with the server.
  loop_ = std::make_unique<machinery::util::wait::Periodic>(
      [controller] {
        if (base::Status st = controller->SyncResources(); !st.ok()) {
          base::LogWarning("third party resource sync failed: {}", st.message());
        }
      },
      machinery::util::wait::Periodic::Options{.period = std::chrono::seconds(10)},
      machinery::util::clock::RealClock::Get(), ctx.StopCh);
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
