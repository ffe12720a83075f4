#include "pkg/registry/extensions/rest/thirdparty_controller.h"

#include <cctype>
#include <set>
#include <stop_token>

#include "base/log.h"
#include "machinery/util/wait/wait.h"
#include "pkg/client/clientset_generated/internalclientset/typed/extensions/internalversion/extensions_client.h"

namespace unicorv::pkg::registry::extensions::rest {

base::Result<std::pair<std::string, std::string>> ExtractAPIGroupAndKind(const ext::ThirdPartyResource& rsrc) {
  const std::string& name = rsrc.ObjectMeta.Name;
  const size_t dot = name.find('.');
  if (dot == std::string::npos || name.find('.', dot + 1) == std::string::npos) {
    return base::InvalidArgument("unexpectedly short resource name: " + name +
                                 ", expected at least <kind>.<domain>.<tld>");
  }
  std::string kind;
  bool upper = true;
  for (char c : name.substr(0, dot)) {
    if (c == '-') {
      upper = true;
      continue;
    }
    kind += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return std::pair{kind, name.substr(dot + 1)};
}

base::Result<std::string> EndpointPath(const ext::ThirdPartyResource& rsrc) {
  auto kg = ExtractAPIGroupAndKind(rsrc);
  if (!kg.ok()) return kg.status();
  std::string plural;
  for (char c : kg->first) plural += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "/apis/" + kg->second + "/" + plural + "s";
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
